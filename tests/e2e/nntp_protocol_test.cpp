// velto-nntpd's answers, one session on standard input and output (as under
// inetd): the reader's state, AUTHINFO, posts refused, and hostile input.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "nntp_board.h"

namespace {

// The status lines of a transcript ("211", "423", ...), one per answer.
std::vector<std::string> codes(const std::string& out) {
    // Walks the transcript line by line and keeps the lines that start with three digits and a
    // space. With "200 hi\r\n1\r\n" the first line gives 200, and the second is too short to
    // count. Article text of that form would be counted too, so the seeded messages avoid it.
    std::vector<std::string> c;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find("\r\n", at);
        // A last line without its line end is still read; at then passes the end of the text and
        // the loop stops.
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(at, nl - at);
        // The length is tested first, so the four positions exist. The casts matter because
        // isdigit is undefined for negative values, which bytes above 127 can be where char is
        // signed.
        if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])) &&
            std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])))
            c.push_back(line.substr(0, 3));
        at = nl + 2;
    }
    return c;
}

std::string lines(const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\r\n";
    return s;
}

// ECHO1: a local message, a deleted one, an imported one answering the first.
void seed(const nn::Board& b) {
    // The order in the area gives the numbers: 1 is the local message, 2 the deleted one, 3 the
    // answer. The deleted message keeps its place, so there is a gap for NEXT, STAT and LISTGROUP
    // to deal with.
    fx::BaseMessage gone = fx::local_message("Carl Reader", "All", "Gone", {"deleted"});
    gone.deleted_flag = 'Y';
    fx::BaseMessage answer = fx::imported_message("Dora Far", "Carl Reader", "Re: Modems", {"Try the harbour shop."});
    // The number of the message answered, in the same area; the server turns it into a References
    // header with the id of message 1.
    answer.reply_to = 1;
    b.area(3, {fx::local_message("Carl Reader", "All", "Modems", {"Who sells modems?"}), gone, answer});
    b.area(1, {fx::imported_message("Bob Hub", nn::kSysop, "Private", {"For the sysop only."})});
}

// There is one code more than there are commands, because of the greeting, unless the server ends
// the session early: after the third wrong password DATE gets no answer.
struct Case {
    const char* what;
    std::vector<std::string> commands;
    std::vector<std::string> codes;  // the greeting first
};

TEST(NntpProtocol, Answers) {
    // Longer than a command line may be. It must give one 501, and its rest must not be taken for
    // further commands.
    const std::string big(600, 'x');
    // In the first case NEXT goes from 1 to 3 over the deleted message, LAST comes back to 1, and
    // a second LAST finds nothing before it (422). In the hostile case a LISTGROUP with a bad
    // range must not select the group, so the OVER after it answers 412. The line with a NUL is
    // built with its length, 6, since a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"reader state: current article, NEXT/LAST over a deleted message",
         {"ARTICLE", "GROUP nope", "GROUP echo1", "STAT", "NEXT", "LAST", "LAST", "STAT 2", "ARTICLE 99", "HEAD 3",
          "BODY 1", "QUIT"},
         {"200", "412", "411", "211", "223", "223", "223", "422", "423", "423", "221", "222", "205"}},
        {"lists, ranges and ids",
         {"LIST", "LIST NEWSGROUPS ec*", "LIST OVERVIEW.FMT", "LISTGROUP echo1 2-", "OVER 1-3", "XOVER 4-",
          "HDR Subject 1-", "STAT <3.1@2.250.6.0.velto>", "ARTICLE <3.2@2.250.6.0.velto>", "ARTICLE <x@y>",
          "LIST DISTRIBUTIONS", "DATE", "CAPABILITIES", "MODE READER", "NEWGROUPS 20270101 000000 GMT",
          "NEWGROUPS 2027 0"},
         {"200", "215", "215", "215", "211", "224", "423", "225", "223", "430", "430", "501", "111", "101", "200",
          "231", "501"}},
        {"AUTHINFO: order, a wrong password, then the sysop",
         {"POST", "AUTHINFO PASS lighthouse", "AUTHINFO USER Ann Keeper", "AUTHINFO PASS wrong", "GROUP netmail",
          "AUTHINFO USER ann keeper", "AUTHINFO PASS lighthouse", "AUTHINFO USER Ann Keeper", "GROUP netmail",
          "ARTICLE 1"},
         {"200", "480", "482", "381", "481", "411", "381", "281", "502", "211", "220"}},
        {"three wrong passwords end the session",
         {"AUTHINFO USER Ann Keeper", "AUTHINFO PASS a", "AUTHINFO USER Ann Keeper", "AUTHINFO PASS b",
          "AUTHINFO USER Ann Keeper", "AUTHINFO PASS c", "DATE"},
         {"200", "381", "481", "381", "481", "381", "481"}},
        {"the netmail stays hidden by its id too", {"STAT <1.1@2.250.6.0.velto>"}, {"200", "430"}},
        {"hostile lines: too long, a NUL, odd names; the session goes on",
         {big, std::string("DATE\0X", 6), "GROUP ../../etc/passwd", "GROUP trash", "ARTICLE <../../1.MES>",
          "LISTGROUP echo1 1-x", "OVER 99999999999", "HDR", "FROB", "DATE"},
         {"200", "501", "501", "411", "411", "430", "501", "412", "501", "500", "111"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a board and a server process of its own, so a login or a chosen group
        // cannot carry over to the next one.
        nn::Board b;
        seed(b);
        fx::RunResult r = b.inetd(lines(c.commands));
        EXPECT_EQ(codes(r.out), c.codes) << r.out << r.err;
    }
}

