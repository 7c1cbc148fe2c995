// <n>.MID in MsgBasePath: the MSGID texts area n's messages arrived with,
// where the link record would not give them back (lower-case digits, a ".0"
// point, a domain, a gateway's address), so that a REPLY can repeat them.
// A text file, one line an entry, in ascending message number:
//   field  | bytes
//   number | the message number, decimal digits (1 or more)
//   blank  | 0x20
//   text   | the MSGID line's address and serial as they came: 1 to 1024
//          | bytes, neither CR nor LF
//   end    | CR LF
// A line that does not start with digits and a blank, or whose number is 0,
// is no entry; a last line without its LF (an append cut short) is no entry,
// and the next append writes over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

constexpr std::size_t kMidTextMax = 1024;  // longer MSGID texts get no entry

struct MidEntry {
    std::uint32_t number = 0;  // 0: no entry
    std::string text;

    bool operator==(const MidEntry&) const = default;
};

// Appends the entry's line, CR LF included.
void encode_mid_entry(const MidEntry& e, std::string& out);
// The entry of one line given without its LF (a CR before it is dropped);
// number 0 when the line is none. A number past 32 bits stops at 0xFFFFFFFF.
[[nodiscard]] MidEntry decode_mid_line(std::string_view line);

[[nodiscard]] std::string mid_file_name(const std::string& base_path, std::int16_t area);

// The text a link record gives: "z:n/f[.p] XXXXXXXX".
[[nodiscard]] std::string msgid_text_of(const NetAddress& origin, std::uint32_t serial);
// Whether text is msgid_text_of(origin, serial), without making it.
[[nodiscard]] bool is_msgid_text_of(std::string_view text, const NetAddress& origin, std::uint32_t serial);

// Appends the entries to <n>.MID behind its last whole line. A store that
// cannot be written costs only the exact form of later REPLY lines (the link
// records are in place): it is logged, and nothing else happens.
void append_mid_entries(const std::string& base_path, std::int16_t area, const std::vector<MidEntry>& entries);

// The exporter's reading of one area's store, opened on the first lookup.
class MidLookup {
public:
    explicit MidLookup(std::string name);
    ~MidLookup();
    MidLookup(const MidLookup&) = delete;
    MidLookup& operator=(const MidLookup&) = delete;

    // The MSGID text message n arrived with, when the store holds one whose
    // serial is `serial` (the message's link record); empty otherwise (the
    // record's own address and serial then stand). A store that cannot be
    // read is logged and not asked again.
    [[nodiscard]] std::string text_for(std::uint32_t n, std::uint32_t serial);

private:
    std::string name_;
    std::FILE* f_ = nullptr;
    bool tried_ = false;
    std::uint64_t length_ = 0;
};
