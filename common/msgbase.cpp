#include "common/msgbase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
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

std::uint8_t set_field_text(std::string_view text, std::uint8_t* field, std::size_t width) {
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
// Headers wait for the area's end where they can (each write of them costs a
// sync of the text and of the observer's record first): room for 4,096, grown
// as they come.
constexpr std::size_t kHeaderHold = 4096 * kMessageHeaderSize;
constexpr std::size_t kHeaderHoldFirst = 64 * kMessageHeaderSize;

// Message numbers are printed with "%ld" of a 32-bit long: 2^31 and above
// come out negative, as on the board's other tools.
long as_long(std::uint32_t v) { return static_cast<long>(static_cast<std::int32_t>(v)); }

// A short copy through the library's memcpy (inlined string moves start slowly).
[[gnu::noinline]] void copy_text(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    std::memcpy(to, from, n);
}
[[gnu::noinline]] void clear_bytes(std::uint8_t* to, std::size_t n) { std::memset(to, 0, n); }

}  // namespace

MsgArea::MsgArea(AppendObserver observer) : observer_(std::move(observer)) {}

MsgArea::~MsgArea() {
    if (is_open()) close();
}

void MsgArea::write_failure(const std::string& name) {
    if (!write_failed_) log_fmt(LOG_ERROR, "Write error on %s: the message base was not updated.", name.c_str());
    write_failed_ = true;
}

// A write the observer stopped: it has said why.
void MsgArea::observer_refusal() { write_failed_ = true; }

// A block past the largest block number could not be named by any header.
void MsgArea::refuse_append() {
    if (!write_failed_)
        log_fmt(LOG_ERROR, "%s holds the largest block number (%lu): no more text can be appended.", text_name_.c_str(),
                static_cast<unsigned long>(kLargestBlock));
    write_failed_ = true;
}

// The number the next appended block gets.
std::uint64_t MsgArea::next_block() const { return blocks_in_file_ + text_held_ / kTextBlockSize + 1; }

std::uint32_t MsgArea::next_text_block() const { return static_cast<std::uint32_t>(next_block()); }

void MsgArea::forget_sequence() { last_ok_ = before_ok_ = ahead_ok_ = ahead_read_ = false; }

// Drops what the appends hold.
void MsgArea::forget_held() { text_held_ = header_held_ = 0; }

// Whole records in the header file; a trailing part record (a torn append)
// is not counted, so the last whole record is taken as the last.
std::uint64_t MsgArea::header_records() const { return file_length(header_file_) / kMessageHeaderSize; }

bool MsgArea::seek_record(std::uint64_t index) {
    return fseeko(header_file_, static_cast<off_t>(index * kMessageHeaderSize), SEEK_SET) == 0;
}

void MsgArea::note_read_error(const std::string& name) {
    if (read_errno_ != 0) return;
    read_errno_ = errno ? errno : EIO;
    read_error_name_ = name;
    log_fmt(LOG_ERROR, "Read error on %s (%s).", name.c_str(), std::strerror(read_errno_));
}

void MsgArea::note_text_read_error() { note_read_error(text_name_); }

// A record of the header file; false at its end (a part record counts as
// the end) and on a read error, which is noted.
bool MsgArea::read_record(MessageHeader& out) {
    std::uint8_t buf[kMessageHeaderSize];
    const platform::ReadResult r = platform::read_stream(header_file_, buf, sizeof buf);
    if (r.failed()) note_read_error(header_name_);
    if (!r.whole()) return false;
    out = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(buf));
    return true;
}

// Puts the stream on record index. The record before it is the neighbour of
// the first one read from there; reading it leaves the stream in place.
void MsgArea::position_reader(std::uint64_t index) {
    MessageHeader before;
    if (index > 0 && seek_record(index - 1) && read_record(before)) {
        seq_last_ = before;
        last_ok_ = true;
    } else {
        seek_record(index);
    }
}

