#include "common/msgbase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/le.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

// ------------------------------------------------------------------ records

MessageHeader decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize> b) {
    MessageHeader h;
    const std::uint8_t* p = b.data();
    h.from_len = p[0];
    std::memcpy(h.from_name.data(), p + 1, 40);
    h.to_len = p[41];
    std::memcpy(h.to_name.data(), p + 42, 40);
    h.private_flag = p[82];
    h.date_len = p[83];
    std::memcpy(h.date.data(), p + 84, 8);
    h.time_len = p[92];
    std::memcpy(h.time.data(), p + 93, 8);
    std::memcpy(h.unused_101.data(), p + 101, 2);
    h.first_block = get_le32(p + 103);
    h.last_block = get_le32(p + 107);
    h.subject_len = p[111];
    std::memcpy(h.subject.data(), p + 112, 50);
    h.deleted_flag = p[162];
    h.flag_163 = p[163];
    std::memcpy(h.unused_164.data(), p + 164, 2);
    h.flag_166 = p[166];
    std::memcpy(h.unused_167.data(), p + 167, 3);
    h.flag_170 = p[170];
    std::memcpy(h.unused_171.data(), p + 171, 15);
    h.export_flag = p[186];
    h.msg_number = get_le32(p + 187);
    h.reply_to = get_le32(p + 191);
    std::memcpy(h.unused_195.data(), p + 195, 61);
    return h;
}

void encode_message_header(const MessageHeader& h, std::span<std::uint8_t, kMessageHeaderSize> b) {
    std::uint8_t* p = b.data();
    p[0] = h.from_len;
    std::memcpy(p + 1, h.from_name.data(), 40);
    p[41] = h.to_len;
    std::memcpy(p + 42, h.to_name.data(), 40);
    p[82] = h.private_flag;
    p[83] = h.date_len;
    std::memcpy(p + 84, h.date.data(), 8);
    p[92] = h.time_len;
    std::memcpy(p + 93, h.time.data(), 8);
    std::memcpy(p + 101, h.unused_101.data(), 2);
    put_le32(p + 103, h.first_block);
    put_le32(p + 107, h.last_block);
    p[111] = h.subject_len;
    std::memcpy(p + 112, h.subject.data(), 50);
    p[162] = h.deleted_flag;
    p[163] = h.flag_163;
    std::memcpy(p + 164, h.unused_164.data(), 2);
    p[166] = h.flag_166;
    std::memcpy(p + 167, h.unused_167.data(), 3);
    p[170] = h.flag_170;
    std::memcpy(p + 171, h.unused_171.data(), 15);
    p[186] = h.export_flag;
    put_le32(p + 187, h.msg_number);
    put_le32(p + 191, h.reply_to);
    std::memcpy(p + 195, h.unused_195.data(), 61);
}

TextBlock decode_text_block(std::span<const std::uint8_t, kTextBlockSize> b) {
    TextBlock t;
    t.length = b[0];
    std::memcpy(t.text.data(), b.data() + 1, 127);
    return t;
}

void encode_text_block(const TextBlock& t, std::span<std::uint8_t, kTextBlockSize> b) {
    b[0] = t.length;
    std::memcpy(b.data() + 1, t.text.data(), 127);
}

namespace {

// The used bytes of a field: its length clamped to the width, ending early at a NUL.
std::size_t field_length(std::uint8_t len, const std::uint8_t* field, std::size_t width) {
    std::size_t n = std::min<std::size_t>(len, width);
    const void* nul = std::memchr(field, 0, n);
    if (nul) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field);
    return n;
}

}  // namespace

std::string field_text(std::uint8_t len, const std::uint8_t* field, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(field), field_length(len, field, width));
}

std::uint8_t set_field_text(const std::string& text, std::uint8_t* field, std::size_t width) {
    std::memset(field, 0, width);
    std::size_t n = std::min({text.size(), width, std::size_t{255}});
    std::memcpy(field, text.data(), n);
    return static_cast<std::uint8_t>(n);
}

// ---------------------------------------------------------- the open area