TEST(NntpProtocol, ArticleTexts) {
    nn::Board b;
    seed(b);
    // HEAD 3 checks the headers made for an imported message without a MSGID: its id comes from
    // area and number, 3.3, and its address falls back to the board's own node.
    fx::RunResult r = b.inetd(lines({"GROUP echo1", "HEAD 3", "OVER 1", "LISTGROUP", "HDR From 3"}));
    // GROUP answers 3 although one message is deleted, since its count spans the numbers 1 to 3;
    // LISTGROUP gives the real ones, 1 and 3. The two tabs in a row in the overview line are an
    // empty References field, as message 1 answers nothing.
    EXPECT_EQ(r.out,
              "200 velto-nntpd ready (posting after AUTHINFO)\r\n"
              "211 3 1 3 echo1\r\n"
              "221 3 <3.3@2.250.6.0.velto> head\r\n"
              "Path: velto!not-for-mail\r\n"
              "From: Dora Far <Dora_Far@f6.n250.z2.fidonet>\r\n"
              "Newsgroups: echo1\r\n"
              "Subject: Re: Modems\r\n"
              "Date: Sun, 10 Jul 1994 19:08:39 -0000\r\n"
              "Message-ID: <3.3@2.250.6.0.velto>\r\n"
              "References: <3.1@2.250.6.0.velto>\r\n"
              "X-FTN-To: Carl Reader\r\n"
              "X-FTN-Area: ECHO1\r\n"
              "X-FTN-CHRS: CP437 2\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "Lines: 1\r\n"
              ".\r\n"
              "224 Overview information follows\r\n"
              "1\tModems\tCarl Reader <Carl_Reader@f6.n250.z2.fidonet>\tSun, 10 Jul 1994 19:08:39 -0000\t"
              "<3.1@2.250.6.0.velto>\t\t367\t1\r\n"
              ".\r\n"
              "211 3 1 3 echo1 list follows\r\n1\r\n3\r\n.\r\n"
              "225 Headers follow\r\n3 Dora Far <Dora_Far@f6.n250.z2.fidonet>\r\n.\r\n");
}