AreaOpen MsgArea::open(const std::string& path, std::int16_t area_number, const char* mode) {
    if (header_file_ || text_file_) close();
    text_name_ = area_file_name(path, area_number, ".TX");
    failed_last_ = false;
    read_errno_ = 0;
    read_error_name_.clear();
    last_number_ = 0;
    text_file_ = open_tracked(text_name_, mode);
    if (!text_file_) return AreaOpen::no_file;
    // Appends are collected by us and written in large pieces; a stream
    // buffer of its own would hide how much of a write reached the file.
    const bool appending = std::strchr(mode, '+') != nullptr;
    if (appending) std::setvbuf(text_file_, nullptr, _IONBF, 0);
    header_name_ = area_file_name(path, area_number, ".MES");
    header_file_ = open_tracked(header_name_, "rb");
    if (!header_file_) {
        close_tracked(text_file_);
        text_file_ = nullptr;
        return AreaOpen::no_file;
    }
    MessageHeader last;
    const std::uint64_t records = header_records();
    if (records == 0 || !seek_record(records - 1) || !read_record(last)) {
        close();
        return AreaOpen::no_last_record;
    }
    // A last record numbered 0 cannot be numbered from or sought in: the
    // area is not taken as open (nothing left open, and the importer keeps
    // the packet).
    if (last.msg_number == 0) {
        close();
        return AreaOpen::numbered_zero;
    }
    close_tracked(header_file_);
    header_file_ = open_or_exit(header_name_, mode);
    if (appending) std::setvbuf(header_file_, nullptr, _IONBF, 0);
    text_blocks_known_ = false;
    forget_sequence();
    written_ = false;
    write_failed_ = false;
    buffered_ = false;
    text_unsynced_ = true;
    forget_held();
    stored_ = 0;
    last_number_ = last.msg_number;
    if (debug_mode) {
        log_fmt(LOG_NORMAL, "open_area() ... path:\"%s\" area:%d mode:\"%s\" .. %s", path.c_str(), area_number, mode,
                (header_file_ && text_file_) ? "OK" : "FAIL");
    }
    return AreaOpen::opened;
}

void MsgArea::close() {
    char line[64];
    std::snprintf(line, sizeof line, "close_area() ... %s", (header_file_ && text_file_) ? "OK" : "ALREADY CLOSED");
    if (text_held_ || header_held_) (void)flush_appends();
    // A failed close of a file we wrote to is a failed write, and then not
    // even what the writes reported as done can be counted as stored.
    const bool failed_before = write_failed_;
    if (header_file_) {
        if (close_tracked(header_file_) != 0 && written_) write_failure(header_name_);
        header_file_ = nullptr;
    }
    if (text_file_) {
        if (close_tracked(text_file_) != 0 && written_) write_failure(text_name_);
        text_file_ = nullptr;
    }
    if (write_failed_ && !failed_before) stored_ = 0;
    failed_last_ = write_failed_;
    written_ = false;
    write_failed_ = false;
    buffered_ = false;
    text_unsynced_ = true;
    forget_held();
    if (debug_mode) {
        std::snprintf(msg_buffer, kMsgBufferSize, "%s", line);
        log_line(msg_buffer, LOG_NORMAL);
    }
}

