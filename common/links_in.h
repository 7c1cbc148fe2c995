// VeltoIn's link window: the link records of the area being imported into,
// for the duplicate check and the REPLY lookups, and the records of the
// messages filed from the packet, written back to <n>.LNK (and their MSGID
// texts to <n>.MID) when the area is done.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/link_record.h"
#include "common/msgid_store.h"
#include "common/tracked.h"

class LinksIn {
public:
    // The windows of the areas under base_path (MsgBasePath), keeping at
    // most `history` records a file (LinkHistory).
    LinksIn(std::string base_path, std::uint32_t history);
    // Releases a window still held, unsaved.
    ~LinksIn();
    LinksIn(const LinksIn&) = delete;
    LinksIn& operator=(const LinksIn&) = delete;

    // Opens the window of `area` for `count` messages still to come; nothing
    // happens when it is open already. The window holds every record of the
    // file (up to LinkHistory) and new slots for as many of the messages as
    // free memory allows; full() tells when the next message needs a new
    // window (save, then open the area again with the count still to come).
    // A window still held (of another area, or one whose save failed, even of
    // this area: its new slots are sorted already, and the next messages must
    // be checked against them) is saved first: not_saved when that fails,
    // and the window stays held for the next try. no_memory when the window
    // is refused for want of memory. unreadable, with nothing held, when
    // <n>.LNK exists but cannot be opened or read whole (logged, with the
    // system's error text for a read error): the packet must be kept.
    [[nodiscard]] LinksOpen open(std::int16_t area, std::int32_t count);
    // Writes the window's links back (<n>.LNK replaced atomically, or
    // appended to when they all sort behind it; their MSGID texts appended to
    // <n>.MID) and releases it. On failure nothing is replaced and the window
    // is kept; every later open and save tries again. saved when no window
    // is held.
    [[nodiscard]] LinksSave save();
    // Releases the window without saving it.
    void close();
    // From now on a save that appends to <n>.LNK leaves its sync owed to
    // owed (which the importer joins to its next progress sync) instead of
    // syncing at once; the file's next open syncs it first.
    void owe_syncs_to(OwedSyncs* owed) { owed_ = owed; }

    // The number of the message whose record has this origin and serial, of
    // the records loaded (not those added since), or 0.
    [[nodiscard]] std::uint32_t find(const NetAddress& address, std::uint32_t serial);
    // True once a lookup could not read the records it needed (a window whose
    // older records stay on disk; logged): its answers can no longer be
    // trusted, and the packet must be kept.
    [[nodiscard]] bool read_failed() const { return read_failed_; }
    void add(const NetAddress& address, std::uint32_t serial, std::uint32_t msg_number);
    // True when the window's new slots are all taken.
    [[nodiscard]] bool full() const;
    // The MSGID text of an imported message as it arrived (origin address and
    // serial); kept in <n>.MID beside the link file when the text differs
    // from what the link record gives back, so a REPLY can repeat it exactly.
    void add_msgid_text(std::uint32_t msg_number, const std::string& text);
    // Forgets the records add put into the window of this area for messages
    // numbered above `above` (messages whose writes failed must not be found
    // as duplicates later). Nothing happens when the window holds another area.
    void discard_above(std::int16_t area, std::uint32_t above);

private:
    void release();
    void close_disk();
    [[nodiscard]] bool save_window();
    [[nodiscard]] bool append_window(const std::vector<const std::uint8_t*>& newer);
    [[nodiscard]] bool write_disk_merge(std::FILE* out, const std::vector<const std::uint8_t*>& newer);
    [[nodiscard]] int open_on_disk(std::FILE* f, std::int16_t area, std::uint64_t bytes, std::uint32_t room,
                                   std::int32_t count);
    [[nodiscard]] std::uint32_t find_on_disk(const std::uint8_t* origin, std::uint32_t serial);

    std::string base_path_;
    std::uint32_t history_;
    OwedSyncs* owed_ = nullptr;  // see owe_syncs_to

    // The window: the loaded range of slots first, then a separator, then
    // the slots of new records, then an end marker.
    std::int16_t area_ = 0;
    std::string file_name_;
    std::uint8_t* slots_ = nullptr;
    std::uint32_t slot_count_ = 0;
    std::uint32_t loaded_count_ = 0;
    std::uint32_t append_ = 0;   // next slot add fills
    bool save_pending_ = false;  // its save failed: no more links go in
    // The loaded range ascending by serial (what this system writes): lookups
    // search the slots themselves. Otherwise by_serial_ orders the slots by
    // (serial, slot), so find answers what a scan from slot 0 would.
    bool sorted_ = true;
    std::vector<std::uint32_t> by_serial_;
    // Of a sorted loaded range: the serial of every kSampleStep-th slot, so
    // that a lookup searches a small array and then one short run of slots.
    std::vector<std::uint32_t> samples_;
    // An empty record in the loaded range (it stays as loaded until the save).
    bool loaded_empty_ = false;
    // The loaded range is the whole file, which was this long.
    bool whole_file_ = false;
    std::uint64_t file_bytes_ = 0;
    // MSGID texts of this window's messages, for <n>.MID.
    std::vector<MidEntry> texts_;
    // When the file is in serial order and either big (its records and the
    // new ones all kept: <n>.LIX proves the order without a reading) or
    // more than free memory holds, its records stay on disk: lookups read
    // the block of records a small index points to, the save appends or
    // merges the file as it reads it.
    bool on_disk_ = false;
    std::FILE* disk_ = nullptr;  // open for the lookups, closed before a save
    std::uint64_t disk_records_ = 0;
    std::uint32_t disk_last_serial_ = 0;
    std::vector<std::uint32_t> block_first_;  // serial of each block's first record
    std::vector<std::uint8_t> block_;         // one block, read for a lookup
    bool disk_empty_ = false;                 // an empty record is in the file
    bool indexed_ = false;                    // <n>.LIX describes the file (big files only)
    std::string index_name_;
    bool read_failed_ = false;                // a lookup on disk could not read its block
};