// Posts that cannot become messages are refused with 441, and nothing is
// written; a mail round that holds the board is waited for, then refused.
TEST(NntpProtocol, PostsRefused) {
    const std::string login = "AUTHINFO USER Ann Keeper\r\nAUTHINFO PASS lighthouse\r\n";
    // Adds the command before the article and the lone dot that ends it. The article must end with
    // a line end of its own, or the dot would join its last line.
    auto post = [](const std::string& article) { return "POST\r\n" + article + ".\r\n"; };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"two groups", post("Newsgroups: echo1,netmail\r\nSubject: x\r\n\r\nHi\r\n")},
        {"no such group", post("Newsgroups: trash\r\nSubject: x\r\n\r\nHi\r\n")},
        {"netmail without an address", post("Newsgroups: netmail\r\nSubject: x\r\nX-FTN-To: Bob Hub\r\n\r\nHi\r\n")},
        {"no subject", post("Newsgroups: echo1\r\n\r\nHi\r\n")},
        {"html", post("Newsgroups: echo1\r\nSubject: x\r\nContent-Type: text/html\r\n\r\n<p>Hi</p>\r\n")},
        {"a line past 4096 octets", post("Newsgroups: echo1\r\nSubject: x\r\n\r\n" + std::string(5000, 'y') + "\r\n")},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        nn::Board b;
        seed(b);
        // Both areas are read before the session, because a post to two groups could have been
        // stored in either.
        const fx::Bytes mes = fx::read_file(b.msgbase() + "/3.MES"), net = fx::read_file(b.msgbase() + "/1.MES");
        fx::RunResult r = b.inetd(login + text + "DATE\r\n");
        // 340 asks for the article and 441 refuses it. The 111 that answers DATE shows that the
        // server read each refused article up to its dot, the line of 5000 characters included,
        // and took none of it for commands.
        EXPECT_EQ(codes(r.out), (std::vector<std::string>{"200", "381", "281", "340", "441", "111"})) << r.out;
        EXPECT_EQ(fx::read_file(b.msgbase() + "/3.MES"), mes);
        EXPECT_EQ(fx::read_file(b.msgbase() + "/1.MES"), net);
    }
}

TEST(NntpProtocol, PostWaitsForTheBoardLockThenRefuses) {
    nn::Board b;
    seed(b);
    platform::FileError err = platform::FileError::none;
    // Takes the lock in the test's own process. The server is another process, so it finds the
    // board as busy as during a mail round.
    const int lock = platform::lock_file(b.dir / "VELTO.LCK", &err);
    ASSERT_GE(lock, 0);
    const std::string session =
        "AUTHINFO USER Ann Keeper\r\nAUTHINFO PASS lighthouse\r\n"
        "POST\r\nNewsgroups: echo1\r\nSubject: x\r\n\r\nHi\r\n.\r\n";
    // Returns once the server has given up waiting, as the lock is still held here; it must not be
    // released before this line.
    fx::RunResult r = b.inetd(session);
    EXPECT_NE(r.out.find("441 The board is busy with a mail round; post again in a minute\r\n"), std::string::npos)
        << r.out;
    // The three seeded messages, the deleted one among them.
    EXPECT_EQ(fx::read_area(b.msgbase(), 3).messages.size(), 3u);
    platform::unlock_file(lock);
    // The same session succeeds once the lock is free, so the lock was the reason for the refusal.
    // The deleted message keeps its number, so the new one is 4.
    r = b.inetd(session);
    EXPECT_NE(r.out.find("240 Article received as #4 in ECHO1\r\n"), std::string::npos) << r.out;
}

// A reader sees the area as it was at GROUP: a message filed meanwhile shows
// at the next GROUP, never half of it.
TEST(NntpProtocol, AreaLengthTakenAtGroup) {
    if (!nn::have(nn::kPython)) GTEST_SKIP() << "python3 is not installed";
    nn::Board b;
    seed(b);
    nn::Server server(b);
    ASSERT_NE(server.port(), 0) << server.log();
    // The script writes to the area file behind the server's back, by a path relative to the
    // board's folder. It copies the last 256-byte record, puts 4 into the number at bytes 187 to
    // 190, and appends it with 100 bytes of another. STAT 4 must fail until GROUP is sent again,
    // and then the whole record counts and the partial one does not.
    fx::RunResult r = nn::python(b, server, R"PY(
import nntplib, sys, struct
s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]))
print(s.group('echo1')[0])
# A message filed now: the last record again, numbered 4, and half a record.
with open('MSGBASE/3.MES', 'r+b') as f:
    rec = bytearray(f.read()[-256:])
    rec[187:191] = struct.pack('<I', 4)
    f.seek(0, 2)
    f.write(bytes(rec) + bytes(rec[:100]))
