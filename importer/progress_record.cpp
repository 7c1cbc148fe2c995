/*
 * Turns the import's progress records into bytes and back. An encoder lays a payload out at fixed
 * little-endian offsets; frame_record puts a type and a length before it and a 32-bit sum after
 * it. In the other direction view_record checks the frame at a given position of a file's bytes
 * and yields the payload for the matching decoder. No state is kept between calls. The offsets in
 * an encoder and its decoder must change together, and a change to either, or to the sum, makes
 * records kept from an earlier run unreadable.
 */
#include "importer/progress_record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/le.h"

namespace progress {

std::uint64_t check_sum(const std::uint8_t* p, std::size_t n, std::uint64_t seed) {
    // Eight bytes a step, each mixed in by a multiply and a shift.
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    // The length goes into the start value because the tail below is padded with zeros: the bytes
    // 01 02 and 01 02 00 both end as w = 0x0201, and only n tells them apart.
    std::uint64_t h = seed ^ (n * k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, since p + i need not be aligned for a
        // 64-bit read.
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    std::uint64_t w = 0;
    // Takes the zero to seven bytes left over: of 11 bytes the loop above takes 8, and the last
    // three land at bits 0, 8 and 16. With none left w stays 0 and is still mixed in.
    for (std::size_t j = 0; i + j < n; ++j) w |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
    h = (h ^ w) * k;
    // Brings the high bits down into the low half, which is all that record_sum keeps.
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

namespace {

// The fields of a payload that may be cut short: one that does not end
// within it reads 0.
struct Fields {
    std::span<const std::uint8_t> p;
    // A field counts only when all its bytes are there, so none is put together from part of its
    // bytes. In a payload of 5 bytes le16(0) is read, while le32(2) would need 6 and gives 0.
    std::uint16_t le16(std::size_t at) const { return at + 2 <= p.size() ? get_le16(p.data() + at) : 0; }
    std::uint32_t le32(std::size_t at) const { return at + 4 <= p.size() ? get_le32(p.data() + at) : 0; }
    std::uint64_t le64(std::size_t at) const { return at + 8 <= p.size() ? get_le64(p.data() + at) : 0; }
    std::int16_t area(std::size_t at) const { return static_cast<std::int16_t>(le16(at)); }
};

// What follows the fixed part: a name.
std::string name_after(std::span<const std::uint8_t> payload, std::size_t fixed) {
    // The name has neither a length nor a terminator and takes all that is left, so it must be the
    // last thing in a payload. A payload that ends at or before the fixed part gives an empty
    // name.
    if (payload.size() <= fixed) return {};
    return std::string(reinterpret_cast<const char*>(payload.data() + fixed), payload.size() - fixed);
}

void append_name(std::vector<std::uint8_t>& b, const std::string& name) { b.insert(b.end(), name.begin(), name.end()); }

// A negative area keeps its bit pattern: -1 is stored as 0xFFFF and Fields::area turns it back
// into -1.
void put_area(std::uint8_t* p, std::int16_t area) { put_le16(p, static_cast<std::uint16_t>(area)); }

}  // namespace

// ------------------------------------------------------------- the frame

RecordHead decode_record_head(std::span<const std::uint8_t, kRecordHeadSize> b) {
    RecordHead h;
    const std::uint8_t* p = b.data();
    h.type = p[0];
    h.length = get_le32(p + 1);
    return h;
}

void encode_record_head(const RecordHead& h, std::span<std::uint8_t, kRecordHeadSize> b) {
    std::uint8_t* p = b.data();
    p[0] = h.type;
    put_le32(p + 1, h.length);
}

std::uint32_t record_sum(std::span<const std::uint8_t> head_and_payload) {
    return static_cast<std::uint32_t>(check_sum(head_and_payload.data(), head_and_payload.size()));
}

// The sum covers the head as well as the payload, so a damaged type or length shows too. The
// length is held in 32 bits, which the payload's size must fit.
std::vector<std::uint8_t> frame_record(RecordType type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> rec(kRecordHeadSize + payload.size() + kRecordSumSize);
    encode_record_head({static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size())},
                       std::span<std::uint8_t, kRecordHeadSize>(rec.data(), kRecordHeadSize));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(rec.data() + kRecordHeadSize, payload.data(), payload.size());
    const std::size_t summed = kRecordHeadSize + payload.size();
    put_le32(rec.data() + summed, record_sum(std::span<const std::uint8_t>(rec.data(), summed)));
    return rec;
}

// Looks at the record starting at byte at. When the result is not none, out is left as it was. A
// result of none says only that the record fits in the file: the caller must still look at
// out.sound before using it. The payload points into file and is valid only as long as those bytes
// are.
RecordCut view_record(std::span<const std::uint8_t> file, std::size_t at, RecordView& out) {
    // The first test keeps the subtraction from wrapping when at lies beyond the end.
    if (at > file.size() || file.size() - at < kRecordHeadSize + kRecordSumSize) return RecordCut::too_short;
    const RecordHead h = decode_record_head(file.subspan(at).first<kRecordHeadSize>());
    // The length comes from the file and may be anything, so it is compared with the room left
    // instead of being added to at. The test above ensures that this subtraction cannot wrap. A
    // length of 20 with 12 bytes of room gives past_end.
    if (h.length > file.size() - at - kRecordHeadSize - kRecordSumSize) return RecordCut::past_end;
    out.type = h.type;
    out.payload = file.subspan(at + kRecordHeadSize, h.length);
    const std::size_t summed = kRecordHeadSize + h.length;
    out.sound = record_sum(file.subspan(at, summed)) == get_le32(file.data() + at + summed);
    return RecordCut::none;
}

// ------------------------------------------------------------- payloads

HeaderEntryRecord decode_header_entry(std::span<const std::uint8_t, kHeaderEntrySize> b) {
    HeaderEntryRecord r;
    const std::uint8_t* p = b.data();
    r.packet_offset = get_le64(p + 0);
    r.msg_number = get_le32(p + 8);
    r.msgid.zone = static_cast<std::int16_t>(get_le16(p + 12));
    r.msgid.net = static_cast<std::int16_t>(get_le16(p + 14));
    r.msgid.node = static_cast<std::int16_t>(get_le16(p + 16));
    r.msgid.point = static_cast<std::int16_t>(get_le16(p + 18));
    r.serial = get_le32(p + 20);
    r.sum = get_le64(p + 24);
    return r;
}

void encode_header_entry(const HeaderEntryRecord& r, std::span<std::uint8_t, kHeaderEntrySize> b) {
    std::uint8_t* p = b.data();
    put_le64(p + 0, r.packet_offset);
    put_le32(p + 8, r.msg_number);
    put_le16(p + 12, static_cast<std::uint16_t>(r.msgid.zone));
    put_le16(p + 14, static_cast<std::uint16_t>(r.msgid.net));
    put_le16(p + 16, static_cast<std::uint16_t>(r.msgid.node));
    put_le16(p + 18, static_cast<std::uint16_t>(r.msgid.point));
    put_le32(p + 20, r.serial);
    put_le64(p + 24, r.sum);
}

IdentRecord decode_ident(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    IdentRecord r;
    r.hashed_length = f.le64(0);
    r.sum = f.le64(8);
    r.packet = name_after(payload, kIdentFixedSize);
    return r;
}

std::vector<std::uint8_t> encode_ident(const IdentRecord& r) {
    std::vector<std::uint8_t> b(kIdentFixedSize);
    put_le64(b.data() + 0, r.hashed_length);
    put_le64(b.data() + 8, r.sum);
    append_name(b, r.packet);
    return b;
}

AreaBeginRecord decode_area_begin(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    AreaBeginRecord r;
    r.area = f.area(0);
    // Fields are packed without padding: the 2-byte area puts the 64-bit lengths at 2 and 10, and
    // the last field at 18.
    r.mes_length = f.le64(2);
    r.tx_length = f.le64(10);
    r.previous_high = f.le32(18);
    return r;
}

std::vector<std::uint8_t> encode_area_begin(const AreaBeginRecord& r) {
    std::vector<std::uint8_t> b(kAreaBeginSize);
    put_area(b.data() + 0, r.area);
    put_le64(b.data() + 2, r.mes_length);
    put_le64(b.data() + 10, r.tx_length);
    put_le32(b.data() + 18, r.previous_high);
    return b;
}

HeaderPieceRecord decode_header_piece(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    HeaderPieceRecord r;
    r.area = f.area(0);
    r.offset = f.le64(2);
    // The count is taken as stored and not compared with the entries found below, so the two can
    // differ in a payload cut short.
    r.count = f.le32(10);
    if (payload.size() > kHeaderPieceFixedSize) {
        const auto entries = payload.subspan(kHeaderPieceFixedSize);
        // Only whole entries are taken: with entries of 32 bytes, 80 bytes give two and the last
        // 16 are ignored.
        for (std::size_t at = 0; at + kHeaderEntrySize <= entries.size(); at += kHeaderEntrySize)
            r.entries.push_back(decode_header_entry(entries.subspan(at).first<kHeaderEntrySize>()));
    }
    return r;
}

std::vector<std::uint8_t> encode_header_piece(const HeaderPieceRecord& r) {
    std::vector<std::uint8_t> b(kHeaderPieceFixedSize + r.entries.size() * kHeaderEntrySize);
    put_area(b.data() + 0, r.area);
    put_le64(b.data() + 2, r.offset);
    // Written as the caller set it, not derived from entries.size().
    put_le32(b.data() + 10, r.count);
    for (std::size_t i = 0; i < r.entries.size(); ++i)
        encode_header_entry(r.entries[i],
                            std::span<std::uint8_t, kHeaderEntrySize>(
                                b.data() + kHeaderPieceFixedSize + i * kHeaderEntrySize, kHeaderEntrySize));
    return b;
}

AreaDoneRecord decode_area_done(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    AreaDoneRecord r;
    r.area = f.area(0);
    r.stored = f.le32(2);
    r.current_high = f.le32(6);
    return r;
}

std::vector<std::uint8_t> encode_area_done(const AreaDoneRecord& r) {
    std::vector<std::uint8_t> b(kAreaDoneSize);
    put_area(b.data() + 0, r.area);
    put_le32(b.data() + 2, r.stored);
    put_le32(b.data() + 6, r.current_high);
    return b;
}

LinksSavedRecord decode_links_saved(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    LinksSavedRecord r;
    r.area = f.area(0);
    return r;
}

std::vector<std::uint8_t> encode_links_saved(const LinksSavedRecord& r) {
    std::vector<std::uint8_t> b(kLinksSavedSize);
    put_area(b.data() + 0, r.area);
    return b;
}

NetPendingRecord decode_net_pending(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    NetPendingRecord r;
    r.packet_offset = f.le64(0);
    r.temp = name_after(payload, kNetPendingFixedSize);
    return r;
}

std::vector<std::uint8_t> encode_net_pending(const NetPendingRecord& r) {
    std::vector<std::uint8_t> b(kNetPendingFixedSize);
    put_le64(b.data() + 0, r.packet_offset);
    append_name(b, r.temp);
    return b;
}

NetOffsetRecord decode_net_offset(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    NetOffsetRecord r;
    // The offset is the whole payload, so what happened to that message has to be told by the
    // record's type in the head.
    r.packet_offset = f.le64(0);
    return r;
}

std::vector<std::uint8_t> encode_net_offset(const NetOffsetRecord& r) {
    std::vector<std::uint8_t> b(kNetOffsetSize);
    put_le64(b.data() + 0, r.packet_offset);
    return b;
}

SettledRecord decode_settled(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    SettledRecord r;
    r.area = f.area(0);
    // Area and count lie where an area done payload has them, but no high number follows.
    r.stored = f.le32(2);
    return r;
}

std::vector<std::uint8_t> encode_settled(const SettledRecord& r) {
    std::vector<std::uint8_t> b(kSettledSize);
    put_area(b.data() + 0, r.area);
    put_le32(b.data() + 2, r.stored);
    return b;
}

NetHandingRecord decode_net_handing(std::span<const std::uint8_t> payload) {
    const Fields f{payload};
    NetHandingRecord r;
    r.packet_offset = f.le64(0);
    r.length = f.le64(8);
    r.digest = f.le64(16);
    // Length and digest stand between the offset and the name, so the name starts later than in a
    // net pending payload; decode_net_pending would take those bytes for part of the name.
    r.temp = name_after(payload, kNetHandingFixedSize);
    return r;
}

std::vector<std::uint8_t> encode_net_handing(const NetHandingRecord& r) {
    std::vector<std::uint8_t> b(kNetHandingFixedSize);
    put_le64(b.data() + 0, r.packet_offset);
    put_le64(b.data() + 8, r.length);
    put_le64(b.data() + 16, r.digest);
    append_name(b, r.temp);
    return b;
}

}  // namespace progress