namespace {

// Appends are held here and written in large pieces: the held blocks always
// go out before the held headers, and a header goes out only when every
// block it points at reached the file.
constexpr std::size_t kTextHold = 512 * 1024;
constexpr std::size_t kHeaderHold = 256 * kMessageHeaderSize;

struct AreaState {
    std::FILE* header_file = nullptr;
    std::FILE* text_file = nullptr;
    std::string header_name;
    std::string text_name;
    bool written = false;       // something was appended since the open
    bool write_failed = false;  // no further appends once a write failed
    bool failed_last = false;   // the area closed last had a failed write
    bool buffered = false;      // headers wait for flush_appends or close_area
    std::vector<std::uint8_t> text_hold;
    std::vector<std::uint8_t> header_hold;
    std::size_t text_held = 0;
    std::size_t header_held = 0;
    std::uint64_t blocks_in_file = 0;  // number of the last whole block in <n>.TX
    std::uint64_t text_blocks = 0;     // blocks of <n>.TX as last measured for readers
    bool text_blocks_known = false;
    // The sequential reader: the record read last, the one before it, and the
    // next one when neighbour_headers has read it ahead.
    MessageHeader seq_last, seq_before, seq_ahead;
    bool last_ok = false, before_ok = false, ahead_ok = false, ahead_read = false;
    // The first read of this open that failed: errno and the file's name.
    int read_errno = 0;
    std::string read_error_name;
    std::uint32_t stored = 0;          // headers in <n>.MES since begin_append
    std::uint64_t records_at_begin = 0;
    std::uint64_t blocks_at_begin = 0;
};

AreaState area;
AppendObserver g_observer = nullptr;

// Message numbers are printed with "%ld" of a 32-bit long: 2^31 and above
// come out negative, as on the board's other tools.
long as_long(std::uint32_t v) { return static_cast<long>(static_cast<std::int32_t>(v)); }

void write_failure(const std::string& name) {
    error_seen = 1;
    if (!area.write_failed) log_fmt(LOG_ERROR, "Write error on %s: the message base was not updated.", name.c_str());
    area.write_failed = true;
}

// A write the observer stopped: it has said why.
void observer_refusal() {
    error_seen = 1;
    area.write_failed = true;
}

// A block past the largest block number could not be named by any header.
void refuse_append() {
    error_seen = 1;
    if (!area.write_failed)
        log_fmt(LOG_ERROR, "%s holds the largest block number (%lu): no more text can be appended.",
                area.text_name.c_str(), static_cast<unsigned long>(kLargestBlock));
    area.write_failed = true;
}

// The number the next appended block gets.
std::uint64_t next_block() { return area.blocks_in_file + area.text_held / kTextBlockSize + 1; }

void forget_sequence() { area.last_ok = area.before_ok = area.ahead_ok = area.ahead_read = false; }

// Drops what the appends hold.
void forget_held() { area.text_held = area.header_held = 0; }

// Whole records in the header file; a trailing part record (a torn append)
// is not counted, so the last whole record is taken as the last.
std::uint64_t header_records() { return file_length(area.header_file) / kMessageHeaderSize; }

bool seek_record(std::uint64_t index) {
    return fseeko(area.header_file, static_cast<off_t>(index * kMessageHeaderSize),
                      SEEK_SET) == 0;
}

void note_read_error(const std::string& name) {
    if (area.read_errno != 0) return;
    area.read_errno = errno ? errno : EIO;
    area.read_error_name = name;
    error_seen = 1;
    log_fmt(LOG_ERROR, "Read error on %s (%s).", name.c_str(), std::strerror(area.read_errno));
}

// A record of the header file; false at its end (a part record counts as
// the end) and on a read error, which is noted.
bool read_record(std::FILE* f, MessageHeader& out) {
    std::uint8_t buf[kMessageHeaderSize];
    const platform::ReadResult r = platform::read_stream(f, buf, sizeof buf);
    if (r.failed()) note_read_error(area.header_name);
    if (!r.whole()) return false;
    out = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(buf));
    return true;
}

// Puts the stream on record index. The record before it is the neighbour of
// the first one read from there; reading it leaves the stream in place.
void position_reader(std::uint64_t index) {
    MessageHeader before;
    if (index > 0 && seek_record(index - 1) && read_record(area.header_file, before)) {
        area.seq_last = before;
        area.last_ok = true;
    } else {
        seek_record(index);
    }
}

}  // namespace

