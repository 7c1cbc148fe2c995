// The records of the importer's progress file (<packet>.VIP): the frame, each
// payload's bytes, and payloads cut short.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "importer/progress_record.h"

namespace {

using namespace progress;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given. It also runs while the constants below are initialised, so a
// constant must stand below the ones it is joined from.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The characters alone, with no NUL and no length: in these payloads a name runs to the end.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Distinct values, one per field, as the file holds them.
const Bytes kArea = {0x02, 0x81};  // area -32510: signed
// Numbers are stored low byte first, so 0x11 at the front is the lowest byte of kU64aValue. As no
// two bytes are alike, a swapped byte or field shows.
const Bytes kU64a = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const Bytes kU64b = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
// The last byte, 0xF8, sets the top bit, so the value also covers the upper half of the unsigned
// range. kU32b does the same for 32 bits.
const Bytes kU64c = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0xF8};
const Bytes kU32a = {0x41, 0x42, 0x43, 0x44};
const Bytes kU32b = {0x51, 0x52, 0x53, 0xF4};
// The bytes 02 81 make 0x8102, or 33026, and as a signed 16-bit number 33026 - 65536 = -32510.
constexpr std::int16_t kAreaValue = -32510;
constexpr std::uint64_t kU64aValue = 0x1817161514131211ull, kU64bValue = 0x2827262524232221ull,
                        kU64cValue = 0xF837363534333231ull;
constexpr std::uint32_t kU32aValue = 0x44434241u, kU32bValue = 0xF4535251u;

// A header entry: offset, number, the MSGID's four words, serial, sum.
const Bytes kEntryBytes = cat({kU64a, kU32a, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0xE8}, kU32b, kU64b});
// The same entry as kEntryBytes, as values: 8 + 4 + 8 + 4 + 8 = 32 bytes. 0xE867 does not fit a
// signed 16-bit field, so the braces would refuse it without the cast; it becomes -6041.
HeaderEntryRecord entry_value() {
    return {kU64aValue, kU32aValue, NetAddress{0x6261, 0x6463, 0x6665, static_cast<std::int16_t>(0xE867)}, kU32bValue,
            kU64bValue};
}

template <class R>
void expect_golden(const char* what, R (*decode)(std::span<const std::uint8_t>), Bytes (*encode)(const R&),
                   const R& value, const Bytes& golden) {
    // Each direction is held against fixed bytes by itself. A round trip alone would pass if
    // encoder and decoder shared a mistake, such as two swapped fields.
    SCOPED_TRACE(what);
    EXPECT_EQ(encode(value), golden);
    EXPECT_EQ(decode(golden), value);
}

