// <n>.LNK in MsgBasePath: the MSGID link records of area n, one 18-byte
// record after another.
//   LinkRecord, 18 bytes:
//   offset | width | field
//   0      | 2     | origin.zone
//   2      | 2     | origin.net
//   4      | 2     | origin.node
//   6      | 2     | origin.point
//   8      | 4     | serial
//   12     | 4     | msg_number
//   16     | 2     | next_slot
// A record whose serial or msg_number is 0 is empty: no save writes it back.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/address.h"
#include "common/le.h"
#include "common/tracked.h"
#include "platform/platform.h"

constexpr std::size_t kLinkRecordSize = 18;
// Fields the link windows read and write in place, in the rows above.
constexpr std::size_t kLinkOriginSize = 8;
constexpr std::size_t kLinkSerialAt = 8;
constexpr std::size_t kLinkMsgNumberAt = 12;
constexpr std::size_t kLinkNextSlotAt = 16;

struct LinkRecord {
    NetAddress origin;
    std::uint32_t serial = 0;
    std::uint32_t msg_number = 0;
    std::uint16_t next_slot = 0;

    bool operator==(const LinkRecord&) const = default;
};

[[nodiscard]] LinkRecord decode_link_record(std::span<const std::uint8_t, kLinkRecordSize> b);
void encode_link_record(const LinkRecord& r, std::span<std::uint8_t, kLinkRecordSize> b);

// How many records a link file keeps at most (LinkHistory): when a save would
// write more, the records of the highest message numbers are the ones kept.
constexpr std::uint32_t kDefaultLinkHistory = 250000;

// What opening a link window gives.
enum class [[nodiscard]] LinksOpen{
    opened,
    no_memory,   // "Out of memory (...)" is logged; nothing is held
    unreadable,  // <n>.LNK is there but could not be opened or read whole (logged); nothing is held
    not_saved,   // the window held before, of another area, could not be saved
};

enum class [[nodiscard]] LinksSave{saved, failed};

// The records of a window are kept as the 18 bytes they have on disk (a run
// of slots); these read and write the few fields the windows work with.
namespace link_slot {

inline std::uint8_t* at(std::uint8_t* slots, std::size_t i) { return slots + i * kLinkRecordSize; }
inline const std::uint8_t* at(const std::uint8_t* slots, std::size_t i) { return slots + i * kLinkRecordSize; }
inline std::uint32_t serial(const std::uint8_t* s) { return get_le32(s + kLinkSerialAt); }
inline std::uint32_t msg_number(const std::uint8_t* s) { return get_le32(s + kLinkMsgNumberAt); }
inline std::uint16_t next(const std::uint8_t* s) { return get_le16(s + kLinkNextSlotAt); }
inline bool empty(const std::uint8_t* s) { return serial(s) == 0 || msg_number(s) == 0; }
// The separator between a window's loaded range and its new slots, and its end.
inline void fill_marker(std::uint8_t* s) { std::memset(s, 0xFF, kLinkRecordSize); }
inline void put_origin(std::uint8_t* s, const NetAddress& a) {
    put_le16(s + 0, static_cast<std::uint16_t>(a.zone));
    put_le16(s + 2, static_cast<std::uint16_t>(a.net));
    put_le16(s + 4, static_cast<std::uint16_t>(a.node));
    put_le16(s + 6, static_cast<std::uint16_t>(a.point));
}
inline LinkRecord decode(const std::uint8_t* s) {
    return decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
}

}  // namespace link_slot

// "<base_path><area><ext>" upper-cased: <n>.LNK, <n>.MID.
[[nodiscard]] std::string link_area_file_name(const std::string& base_path, std::int16_t area, const char* ext);

// Free memory in 18-byte units less `reserve`, on unsigned 32-bit values so
// that with almost nothing free it wraps and the allocation itself decides.
[[nodiscard]] inline std::uint32_t free_link_units(std::uint32_t free_bytes, std::uint32_t reserve) {
    return free_bytes / std::uint32_t{kLinkRecordSize} - reserve;
}

// "Read error on <name> (<system's text>) ... <then>".
void log_link_read_failure(const std::string& name, const char* then);

// After an open for loading failed: is something there all the same (held by
// another process, unreadable, not a plain file)? Its records must not be
// taken as none, or the save would replace them with only the new ones.
[[nodiscard]] bool link_file_present_but_unopened(const std::string& name);

// A link file the sysop made read-only stays as it is: the save fails as a
// file that cannot be opened for writing, rather than renaming over it.
[[nodiscard]] bool link_file_writable(const std::string& name);

// Reads whole records from f, from its place to its end, in file order, in
// large chunks; a trailing part record is passed over. fn(const uint8_t*) is
// called once per record. false (errno set) on a read error, or when the file
// ended before the length it had when the reading began: records left unread
// must never pass for records that are not there.
template <class Fn>
[[nodiscard]] bool read_link_records(std::FILE* f, Fn fn) {
    constexpr std::size_t kReadChunk = 4096;  // records per read
    const off_t from = ftello(f);
    const std::uint64_t expect = file_length(f) - static_cast<std::uint64_t>(from < 0 ? 0 : from);
    std::vector<std::uint8_t> buf(kReadChunk * kLinkRecordSize);
    std::size_t held = 0;  // bytes of a record cut by the chunk boundary
    std::uint64_t total_read = 0;
    for (;;) {
        std::size_t asked = buf.size() - held;
        const platform::ReadResult r = platform::read_stream(f, buf.data() + held, asked);
        if (r.failed()) return false;
        total_read += r.got;
        std::size_t total = held + r.got;
        std::size_t whole = total / kLinkRecordSize;
        for (std::size_t i = 0; i < whole; ++i) fn(buf.data() + i * kLinkRecordSize);
        held = total - whole * kLinkRecordSize;
        if (held) std::memmove(buf.data(), buf.data() + whole * kLinkRecordSize, held);
        if (!r.whole()) break;
    }
    if (total_read < expect) {
        errno = EIO;
        return false;
    }
    return true;
}