std::uint32_t open_area(const std::string& path, std::int16_t area_number, const char* mode) {
    if (area.header_file || area.text_file) close_area();
    area.text_name = area_file_name(path, area_number, ".TX");
    area.failed_last = false;
    area.read_errno = 0;
    area.read_error_name.clear();
    area.text_file = open_tracked(area.text_name, mode);
    if (!area.text_file) {
        error_seen = 1;
        return 0;
    }
    // Appends are collected by us and written in large pieces; a stream
    // buffer of its own would hide how much of a write reached the file.
    const bool appending = std::strchr(mode, '+') != nullptr;
    if (appending) std::setvbuf(area.text_file, nullptr, _IONBF, 0);
    area.header_name = area_file_name(path, area_number, ".MES");
    area.header_file = open_tracked(area.header_name, "rb");
    if (!area.header_file) {
        close_tracked(area.text_file);
        area.text_file = nullptr;
        error_seen = 1;
        return 0;
    }
    MessageHeader last;
    const std::uint64_t records = header_records();
    if (records == 0 || !seek_record(records - 1) || !read_record(area.header_file, last)) {
        close_area();
        error_seen = 1;
        return 0;
    }
    // A last record numbered 0 cannot be numbered from or sought in: the
    // callers take 0 as a failed open, so it must be one (nothing left open,
    // and the importer keeps the packet).
    if (last.msg_number == 0) {
        close_area();
        error_seen = 1;
        return 0;
    }
    close_tracked(area.header_file);
    area.header_file = open_or_exit(area.header_name, mode);
    if (appending) std::setvbuf(area.header_file, nullptr, _IONBF, 0);
    area.text_blocks_known = false;
    forget_sequence();
    area.written = false;
    area.write_failed = false;
    area.buffered = false;
    forget_held();
    area.stored = 0;
    if (debug_mode) {
        log_fmt(LOG_NORMAL, "open_area() ... path:\"%s\" area:%d mode:\"%s\" .. %s", path.c_str(), area_number,
                mode, (area.header_file && area.text_file) ? "OK" : "FAIL");
    }
    return last.msg_number;
}

void close_area() {
    char line[64];
    std::snprintf(line, sizeof line, "close_area() ... %s",
                  (area.header_file && area.text_file) ? "OK" : "ALREADY CLOSED");
    if (area.text_held || area.header_held) (void)flush_appends();
    // A failed close of a file we wrote to is a failed write, and then not
    // even what the writes reported as done can be counted as stored.
    const bool failed_before = area.write_failed;
    if (area.header_file) {
        if (close_tracked(area.header_file) != 0 && area.written) write_failure(area.header_name);
        area.header_file = nullptr;
    }
    if (area.text_file) {
        if (close_tracked(area.text_file) != 0 && area.written) write_failure(area.text_name);
        area.text_file = nullptr;
    }
    if (area.write_failed && !failed_before) area.stored = 0;
    area.failed_last = area.write_failed;
    area.written = false;
    area.write_failed = false;
    area.buffered = false;
    forget_held();
    if (debug_mode) {
        std::snprintf(msg_buffer, kMsgBufferSize, "%s", line);
        log_line(msg_buffer, LOG_NORMAL);
    }
}

std::uint32_t seek_msg(std::uint32_t target) {
    if (!area.header_file) return 0;
    forget_sequence();
    const std::uint64_t n = header_records();
    if (n == 0) return 0;
    MessageHeader h;
    if (!seek_record(n - 1) || !read_record(area.header_file, h)) return 0;
    seek_record(n - 1);
    std::uint32_t last = h.msg_number;
    if (last == target) {
        position_reader(n - 1);
        return last;
    }
    if (last < target) return 0;
    // Numbers ascend strictly, so the wanted record lies at most
    // last - target records before the last one.
    std::uint32_t distance = last - target + 1;  // last > target: no overflow to 0
    const std::uint64_t back = std::min<std::uint64_t>(n, distance);
    std::uint64_t index = n - back;
    if (!seek_record(index)) return 0;
    std::uint32_t found = 0;
    bool have = false;
    for (; index < n; ++index) {
        if (!read_record(area.header_file, h)) break;
        if (h.msg_number >= target) {
            have = true;
            break;
        }
    }
    if (!have) {
        // The file changed under us; leave the stream on the last record.
        seek_record(n - 1);
        return 0;
    }
    found = h.msg_number;
    position_reader(index);
    if (debug_mode) log_fmt(LOG_NORMAL, "seek_msg() ... Seeking %ld ... found %ld", as_long(target), as_long(found));
    return found;
}

