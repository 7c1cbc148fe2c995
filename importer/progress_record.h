// <packet>.VIP, the importer's progress file: a sequence of records, each
// framed and summed on its own, so that a torn last record is known as such.
//
//   Record frame:
//   offset | width | field
//   0      | 1     | type (RecordType)
//   1      | 4     | payload length L
//   5      | L     | payload
//   5+L    | 4     | sum: low 32 bits of check_sum of bytes 0 .. 5+L-1
//
// The payloads, by type (all integers little-endian; an area number is a
// signed 16-bit word):
//
//   ident (1), 16 bytes and the name:
//   0      | 8     | hashed_length (of the packet's first bytes)
//   8      | 8     | sum (check_sum of those bytes)
//   16     | L-16  | packet (its path, as the importer named it)
//
//   area_begin (2), 22 bytes:
//   0      | 2     | area
//   2      | 8     | mes_length (of <n>.MES when the appends began)
//   10     | 8     | tx_length (of <n>.TX)
//   18     | 4     | previous_high
//
//   header_piece (4), 14 bytes and count entries of 32:
//   0      | 2     | area
//   2      | 8     | offset (in <n>.MES of the piece's first header)
//   10     | 4     | count
//   14     | 32 x count | entries (HeaderEntryRecord)
//
//   HeaderEntryRecord, 32 bytes:
//   0      | 8     | packet_offset (of the packed message the header holds)
//   8      | 4     | msg_number
//   12     | 2     | msgid.zone
//   14     | 2     | msgid.net
//   16     | 2     | msgid.node
//   18     | 2     | msgid.point
//   20     | 4     | serial (of the MSGID)
//   24     | 8     | sum (check_sum of the 256 header bytes)
//
//   area_done (5), 10 bytes:
//   0      | 2     | area
//   2      | 4     | stored (headers that reached <n>.MES)
//   6      | 4     | current_high
//
//   links_saved (6), 2 bytes:
//   0      | 2     | area
//
//   net_pending (7), 8 bytes and the name (read, no longer written):
//   0      | 8     | packet_offset
//   8      | L-8   | temp (the netmail's temporary file)
//
//   net_done (8), net_cancelled (9), 8 bytes:
//   0      | 8     | packet_offset
//
//   settled (10), 6 bytes:
//   0      | 2     | area
//   2      | 4     | stored (headers found in the base at the start of a run)
//
//   net_handing (11), 24 bytes and the name:
//   0      | 8     | packet_offset
//   8      | 8     | length (of the temporary file)
//   16     | 8     | digest (stored_digest of its bytes)
//   24     | L-24  | temp
//
// A payload shorter than its type's fixed part is never written; in one that
// arrives so (torn, or damaged) a field that does not end within it reads 0,
// a name is empty and entries are the whole ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/address.h"

namespace progress {

// 64-bit check sum of bytes (not for security: to know our own writes again).
[[nodiscard]] std::uint64_t check_sum(const std::uint8_t* p, std::size_t n, std::uint64_t seed = 0);

enum class RecordType : std::uint8_t {
    ident = 1,
    area_begin = 2,
    header_piece = 4,
    area_done = 5,
    links_saved = 6,
    net_pending = 7,
    net_done = 8,
    net_cancelled = 9,
    settled = 10,
    net_handing = 11,
};

// ------------------------------------------------------------- the frame

constexpr std::size_t kRecordHeadSize = 5;
constexpr std::size_t kRecordSumSize = 4;

struct RecordHead {
    std::uint8_t type = 0;
    std::uint32_t length = 0;

    bool operator==(const RecordHead&) const = default;
};

[[nodiscard]] RecordHead decode_record_head(std::span<const std::uint8_t, kRecordHeadSize> b);
void encode_record_head(const RecordHead& h, std::span<std::uint8_t, kRecordHeadSize> b);
// The sum a record's last four bytes hold: of its head and payload.
[[nodiscard]] std::uint32_t record_sum(std::span<const std::uint8_t> head_and_payload);
// A whole record: head, payload, sum.
[[nodiscard]] std::vector<std::uint8_t> frame_record(RecordType type, std::span<const std::uint8_t> payload);

// The record at `at` of a progress file's bytes.
struct RecordView {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> payload;
    bool sound = false;  // its sum is right
    std::size_t size() const { return kRecordHeadSize + payload.size() + kRecordSumSize; }
};
// Where the bytes end before the record does: too_short, fewer are left than
// any record takes; past_end, its length runs past them.
enum class RecordCut { none, too_short, past_end };
[[nodiscard]] RecordCut view_record(std::span<const std::uint8_t> file, std::size_t at, RecordView& out);

// ------------------------------------------------------------- payloads

struct IdentRecord {
    std::uint64_t hashed_length = 0;
    std::uint64_t sum = 0;
    std::string packet;

