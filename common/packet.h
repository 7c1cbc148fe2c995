// Packet layout: the 58-byte packet header and the fixed part of a packed
// message. Used by all three programs; depends on nothing but le.h.
//
// PacketHeader, 58 bytes at file offset 0:
//   offset | width | field
//   0x00   | 2     | origNode
//   0x02   | 2     | destNode
//   0x04   | 2     | year (full year)
//   0x06   | 2     | month (0..11)
//   0x08   | 2     | day (1..31)
//   0x0A   | 2     | hour
//   0x0C   | 2     | minute
//   0x0E   | 2     | second
//   0x10   | 2     | baud
//   0x12   | 2     | packetType (2)
//   0x14   | 2     | origNet
//   0x16   | 2     | destNet
//   0x18   | 1     | productCodeLo
//   0x19   | 1     | revisionMajor
//   0x1A   | 8     | password (NUL-padded)
//   0x22   | 2     | qOrigZone
//   0x24   | 2     | qDestZone
//   0x26   | 2     | auxNet
//   0x28   | 2     | capabilValidation
//   0x2A   | 1     | productCodeHi
//   0x2B   | 1     | revisionMinor
//   0x2C   | 2     | capabilWord
//   0x2E   | 2     | origZone
//   0x30   | 2     | destZone
//   0x32   | 2     | origPoint
//   0x34   | 2     | destPoint
//   0x36   | 4     | productData
//
// Packed message fixed part, 14 bytes, then four NUL-terminated strings
// (dateTime, toUserName, fromUserName, subject), then the text and its NUL:
//   0  | 2 | msgType (2)
//   2  | 2 | origNode
//   4  | 2 | destNode
//   6  | 2 | origNet
//   8  | 2 | destNet
//   10 | 2 | attribute
//   12 | 2 | cost
// A packet ends with one 16-bit word 0 after the last packed message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kPackedFixedSize = 14;

struct PacketHeader {
    std::uint16_t origNode = 0;
    std::uint16_t destNode = 0;
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t baud = 0;
    std::uint16_t packetType = 0;
    std::uint16_t origNet = 0;
    std::uint16_t destNet = 0;
    std::uint8_t productCodeLo = 0;
    std::uint8_t revisionMajor = 0;
    std::array<std::uint8_t, 8> password{};
    std::uint16_t qOrigZone = 0;
    std::uint16_t qDestZone = 0;
    std::uint16_t auxNet = 0;
    std::uint16_t capabilValidation = 0;
    std::uint8_t productCodeHi = 0;
    std::uint8_t revisionMinor = 0;
    std::uint16_t capabilWord = 0;
    std::uint16_t origZone = 0;
    std::uint16_t destZone = 0;
    std::uint16_t origPoint = 0;
    std::uint16_t destPoint = 0;
    std::array<std::uint8_t, 4> productData{};

    bool operator==(const PacketHeader&) const = default;
};

[[nodiscard]] PacketHeader decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> b);
void encode_packet_header(const PacketHeader& h, std::span<std::uint8_t, kPacketHeaderSize> b);

// Stamps the header with a broken-down local time (month 0..11, full year).
void set_packet_time(PacketHeader& h, const std::tm& t);

struct NetAddress;
// The header of a packet this system writes from `from` to `to`, stamped
// with `when`: type 2 with its capability word, our version, no password.
[[nodiscard]] PacketHeader our_packet_header(const NetAddress& from, const NetAddress& to, const std::tm& when);

// The seven 16-bit words that open a packed message.
struct PackedFixed {
    std::uint16_t msgType = 0;
    std::uint16_t origNode = 0;
    std::uint16_t destNode = 0;
    std::uint16_t origNet = 0;
    std::uint16_t destNet = 0;
    std::uint16_t attribute = 0;
    std::uint16_t cost = 0;

    bool operator==(const PackedFixed&) const = default;
};

[[nodiscard]] PackedFixed decode_packed_fixed(std::span<const std::uint8_t, kPackedFixedSize> b);
void encode_packed_fixed(const PackedFixed& m, std::span<std::uint8_t, kPackedFixedSize> b);

// A packed message header with its strings, as the mail programs hold it.
// Field sizes are the reader's limits (dateTime 19, names 59, subject 71,
// each plus a terminator); the exporter fills shorter values.
struct PackedMessageHeader {
    PackedFixed fixed;
    char dateTime[20] = {};
    char toUserName[60] = {};
    char fromUserName[60] = {};
    char subject[72] = {};
};

// Packed message attribute bits used by the programs.
constexpr std::uint16_t kAttrPrivate = 0x0001;
constexpr std::uint16_t kAttrFileAttached = 0x0010;
constexpr std::uint16_t kAttrInTransit = 0x0020;
constexpr std::uint16_t kAttrKillSent = 0x0080;
constexpr std::uint16_t kAttrLocal = 0x0100;