TEST(ProgressRecord, GoldenBytes) {
    // An entry is written into a buffer of fixed size that the caller supplies, not returned as
    // the payloads are, so it cannot go through expect_golden.
    Bytes entry(kHeaderEntrySize);
    encode_header_entry(entry_value(), std::span<std::uint8_t, kHeaderEntrySize>(entry.data(), kHeaderEntrySize));
    EXPECT_EQ(entry, kEntryBytes);
    EXPECT_EQ(
        decode_header_entry(std::span<const std::uint8_t, kHeaderEntrySize>(kEntryBytes.data(), kHeaderEntrySize)),
        entry_value());

    expect_golden("ident", decode_ident, encode_ident, IdentRecord{kU64aValue, kU64bValue, "IN\\0000ABCD.PKT"},
                  cat({kU64a, kU64b, text("IN\\0000ABCD.PKT")}));
    expect_golden("area begin", decode_area_begin, encode_area_begin,
                  AreaBeginRecord{kAreaValue, kU64aValue, kU64bValue, kU32aValue}, cat({kArea, kU64a, kU64b, kU32a}));
    // The second entry differs in its offset only, which is enough to show a wrong order. Its
    // expected bytes are 7 in eight bytes, then kEntryBytes from index 8, just past the offset.
    HeaderEntryRecord second = entry_value();
    second.packet_offset = 7;
    expect_golden("header piece", decode_header_piece, encode_header_piece,
                  HeaderPieceRecord{kAreaValue, kU64cValue, 2, {entry_value(), second}},
                  cat({kArea,
                       kU64c,
                       {2, 0, 0, 0},
                       kEntryBytes,
                       {7, 0, 0, 0, 0, 0, 0, 0},
                       Bytes(kEntryBytes.begin() + 8, kEntryBytes.end())}));
    expect_golden("area done", decode_area_done, encode_area_done, AreaDoneRecord{kAreaValue, kU32aValue, kU32bValue},
                  cat({kArea, kU32a, kU32b}));
    expect_golden("links saved", decode_links_saved, encode_links_saved, LinksSavedRecord{kAreaValue}, kArea);
    expect_golden("netmail pending", decode_net_pending, encode_net_pending,
                  NetPendingRecord{kU64aValue, "MAILER\\VT00000001.TMP"}, cat({kU64a, text("MAILER\\VT00000001.TMP")}));
    // One layout serves both kinds of record; nothing in the payload tells them apart.
    expect_golden("netmail done or cancelled", decode_net_offset, encode_net_offset, NetOffsetRecord{kU64cValue},
                  kU64c);
    expect_golden("settled", decode_settled, encode_settled, SettledRecord{kAreaValue, kU32bValue},
                  cat({kArea, kU32b}));
    expect_golden("netmail handing", decode_net_handing, encode_net_handing,
                  NetHandingRecord{kU64aValue, kU64bValue, kU64cValue, "MAILER\\VT00000002.TMP"},
                  cat({kU64a, kU64b, kU64c, text("MAILER\\VT00000002.TMP")}));
}