int area_read_error() { return area.read_errno; }
void area_text_read_error() { note_read_error(area.text_name); }

std::FILE* area_header_file() { return area.header_file; }
std::FILE* area_text_file() { return area.text_file; }

int read_message_header(MessageHeader& out) {
    if (!area.header_file) return 0;
    bool ok;
    if (area.ahead_read && area.ahead_ok) {
        out = area.seq_ahead;
        ok = true;
    } else {
        ok = read_record(area.header_file, out);
    }
    area.ahead_read = area.ahead_ok = false;
    if (!ok) return 0;
    area.seq_before = area.seq_last;
    area.before_ok = area.last_ok;
    area.seq_last = out;
    area.last_ok = true;
    return 1;
}

int neighbour_headers(MessageHeader* before, MessageHeader* after) {
    if (!area.header_file) return 0;
    int got = 0;
    if (before && area.before_ok) {
        *before = area.seq_before;
        got |= 1;
    }
    if (after) {
        if (!area.ahead_read) {
            // Read on from the stream (no seek); a part record is given back.
            std::uint8_t buf[kMessageHeaderSize];
            const off_t at = ftello(area.header_file);
            const platform::ReadResult r = platform::read_stream(area.header_file, buf, sizeof buf);
            const std::size_t n = r.got;
            area.ahead_ok = r.whole();
            if (area.ahead_ok) {
                area.seq_ahead = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(buf));
            } else {
                // Only the end of the file may cut the next record short: a
                // neighbour that is there but could not be read would leave
                // the range of the message before it unchecked.
                if (r.failed() ||
                    (at >= 0 && file_length(area.header_file) >= static_cast<std::uint64_t>(at) + sizeof buf)) {
                    if (!r.failed()) errno = EIO;
                    note_read_error(area.header_name);
                }
                std::clearerr(area.header_file);
                if (n > 0) fseeko(area.header_file, -static_cast<off_t>(n), SEEK_CUR);
            }
            area.ahead_read = true;
        }
        if (area.ahead_ok) {
            *after = area.seq_ahead;
            got |= 2;
        }
    }
    return got;
}

std::uint64_t text_file_blocks(std::uint64_t at_least) {
    if (!area.text_file) return 0;
    // Measuring costs the stream its buffer: only when a caller needs more.
    if (area.text_blocks_known && area.text_blocks >= at_least) return area.text_blocks;
    area.text_blocks = (file_length(area.text_file) + kTextBlockSize - 1) / kTextBlockSize;
    area.text_blocks_known = true;
    return area.text_blocks;
}

void text_block_line(const std::uint8_t* block, char* out) {
    // The text as field_text gives it, copied straight to out (a string for
    // every block would cost an allocation each).
    const std::size_t n = field_length(block[0], block + 1, kTextBlockSize - 1);
    std::memcpy(out, block + 1, n);
    out[n] = '\0';
}

int read_text_block(std::FILE* stream, char* out) {
    out[0] = '\0';
    if (!stream) return -1;
    std::uint8_t buf[kTextBlockSize] = {};
    const platform::ReadResult r = platform::read_stream(stream, buf, sizeof buf);
    if (r.failed()) {
        // Ends the text like its end does (no caller loops on it), and is
        // noted: the caller must not take the text as whole.
        if (stream == area.text_file) note_read_error(area.text_name);
        return -1;
    }
    if (!r.whole() && stream == area.text_file) {
        // Only the end of the file may cut a block short.
        const off_t at = ftello(stream);
        if (at < 0 || file_length(stream) > static_cast<std::uint64_t>(at)) {
            errno = EIO;
            note_read_error(area.text_name);
            return -1;
        }
    }
    // A block cut short by the end of the file keeps what it has.
    if (r.got > 0) text_block_line(buf, out);
    return (r.whole() && !std::feof(stream)) ? 1 : -1;
}

// ---------------------------------------------------------------- appending

