// The control-line reader VeltoIn and VeltoLink share: which line sets what,
// in which order the lines win, and how a whole text is split into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kludges.h"

namespace {

// Checks what the control lines of a message add up to. parse_kludges turns a whole text into a
// Kludges, and read_kludge_line adds one line at a time to an existing one; both ways must give
// equal results. The ends of the message are worked out only when destination() or origin() is
// asked, with the header's address passed in for whatever the lines left open.
struct Case {
    const char* name;
    std::string text;
    // Expected, with the header's fallback {1, 2, 3, 4} for both ends.
    NetAddress destination, origin, msgid;
    std::uint32_t serial;
    NetAddress reply;
    std::uint32_t reply_serial;
    std::string msgid_text;
};

// Four different non-zero numbers show where a field came from. An INTL without FMPT or TOPT must
// give point 0, so a 4 there would mean the header's point had leaked in.
const NetAddress kHeader{1, 2, 3, 4};

TEST(Kludges, WhatEachLineSets) {
    // Literals are split after \x01 where the keyword starts with F, because F is a hex digit and
    // would otherwise become part of the escape.
    const Case cases[] = {
        {"nothing: the header's ends", "Hello\r", kHeader, kHeader, {}, 0, {}, 0, ""},
        {"INTL names nodes; TOPT and FMPT win over it in either order",
         "\x01TOPT 5\r\x01INTL 2:250/6 3:260/7\r\x01" "FMPT 9\r", {2, 250, 6, 5}, {3, 260, 7, 9}, {}, 0, {}, 0, ""},
        {"the last INTL and the last TOPT count", "\x01INTL 2:250/6 3:260/7\r\x01TOPT 1\r\x01INTL 4:1/2 5:3/4\r\x01TOPT 2\r",
         {4, 1, 2, 2}, {5, 3, 4, 0}, {}, 0, {}, 0, ""},
        {"TOPT without INTL keeps the header's node", "\x01TOPT 7\r", {1, 2, 3, 7}, kHeader, {}, 0, {}, 0, ""},
        {"TOPT without a number is point 0", "\x01TOPT x\r", {1, 2, 3, 0}, kHeader, {}, 0, {}, 0, ""},
        {"keywords in any case", "\x01intl 2:250/6 3:260/7\r\x01" "Fmpt 3\r", {2, 250, 6, 0}, {3, 260, 7, 3}, {}, 0, {}, 0,
         ""},
        {"MSGID: the first zone, the last serial, the first text",
         "\x01MSGID: 0:0/0 1\r\x01MSGID: 2:250/6.1@fidonet abcd1234\r\x01MSGID: 3:3/3 zz\r", kHeader, kHeader,
         {2, 250, 6, 1}, 0xabcd1234u, {}, 0, "0:0/0 1"},
        {"REPLY, and REPLYADDR sets nothing", "\x01REPLYADDR 9:9/9 99\r\x01REPLY: 2:250/7 0000002A\r", kHeader,
         kHeader, {}, 0, {2, 250, 7, 0}, 42, ""},
        {"control lines only at the start of a line", "x\x01TOPT 3\r \x01MSGID: 1:1/1 5\r", kHeader, kHeader, {}, 0,
         {}, 0, ""},
        {"lines end at LF and the soft CR too; trailing blanks go",
         "\x01TOPT 3\n\x01" "FMPT 4\x8D\x01MSGID: 2:2/2 00000010  \r", {1, 2, 3, 3}, {1, 2, 3, 4}, {2, 2, 2, 0}, 16, {}, 0,
         "2:2/2 00000010"},
        {"the text ends at its NUL", std::string("\x01TOPT 3\r", 8) + std::string(1, '\0') + "\x01TOPT 4\r",
         {1, 2, 3, 3}, kHeader, {}, 0, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kludges k = parse_kludges(c.text);
        EXPECT_EQ(k.destination(kHeader), c.destination);
        EXPECT_EQ(k.origin(kHeader), c.origin);
        // The MSGID fields may come from different lines: with 0:0/0 1, then 2:250/6.1 abcd1234,
        // then 3:3/3 zz, the address is the second line's, being the first with a zone, the serial
        // stays abcd1234 because zz is no number, and the text is the first line's.
        EXPECT_EQ(k.msgid_address, c.msgid);
        EXPECT_EQ(k.msgid_value, c.serial);
        EXPECT_EQ(k.msgid_text, c.msgid_text);
        EXPECT_EQ(k.reply_address, c.reply);
        EXPECT_EQ(k.reply_value, c.reply_serial);
    }
}

TEST(Kludges, LinesOneByOneAddUpToTheWholeText) {
    // The importer feeds lines as its packet reader gives them; VeltoLink
    // hands over the whole text. Both must come to the same.
    const std::vector<std::string> lines = {"\x01INTL 2:250/6 3:260/7", "\x01MSGID: 3:260/7 00000001",
                                            "Text", "\x01TOPT 2", "\x01REPLY: 2:250/6 00000009"};
    Kludges one;
    std::string whole;
    for (const std::string& l : lines) {
        // Lines are fed without their CR; the whole text needs it to be split again.
        read_kludge_line(one, l);
        whole += l + "\r";
    }
    EXPECT_EQ(one, parse_kludges(whole));
    EXPECT_EQ(one.destination(kHeader), (NetAddress{2, 250, 6, 2}));
}

TEST(Kludges, SerialIsTheHexNumberAfterTheBlank) {
    std::uint32_t v = 7;
    EXPECT_TRUE(read_kludge_serial(" 1aB", v));
    EXPECT_EQ(v, 0x1abu);
    EXPECT_FALSE(read_kludge_serial(" xyz", v));
    // A failed read leaves the value from the earlier success untouched.
    EXPECT_EQ(v, 0x1abu);
    EXPECT_FALSE(read_kludge_serial("", v));
}

}  // namespace
