// Articles from message-base records: Message-IDs both ways, the body's
// lines as the exporter breaks them, dates, code page 437.
#include <gtest/gtest.h>

#include "nntp/nntp.h"

namespace {

// Checks how message-base records become news articles: Message-IDs built and parsed, stored
// blocks turned into body lines, dates, character conversion and encoded headers. The tests share
// no state but this address, which stands for the board itself. It matters for local Message-IDs,
// which are accepted when they carry this address and refused with another.
const NetAddress kBoard{2, 250, 6, 0};

TEST(NntpArticle, MessageIdsRoundTripAndStrangersAreRefused) {
    // Two forms are accepted. With msgid set, the ID holds four signed address fields and a serial
    // of eight lower-case hex digits; otherwise it holds an area and a decimal number before the
    // board's address. The fields of the form not in use stay zero and are not compared.
    struct Case {
        const char* id;
        bool ok;
        bool msgid;
        NetAddress origin;
        std::uint32_t serial;
        std::int16_t area;
        std::uint32_t number;
    };
    const Case cases[] = {
        {"<2.250.7.0.6a100001@fidonet>", true, true, {2, 250, 7, 0}, 0x6A100001, 0, 0},
        {"<-1.32767.-5.3.00000001@fidonet>", true, true, {-1, 32767, -5, 3}, 1, 0, 0},
        {"<3.4294967295@2.250.6.0.velto>", true, false, {}, 0, 3, 4294967295u},
        {"<2.250.7.0.6A100001@fidonet>", false, false, {}, 0, 0, 0},      // upper-case hex: not one we made
        {"<2.250.7.0.00000000@fidonet>", false, false, {}, 0, 0, 0},      // serial 0 is no MSGID
        {"<2.250.7.0.6a10001@fidonet>", false, false, {}, 0, 0, 0},       // seven digits
        {"<2.250.7.32768.6a100001@fidonet>", false, false, {}, 0, 0, 0},  // past 16 bits
        {"<3.4@2.250.7.0.velto>", false, false, {}, 0, 0, 0},             // another board's local form
        {"<0.4@2.250.6.0.velto>", false, false, {}, 0, 0, 0},             // area 0
        {"<3.4294967296@2.250.6.0.velto>", false, false, {}, 0, 0, 0},
        {"<../../1.MES@2.250.6.0.velto>", false, false, {}, 0, 0, 0},
        {"3.4@2.250.6.0.velto", false, false, {}, 0, 0, 0},
        {"<3.4@2.250.6.0.velto", false, false, {}, 0, 0, 0},
        {"<>", false, false, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        nntp::ParsedId p;
        // ASSERT ends the test on a wrong verdict, so the checks below do not read a result that
        // parsing did not fill.
        ASSERT_EQ(nntp::parse_message_id(c.id, kBoard, &p), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p.msgid, c.msgid);
        if (c.msgid) {
            EXPECT_EQ(p.origin, c.origin);
            EXPECT_EQ(p.serial, c.serial);
            // Building the ID again must give the same text, so the parser may not accept a second
            // spelling of one serial.
            EXPECT_EQ(nntp::message_id_for_msgid(p.origin, p.serial), c.id);
        } else {
            EXPECT_EQ(p.area, c.area);
            EXPECT_EQ(p.number, c.number);
            EXPECT_EQ(nntp::message_id_local(p.area, p.number, kBoard), c.id);
        }
    }
}

// Sets just the block range, both ends included: 1 to 3 is three blocks, and 4 to 3 is none.
MessageHeader blocks_header(std::uint32_t first, std::uint32_t last) {
    MessageHeader h;
    h.first_block = first;
    h.last_block = last;
    return h;
}

// A 0x01 is a line break while the budget (one per block after the first,
// less one per break taken) lasts; blocks past it are not part of the text.
TEST(NntpArticle, BodyLinesTakeBreaksAsTheExporterDoes) {
    // Where there is text, the lines expected are as many as the blocks in the range. With 5 to 6,
    // the break in the first block makes two lines and "c" is dropped. With 1 to 3, the first 0x01
    // splits, the second stays in the line as a character, "d" is the third line and "e" is
    // dropped.
    struct Case {
        const char* what;
        std::uint32_t first, last;
        std::vector<std::string> blocks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"plain blocks", 1, 3, {"one", "", "three"}, {"one", "", "three"}},
        {"a break in a two-block message",
         5,
         6,
         {"a\x01"
          "b",
          "c"},
         {"a", "b"}},
        {"one block: no budget for a break",
         1,
         1,
         {"a\x01"
          "b"},
         {"a\x01"
          "b"}},
        {"breaks stop when the budget reaches 0",
         1,
         3,
         {"a\x01"
          "b\x01"
          "c",
          "d", "e"},
         {"a",
          "b\x01"
          "c",
          "d"}},
        {"no blocks", 4, 3, {}, {}},
        {"first block 0", 0, 2, {"x"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nntp::body_lines(blocks_header(c.first, c.last), c.blocks), c.lines);
    }
}

// The date is month, day, two-digit year, with any of three separators. Years 24 and 79 fall in
// the 2000s, 94 and 99 in the 1900s. Values out of range go to the nearest limit: 13-45 becomes 31
// December and 25:61:99 becomes 23:59:59.
TEST(NntpArticle, DatesOfTheMessageBase) {
    struct Case {
        const char* date;
        const char* time;
        const char* rfc;
    };
    const Case cases[] = {
        {"07-10-94", "19:08:39", "Sun, 10 Jul 1994 19:08:39 -0000"},
        {"07/10/94", "19:08:39", "Sun, 10 Jul 1994 19:08:39 -0000"},
        {"02.29.24", "00:00:00", "Thu, 29 Feb 2024 00:00:00 -0000"},
        {"12-31-79", "23:59:59", "Sun, 31 Dec 2079 23:59:59 -0000"},
        {"", "", "Mon, 01 Jan 2001 00:00:00 -0000"},                  // the exporter's defaults
        {"13-45-99", "25:61:99", "Fri, 31 Dec 1999 23:59:59 -0000"},  // clamped, never past a field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        MessageHeader h;
        // Copies at most eight characters and no terminator; an empty string leaves the field as
        // the header's constructor set it.
        for (std::size_t i = 0; i < 8 && c.date[i]; ++i) h.date[i] = static_cast<std::uint8_t>(c.date[i]);
        for (std::size_t i = 0; i < 8 && c.time[i]; ++i) h.time[i] = static_cast<std::uint8_t>(c.time[i]);
        EXPECT_EQ(nntp::article_date(h), c.rfc);
    }
}

TEST(NntpArticle, CodePage437BothWays) {
    std::string all;
    // Built byte by byte because the set includes 0, which would end a C string.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Getting all 256 bytes back shows that no two of them share a UTF-8 form.
    EXPECT_EQ(nntp::utf8_to_cp437(nntp::cp437_to_utf8(all)), all);
    EXPECT_EQ(nntp::cp437_to_utf8("caf\x82 \xE1\xDB"), "caf\u00e9 \u00df\u2588");
    // What 437 cannot hold, and broken UTF-8, become '?'.
    EXPECT_EQ(nntp::utf8_to_cp437("\u20ac \xC3 x \xF0\x9F\x98\x80"), "? ? x ?");
}

TEST(NntpArticle, HeadersOfCodePageTextAreEncodedWords) {
    nntp::Group g{"ECHO1", "echo1", 3, false};
    nntp::ArticleSource a;
    a.group = &g;
    // Byte 0x82 is é, two octets in UTF-8, so 50 of them make the 100 octets counted below.
    a.header.subject_len = set_field_text(std::string(50, '\x82'), a.header.subject.data(), a.header.subject.size());
    a.header.from_len = set_field_text("J\x94rg \"Q\" Smith", a.header.from_name.data(), a.header.from_name.size());
    a.message_id = "<3.1@2.250.6.0.velto>";
    const std::string subject = nntp::header_value(a, "Subject");
    // 100 octets of UTF-8 in words of at most 45, each within 75 characters.
    std::size_t words = 0;
    for (std::size_t at = subject.find("=?UTF-8?B?"); at != std::string::npos;
         at = subject.find("=?UTF-8?B?", at + 1)) {
        // The search starts after the ten characters of "=?UTF-8?B?". Base64 has no question mark,
        // so the next "?=" closes this word. 45 octets encode to 60 characters, 72 with the
        // wrapping.
        const std::size_t end = subject.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 75u);
        ++words;
    }
    EXPECT_EQ(words, 3u) << subject;
    // The name is encoded whole, while in the address the ö, the spaces and the quotes each become
    // an underscore. The zeros come from an origin address this test does not set.
    EXPECT_EQ(nntp::header_value(a, "From"), "=?UTF-8?B?SsO2cmcgIlEiIFNtaXRo?= <J_rg__Q__Smith@f0.n0.z0.fidonet>");
    const std::string head = nntp::article_head(a);
    // Without the cast, a signed char of 0x80 or more would be negative and pass the comparison.
    for (char c : head) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << head;
}

}  // namespace