std::uint32_t MsgArea::seek_msg(std::uint32_t target) {
    if (!header_file_) return 0;
    forget_sequence();
    const std::uint64_t n = header_records();
    if (n == 0) return 0;
    MessageHeader h;
    if (!seek_record(n - 1) || !read_record(h)) return 0;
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
        if (!read_record(h)) break;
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

bool MsgArea::read_message_header(MessageHeader& out) {
    if (!header_file_) return false;
    bool ok;
    if (ahead_read_ && ahead_ok_) {
        out = seq_ahead_;
        ok = true;
    } else {
        ok = read_record(out);
    }
    ahead_read_ = ahead_ok_ = false;
    if (!ok) return false;
    seq_before_ = seq_last_;
    before_ok_ = last_ok_;
    seq_last_ = out;
    last_ok_ = true;
    return true;
}

int MsgArea::neighbour_headers(MessageHeader* before, MessageHeader* after) {
    if (!header_file_) return 0;
    int got = 0;
    if (before && before_ok_) {
        *before = seq_before_;
        got |= 1;
    }
    if (after) {
        if (!ahead_read_) {
            // Read on from the stream (no seek); a part record is given back.
            std::uint8_t buf[kMessageHeaderSize];
            const off_t at = ftello(header_file_);
            const platform::ReadResult r = platform::read_stream(header_file_, buf, sizeof buf);
            const std::size_t n = r.got;
            ahead_ok_ = r.whole();
            if (ahead_ok_) {
                seq_ahead_ = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(buf));
            } else {
                // Only the end of the file may cut the next record short: a
                // neighbour that is there but could not be read would leave
                // the range of the message before it unchecked.
                if (r.failed() ||
                    (at >= 0 && file_length(header_file_) >= static_cast<std::uint64_t>(at) + sizeof buf)) {
                    if (!r.failed()) errno = EIO;
                    note_read_error(header_name_);
                }
                std::clearerr(header_file_);
                if (n > 0) fseeko(header_file_, -static_cast<off_t>(n), SEEK_CUR);
            }
            ahead_read_ = true;
        }
        if (ahead_ok_) {
            *after = seq_ahead_;
            got |= 2;
        }
    }
    return got;
}

std::uint64_t MsgArea::text_file_blocks(std::uint64_t at_least) {
    if (!text_file_) return 0;
    // Measuring costs the stream its buffer: only when a caller needs more.
    if (text_blocks_known_ && text_blocks_ >= at_least) return text_blocks_;
    text_blocks_ = (file_length(text_file_) + kTextBlockSize - 1) / kTextBlockSize;
    text_blocks_known_ = true;
    return text_blocks_;
}

std::size_t text_block_length(const std::uint8_t* block) {
    return field_length(block[0], block + 1, kTextBlockSize - 1);
}

void text_block_line(const std::uint8_t* block, char* out) {
    // The text as field_text gives it, copied straight to out (a string for
    // every block would cost an allocation each).
    const std::size_t n = text_block_length(block);
    std::memcpy(out, block + 1, n);
    out[n] = '\0';
}

int MsgArea::read_text_block(char* out) {
    out[0] = '\0';
    std::FILE* stream = text_file_;
    if (!stream) return -1;
    std::uint8_t buf[kTextBlockSize] = {};
    const platform::ReadResult r = platform::read_stream(stream, buf, sizeof buf);
    if (r.failed()) {
        // Ends the text like its end does (no caller loops on it), and is
        // noted: the caller must not take the text as whole.
        note_read_error(text_name_);
        return -1;
    }
    if (!r.whole()) {
        // Only the end of the file may cut a block short.
        const off_t at = ftello(stream);
        if (at < 0 || file_length(stream) > static_cast<std::uint64_t>(at)) {
            errno = EIO;
            note_read_error(text_name_);
            return -1;
        }
    }
    // A block cut short by the end of the file keeps what it has.
    if (r.got > 0) text_block_line(buf, out);
    return (r.whole() && !std::feof(stream)) ? 1 : -1;
}

// ---------------------------------------------------------------- appending

// Writes the held blocks; the whole blocks that reached the file count.
bool MsgArea::write_held_text() {
    if (text_held_ == 0) return true;
    const std::size_t n = text_held_;
    text_held_ = 0;
    if (observer_ && !observer_(false, blocks_in_file_ * kTextBlockSize, text_hold_.data(), n)) {
        observer_refusal();
        return false;
    }
    text_unsynced_ = true;
    std::size_t done = platform::write_stream(text_file_, text_hold_.data(), n);
    blocks_in_file_ += done / kTextBlockSize;
    if (done != n || !tracked_flush(text_file_)) {
        write_failure(text_name_);
        return false;
    }
    platform::start_writeback(text_file_, blocks_in_file_ * kTextBlockSize - n, n);
    return true;
}

