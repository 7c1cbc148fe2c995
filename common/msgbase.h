// Message base: per area <n>.MES (256-byte headers) and <n>.TX (128-byte text
// blocks) in MsgBasePath, and the open area.
//
// MessageHeader, 256 bytes:
//   offset | width | field
//   0      | 1     | from_len
//   1      | 40    | from_name
//   41     | 1     | to_len
//   42     | 40    | to_name
//   82     | 1     | private_flag
//   83     | 1     | date_len
//   84     | 8     | date (MM-DD-YY)
//   92     | 1     | time_len
//   93     | 8     | time (HH:MM:SS)
//   101    | 2     | unused_101
//   103    | 4     | first_block
//   107    | 4     | last_block
//   111    | 1     | subject_len
//   112    | 50    | subject
//   162    | 1     | deleted_flag
//   163    | 1     | flag_163
//   164    | 2     | unused_164
//   166    | 1     | flag_166
//   167    | 3     | unused_167
//   170    | 1     | flag_170
//   171    | 15    | unused_171
//   186    | 1     | export_flag
//   187    | 4     | msg_number
//   191    | 4     | reply_to
//   195    | 61    | unused_195
//
// TextBlock, 128 bytes: 0 | 1 | length; 1 | 127 | text (NUL-padded).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kMessageHeaderSize = 256;
constexpr std::size_t kHeaderLastBlockAt = 107;  // read in place from held headers
constexpr std::size_t kHeaderMsgNumberAt = 187;  // read in place by the importer's progress log
constexpr std::size_t kTextBlockSize = 128;
// Block numbers are 32-bit and count from 1.
constexpr std::uint64_t kLargestBlock = 0xFFFFFFFFu;

struct MessageHeader {
    std::uint8_t from_len = 0;
    std::array<std::uint8_t, 40> from_name{};
    std::uint8_t to_len = 0;
    std::array<std::uint8_t, 40> to_name{};
    std::uint8_t private_flag = 0;
    std::uint8_t date_len = 0;
    std::array<std::uint8_t, 8> date{};
    std::uint8_t time_len = 0;
    std::array<std::uint8_t, 8> time{};
    std::array<std::uint8_t, 2> unused_101{};
    std::uint32_t first_block = 0;
    std::uint32_t last_block = 0;
    std::uint8_t subject_len = 0;
    std::array<std::uint8_t, 50> subject{};
    std::uint8_t deleted_flag = 0;
    std::uint8_t flag_163 = 0;
    std::array<std::uint8_t, 2> unused_164{};
    std::uint8_t flag_166 = 0;
    std::array<std::uint8_t, 3> unused_167{};
    std::uint8_t flag_170 = 0;
    std::array<std::uint8_t, 15> unused_171{};
    std::uint8_t export_flag = 0;
    std::uint32_t msg_number = 0;
    std::uint32_t reply_to = 0;
    std::array<std::uint8_t, 61> unused_195{};

    bool operator==(const MessageHeader&) const = default;
};

[[nodiscard]] MessageHeader decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize> b);
void encode_message_header(const MessageHeader& h, std::span<std::uint8_t, kMessageHeaderSize> b);

struct TextBlock {
    std::uint8_t length = 0;
    std::array<std::uint8_t, 127> text{};

    bool operator==(const TextBlock&) const = default;
};

[[nodiscard]] TextBlock decode_text_block(std::span<const std::uint8_t, kTextBlockSize> b);
void encode_text_block(const TextBlock& t, std::span<std::uint8_t, kTextBlockSize> b);

// Length-byte helpers: the used bytes of a field, the length clamped to the
// field's width and ending early at a NUL.
[[nodiscard]] std::string field_text(std::uint8_t len, const std::uint8_t* field, std::size_t width);
// Stores text (cut to width) into a zeroed field and returns the length stored.
[[nodiscard]] std::uint8_t set_field_text(std::string_view text, std::uint8_t* field, std::size_t width);

