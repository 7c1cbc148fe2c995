// VeltoOut internals: the area walk, message packing, stored netmail and the
// outbound packet file. Program-wide run state lives in one struct per module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/address.h"
#include "common/config.h"
#include "common/links_out.h"
#include "common/msgbase.h"
#include "common/packet.h"

// ---------------------------------------------------------------- driver

// 1 when the message waits to be exported: export_flag not N/n and
// deleted_flag not Y/y.
[[nodiscard]] int is_exportable(const MessageHeader& header);
// The largest area number before the row numbered 0 (signed compare); the
// first row's number for an empty table.
[[nodiscard]] std::int16_t max_area_number(const AreaEntry* table);
// Closes the area export_main is reading (the failure path, before the end).
void close_reading_area();

// ---------------------------------------------------------------- packing

// Values the packer needs besides its arguments: set once by the driver.
void set_origin_text(const std::string& text);
void set_mailer_out_path(const std::string& path);

// Packs one exportable message of the area. Returns 1 when it went
// into the packet or was stored as a .MSG file, 0 when it was rejected
// (logged), and -1 when it is netmail for this board that could not be
// written as a stored message: the caller must neither count it nor pass it.
// -2: the area's link window has no room left for its MSGID; it and the rest
// of the area wait for the next run. -3: a read of its header's neighbours
// or of its text failed (logged): it is not sent, and it and the rest of the
// area wait for the next run.
// The message's link records come from `links`, the area's open window.
[[nodiscard]] int pack_message(LinksOut& links, MsgArea& area, const char* tag, const MessageHeader& header,
                               const NetAddress& bbs_address, const NetAddress& hub_address);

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
// text run. 1 when written, 0 when not.
[[nodiscard]] int store_netmail(PackedMessageHeader& header, const NetAddress& bbs_address,
                                const NetAddress& destination, TextRun& run);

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

// Turns the 0x01 bytes of a line into line breaks while the budget lasts.
void break_lines(char* line, std::int32_t& budget);

// ---------------------------------------------------------------- packet file

void set_packet_password(const char* password8);

// Opens (new or reused) the outbound packet; ends the run when no name can
// be used. Called only while no packet is open.
void open_packet(const std::string& directory, const NetAddress& from, const NetAddress& to);
// Writes the end word and puts the packet in place under its .PKT name. A
// failure ends the run (nothing is saved).
void close_packet();
[[nodiscard]] bool packet_is_open();
// The .PKT name of the open packet (or of the last one closed).
const std::string& packet_name();

// Fills the 58-byte header with the current local time and logs its origin
// and target.
void fill_packet_header(PacketHeader& header, const NetAddress& from, const NetAddress& to);

// Appends bytes to the open packet; a failed write ends the run.
void packet_write(const void* data, std::size_t size);

// The failure path of the run: logs text at LOG_ERROR, removes the
// temporary packet, exit code 1 (the link window ends unsaved with it).
[[noreturn]] void abort_export(const char* text);

void reset_packet_state();
// Releases the high pointers a run left loaded.
void reset_export_run_state();
// Resets every module of the exporter (tests).
void reset_exporter_state();