    bool operator==(const IdentRecord&) const = default;
};
constexpr std::size_t kIdentFixedSize = 16;

struct AreaBeginRecord {
    std::int16_t area = 0;
    std::uint64_t mes_length = 0;
    std::uint64_t tx_length = 0;
    std::uint32_t previous_high = 0;

    bool operator==(const AreaBeginRecord&) const = default;
};
constexpr std::size_t kAreaBeginSize = 22;

struct HeaderEntryRecord {
    std::uint64_t packet_offset = 0;
    std::uint32_t msg_number = 0;
    NetAddress msgid;
    std::uint32_t serial = 0;
    std::uint64_t sum = 0;

    bool operator==(const HeaderEntryRecord&) const = default;
};
constexpr std::size_t kHeaderEntrySize = 32;

struct HeaderPieceRecord {
    std::int16_t area = 0;
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    std::vector<HeaderEntryRecord> entries;  // the whole ones that follow (count of them when written)

    bool operator==(const HeaderPieceRecord&) const = default;
};
constexpr std::size_t kHeaderPieceFixedSize = 14;

struct AreaDoneRecord {
    std::int16_t area = 0;
    std::uint32_t stored = 0;
    std::uint32_t current_high = 0;

    bool operator==(const AreaDoneRecord&) const = default;
};
constexpr std::size_t kAreaDoneSize = 10;

struct LinksSavedRecord {
    std::int16_t area = 0;

    bool operator==(const LinksSavedRecord&) const = default;
};
constexpr std::size_t kLinksSavedSize = 2;

struct NetPendingRecord {
    std::uint64_t packet_offset = 0;
    std::string temp;

    bool operator==(const NetPendingRecord&) const = default;
};
constexpr std::size_t kNetPendingFixedSize = 8;

// net_done and net_cancelled.
struct NetOffsetRecord {
    std::uint64_t packet_offset = 0;

    bool operator==(const NetOffsetRecord&) const = default;
};
constexpr std::size_t kNetOffsetSize = 8;

struct SettledRecord {
    std::int16_t area = 0;
    std::uint32_t stored = 0;

    bool operator==(const SettledRecord&) const = default;
};
constexpr std::size_t kSettledSize = 6;

struct NetHandingRecord {
    std::uint64_t packet_offset = 0;
    std::uint64_t length = 0;
    std::uint64_t digest = 0;
    std::string temp;

    bool operator==(const NetHandingRecord&) const = default;
};
constexpr std::size_t kNetHandingFixedSize = 24;

[[nodiscard]] HeaderEntryRecord decode_header_entry(std::span<const std::uint8_t, kHeaderEntrySize> b);
void encode_header_entry(const HeaderEntryRecord& r, std::span<std::uint8_t, kHeaderEntrySize> b);

// Payloads: decode reads what the table gives (see above for one cut short),
// encode gives the payload's bytes.
[[nodiscard]] IdentRecord decode_ident(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_ident(const IdentRecord& r);
[[nodiscard]] AreaBeginRecord decode_area_begin(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_area_begin(const AreaBeginRecord& r);
[[nodiscard]] HeaderPieceRecord decode_header_piece(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_header_piece(const HeaderPieceRecord& r);
[[nodiscard]] AreaDoneRecord decode_area_done(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_area_done(const AreaDoneRecord& r);
[[nodiscard]] LinksSavedRecord decode_links_saved(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_links_saved(const LinksSavedRecord& r);
[[nodiscard]] NetPendingRecord decode_net_pending(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_net_pending(const NetPendingRecord& r);
[[nodiscard]] NetOffsetRecord decode_net_offset(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_net_offset(const NetOffsetRecord& r);
[[nodiscard]] SettledRecord decode_settled(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_settled(const SettledRecord& r);
[[nodiscard]] NetHandingRecord decode_net_handing(std::span<const std::uint8_t> payload);
[[nodiscard]] std::vector<std::uint8_t> encode_net_handing(const NetHandingRecord& r);

}  // namespace progress