// Writes the held headers, in order, as far as their blocks are all in the
// file (after a failed text write, the messages before it still get theirs).
bool MsgArea::write_held_headers() {
    if (header_held_ == 0) return true;
    std::size_t whole = 0;
    while (whole < header_held_ && get_le32(header_hold_.data() + whole + kHeaderLastBlockAt) <= blocks_in_file_)
        whole += kMessageHeaderSize;
    const std::size_t held = header_held_;
    header_held_ = 0;
    if (whole > 0) {
        if (observer_ &&
            !observer_(true, (records_at_begin_ + stored_) * kMessageHeaderSize, header_hold_.data(), whole)) {
            observer_refusal();
            return false;
        }
        // Watched appends promise that a header on the disk finds its blocks
        // there: the disk may write the header's page back before theirs.
        // After the observer's sync, which (the text being written back
        // already) has committed most of what this one waits for.
        if (observer_ && !sync_text()) {
            write_failure(text_name_);
            return false;
        }
        std::size_t done = platform::write_stream(header_file_, header_hold_.data(), whole);
        stored_ += static_cast<std::uint32_t>(done / kMessageHeaderSize);
        if (done != whole || !tracked_flush(header_file_)) {
            write_failure(header_name_);
            return false;
        }
        platform::start_writeback(header_file_, (records_at_begin_ + stored_) * kMessageHeaderSize - whole, whole);
    }
    return whole == held;
}

AppendResult MsgArea::begin_append(bool buffered) {
    if (!header_file_ || !text_file_) return AppendResult::failed;
    if ((text_held_ || header_held_) && flush_appends() != AppendResult::ok) return AppendResult::failed;
    if (write_failed_) return AppendResult::failed;
    std::uint64_t tx_len = file_length(text_file_);
    if (fseeko(text_file_, 0, SEEK_END) != 0) {
        write_failure(text_name_);
        return AppendResult::failed;
    }
    // Block numbers are 32-bit: a file that holds the largest one takes no more.
    if ((tx_len + kTextBlockSize - 1) / kTextBlockSize >= kLargestBlock) {
        refuse_append();
        return AppendResult::full;
    }
    if (const std::uint64_t part = tx_len % kTextBlockSize; part != 0) {
        // Keep every block on the grid, so that first_block is right.
        const auto pad = static_cast<std::uint32_t>(kTextBlockSize - part);
        log_fmt(LOG_ERROR, "%s ends inside a text block: padded with %u NUL bytes.", text_name_.c_str(),
                static_cast<unsigned>(pad));
        static const std::uint8_t zeros[kTextBlockSize] = {};
        written_ = true;
        if (!tracked_write(text_file_, zeros, pad) || !tracked_flush(text_file_)) {
            write_failure(text_name_);
            return AppendResult::failed;
        }
        tx_len += pad;
    }
    const std::uint64_t mes_len = file_length(header_file_);
    const std::uint64_t whole = mes_len / kMessageHeaderSize;
    if (const std::uint64_t part = mes_len % kMessageHeaderSize; part != 0) {
        // A torn append: the part record never points at a whole message.
        log_fmt(LOG_ERROR, "%s ends inside a header record: %u trailing bytes cut off.", header_name_.c_str(),
                static_cast<unsigned>(part));
        written_ = true;
        if (tracked_flush(header_file_)) (void)platform::truncate_file(header_name_, whole * kMessageHeaderSize);
        // Should the cut fail, the next header still lands on the grid and
        // overwrites the part record.
    }
    if (!seek_record(whole)) {
        write_failure(header_name_);
        return AppendResult::failed;
    }
    buffered_ = buffered;
    stored_ = 0;
    text_unsynced_ = true;  // whatever was written before us is synced with ours
    blocks_in_file_ = tx_len / kTextBlockSize;
    records_at_begin_ = whole;
    blocks_at_begin_ = blocks_in_file_;
    if (text_hold_.size() != kTextHold) text_hold_.assign(kTextHold, 0);
    return AppendResult::ok;
}