namespace {

// A short copy through the library's memcpy (inlined string moves start slowly).
[[gnu::noinline]] void copy_text(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    std::memcpy(to, from, n);
}
[[gnu::noinline]] void clear_bytes(std::uint8_t* to, std::size_t n) { std::memset(to, 0, n); }

// Writes the held blocks; the whole blocks that reached the file count.
bool write_held_text() {
    if (area.text_held == 0) return true;
    const std::size_t n = area.text_held;
    area.text_held = 0;
    if (g_observer && !g_observer(false, area.blocks_in_file * kTextBlockSize, area.text_hold.data(), n)) {
        observer_refusal();
        return false;
    }
    std::size_t done = platform::write_stream(area.text_file, area.text_hold.data(), n);
    area.blocks_in_file += done / kTextBlockSize;
    if (done != n || !tracked_flush(area.text_file)) {
        write_failure(area.text_name);
        return false;
    }
    platform::start_writeback(area.text_file, area.blocks_in_file * kTextBlockSize - n, n);
    return true;
}

// Writes the held headers, in order, as far as their blocks are all in the
// file (after a failed text write, the messages before it still get theirs).
bool write_held_headers() {
    if (area.header_held == 0) return true;
    std::size_t whole = 0;
    while (whole < area.header_held &&
           get_le32(area.header_hold.data() + whole + kHeaderLastBlockAt) <= area.blocks_in_file)
        whole += kMessageHeaderSize;
    const std::size_t held = area.header_held;
    area.header_held = 0;
    if (whole > 0) {
        if (g_observer && !g_observer(true, (area.records_at_begin + area.stored) * kMessageHeaderSize,
                                      area.header_hold.data(), whole)) {
            observer_refusal();
            return false;
        }
        std::size_t done = platform::write_stream(area.header_file, area.header_hold.data(), whole);
        area.stored += static_cast<std::uint32_t>(done / kMessageHeaderSize);
        if (done != whole || !tracked_flush(area.header_file)) {
            write_failure(area.header_name);
            return false;
        }
        platform::start_writeback(area.header_file, (area.records_at_begin + area.stored) * kMessageHeaderSize - whole,
                                  whole);
    }
    return whole == held;
}

}  // namespace

std::uint32_t begin_append(bool buffered) {
    if (!area.header_file || !area.text_file) {
        error_seen = 1;
        return 0;
    }
    if ((area.text_held || area.header_held) && !flush_appends()) return 0;
    if (area.write_failed) {
        error_seen = 1;
        return 0;
    }
    std::uint64_t tx_len = file_length(area.text_file);
    if (fseeko(area.text_file, 0, SEEK_END) != 0) {
        write_failure(area.text_name);
        return 0;
    }
    // Block numbers are 32-bit: a file that holds the largest one takes no more.
    if ((tx_len + kTextBlockSize - 1) / kTextBlockSize >= kLargestBlock) {
        refuse_append();
        return 0;
    }
    if (const std::uint64_t part = tx_len % kTextBlockSize; part != 0) {
        // Keep every block on the grid, so that first_block is right.
        const auto pad = static_cast<std::uint32_t>(kTextBlockSize - part);
        log_fmt(LOG_ERROR, "%s ends inside a text block: padded with %u NUL bytes.", area.text_name.c_str(),
                static_cast<unsigned>(pad));
        static const std::uint8_t zeros[kTextBlockSize] = {};
        area.written = true;
        if (!tracked_write(area.text_file, zeros, pad) || !tracked_flush(area.text_file)) {
            write_failure(area.text_name);
            return 0;
        }
        tx_len += pad;
    }
    const std::uint64_t mes_len = file_length(area.header_file);
    const std::uint64_t whole = mes_len / kMessageHeaderSize;
    if (const std::uint64_t part = mes_len % kMessageHeaderSize; part != 0) {
        // A torn append: the part record never points at a whole message.
        log_fmt(LOG_ERROR, "%s ends inside a header record: %u trailing bytes cut off.", area.header_name.c_str(),
                static_cast<unsigned>(part));
        area.written = true;
        if (tracked_flush(area.header_file))
            (void)platform::truncate_file(area.header_name, whole * kMessageHeaderSize);
        // Should the cut fail, the next header still lands on the grid and
        // overwrites the part record.
    }
    if (!seek_record(whole)) {
        write_failure(area.header_name);
        return 0;
    }
    area.buffered = buffered;
    area.stored = 0;
    area.blocks_in_file = tx_len / kTextBlockSize;
    area.records_at_begin = whole;
    area.blocks_at_begin = area.blocks_in_file;
    if (area.text_hold.size() != kTextHold) area.text_hold.assign(kTextHold, 0);
    if (area.header_hold.size() != kHeaderHold) area.header_hold.assign(kHeaderHold, 0);
    return static_cast<std::uint32_t>(area.blocks_in_file + 1);
}

