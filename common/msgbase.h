// Message base: per area <n>.MES (256-byte headers) and <n>.TX (128-byte text
// blocks) in MsgBasePath, and the one open area.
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

constexpr std::size_t kMessageHeaderSize = 256;
constexpr std::size_t kHeaderLastBlockAt = 107;  // read in place from held headers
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
[[nodiscard]] std::uint8_t set_field_text(const std::string& text, std::uint8_t* field, std::size_t width);

// The open area. Returns the last record's msg_number, 0 on failure
// (error_seen set, nothing left open).
[[nodiscard]] std::uint32_t open_area(const std::string& path, std::int16_t area_number, const char* mode);
void close_area();
// Positions header_file on the first record with msg_number >= target and
// returns its number; 0 when target is above the highest number.
[[nodiscard]] std::uint32_t seek_msg(std::uint32_t target);
[[nodiscard]] std::FILE* area_header_file();
[[nodiscard]] std::FILE* area_text_file();
// Reads the next whole header record from header_file: 1, or 0 at the end
// (a trailing part record counts as the end) or on a read error.
[[nodiscard]] int read_message_header(MessageHeader& out);
// The errno of the first read of the open area's files that failed since
// open_area (logged then as "Read error on <file> (<text>)."), 0 while none
// did. A caller that read a message's records or text checks it before it
// takes them as whole.
[[nodiscard]] int area_read_error();
// Notes a failed read of text_file made by a caller (errno set).
void area_text_read_error();
// The records around the one read_message_header gave last (sequential
// reads after seek_msg), without moving on: bit 1 when *before (the record
// before it) is known, bit 2 when *after (the one read_message_header gives
// next) was read. Either pointer may be null.
[[nodiscard]] int neighbour_headers(MessageHeader* before, MessageHeader* after);
// Blocks in text_file, a trailing part block counted: the figure measured
// last in this open, measured again when it is below at_least.
[[nodiscard]] std::uint64_t text_file_blocks(std::uint64_t at_least);

// Reads the next block of a text file; out (>= 128 bytes) gets its text.
// Returns -1 when the stream is at its end after the read (or the read
// failed: area_read_error then tells), else 1.
[[nodiscard]] int read_text_block(std::FILE* stream, char* out);
// The text of one 128-byte block (its length byte, cut at a NUL) into out,
// which has room for 128 bytes.
void text_block_line(const std::uint8_t* block, char* out);

// Appending (the importer), with the area open "rb+":
// begin_append refuses a .TX that holds the largest block number already,
// pads a .TX whose length is not a multiple of 128 with NULs,
// cuts a trailing part record off .MES (each logged once at LOG_ERROR), and
// positions both files at their ends. Returns the number of the next text
// block, or 0 when a write failed (error_seen set).
// Appends are held in memory and written in large pieces, the held blocks
// always before the held headers, and a header only once all of its blocks
// are in the file. Unbuffered (the default), each header is written out with
// its blocks at once; buffered, the headers wait for flush_appends, for the
// hold to fill, or for close_area.
[[nodiscard]] std::uint32_t begin_append(bool buffered = false);
// Append one block / one header at the end; 1 on success, 0 on a failed or
// short write (error_seen set). Buffered, a failure may show only later. A
// block past kLargestBlock, and a header whose first_block is 0 (what the
// number after the largest wraps to), are refused the same way, logged once.
[[nodiscard]] int append_text_block(const TextBlock& block);
[[nodiscard]] int append_message_header(const MessageHeader& header);
// As append_text_block for a block of len text bytes (at most 127; the rest
// of the block NUL), taken straight from the caller's buffer.
[[nodiscard]] int append_text_bytes(const std::uint8_t* text, std::size_t len);
// Writes out what the appends hold. 1 when all of it reached the files, 0 when
// a write failed now or before in this area (error_seen set).
[[nodiscard]] int flush_appends();
// Headers that reached <n>.MES whole since begin_append (0 after a failed
// close: nothing of the area's appends can be counted on then).
[[nodiscard]] std::uint32_t appended_headers_stored();
// True when a write to the open area failed; with no area open, whether one
// failed in the area closed last (its close included).
[[nodiscard]] bool area_write_failed();

// Called before each piece of held appends is written: text blocks or
// headers, the file offset where the piece lands, and its bytes. When it
// returns false the piece is not written and counts as a failed write (the
// observer has said why).
using AppendObserver = std::function<bool(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
void set_append_observer(AppendObserver fn);  // nullptr: none
// Byte lengths of <n>.MES and <n>.TX where the appends since begin_append
// started, and where what reached the files ends.
struct AppendExtent {
    std::uint64_t mes_begin = 0, tx_begin = 0, mes_end = 0, tx_end = 0;
};
[[nodiscard]] AppendExtent append_extent();
// Syncs both files of the open area to the disk; false when either failed.
[[nodiscard]] bool sync_area();

void reset_msgbase_state();