// The frame as the file holds it (the sum pins check_sum: a changed one would
// make every progress file left by an earlier run read as torn), and what a
// reader finds at its end, cut or damaged.
TEST(ProgressRecord, FrameAndItsEnds) {
    // One byte of type (6), four of length (2, low byte first), the two payload bytes and four of
    // sum: 11 bytes in all.
    const Bytes golden = {0x06, 0x02, 0x00, 0x00, 0x00, 0x02, 0x81, 0xEF, 0x0B, 0xD3, 0x08};
    const Bytes rec = frame_record(RecordType::links_saved, kArea);
    // Stops the test on a mismatch, since the damaged cases below are all made from golden.
    ASSERT_EQ(rec, golden);
    EXPECT_EQ(decode_record_head(std::span<const std::uint8_t, kRecordHeadSize>(golden.data(), kRecordHeadSize)),
              (RecordHead{6, 2}));

    // The middle record has an empty payload, so the walk must also step over a frame that is
    // nothing but head and sum.
    const Bytes file = cat({rec, frame_record(RecordType::ident, {}), rec});
    RecordView r;
    std::size_t at = 0;
    std::vector<std::uint8_t> types;
    // sound is looked at only once the record is known to be complete. The walk ends at the end of
    // the file, where there is no frame left to view.
    while (view_record(file, at, r) == RecordCut::none && r.sound) {
        types.push_back(r.type);
        at += r.size();
    }
    EXPECT_EQ(types, (std::vector<std::uint8_t>{6, 1, 6}));
    // Shows that the walk ended because the bytes ran out and not at a record it took for damaged.
    EXPECT_EQ(at, file.size());

    struct Case {
        const char* what;
        Bytes bytes;
        RecordCut cut;
        bool sound;
    };
    Bytes flipped = golden;
    // Index 6 is the last payload byte. The length still fits, so the record is not cut; only the
    // sum gives the damage away.
    flipped[6] ^= 0x01;
    Bytes longer = golden;
    longer[1] = 3;  // says one byte more than there is
    // An empty record takes 5 + 4 = 9 bytes, so 8 are too short to be a frame at all. With one
    // byte of the sum gone 10 remain: enough for a frame, but not for the 11 that its length asks
    // for. The changed length asks for 12 where 11 are present.
    const Case cases[] = {
        {"whole", golden, RecordCut::none, true},
        {"a payload byte changed", flipped, RecordCut::none, false},
        {"the sum cut", Bytes(golden.begin(), golden.end() - 1), RecordCut::past_end, false},
        {"less than a frame", Bytes(golden.begin(), golden.begin() + 8), RecordCut::too_short, false},
        {"a length past the end", longer, RecordCut::past_end, false},
        {"nothing", {}, RecordCut::too_short, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordView v;
        EXPECT_EQ(view_record(c.bytes, 0, v), c.cut);
        // For a cut record sound is not checked, so the value in the table means nothing there.
        if (c.cut == RecordCut::none) {
            EXPECT_EQ(v.sound, c.sound);
        }
    }
}

// A payload shorter than its fixed part (torn, or damaged) keeps the fields
// that end within it; the rest read 0, a name is empty, and of entries only
// the whole ones count.
TEST(ProgressRecord, PayloadCutShort) {
    const Bytes begin = cat({kArea, kU64a, kU64b, kU32a});
    // Thirteen bytes are the area (2), the first number (8) and three bytes of the second. The
    // second reads 0 and not a number made of those three bytes.
    EXPECT_EQ(decode_area_begin(Bytes(begin.begin(), begin.begin() + 13)),
              (AreaBeginRecord{kAreaValue, kU64aValue, 0, 0}));
    EXPECT_EQ(decode_area_begin(Bytes(begin.begin(), begin.begin() + 1)), AreaBeginRecord{});
    EXPECT_EQ(decode_ident(Bytes(kU64a.begin(), kU64a.end())), (IdentRecord{kU64aValue, 0, ""}));
    // Seven of the third number's eight bytes are present, so it reads 0 although just one is
    // missing.
    const Bytes handing = cat({kU64a, kU64b, Bytes(kU64c.begin(), kU64c.begin() + 7)});
    EXPECT_EQ(decode_net_handing(handing), (NetHandingRecord{kU64aValue, kU64bValue, 0, ""}));

    // The second entry lacks its last byte and must be dropped whole, not filled up with zeros.
    const Bytes piece =
        cat({kArea, kU64c, {2, 0, 0, 0}, kEntryBytes, Bytes(kEntryBytes.begin(), kEntryBytes.end() - 1)});
    const HeaderPieceRecord got = decode_header_piece(piece);
    // The count stays as the payload states it, so it can be larger than entries.size(). Code that
    // walks the entries must go by the vector.
    EXPECT_EQ(got.count, 2u);
    EXPECT_EQ(got.entries, std::vector<HeaderEntryRecord>{entry_value()});
}

// Decoding does not interpret: whatever bytes a payload holds come back.
template <class R>
void expect_round_trip(R (*decode)(std::span<const std::uint8_t>), Bytes (*encode)(const R&), const Bytes& b) {
    // Goes from bytes to values and back, the reverse of a usual round trip, so a field that
    // decoding dropped or corrected would show.
    EXPECT_EQ(encode(decode(b)), b);
}

TEST(ProgressRecord, AnyBytesSurviveDecodeEncode) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(21);
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 100; ++round) {
        // Names of 0 to 39 bytes and 0 to 3 entries, so that the empty name and the piece without
        // entries come up as well.
        const std::size_t name = rng() % 40, entries = rng() % 4;
        expect_round_trip(decode_ident, encode_ident, random_bytes(kIdentFixedSize + name));
        expect_round_trip(decode_area_begin, encode_area_begin, random_bytes(kAreaBeginSize));
        // The count field is random too and will hardly ever match the entries present. Encoding
        // must therefore write back the count it was given, not entries.size().
        expect_round_trip(decode_header_piece, encode_header_piece,
                          random_bytes(kHeaderPieceFixedSize + entries * kHeaderEntrySize));
        expect_round_trip(decode_area_done, encode_area_done, random_bytes(kAreaDoneSize));
        expect_round_trip(decode_links_saved, encode_links_saved, random_bytes(kLinksSavedSize));
        expect_round_trip(decode_net_pending, encode_net_pending, random_bytes(kNetPendingFixedSize + name));
        expect_round_trip(decode_net_offset, encode_net_offset, random_bytes(kNetOffsetSize));
        expect_round_trip(decode_settled, encode_settled, random_bytes(kSettledSize));
        expect_round_trip(decode_net_handing, encode_net_handing, random_bytes(kNetHandingFixedSize + name));
    }
}

}  // namespace
