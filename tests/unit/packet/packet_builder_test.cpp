// The test packet builder: other modules' tests trust its bytes, so they are
// checked here once against a hand-written packet.
#include <gtest/gtest.h>

#include <string>

#include "kit/packet_builder.h"

namespace {

// Compares what fx::Packet, fx::Message and fx::Addr produce with values written out by hand. A
// packet is a 58-byte header, the messages and a two-byte end word, so the message tests cut off
// the first 58 bytes and compare the rest as a string, which as_string makes with its NULs kept.
std::string as_string(const fx::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PacketBuilder, HeaderDefaults) {
    fx::Packet p("9:999/1.3", "2:250/101");
    fx::Bytes b = p.bytes();
    ASSERT_EQ(b.size(), 60u);  // header and end word
    // Words are stored low byte first: 999 is 0x03E7 and appears as E7 03.
    const fx::Bytes expect = {
        0x01, 0x00, 0x65, 0x00,              // origNode 1, destNode 101
        0xCA, 0x07, 0x06, 0x00, 0x05, 0x00,  // 1994, July (6), 5
        0x13, 0x00, 0x08, 0x00, 0x27, 0x00,  // 19:08:39
        0x00, 0x00, 0x02, 0x00,              // baud 0, type 2
        0xE7, 0x03, 0xFA, 0x00,              // origNet 999, destNet 250
        0x00, 0x01,                          // product lo 0, revision 1
        0, 0, 0, 0, 0, 0, 0, 0,              // password
        0x09, 0x00, 0x02, 0x00,              // zones (FTS-0001 place)
        0x00, 0x00, 0x00, 0x01,              // auxNet 0, validation 0x0100
        0x00, 0x48, 0x01, 0x00,              // product hi 0, minor 72, capability 1
        0x09, 0x00, 0x02, 0x00,              // zones
        0x03, 0x00, 0x00, 0x00,              // points
        0, 0, 0, 0,                          // product data
        0, 0,                                // end word
    };
    EXPECT_EQ(b, expect);
}

TEST(PacketBuilder, HeaderSetters) {
    fx::Packet p("1:2/3", "4:5/6");
    p.time(2024, 11, 31, 23, 59, 58).password("LONGPASSWORD").product(0x0105).capability(3, 0x0300).type(1);
    // h refers to the packet's own header, so the second password() call below shows through it
    // too.
    const PacketHeader& h = p.header();
    EXPECT_EQ(h.year, 2024);
    EXPECT_EQ(h.month, 11);
    EXPECT_EQ(h.second, 58);
    EXPECT_EQ(std::string(h.password.begin(), h.password.end()), "LONGPASS");
    EXPECT_EQ(h.productCodeLo, 5);
    EXPECT_EQ(h.productCodeHi, 1);
    EXPECT_EQ(h.capabilWord, 3);
    EXPECT_EQ(h.capabilValidation, 0x0300);
    EXPECT_EQ(h.packetType, 1);
    p.password("AB");
    // A shorter password clears the rest of the field: nothing of LONGPASS is left after AB. The
    // length 8 is needed because a plain literal would end at the first NUL.
    EXPECT_EQ(std::string(h.password.begin(), h.password.end()), std::string("AB\0\0\0\0\0\0", 8));
}

TEST(PacketBuilder, EchoMessageBytes) {
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("FIDO.TEST", "2:250/1 0000ABCD", {"Hello", "World"}).to_name("Bob").subj("Hi");
    fx::Bytes b = p.bytes();
    // Stops the test here if the packet is too short, since begin() + 58 would then run past its
    // end.
    ASSERT_GE(b.size(), 58u);
    std::string body = as_string(fx::Bytes(b.begin() + 58, b.end()));
    // The 14 fixed bytes are type 2, nodes 1 and 101, net 250 twice, then attribute and cost 0. Of
    // the three NULs at the end, one closes the text and two are the end word.
    const std::string expect = std::string("\x02\x00\x01\x00\x65\x00\xFA\x00\xFA\x00\x00\x00\x00\x00", 14) +
                               std::string("05 Jul 94  19:08:39\0Bob\0Sysop\0Hi\0", 33) +
                               "AREA:FIDO.TEST\r\x01MSGID: 2:250/1 0000ABCD\rHello\rWorld\r" +
                               std::string("\0\0\0", 3);
    EXPECT_EQ(body, expect);
}

TEST(PacketBuilder, NetmailRawAndNoEndWord) {
    fx::Packet p("2:250/1", "2:250/101");
    // Point 7 shows up nowhere in the expected bytes: the builder adds no line for it, and the
    // INTL line is there only because the test passes it in.
    p.add_netmail("1:1/2", "2:250/101.7", {"\x01INTL 2:250/101 1:1/2", "Hi"}).attribute(kAttrPrivate);
    // Without the end word the packet stops right after the raw bytes, so the expected tail is the
    // text's NUL, then 05 00.
    p.add_raw(std::string("\x05\x00", 2)).end_word(false);
    fx::Bytes b = p.bytes();
    std::string body = as_string(fx::Bytes(b.begin() + 58, b.end()));
    const std::string expect = std::string("\x02\x00\x02\x00\x65\x00\x01\x00\xFA\x00\x01\x00\x00\x00", 14) +
                               std::string("05 Jul 94  19:08:39\0All\0Sysop\0Test\0", 35) +
                               "\x01INTL 2:250/101 1:1/2\rHi\r" + std::string("\0\x05\x00", 3);
    EXPECT_EQ(body, expect);
}

TEST(PacketBuilder, RawTextWithoutNul) {
    fx::Message m = fx::make_message("1:1/1", "1:1/2");
    // Raw text is kept as given: the line feed is not turned into a carriage return, and 0x8D
    // stays the last byte as no NUL follows.
    m.raw_text("a\nb\x8D").no_nul();
    fx::Bytes b = m.bytes();
    std::string s = as_string(b);
    EXPECT_EQ(s.substr(s.size() - 4), "a\nb\x8D");
}

TEST(PacketBuilder, AddressText) {
    EXPECT_EQ(fx::Addr("2:250/101.5"), fx::Addr(2, 250, 101, 5));
    // A zone or point left out reads as 0, and str() leaves out a point of 0.
    EXPECT_EQ(fx::Addr("250/101"), fx::Addr(0, 250, 101, 0));
    EXPECT_EQ(fx::Addr("-1:-2/-3.-4").str(), "-1:-2/-3.-4");
    EXPECT_EQ(fx::Addr(9, 999, 2).str(), "9:999/2");
}

}  // namespace
