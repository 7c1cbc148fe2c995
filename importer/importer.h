// VeltoIn internals: the packet stream and its readers, the routing pass, the
// import of one area's messages and the netmail hand-over. Declared here so
// that tests and the fuzz target reach them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/config.h"
#include "common/kludges.h"
#include "common/links_in.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/pointers.h"
#include "common/settings.h"
#include "importer/progress.h"
#include "importer/read_ahead.h"

// ------------------------------------------------------------ packet stream
//
// The packet is read through one large buffer of our own: sequential reads
// come in big chunks, and a jump to a message that the routing pass located
// reads just that message's bytes (or the run of adjacent messages), so the
// import pass reads each byte of the packet about once. The line reader's
// look-ahead character lives here too. During the import pass a worker can
// read an area's messages ahead (read_ahead): a seek to the message it has
// read then takes its bytes where the worker put them.
class PacketStream {
public:
    static constexpr std::size_t kChunk = 256 * 1024;

    PacketStream() = default;
    ~PacketStream();
    PacketStream(const PacketStream&) = delete;
    PacketStream& operator=(const PacketStream&) = delete;

    // Reads from an open stream (not owned; its own buffering is turned off).
    void attach_file(std::FILE* f);
    // Reads from bytes in memory (tests, fuzzing).
    void attach_memory(const std::uint8_t* data, std::size_t size);
    void detach();

    // The messages (in packet order) the next seeks go to, read ahead by a
    // worker until end_read_ahead; they must not move until then. Nothing
    // changes when the fault seam watches reads, nor for fewer than 100
    // messages: they are made here, in order.
    void read_ahead(std::span<const PackedMessage> messages);
    void end_read_ahead();
    // For tests: read ahead or not, and the read function of both ways.
    void allow_read_ahead(bool on) { ahead_allowed_ = on; }
    void set_read_function(ReadAhead::ReadAt read) { read_ = read ? read : platform::read_at; }
    // How many bytes a read for a message of want bytes asks for.
    [[nodiscard]] static std::size_t read_size(std::uint64_t want);

    // Next byte, or -1 at the end of the file (or after a read error).
    int get() {
        if (pos_ < len_) return data_[pos_++];
        return refill() ? data_[pos_++] : -1;
    }
    std::uint64_t tell() const { return base_ + pos_; }
    // Moves to off; want is how many bytes from there the caller will read
    // (a hint for the size of the next read).
    void seek(std::uint64_t off, std::uint64_t want = 0);
    // Passes over n bytes (fewer at the end of the file).
    void skip(std::uint64_t n);
    // Consumes bytes up to and including the next NUL: true when one was found.
    bool skip_to_nul();
    // Copies bytes up to (not including) the next NUL, consuming the NUL, to
    // out via sink; returns true when a NUL ended it.
    template <class Sink>
    bool copy_to_nul(Sink&& sink);

    // The buffered bytes not consumed yet (refills when empty; 0 at the end).
    std::size_t avail();
    // The same without a refill: what the buffer holds now.
    std::size_t buffered() const { return len_ - pos_; }
    const std::uint8_t* cur() const { return data_ + pos_; }
    void advance(std::size_t n) { pos_ += n; }

    bool read_error() const { return error_; }
    int read_errno() const { return error_number_; }

    // The line reader's look-ahead: -1 for none.
    int lookahead = -1;
    // Invalid message headers met since attach (only the first few are logged).
    std::size_t invalid_headers = 0;
    void reset_line() { lookahead = -1; }

private:
    bool refill();
    bool fill_at(std::uint64_t off, std::size_t n);
    bool take_ahead(std::uint64_t off, std::uint64_t want);
    void leave_piece();
    void own_buffer_at(std::uint64_t at);

    std::FILE* file_ = nullptr;
    std::vector<std::uint8_t> buf_;
    const std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;        // bytes in the buffer
    std::size_t pos_ = 0;        // next byte in the buffer
    std::uint64_t base_ = 0;     // file offset of data_[0]
    std::uint64_t want_end_ = 0; // end of the range a seek asked for
    std::size_t run_read_ = 0;   // size of the last read of a run of adjacent messages
    bool memory_ = false;
    bool eof_ = false;
    bool error_ = false;
    int error_number_ = 0;
    ReadAhead::ReadAt read_ = platform::read_at;
    std::unique_ptr<ReadAhead> ahead_;
    bool ahead_allowed_ = true;
    bool in_piece_ = false;  // data_ is a piece of the read-ahead's
};