// The held slot the next text block goes into, once the checks every append
// makes have passed (the hold written out when full); anything but ok
// leaves slot unset.
AppendResult MsgArea::next_text_slot(std::uint8_t*& slot) {
    if (!text_file_ || write_failed_) return AppendResult::failed;
    if (next_block() > kLargestBlock) {
        refuse_append();
        return AppendResult::full;
    }
    if (text_hold_.empty()) text_hold_.assign(kTextHold, 0);
    written_ = true;
    if (text_held_ + kTextBlockSize > text_hold_.size() && !write_held_text()) return AppendResult::failed;
    slot = text_hold_.data() + text_held_;
    return AppendResult::ok;
}

AppendResult MsgArea::append_text_block(const TextBlock& block) {
    std::uint8_t* b = nullptr;
    if (const AppendResult r = next_text_slot(b); r != AppendResult::ok) return r;
    encode_text_block(block, std::span<std::uint8_t, kTextBlockSize>(b, kTextBlockSize));
    text_held_ += kTextBlockSize;
    return AppendResult::ok;
}

AppendResult MsgArea::append_text_bytes(const std::uint8_t* text, std::size_t len) {
    std::uint8_t* b = nullptr;
    if (const AppendResult r = next_text_slot(b); r != AppendResult::ok) return r;
    len = std::min<std::size_t>(len, kTextBlockSize - 1);
    b[0] = static_cast<std::uint8_t>(len);
    copy_text(b + 1, text, len);
    clear_bytes(b + 1 + len, kTextBlockSize - 1 - len);
    text_held_ += kTextBlockSize;
    return AppendResult::ok;
}

AppendResult MsgArea::append_message_header(const MessageHeader& header) {
    if (!header_file_ || !text_file_ || write_failed_) return AppendResult::failed;
    if (header.first_block == 0) {
        refuse_append();
        return AppendResult::full;
    }
    written_ = true;
    if (header_held_ + kMessageHeaderSize > header_hold_.size()) {
        if (header_hold_.size() < kHeaderHold)
            header_hold_.resize(std::min(kHeaderHold, std::max(kHeaderHoldFirst, header_hold_.size() * 2)));
        else if (flush_appends() != AppendResult::ok)
            return AppendResult::failed;
    }
    encode_message_header(
        header, std::span<std::uint8_t, kMessageHeaderSize>(header_hold_.data() + header_held_, kMessageHeaderSize));
    header_held_ += kMessageHeaderSize;
    // Unbuffered, a failure is seen at the message it concerns, before it is
    // counted as filed.
    if (!buffered_) return flush_appends();
    return AppendResult::ok;
}

AppendResult MsgArea::flush_appends() {
    if (!header_file_ || !text_file_) return write_failed_ ? AppendResult::failed : AppendResult::ok;
    // Blocks first: a header never reaches the file before its text.
    (void)write_held_text();
    (void)write_held_headers();
    return write_failed_ ? AppendResult::failed : AppendResult::ok;
}

AppendExtent MsgArea::append_extent() const {
    AppendExtent e;
    e.mes_begin = records_at_begin_ * kMessageHeaderSize;
    e.tx_begin = blocks_at_begin_ * kTextBlockSize;
    e.mes_end = (records_at_begin_ + stored_) * kMessageHeaderSize;
    e.tx_end = blocks_in_file_ * kTextBlockSize;
    return e;
}

bool MsgArea::sync_text() {
    if (!text_unsynced_) return true;
    if (!platform::flush_to_disk(text_file_)) return false;
    text_unsynced_ = false;
    return true;
}

bool MsgArea::sync() {
    if (!header_file_ || !text_file_) return false;
    // Text first: a header that reaches the disk finds its blocks there.
    bool ok = sync_text();
    if (!platform::flush_to_disk(header_file_)) ok = false;
    return ok;
}
