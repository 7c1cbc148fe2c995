// Posted articles taken apart: headers, encodings, charsets, the addressee
// of a netmail, refusals; their lines cut into blocks; commands.
#include <gtest/gtest.h>

#include "nntp/nntp.h"
#include "nntp/store.h"

namespace {

// Parses with the fixed sysop name the header test expects back. A refusal is recorded with
// EXPECT, since ASSERT cannot leave a function that returns a value, so the caller goes on with
// whatever p holds and its own checks may fail as well.
nntp::Post parsed(const std::string& article) {
    nntp::Post p;
    std::string why;
    EXPECT_TRUE(nntp::parse_post(article, "Ann Keeper", &p, &why)) << why;
    return p;
}

TEST(NntpPost, BodiesInTheirEncodingsAndCharsets) {
    struct Case {
        const char* what;
        std::string headers;
        std::string body;
        std::vector<std::string> lines;
    };
    // The expected bytes are the DOS code page forms: C3 BC becomes 81, C3 9F becomes E1, and C3
    // A9 or Latin-1 E9 becomes 82. The literals are split before "e" because a hex escape would
    // swallow it as one more digit. An empty line inside the body stays, one at its end goes.
    const std::vector<Case> cases = {
        {"8bit UTF-8",
         "Content-Type: text/plain; charset=utf-8\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e\r\n\r\nBye\r\n\r\n",
         {"Gr\x81\xE1"
          "e",
          "", "Bye"}},
        {"quoted-printable, soft breaks joined",
         "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "caf=C3=A9 and a long=\r\n line\r\n",
         {"caf\x82 and a long line"}},
        {"base64", "Content-Transfer-Encoding: base64\r\n", "SGVsbG8KV29ybGQK\r\n", {"Hello", "World"}},
        {"Latin-1", "Content-Type: text/plain; charset=ISO-8859-1\r\n", "caf\xE9\r\n", {"caf\x82"}},
        {"control bytes dropped, LF alone",
         "",
         "a\x01"
         "b\tc\n",
         {"ab\tc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // c.headers brings its own CRLFs, so the bare CRLF after it is the empty line that ends
        // the headers. An empty c.headers still gives a well-formed article.
        nntp::Post p = parsed("Newsgroups: Echo1\r\nSubject: s\r\n" + c.headers + "\r\n" + c.body);
        // The group name comes back in lower case although the header spells it Echo1.
        EXPECT_EQ(p.newsgroup, "echo1");
        EXPECT_EQ(p.lines, c.lines);
    }
}

TEST(NntpPost, HeadersOfAPost) {
    nntp::Post p = parsed(
        "Newsgroups: netmail\r\nFrom: someone@else\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?ISO-8859-1?B?/A==?=\r\n"
        "References: <a@b>\r\n <2.250.7.0.6a100001@fidonet>\r\nX-FTN-To: \"Bob: Hub\" <2:250/1.3>\r\n\r\nHi\r\n");
    // The space between two adjacent encoded words is dropped and each is decoded in its own
    // charset: base64 /A== is the single Latin-1 byte FC, the same letter as the UTF-8 pair C3 BC,
    // so both end as 81.
    EXPECT_EQ(p.subject,
              "Gr\x81\xE1"
              "e\x81");
    EXPECT_EQ(p.from_name, "Ann Keeper");  // the sysop posts, whatever From says
    // The header is folded over two lines; it is unfolded first, and of its ids the last one is
    // kept.
    EXPECT_EQ(p.references, "<2.250.7.0.6a100001@fidonet>");
    EXPECT_TRUE(p.has_address);
    EXPECT_EQ(p.address, (NetAddress{2, 250, 1, 3}));
    EXPECT_EQ(p.to_name, "Bob Hub");  // a ':' would read as an address
    EXPECT_EQ(nntp::netmail_to_name(p.to_name, p.address), "Bob Hub 2:250/1.3");
    // A long name is cut, here from 40 characters to 30, so that the address after it stays whole.
    EXPECT_EQ(nntp::netmail_to_name(std::string(40, 'N'), p.address), std::string(30, 'N') + " 2:250/1.3");

    struct To {
        const char* header;
        bool address;
        const char* name;
    };
    // An address counts only with its zone: 250/1 stays part of the name. One that does not parse,
    // such as 2:250/x, stays as text too but loses its colon. An address alone leaves the name
    // empty.
    const To tos[] = {{"To: Bob Hub 2:250/1", true, "Bob Hub"},
                      {"X-FTN-To: 2:250/1", true, ""},
                      {"X-FTN-To: Bob Hub", false, "Bob Hub"},
                      {"X-FTN-To: Bob 250/1", false, "Bob 250/1"},
                      {"X-FTN-To: Bob <2:250/x>", false, "Bob <2250/x>"}};
    for (const To& t : tos) {
        SCOPED_TRACE(t.header);
        nntp::Post q = parsed(std::string("Newsgroups: netmail\r\nSubject: s\r\n") + t.header + "\r\n\r\nHi\r\n");
        EXPECT_EQ(q.has_address, t.address);
        EXPECT_EQ(q.to_name, t.name);
    }
    EXPECT_EQ(parsed("Newsgroups: e\r\nSubject: " + std::string(60, 's') + "\r\n\r\nx\r\n").subject,
              std::string(50, 's'));
}

TEST(NntpPost, Refused) {
    // Each article breaks one rule and is otherwise complete, so the reason can only come from
    // that rule. "No body" is the article whose headers are never closed by an empty line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Subject: s\r\n\r\nx\r\n", "Newsgroups header missing"},
        {"Newsgroups: a,b\r\nSubject: s\r\n\r\nx\r\n", "One newsgroup per post: a message belongs to one area"},
        {"Newsgroups: a\r\n\r\nx\r\n", "Subject header missing"},
        {"Newsgroups: a\r\nSubject: s\r\n", "No body"},
        {"Newsgroups: a\r\nno colon\r\n\r\nx\r\n", "Malformed header line"},
        {"Newsgroups: a\r\nSubject: s\r\nContent-Type: multipart/mixed\r\n\r\nx\r\n",
         "Only text/plain articles can become messages"},
        {"Newsgroups: a\r\nSubject: s\r\nContent-Transfer-Encoding: x-uue\r\n\r\nx\r\n",
         "Unknown Content-Transfer-Encoding"},
    };
    for (const auto& [article, reason] : cases) {
        SCOPED_TRACE(article);
        nntp::Post p;
        std::string why;
        EXPECT_FALSE(nntp::parse_post(article, "Ann Keeper", &p, &why));
        EXPECT_EQ(why, reason);
    }
}

TEST(NntpPost, LinesCutIntoBlocksAtTheImportersColumn) {
    const std::string words = std::string(70, 'a') + " " + std::string(20, 'b');
    // The words line is 91 characters, so it is cut after its space and the space stays with the
    // first block (71 and 20). Without a space the cut falls at column 78: 200 gives 78, 78 and
    // 44. An empty line keeps a block of its own.
    EXPECT_EQ(nntp::post_blocks({"short", "", words, std::string(200, 'c')}),
              (std::vector<std::string>{"short", "", std::string(70, 'a') + " ", std::string(20, 'b'),
                                        std::string(78, 'c'), std::string(78, 'c'), std::string(44, 'c')}));
}

TEST(NntpCommand, LinesAndRanges) {
    nntp::Command c;
    // The verb is raised to upper case, the argument keeps its case, and a run of spaces separates
    // only once.
    EXPECT_TRUE(nntp::parse_command("group  Echo1", &c));
    EXPECT_EQ(c.verb, "GROUP");
    EXPECT_EQ(c.args, std::vector<std::string>{"Echo1"});
    EXPECT_TRUE(nntp::parse_command("AUTHINFO USER Ann  Keeper of the light house", &c));
    // The tail is the raw text after the first two words: its double space survives, which the
    // split arguments could not show.
    EXPECT_EQ(c.tail, "Ann  Keeper of the light house");
    EXPECT_TRUE(nntp::parse_command(std::string(510, 'x'), &c));  // 512 with its CRLF
    EXPECT_FALSE(nntp::parse_command(std::string(511, 'x'), &c));
    // The length is given because a string built from the literal alone would stop at the NUL and
    // pass as a plain DATE.
    EXPECT_FALSE(nntp::parse_command(std::string("DATE\0", 5), &c));
    EXPECT_FALSE(nntp::parse_command("   ", &c));
    EXPECT_FALSE(nntp::parse_command("OVER 1 2 3 4 5 6 7 8 9", &c));

    std::uint32_t lo = 0, hi = 0;
    EXPECT_TRUE(nntp::parse_range("5", &lo, &hi));
    EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(5u, 5u));
    EXPECT_TRUE(nntp::parse_range("5-", &lo, &hi));
    // An open range ends at the largest 32-bit number, so callers can compare against hi without a
    // special case.
    EXPECT_EQ(hi, 0xFFFFFFFFu);
    EXPECT_TRUE(nntp::parse_range("5-9", &lo, &hi));
    EXPECT_EQ(hi, 9u);
    // 4294967296 is 2^32, one more than the result can hold; it must be refused, not wrapped to 0.
    for (const char* bad : {"", "-5", "5-x", "4294967296", "1-2-3", "+1"})
        EXPECT_FALSE(nntp::parse_range(bad, &lo, &hi)) << bad;
}

TEST(NntpPassword, NewsPasswordLineSetInVeltoCfg) {
    const std::string h = "$y$j9T$salt$hash";
    struct Case {
        const char* what;
        std::string in, out;
    };
    // The key is matched in any case, and the whole line goes, its trailing note included; a
    // second key line is left alone. With no key line the new one goes before the first [section],
    // or at the end, where an unfinished last line is first closed with the file's own line
    // ending.
    const std::vector<Case> cases = {
        {"replaces the first line", "LogFile = X\nnewspassword=old ; note\nNewsPassword = second\n",
         "LogFile = X\nNewsPassword = " + h + "\nNewsPassword = second\n"},
        {"a commented one is no key line", "; NewsPassword = x\n[Areas]\nECHO 3\n",
         "; NewsPassword = x\nNewsPassword = " + h + "\n[Areas]\nECHO 3\n"},
        {"CRLF kept, added at the end", "LogFile = X\r\nMsgBasePath = M",
         "LogFile = X\r\nMsgBasePath = M\r\nNewsPassword = " + h + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nntp::with_news_password(c.in, h), c.out);
    }
}

}  // namespace