template <class Sink>
bool PacketStream::copy_to_nul(Sink&& sink) {
    for (;;) {
        std::size_t n = avail();
        if (n == 0) return false;
        const void* z = std::memchr(cur(), 0, n);
        std::size_t k = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - cur()) : n;
        if (k) sink(cur(), k);
        advance(z ? k + 1 : k);
        if (z) return true;
    }
}

// ---------------------------------------------------------------- readers

constexpr std::size_t kLineMax = 1024;
// Invalid message headers logged per packet; the rest are counted only.
constexpr std::size_t kInvalidHeaderLines = 10;

struct PacketLine {
    // Not cleared as a whole: the reader ends every line it gives in text
    // with a NUL, and a line buffer is made for every message.
    PacketLine() { text[0] = '\0'; }
    char text[kLineMax + 1];
    std::size_t len = 0;
    // scan_packet_line: where the line's bytes are when they are not in
    // text (the stream's buffer, good until the stream is read or moved).
    const char* view = nullptr;
    // Whether an '@' may be among them: never false when one is.
    bool at_sign = false;
    // scan_packet_line: the line ended at a CR and the byte after it, which
    // begins the next line, was left in the stream (read_packet_line takes it
    // as its look-ahead).
    bool next_left = false;

    [[nodiscard]] const char* data() const { return view ? view : text; }
    // The line's bytes moved into text (NUL-terminated), to be changed there
    // or kept over a read of the stream.
    void own() {
        if (!view) return;
        std::memcpy(text, view, len);
        text[len] = '\0';
        view = nullptr;
    }
};

// One packed message's fixed part and strings. end_of_file: the file ended
// while reading msgType; incomplete: msgType not 2 (counted in
// s.invalid_headers, reported while fewer than kInvalidHeaderLines were) or
// the end of the file inside the strings. *end_word (when given) is set when
// what was read is the packet's end word: a zero msgType followed by the end
// of the file. Without strings they are passed over, h's left empty.
enum class HeaderRead { end_of_file, incomplete, whole };
[[nodiscard]] HeaderRead read_packed_header(PacketStream& s, PackedMessageHeader& h, bool* end_word = nullptr,
                                            bool strings = true);
// One NUL-terminated string, the first size - 1 characters kept: false when
// the file ended before its NUL.
[[nodiscard]] bool read_packed_string(PacketStream& s, char* field, std::size_t size);

// One text line: -1 at the end of the file, 0 when the text's NUL ended it,
// else the (positive) character that ended it. The line is in line.text.
[[nodiscard]] int read_packet_line(PacketStream& s, PacketLine& line);
// The same line, left where it lies when the stream's buffer holds it whole
// (line.view; line.data() either way, not NUL-terminated in the buffer):
// the import takes most lines without a copy. The byte after a CR that
// ended the line is left in the stream, not taken as a look-ahead.
[[nodiscard]] int scan_packet_line(PacketStream& s, PacketLine& line);

// ------------------------------------------------------------ the message

// One packed message as the routing pass read it: where it lies and where
// its text begins. The import pass reads the header again at the jump to the
// message (those bytes are read with the text anyway), then the text's lines
// (and with them the control lines) once, never the AREA: line again. Kept
// small: a packet holds tens of thousands, and nothing here grows with the
// header's strings.
struct PackedMessage {
    std::uint64_t end = 0;        // just past the text's NUL
    std::uint32_t offset = 0;     // in the packet: the key of its progress records
    std::uint32_t text_skip = 0;  // its text begins this far after offset
    std::uint32_t body_skip = 0;  // the lines the import reads begin this far after offset
                                  // (echomail: after the AREA: line)
    bool has_body = true;         // echomail: false when the text's NUL ends the AREA: line

    [[nodiscard]] std::uint64_t text() const { return std::uint64_t{offset} + text_skip; }
    [[nodiscard]] std::uint64_t body() const { return std::uint64_t{offset} + body_skip; }
};

