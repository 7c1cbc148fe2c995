// Golden bytes for the packet header and the packed message's fixed part:
// a distinct value in every field, so an offset that encode and decode got
// wrong together still shows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "common/packet.h"

namespace {

using Header58 = std::array<std::uint8_t, kPacketHeaderSize>;

PacketHeader distinct_header() {
    PacketHeader h;
    h.origNode = 0x0201;
    h.destNode = 0x0403;
    h.year = 0x0605;
    h.month = 0x0807;
    h.day = 0x0A09;
    h.hour = 0x0C0B;
    h.minute = 0x0E0D;
    h.second = 0x100F;
    h.baud = 0x1211;
    h.packetType = 0x1413;
    h.origNet = 0x1615;
    h.destNet = 0x1817;
    h.productCodeLo = 0x19;
    h.revisionMajor = 0x1A;
    h.password = {0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22};
    h.qOrigZone = 0x2423;
    h.qDestZone = 0x2625;
    h.auxNet = 0x2827;
    h.capabilValidation = 0x2A29;
    h.productCodeHi = 0x2B;
    h.revisionMinor = 0x2C;
    h.capabilWord = 0x2E2D;
    h.origZone = 0x302F;
    h.destZone = 0x3231;
    h.origPoint = 0x3433;
    h.destPoint = 0x3635;
    h.productData = {0x37, 0x38, 0x39, 0x3A};
    return h;
}

TEST(PacketHeader, GoldenBytes) {
    // Byte i of the header holds i + 1, so every field's offset is checked.
    Header58 golden;
    for (std::size_t i = 0; i < golden.size(); ++i) golden[i] = static_cast<std::uint8_t>(i + 1);

    Header58 out{};
    encode_packet_header(distinct_header(), out);
    EXPECT_EQ(out, golden);
    EXPECT_EQ(decode_packet_header(golden), distinct_header());
}

TEST(PacketHeader, RoundTripOfAnyBytes) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        Header58 in;
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        Header58 out{};
        encode_packet_header(decode_packet_header(in), out);
        ASSERT_EQ(out, in) << "round " << round;
    }
}

TEST(PacketHeader, HighBytesStayUnsigned) {
    // 0x80 0x00 is 128, 0x00 0x80 is 0x8000: a signed char in the path would
    // turn the first into 0xFF80.
    Header58 in{};
    in[0x00] = 0x80;
    in[0x03] = 0x80;
    in[0x18] = 0xFF;
    in[0x2A] = 0xFE;
    PacketHeader h = decode_packet_header(in);
    EXPECT_EQ(h.origNode, 0x0080);
    EXPECT_EQ(h.destNode, 0x8000);
    EXPECT_EQ(h.productCodeLo, 0xFF);
    EXPECT_EQ(h.productCodeHi, 0xFE);
}

TEST(PackedFixed, GoldenBytes) {
    std::array<std::uint8_t, kPackedFixedSize> golden;
    for (std::size_t i = 0; i < golden.size(); ++i) golden[i] = static_cast<std::uint8_t>(0xA0 + i);
    PackedFixed m{0xA1A0, 0xA3A2, 0xA5A4, 0xA7A6, 0xA9A8, 0xABAA, 0xADAC};

    std::array<std::uint8_t, kPackedFixedSize> out{};
    encode_packed_fixed(m, out);
    EXPECT_EQ(out, golden);
    EXPECT_EQ(decode_packed_fixed(golden), m);
}

}  // namespace
