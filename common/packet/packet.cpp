/*
 * Turns packet headers and the fixed part of packed messages into structs and back, and builds the
 * header for outgoing packets. Each decoder and its encoder use the same offsets, so a layout
 * change has to be made in both. The decoders check no values: packet type, message type and date
 * ranges are left to the caller. For an outgoing packet, our_packet_header fills a PacketHeader,
 * and encode_packet_header then turns it into bytes. The functions share no state and can be
 * called in any order.
 */
#include "common/packet.h"

#include <algorithm>

#include "common/le.h"
#include "common/address.h"
#include "common/version.h"

PacketHeader decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> b) {
    const std::uint8_t* p = b.data();
    PacketHeader h;
    h.origNode = get_le16(p + 0x00);
    h.destNode = get_le16(p + 0x02);
    h.year = get_le16(p + 0x04);
    h.month = get_le16(p + 0x06);
    h.day = get_le16(p + 0x08);
    h.hour = get_le16(p + 0x0A);
    h.minute = get_le16(p + 0x0C);
    h.second = get_le16(p + 0x0E);
    h.baud = get_le16(p + 0x10);
    h.packetType = get_le16(p + 0x12);
    h.origNet = get_le16(p + 0x14);
    h.destNet = get_le16(p + 0x16);
    h.productCodeLo = p[0x18];
    h.revisionMajor = p[0x19];
    // All 8 bytes are copied as they stand. A password that fills the field has no NUL after it,
    // so it can't be read as a C string.
    std::copy_n(p + 0x1A, 8, h.password.begin());
    h.qOrigZone = get_le16(p + 0x22);
    h.qDestZone = get_le16(p + 0x24);
    h.auxNet = get_le16(p + 0x26);
    h.capabilValidation = get_le16(p + 0x28);
    h.productCodeHi = p[0x2A];
    h.revisionMinor = p[0x2B];
    h.capabilWord = get_le16(p + 0x2C);
    h.origZone = get_le16(p + 0x2E);
    h.destZone = get_le16(p + 0x30);
    h.origPoint = get_le16(p + 0x32);
    h.destPoint = get_le16(p + 0x34);
    std::copy_n(p + 0x36, 4, h.productData.begin());
    return h;
}

// The fields cover all 58 bytes without a gap (the last copy ends at 0x36 + 4 = 58), so the buffer
// needs no clearing beforehand.
void encode_packet_header(const PacketHeader& h, std::span<std::uint8_t, kPacketHeaderSize> b) {
    std::uint8_t* p = b.data();
    put_le16(p + 0x00, h.origNode);
    put_le16(p + 0x02, h.destNode);
    put_le16(p + 0x04, h.year);
    put_le16(p + 0x06, h.month);
    put_le16(p + 0x08, h.day);
    put_le16(p + 0x0A, h.hour);
    put_le16(p + 0x0C, h.minute);
    put_le16(p + 0x0E, h.second);
    put_le16(p + 0x10, h.baud);
    put_le16(p + 0x12, h.packetType);
    put_le16(p + 0x14, h.origNet);
    put_le16(p + 0x16, h.destNet);
    p[0x18] = h.productCodeLo;
    p[0x19] = h.revisionMajor;
    std::copy_n(h.password.begin(), 8, p + 0x1A);
    put_le16(p + 0x22, h.qOrigZone);
    put_le16(p + 0x24, h.qDestZone);
    put_le16(p + 0x26, h.auxNet);
    put_le16(p + 0x28, h.capabilValidation);
    p[0x2A] = h.productCodeHi;
    p[0x2B] = h.revisionMinor;
    put_le16(p + 0x2C, h.capabilWord);
    put_le16(p + 0x2E, h.origZone);
    put_le16(p + 0x30, h.destZone);
    put_le16(p + 0x32, h.origPoint);
    put_le16(p + 0x34, h.destPoint);
    std::copy_n(h.productData.begin(), 4, p + 0x36);
}

// Needs 14 readable bytes, but the word 0 that ends a packet is only 2 long. A caller has to test
// for that word before asking for a whole fixed part.
PackedFixed decode_packed_fixed(std::span<const std::uint8_t, kPackedFixedSize> b) {
    const std::uint8_t* p = b.data();
    PackedFixed m;
    m.msgType = get_le16(p + 0);
    m.origNode = get_le16(p + 2);
    m.destNode = get_le16(p + 4);
    m.origNet = get_le16(p + 6);
    m.destNet = get_le16(p + 8);
    m.attribute = get_le16(p + 10);
    m.cost = get_le16(p + 12);
    return m;
}

void encode_packed_fixed(const PackedFixed& m, std::span<std::uint8_t, kPackedFixedSize> b) {
    std::uint8_t* p = b.data();
    put_le16(p + 0, m.msgType);
    put_le16(p + 2, m.origNode);
    put_le16(p + 4, m.destNode);
    put_le16(p + 6, m.origNet);
    put_le16(p + 8, m.destNet);
    put_le16(p + 10, m.attribute);
    put_le16(p + 12, m.cost);
}

void set_packet_time(PacketHeader& h, const std::tm& t) {
    // tm_year counts from 1900, so 124 is stored as 2024. tm_mon already runs from 0 and goes in
    // unchanged, December as 11.
    h.year = static_cast<std::uint16_t>(t.tm_year + 1900);
    h.month = static_cast<std::uint16_t>(t.tm_mon);
    h.day = static_cast<std::uint16_t>(t.tm_mday);
    h.hour = static_cast<std::uint16_t>(t.tm_hour);
    h.minute = static_cast<std::uint16_t>(t.tm_min);
    h.second = static_cast<std::uint16_t>(t.tm_sec);
}

// Fields not set here, among them password, baud, auxNet and the product codes, keep the zeros
// PacketHeader starts with.
PacketHeader our_packet_header(const NetAddress& from, const NetAddress& to, const std::tm& when) {
    PacketHeader h;
    set_packet_time(h, when);
    // The casts keep the low 16 bits, so an address part of -1 would go out as 65535.
    h.origNode = static_cast<std::uint16_t>(from.node);
    h.origNet = static_cast<std::uint16_t>(from.net);
    h.origZone = static_cast<std::uint16_t>(from.zone);
    // The zones are stored twice, here and in origZone; both copies have to stay equal, as do
    // qDestZone and destZone below.
    h.qOrigZone = static_cast<std::uint16_t>(from.zone);
    h.origPoint = static_cast<std::uint16_t>(from.point);
    h.destNode = static_cast<std::uint16_t>(to.node);
    h.destNet = static_cast<std::uint16_t>(to.net);
    h.destZone = static_cast<std::uint16_t>(to.zone);
    h.qDestZone = static_cast<std::uint16_t>(to.zone);
    h.destPoint = static_cast<std::uint16_t>(to.point);
    h.packetType = 2;
    h.revisionMajor = static_cast<std::uint8_t>(kVersionMajor);
    h.revisionMinor = static_cast<std::uint8_t>(kVersionMinor);
    // This is capabilWord with its two bytes swapped: 0x0001 becomes 0x0100. Readers compare the
    // two to decide whether the capability word counts, so change them together.
    h.capabilValidation = 0x0100;
    h.capabilWord = 0x0001;
    return h;
}
