// The MSGID link database: per area <n>.LNK in MsgBasePath.
//   LinkRecord, 18 bytes:
//   offset | width | field
//   0      | 2     | origin.zone
//   2      | 2     | origin.net
//   4      | 2     | origin.node
//   6      | 2     | origin.point
//   8      | 4     | serial
//   12     | 4     | msg_number
//   16     | 2     | next_slot
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/address.h"

constexpr std::size_t kLinkRecordSize = 18;
// Fields the link window reads and writes in place, in the rows above.
constexpr std::size_t kLinkOriginSize = 8;
constexpr std::size_t kLinkSerialAt = 8;
constexpr std::size_t kLinkMsgNumberAt = 12;
constexpr std::size_t kLinkNextSlotAt = 16;

struct LinkRecord {
    NetAddress origin;
    std::uint32_t serial = 0;
    std::uint32_t msg_number = 0;
    std::uint16_t next_slot = 0;

    bool operator==(const LinkRecord&) const = default;
};

[[nodiscard]] LinkRecord decode_link_record(std::span<const std::uint8_t, kLinkRecordSize> b);
void encode_link_record(const LinkRecord& r, std::span<std::uint8_t, kLinkRecordSize> b);

// The board's address, used by link_for_message for the records it fills.
void set_link_bbs_address(const NetAddress& a);

// How many records a link file keeps at most (LinkHistory): when a save would
// write more, the records of the highest message numbers are the ones kept.
constexpr std::uint32_t kDefaultLinkHistory = 250000;
void set_link_history(std::uint32_t records);
[[nodiscard]] std::uint32_t link_history();

// Exporter form. A save that cannot be written logs "%s: No such file" with
// the link file's name and ends the run (exit code 1); the old file stays.
// 0 when the window is refused: for want of memory, or when <n>.LNK exists
// but cannot be opened (nothing is then held; a missing file has no records).
// The window holds every record of the newest LinkHistory message numbers and
// a new slot for each of the `fresh` messages after the pointer, as far as
// free memory allows: messages past the new slots get no record (see
// link_room_for) and wait for the next run.
[[nodiscard]] int switch_links_out(const std::string& base_path, std::int16_t area, std::uint32_t fresh,
                     std::uint32_t last, std::uint32_t pointer);
// False when message n is new but the window had no room left for its record:
// it must not be sent without a MSGID.
[[nodiscard]] bool link_room_for(std::uint32_t n);
// The record message n is to carry (never nullptr; an empty record when none).
const LinkRecord* link_for_message(std::uint32_t n);
// The record of the answered message n, or nullptr.
const LinkRecord* link_for_reply(std::uint32_t n);
// Releases the exporter's window without saving it (a run whose packet could
// not be written must not record links for messages it did not send).
void discard_links_out();

// Importer form. The window holds every record of the file (up to
// LinkHistory) and new slots for as many of the `count` messages as free
// memory allows; links_in_full() tells when the next message needs a new
// window (save with area 0, then switch to the area again with the count
// still to come). 0 when the window is refused for want of memory, or when the
// previous area's links could not be written back: that window is then kept,
// error_seen is set, and every later switch (to any area) tries the save again
// before anything else. Saves replace <n>.LNK atomically. Also 0, with
// error_seen set and no window held, when <n>.LNK exists but cannot be opened
// or read whole (a read error is logged with the system's error text).
[[nodiscard]] int switch_links_in(const std::string& base_path, std::int16_t area, std::int32_t count);
[[nodiscard]] std::uint32_t find_link(const NetAddress& address, std::uint32_t serial);
// True once a lookup could not read the records it needed (a window whose
// older records stay on disk): its answers can no longer be trusted.
[[nodiscard]] bool links_read_failed();
void add_link(const NetAddress& address, std::uint32_t serial, std::uint32_t msg_number);
// True when the window's new slots are all taken.
[[nodiscard]] bool links_in_full();
// The MSGID text of an imported message as it arrived (origin address and
// serial); kept in <n>.MID beside the link file when the text differs from
// what the link record gives back, so a REPLY can repeat it exactly.
void add_msgid_text(std::uint32_t msg_number, const std::string& text);
// Forgets the records add_link put into the window of this area for messages
// numbered above `above` (messages whose writes failed must not be found as
// duplicates later). Nothing happens when the window holds another area.
void discard_links_in(std::int16_t area, std::uint32_t above);

// Exporter: the MSGID text message n arrived with, when the area's <n>.MID
// holds one whose serial is `serial` (the message's link record); empty
// otherwise (the record's own address and serial then stand).
[[nodiscard]] std::string msgid_text_for(std::uint32_t n, std::uint32_t serial);
// The text a link record gives: "z:n/f[.p] XXXXXXXX".
[[nodiscard]] std::string msgid_text_of(const NetAddress& origin, std::uint32_t serial);

// Orders a run of 18-byte slots (the new records of a window) by ascending
// serial with the exchange sort both programs have always used: empty slots
// move to the front, and the order of equal serials is the exchange sort's.
// The sort stops early at a slot whose msg_number is 0, as it always did.
void sort_links(std::span<std::uint8_t> slots);

// Releases any window without saving and forgets the board address.
void reset_links_state();