try:
    s.stat(4)
except nntplib.NNTPTemporaryError as e:
    print(e.response)
print(s.group('echo1')[0])
print(s.stat(4)[0])
s.quit()
)PY");
    EXPECT_EQ(r.out,
              "211 3 1 3 echo1\n"
              "423 No article with that number\n"
              "211 4 1 4 echo1\n"
              "223 4 <3.4@2.250.6.0.velto>\n")
        << server.log();
}

// AUTHINFO only on a local connection: a password never crosses a network
// in the clear.
TEST(NntpProtocol, AuthinfoRefusedOffLoopback) {
    if (!nn::have(nn::kPython)) GTEST_SKIP() << "python3 is not installed";
    std::string address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a && address.empty(); a = a->ifa_next) {
            // An interface may have no address at all, so the pointer is tested before the family
            // is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            char t[INET_ADDRSTRLEN];
            address = inet_ntop(AF_INET, &in->sin_addr, t, sizeof t);
        }
        // Safe to free here because address holds its own copy of the text.
        freeifaddrs(list);
    }
    if (address.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
    nn::Board b;
    seed(b);
    nn::Server server(b, {"--listen", address + ":0"});
    ASSERT_NE(server.port(), 0) << server.log();
    // The server must leave AUTHINFO out of its capabilities and also refuse it when a client
    // tries anyway. The GROUP at the end shows that reading the echo works without a login.
    fx::RunResult r = nn::python(b, server, R"PY(
import nntplib, sys
s = nntplib.NNTP(sys.argv[2], int(sys.argv[1]))
print('AUTHINFO' in s.getcapabilities())
try:
    s.login('Ann Keeper', 'lighthouse')
except nntplib.NNTPError as e:
    print(e.response)
print(s.group('echo1')[0])
s.quit()
)PY",
                                 address);
    EXPECT_EQ(r.out, "False\n483 Encryption required: AUTHINFO only over a local connection\n211 3 1 3 echo1\n")
        << server.log();
}

}  // namespace

namespace {

// Sessions at once and idle time are bounded: a client past the limit is
// told 400, an idle one is let go.
TEST(NntpProtocol, SessionsAndIdleTimeBounded) {
    if (!nn::have(nn::kPython)) GTEST_SKIP() << "python3 is not installed";
    nn::Board b;
    seed(b);
    // The smallest limits make both quick to reach: one client fills the server, and a second of
    // silence ends its session.
    nn::Server server(b, {"--max-sessions", "1", "--idle-timeout", "1"});
    ASSERT_NE(server.port(), 0) << server.log();
    // The first connection holds the one place, so the second is told 400. The sleep of 2.5
    // seconds leaves a margin over the limit of 1; an empty read then means that the server closed
    // the connection, and the third client gets 200 because the place was given back.
    fx::RunResult r = nn::python(b, server, R"PY(
import socket, sys, time
port = int(sys.argv[1])
def greeting(s):
    return s.recv(200).decode().split(' ')[0]
a = socket.create_connection(('127.0.0.1', port))
print(greeting(a))
b = socket.create_connection(('127.0.0.1', port))
print(greeting(b))
time.sleep(2.5)
print(repr(a.recv(100)))   # closed by the server: idle
c = socket.create_connection(('127.0.0.1', port))
print(greeting(c))
)PY");
    EXPECT_EQ(r.out, "200\n400\nb''\n200\n") << server.log();
}

}  // namespace
