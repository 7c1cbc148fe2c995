// VeltoOut internals: the run object, the area walk, message packing, stored
// netmail and the outbound packet file. Everything a run holds lives in its
// ExportRun, made from the settings in export_main and passed by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/config.h"
#include "common/links_out.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/pointers.h"
#include "common/settings.h"

// ---------------------------------------------------------------- packet file

// What an open, a write or a close of the outbound packet came to. A failure
// leaves its text in PacketWriter::failure(); the run then ends through the
// driver's failure path, and nothing of it is sent.
enum class PacketResult {
    ok,
    no_name,  // open only: no name of the series could be used (logged)
    failed,   // a write or the close failed
};

// The outbound packet of a run: built under a temporary name beside its
// final one and staged with the run's journal only when it is whole, so the
// mailer never sees a packet without its end word.
class PacketWriter {
public:
    explicit PacketWriter(const char* password8);
    PacketWriter(const PacketWriter&) = delete;
    PacketWriter& operator=(const PacketWriter&) = delete;
    // A packet left open goes the way of a failed run's: never seen.
    ~PacketWriter();

    // Makes a new packet under the first free name of the series and writes
    // its header. Called only while no packet is open.
    [[nodiscard]] PacketResult open(const std::string& directory, const NetAddress& from, const NetAddress& to);
    // Appends bytes to the open packet (none open: nothing to do).
    [[nodiscard]] PacketResult write(const void* data, std::size_t size);
    // Writes the end word and stages the packet for the run's commit under
    // its .PKT name (none open: nothing to do).
    [[nodiscard]] PacketResult close();
    // Removes the temporary packet, open or not yet staged.
    void discard();

    [[nodiscard]] bool is_open() const { return file_ != nullptr; }
    // The .PKT name of the open packet (or of the last one closed).
    [[nodiscard]] const std::string& name() const { return name_; }
    // "Cannot <what> outbound packet <name> (<system's error text>); nothing
    // was sent." for the last failure.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Fills the 58-byte header with the current local time and logs its
    // origin and target.
    void fill_header(PacketHeader& header, const NetAddress& from, const NetAddress& to) const;

private:
    PacketResult fail(const char* what);

    std::FILE* file_ = nullptr;
    std::string name_;       // the .PKT name (upper case)
    std::string temp_name_;  // where the packet is built
    std::string failure_;
    char password_[8] = {};
    std::vector<char> buffer_;
};

// ---------------------------------------------------------------- packing

// The packer's part of a run: the lines every message ends with (built once
// from the settings) and the buffers a message is built in.
struct Packer {
    // Text blocks read at once (8 KiB).
    static constexpr std::size_t kTextPiece = 64;

    explicit Packer(const Settings& s);

    // Appends the MSGID line of the record (point_format_msgid's line).
    void append_msgid(std::string& out, const LinkRecord& r);

    std::string mailer_out_path;
    std::string pid_line;
    std::string net_tail;   // tear line and origin
    std::string echo_tail;  // the same, with SEEN-BY and PATH
    std::string out;        // the packed message being built, written in one go
    std::string body;       // its text lines, read before the message is made
    std::uint8_t text_piece[kTextPiece * kTextBlockSize];
    std::string msgid_head;    // "\1MSGID: <msgid_origin> ", made at the first MSGID
    NetAddress msgid_origin;
};

// One VeltoOut run: the settings it was made from and everything it holds
// until its end.
struct ExportRun {
    explicit ExportRun(const Settings& s);

    const Settings& settings;
    HighPointers pointers;
    Packer packer;
    PacketWriter packet;
    MsgArea msg_area;  // the area being exported
    LinksOut links;    // its link window
};

// What became of one exportable message of the open area.
enum class PackResult {
    sent,          // into the packet, or stored as netmail for this board
    rejected,      // logged; the area's pointer passes it
    not_stored,    // netmail for this board that could not be stored: it and the rest of the area wait
    no_link_room,  // the area's link window has no room for its MSGID: it and the rest of the area wait
    unreadable,    // its neighbours' headers or its text could not be read (logged): the same
    write_failed,  // the packet could not be written: the run ends (run.packet.failure())
};

// Packs one exportable message of the open area into the run's packet, or
// stores it as netmail for this board.
[[nodiscard]] PackResult pack_message(ExportRun& export_run, const char* tag, const MessageHeader& header);

// Logs the rejection line for a message.
void reject_message(const char* tag, const MessageHeader& header, const char* from, const char* to);

// The text still to copy of the message being packed: the stream stands at
// its next block; budget is what is left of last_block - first_block (each
// block read and each 0x01 made a line break costs one); readable is how
// many blocks may still be read, the message's own (the next message's first
// block and the end of the text file stop the reading whatever the budget).
struct TextRun {
    MsgArea* area = nullptr;  // whose text file it reads
    std::FILE* text = nullptr;
    std::int32_t budget = -1;
    std::uint64_t readable = 0;
    bool failed = false;         // a read failed (noted with the message base)
    bool stopped_short = false;  // readable ran out while the budget lasted
};

// Writes netmail for this board's own node as a stored message from the
// text run: sent, not_stored (logged) or unreadable.
[[nodiscard]] PackResult store_netmail(ExportRun& export_run, PackedMessageHeader& header,
                                       const NetAddress& destination, TextRun& text);

// Helpers, reachable for tests.
// The packet form "%d %b %y  %H:%M:%S" of the base's date and time texts
// (each at most 8 bytes, ending early at a NUL); always 19 characters.
[[nodiscard]] std::string packed_date_time(const std::uint8_t* date8, const std::uint8_t* time8);
// Appends "\1<kludge>: z:n/f[.p] SSSSSSSS\r" for the record's origin and serial.
void point_format_msgid(std::string& out, const char* kludge, const LinkRecord& r);

// Splits an address off a name at its first ':' (the separator is the
// character before the zone digits). Returns true when an address text was
// found; name is cut (when there was a separator) and re-cased.
[[nodiscard]] bool split_name_address(std::string& name, std::string& address_text);

// Turns the 0x01 bytes of a line's size bytes into line breaks while the
// budget lasts.
void break_lines(char* text, std::size_t size, std::int32_t& budget);

// ---------------------------------------------------------------- driver

// True when the message waits to be exported: export_flag not N/n and
// deleted_flag not Y/y.
[[nodiscard]] bool is_exportable(const MessageHeader& header);
// The largest area number before the row numbered 0 (signed compare); the
// first row's number for an empty table.
[[nodiscard]] std::int16_t max_area_number(const AreaEntry* table);