namespace {

// The held slot the next text block goes into, once the checks every append
// makes have passed (the hold written out when full); nullptr when the block
// cannot go in.
std::uint8_t* next_text_slot() {
    if (!area.text_file || area.write_failed) {
        error_seen = 1;
        return nullptr;
    }
    if (next_block() > kLargestBlock) {
        refuse_append();
        return nullptr;
    }
    if (area.text_hold.empty()) area.text_hold.assign(kTextHold, 0);
    area.written = true;
    if (area.text_held + kTextBlockSize > area.text_hold.size() && !write_held_text()) return nullptr;
    return area.text_hold.data() + area.text_held;
}

}  // namespace

int append_text_block(const TextBlock& block) {
    std::uint8_t* b = next_text_slot();
    if (!b) return 0;
    encode_text_block(block, std::span<std::uint8_t, kTextBlockSize>(b, kTextBlockSize));
    area.text_held += kTextBlockSize;
    return 1;
}

int append_text_bytes(const std::uint8_t* text, std::size_t len) {
    std::uint8_t* b = next_text_slot();
    if (!b) return 0;
    len = std::min<std::size_t>(len, kTextBlockSize - 1);
    b[0] = static_cast<std::uint8_t>(len);
    copy_text(b + 1, text, len);
    clear_bytes(b + 1 + len, kTextBlockSize - 1 - len);
    area.text_held += kTextBlockSize;
    return 1;
}

int append_message_header(const MessageHeader& header) {
    if (!area.header_file || !area.text_file || area.write_failed) {
        error_seen = 1;
        return 0;
    }
    if (header.first_block == 0) {
        refuse_append();
        return 0;
    }
    if (area.header_hold.empty()) area.header_hold.assign(kHeaderHold, 0);
    area.written = true;
    if (area.header_held + kMessageHeaderSize > area.header_hold.size() && !flush_appends()) return 0;
    encode_message_header(header, std::span<std::uint8_t, kMessageHeaderSize>(
                                      area.header_hold.data() + area.header_held, kMessageHeaderSize));
    area.header_held += kMessageHeaderSize;
    // Unbuffered, a failure is seen at the message it concerns, before it is
    // counted as filed.
    if (!area.buffered) return flush_appends();
    return 1;
}

int flush_appends() {
    if (!area.header_file || !area.text_file) return area.write_failed ? 0 : 1;
    // Blocks first: a header never reaches the file before its text.
    (void)write_held_text();
    (void)write_held_headers();
    return area.write_failed ? 0 : 1;
}

std::uint32_t appended_headers_stored() { return area.stored; }

void set_append_observer(AppendObserver fn) { g_observer = fn; }

AppendExtent append_extent() {
    AppendExtent e;
    e.mes_begin = area.records_at_begin * kMessageHeaderSize;
    e.tx_begin = area.blocks_at_begin * kTextBlockSize;
    e.mes_end = (area.records_at_begin + area.stored) * kMessageHeaderSize;
    e.tx_end = area.blocks_in_file * kTextBlockSize;
    return e;
}

bool sync_area() {
    if (!area.header_file || !area.text_file) return false;
    // Text first: a header that reaches the disk finds its blocks there.
    bool ok = platform::flush_to_disk(area.text_file);
    if (!platform::flush_to_disk(area.header_file)) ok = false;
    return ok;
}

bool area_write_failed() { return area.write_failed || (!area.header_file && area.failed_last); }

void reset_msgbase_state() {
    if (area.header_file) close_tracked(area.header_file);
    if (area.text_file) close_tracked(area.text_file);
    area = AreaState{};
    g_observer = nullptr;
}
