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

constexpr const char* kSerialWrapFileName = "POINTERS.WRP";

// The MSGID serial of a run: the serial a take gives, which then moves on by
// one. It is never 0 (after 0xFFFFFFFF comes 1), and once it has wrapped the
// load no longer raises it to the clock (POINTERS.WRP records that it
// wrapped), so no serial comes again before 2^32 - 1 others have been used.
class MsgidSerial {
public:
    MsgidSerial() = default;
    explicit MsgidSerial(std::uint32_t next) : next_(next) {}

    [[nodiscard]] std::uint32_t take();
    // The serial as it stands, before take moves it (0 before any load or
    // take).
    [[nodiscard]] std::uint32_t next() const { return next_; }
    // True once a take wrapped round in this run: POINTERS.WRP is written
    // before the pointers that hold the serial.
    [[nodiscard]] bool wrapped() const { return wrapped_; }

private:
    friend class HighPointers;
    std::uint32_t next_ = 0;
    bool wrapped_ = false;
};

// What a load of POINTERS.IDX came to. Every failure is logged at LOG_ERROR
// and leaves nothing loaded; the caller ends the run (exit code 1): going on
// would reset every pointer and send the whole message base again.
enum class PointersLoad {
    loaded,       // read, or a first run (no file)
    unreadable,   // the file is there but cannot be opened
    damaged,      // shorter than its serial
    read_failed,  // a read came up short of the length measured
};

// What a save came to. not_written: "POINTERS.IDX: No such file" is logged;
// not_staged: the run's journal refused the new file and nothing is logged
// (errno tells why: the caller hands the name to not_saved). Either way the
// old file stays and the table stays loaded; the caller ends the run
// (exit code 1).
enum class PointersSave { saved, not_written, not_staged };

// The high pointers of one run and its MSGID serial, both kept in
// POINTERS.IDX. Not loaded -> load -> changed in memory -> save (which
// releases the table).
class HighPointers {
public:
    HighPointers() = default;
    HighPointers(const HighPointers&) = delete;
    HighPointers& operator=(const HighPointers&) = delete;
    ~HighPointers();

    // Loads the table for areas 1..max_area and sets the serial afresh
    // (raised to the clock). A missing file is a first run.
    [[nodiscard]] PointersLoad load(int max_area);
    // Writes the serial and the table atomically (temporary file, then
    // rename; staged when the run's journal is active) and releases the
    // table.
    [[nodiscard]] PointersSave save();

    [[nodiscard]] bool loaded() const { return high_ != nullptr; }
    // The areas held: the highest area number at load time.
    [[nodiscard]] std::uint16_t count() const { return count_; }
    // The high of area 1..count().
    [[nodiscard]] std::uint32_t& operator[](int area) { return high_[area]; }
    [[nodiscard]] std::uint32_t operator[](int area) const { return high_[area]; }

    [[nodiscard]] MsgidSerial& serial() { return serial_; }

    // Drops the table without saving it.
    void release();

private:
    std::uint16_t count_ = 0;
    std::uint32_t* high_ = nullptr;  // indexed 1..count; count + 3 entries, zero-filled
    MsgidSerial serial_;
};