// Given to an area when it is made; called before each piece of its held
// appends is written: text blocks or headers, the file offset where the
// piece lands, and its bytes. When it returns false the piece is not written
// and counts as a failed write (the observer has said why).
using AppendObserver = std::function<bool(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;

enum class AreaOpen {
    opened,
    no_file,         // <n>.TX or <n>.MES could not be opened
    no_last_record,  // <n>.MES holds no whole record, or its last one could not be read
    numbered_zero,   // the last record is numbered 0: nothing can be numbered after it
};

enum class AppendResult {
    ok,
    failed,  // no area open, or a write failed now or before in this open (logged once)
    full,    // no block number left for it (logged once); the area takes no more
};

// Byte lengths of <n>.MES and <n>.TX where the appends since begin_append
// started, and where what reached the files ends.
struct AppendExtent {
    std::uint64_t mes_begin = 0, tx_begin = 0, mes_end = 0, tx_end = 0;
};

// One area of the message base, open for reading ("rb") or appending ("rb+"),
// or closed. Its failures stay with it: read_error() and write_failed() tell.
class MsgArea {
public:
    explicit MsgArea(AppendObserver observer = nullptr);
    ~MsgArea();  // closes the area (as close) when it is still open
    MsgArea(const MsgArea&) = delete;
    MsgArea& operator=(const MsgArea&) = delete;

    // Opens <n>.TX and <n>.MES in path, closing the area open before.
    // Anything but opened leaves nothing open.
    [[nodiscard]] AreaOpen open(const std::string& path, std::int16_t area_number, const char* mode);
    // The last record's msg_number when the area was opened.
    [[nodiscard]] std::uint32_t last_number() const { return last_number_; }
    void close();
    [[nodiscard]] bool is_open() const { return header_file_ || text_file_; }

    // Positions header_file on the first record with msg_number >= target and
    // returns its number; 0 when target is above the highest number.
    [[nodiscard]] std::uint32_t seek_msg(std::uint32_t target);
    [[nodiscard]] std::FILE* header_file() const { return header_file_; }
    [[nodiscard]] std::FILE* text_file() const { return text_file_; }
    // Reads the next whole header record from header_file: false at the end
    // (a trailing part record counts as the end) or on a read error.
    [[nodiscard]] bool read_message_header(MessageHeader& out);
    // The errno of the first read of the area's files that failed since open
    // (logged then as "Read error on <file> (<text>)."), 0 while none did. A
    // caller that read a message's records or text checks it before it takes
    // them as whole.
    [[nodiscard]] int read_error() const { return read_errno_; }
    // Notes a failed read of text_file made by a caller (errno set).
    void note_text_read_error();
    // The records around the one read_message_header gave last (sequential
    // reads after seek_msg), without moving on: bit 1 when *before (the record
    // before it) is known, bit 2 when *after (the one read_message_header
    // gives next) was read. Either pointer may be null.
    [[nodiscard]] int neighbour_headers(MessageHeader* before, MessageHeader* after);
    // Blocks in text_file, a trailing part block counted: the figure measured
    // last in this open, measured again when it is below at_least.
    [[nodiscard]] std::uint64_t text_file_blocks(std::uint64_t at_least);
    // Reads the next block of text_file; out (>= 128 bytes) gets its text.
    // Returns -1 when the stream is at its end after the read (or the read
    // failed: read_error then tells), else 1.
    [[nodiscard]] int read_text_block(char* out);

    // Appending, with the area open "rb+": begin_append refuses a .TX that
    // holds the largest block number already, pads a .TX whose length is not
    // a multiple of 128 with NULs, cuts a trailing part record off .MES (each
    // logged once at LOG_ERROR), and positions both files at their ends.
    // Appends are held in memory and written in large pieces, the held blocks
    // always before the held headers, and a header only once all of its blocks
    // are in the file. Unbuffered (the default), each header is written out
    // with its blocks at once; buffered, the headers wait for flush_appends,
    // for the hold to fill, or for close.
    [[nodiscard]] AppendResult begin_append(bool buffered = false);
    // The number the next appended text block gets.
    [[nodiscard]] std::uint32_t next_text_block() const;
    // Append one block / one header at the end; failed on a failed or short
    // write (buffered, a failure may show only later). A block past
    // kLargestBlock, and a header whose first_block is 0 (what the number
    // after the largest wraps to), are full.
    [[nodiscard]] AppendResult append_text_block(const TextBlock& block);
    [[nodiscard]] AppendResult append_message_header(const MessageHeader& header);
    // As append_text_block for a block of len text bytes (at most 127; the
    // rest of the block NUL), taken straight from the caller's buffer.
    [[nodiscard]] AppendResult append_text_bytes(const std::uint8_t* text, std::size_t len);
    // Writes out what the appends hold: ok when all of it reached the files,
    // failed when a write failed now or before in this area.
    [[nodiscard]] AppendResult flush_appends();
    // Headers that reached <n>.MES whole since begin_append (0 after a failed
    // close: nothing of the area's appends can be counted on then).
    [[nodiscard]] std::uint32_t appended_headers_stored() const { return stored_; }
    // True when a write to the open area failed; with no area open, whether
    // one failed in the area closed last (its close included).
    [[nodiscard]] bool write_failed() const { return write_failed_ || (!header_file_ && failed_last_); }
    [[nodiscard]] AppendExtent append_extent() const;
    // Syncs both files of the open area to the disk; false when either failed.
    [[nodiscard]] bool sync();

private:
    // Syncs <n>.TX unless nothing was written to it since its last sync.
    [[nodiscard]] bool sync_text();
    void write_failure(const std::string& name);
    void observer_refusal();
    void refuse_append();
    [[nodiscard]] std::uint64_t next_block() const;
    void forget_sequence();
    void forget_held();
    [[nodiscard]] std::uint64_t header_records() const;
    bool seek_record(std::uint64_t index);
    void note_read_error(const std::string& name);
    bool read_record(MessageHeader& out);
    void position_reader(std::uint64_t index);
    bool write_held_text();
    bool write_held_headers();
    AppendResult next_text_slot(std::uint8_t*& slot);

    AppendObserver observer_;
    std::FILE* header_file_ = nullptr;
    std::FILE* text_file_ = nullptr;
    std::string header_name_;
    std::string text_name_;
    std::uint32_t last_number_ = 0;
    bool written_ = false;       // something was appended since the open
    bool write_failed_ = false;  // no further appends once a write failed
    bool failed_last_ = false;   // the area closed last had a failed write
    bool buffered_ = false;      // headers wait for flush_appends or close
    std::vector<std::uint8_t> text_hold_;
    std::vector<std::uint8_t> header_hold_;
    std::size_t text_held_ = 0;
    std::size_t header_held_ = 0;
    std::uint64_t blocks_in_file_ = 0;  // number of the last whole block in <n>.TX
    bool text_unsynced_ = true;  // <n>.TX may hold what no sync of ours covered
    std::uint64_t text_blocks_ = 0;     // blocks of <n>.TX as last measured for readers
    bool text_blocks_known_ = false;
    // The sequential reader: the record read last, the one before it, and the
    // next one when neighbour_headers has read it ahead.
    MessageHeader seq_last_, seq_before_, seq_ahead_;
    bool last_ok_ = false, before_ok_ = false, ahead_ok_ = false, ahead_read_ = false;
    // The first read of this open that failed: errno and the file's name.
    int read_errno_ = 0;
    std::string read_error_name_;
    std::uint32_t stored_ = 0;  // headers in <n>.MES since begin_append
    std::uint64_t records_at_begin_ = 0;
    std::uint64_t blocks_at_begin_ = 0;
};

// The length of one 128-byte block's text: its length byte, cut at a NUL.
[[nodiscard]] std::size_t text_block_length(const std::uint8_t* block);
// The text of one 128-byte block (its length byte, cut at a NUL) into out,
// which has room for 128 bytes.
void text_block_line(const std::uint8_t* block, char* out);
