// POINTERS.IDX: the MSGID serial and the per-area high pointers.
//   offset | width | content
//   0      | 4     | msgid_serial
//   4*n    | 4     | high of area n (n = 1..count)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

constexpr const char* kPointersFileName = "POINTERS.IDX";

// The file as values: 4 + 4 * high.size() bytes.
struct PointersFile {
    std::uint32_t serial = 0;
    std::vector<std::uint32_t> high;  // high[i] is the high of area i + 1

    bool operator==(const PointersFile&) const = default;
};

// Whole entries only: the serial from the first 4 bytes of b (which has at
// least 4), then one high for every further 4 bytes; a torn tail is not read.
[[nodiscard]] PointersFile decode_pointers(std::span<const std::uint8_t> b);
// b holds exactly 4 + 4 * p.high.size() bytes.
void encode_pointers(const PointersFile& p, std::span<std::uint8_t> b);

// The serial for a new MSGID, which then moves on by one. It is never 0 (after 0xFFFFFFFF comes 1), and once it has wrapped the load no
// longer raises it to the clock (POINTERS.WRP records that it wrapped), so no
// serial comes again before 2^32 - 1 others have been used.
[[nodiscard]] std::uint32_t take_msgid_serial();
// The serial as it stands, before take_msgid_serial moves it (0 before any
// load or take); tests put it where a case starts.
[[nodiscard]] std::uint32_t msgid_serial_now();
void set_msgid_serial_for_test(std::uint32_t serial);
constexpr const char* kSerialWrapFileName = "POINTERS.WRP";

struct HighPointers {
    std::uint16_t count = 0;
    std::uint32_t* high = nullptr;  // indexed 1..count; count + 3 entries, zero-filled
};

// Loads the table for areas 1..max_area and sets the MSGID serial (raised to
// the clock). A missing file is a first run; a file that exists but cannot be
// read, or is shorter than 4 bytes, logs at LOG_ERROR and ends (exit code 1).
[[nodiscard]] HighPointers load_high_pointers(int max_area);
// Writes the table atomically (temporary file, then rename) and releases it.
// A file that cannot be written: "%s: No such file" and exit code 1.
void save_high_pointers(HighPointers& table);

void reset_pointers_state();