// The header of m again, from the stream placed at m.offset; the stream is
// left at m.body(). False when the bytes are no longer the message the
// routing pass found (the file failed or changed since).
[[nodiscard]] bool read_routed_header(PacketStream& s, const PackedMessage& m, PackedMessageHeader& h);

// ---------------------------------------------------------------- routing

// The packet's messages per row of the area table, in packet order.
class RouteTable {
public:
    void reset(std::size_t rows);
    void clear();
    [[nodiscard]] std::size_t rows() const { return rows_.size(); }
    [[nodiscard]] const std::vector<PackedMessage>& messages(std::size_t row) const { return rows_.at(row); }
    void add(std::size_t row, const PackedMessage& m) { rows_.at(row).push_back(m); }

private:
    std::vector<std::vector<PackedMessage>> rows_;
};

struct RouteResult {
    std::size_t routed = 0;       // messages given to some area
    bool end_word_seen = false;   // the packet ended properly
    bool too_large = false;       // a message lay beyond what offsets can hold
};

// The routing pass over the stream (positioned after the packet header):
// every message that goes to some row is read into routes; the stream goes
// back where it was.
[[nodiscard]] RouteResult route_messages(PacketStream& s, const AreaEntry* table, RouteTable& routes);

// ------------------------------------------------------------------ the run

// What the import keeps of the area open for appending: set afresh when
// an area is opened.
struct OpenAreaState {
    std::uint32_t current_high = 0;  // its last message number
    std::uint32_t next_text_block = 0;
    int dupe_count = 0;
    bool write_failed = false;
};

// Everything one VeltoIn run holds, made from the settings in import_main
// and handed down by reference.
class ImportRun {
public:
    explicit ImportRun(const Settings& s);
    ImportRun(const ImportRun&) = delete;
    ImportRun& operator=(const ImportRun&) = delete;

    const Settings& settings;
    // The run's one link window: one whose save failed is tried again
    // before the next is opened, whichever step opens it.
    LinksIn links;
    progress::Log progress;
    // The one open area; the progress log sees each piece of its appends
    // before it is written.
    MsgArea base;
    OpenAreaState area;
    PacketStream stream;
    RouteTable routes;  // the packet in hand
    // The high pointers, loaded for the first area that takes mail and
    // saved at the end of the run.
    HighPointers hp;
};

// ----------------------------------------------------------------- import

enum class AreaKind { netmail, trash, echo };
// By the row's tag: NETMAIL, TRASH, or any other (echomail).
[[nodiscard]] AreaKind area_kind(const AreaEntry& row);

// Rewrites a packed dateTime in place as "MM-DD-YY HH:MM:SS".
void convert_packet_date(char* date /* >= 20 bytes */);
// The message base header of an imported message numbered number.
void build_message_header(const PackedMessageHeader& ph, MessageHeader& h, std::uint32_t first_block,
                          std::uint32_t last_block, std::uint32_t number);

// What the import of a packet's areas gives back to the driver.
struct AreasResult {
    // A stop signal ended the pass early: the areas it took are finished,
    // the rest of the packet waits for the next run.
    bool stopped = false;
    // Errors met (each logged where it was met): the packet must be kept.
    std::size_t problems = 0;
    // POINTERS.IDX could not be loaded (logged): the run ends.
    bool pointers_unreadable = false;
};

// The import pass over the routed packet. The high pointers are loaded on
// first need.
[[nodiscard]] AreasResult import_areas(ImportRun& run);
// Saves the high pointers when they were loaded (end of the run).
[[nodiscard]] PointersSave save_high_pointers_if_loaded(ImportRun& run);

enum class Handover { done, failed };
// Hands an incoming netmail message to the mailer as <n>.MSG, its text
// copied from the packet; failed: it did not go and the packet is kept.
[[nodiscard]] Handover store_packed_netmail(ImportRun& run, const PackedMessage& m, const PackedMessageHeader& header,
                                            const NetAddress& destination, const NetAddress& origin);

// A packet's fate, for the driver.
struct PacketFate {
    bool stopped = false;      // a stop signal: the rest waits for the next run
    bool keep_packet = false;  // it stays in the inbound
    std::size_t problems = 0;  // errors met and logged
};

// The packet walk of a whole run (after start-up).
void import_packets(ImportRun& run);
