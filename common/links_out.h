// VeltoOut's link window: the link records of the area being exported, the
// records of its new messages given out as they are packed, and <n>.LNK
// written back when the area is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/link_record.h"
#include "common/msgid_store.h"
#include "common/pointers.h"

class LinksOut {
public:
    // The windows of the areas under base_path (MsgBasePath), keeping at
    // most `history` records a file (LinkHistory); the records of new
    // messages carry the board's address.
    LinksOut(std::string base_path, std::uint32_t history, const NetAddress& board);
    // Releases a window still held, unsaved.
    ~LinksOut();
    LinksOut(const LinksOut&) = delete;
    LinksOut& operator=(const LinksOut&) = delete;

    // Opens the window of `area`, whose messages numbered last - fresh + 1 ..
    // last follow the pointer; nothing happens when it is open already. A
    // window of another area still held is saved first (not_saved when that
    // fails; the run must end then, as a file that cannot be created always
    // ended it). The window holds every record of the newest LinkHistory
    // message numbers and a new slot for each of the `fresh` messages after
    // the pointer, as far as free memory allows: messages past the new slots
    // get no record (see room_for) and wait for the next run. no_memory, or
    // unreadable when <n>.LNK exists but cannot be opened or read whole
    // (logged "... exiting."; nothing is held; a missing file has no records).
    [[nodiscard]] LinksOpen open(std::int16_t area, std::uint32_t fresh, std::uint32_t last, std::uint32_t pointer);
    // Writes the window's links to its file, atomically (staged for the run's
    // commit when the journal is active), and releases it. A file that cannot
    // be written is logged ("Cannot save ..." when staged, "<file>: No such
    // file" otherwise) and failed; the old file stays. saved when no window
    // is held.
    [[nodiscard]] LinksSave save();
    // Releases the window without saving it (a run whose packet could not be
    // written must not record links for messages it did not send).
    void close();

    // False when message n is new but the window had no room left for its
    // record: it must not be sent without a MSGID.
    [[nodiscard]] bool room_for(std::uint32_t n) const;
    // The record message n is to carry (never nullptr; an empty record when
    // none): a new message's is made here, with the next serial of `serial`.
    const LinkRecord* for_message(std::uint32_t n, MsgidSerial& serial);
    // The record of the answered message n, or nullptr.
    const LinkRecord* for_reply(std::uint32_t n);
    // The MSGID text message n arrived with, when the area's <n>.MID holds
    // one whose serial is `serial` (the message's link record); empty
    // otherwise (the record's own address and serial then stand).
    [[nodiscard]] std::string msgid_text_for(std::uint32_t n, std::uint32_t serial);

private:
    std::uint8_t* new_slots() const;
    void release();

    std::string base_path_;
    std::uint32_t history_;
    NetAddress board_;

    // The window: the loaded range of slots first, then a separator, then
    // the slots of new records, then an end marker.
    std::int16_t area_ = 0;
    std::string file_name_;
    std::uint8_t* slots_ = nullptr;
    std::uint32_t slot_count_ = 0;
    std::uint32_t loaded_count_ = 0;
    std::uint32_t first_loaded_ = 0;
    std::uint32_t first_new_ = 0;
    std::uint32_t new_count_ = 0;
    std::uint32_t fresh_ = 0;  // messages after the pointer, with or without a slot
    // The loaded records in the order the file held them (slot indexes).
    std::vector<std::uint32_t> file_order_;
    LinkRecord message_out_;  // what for_message hands out
    LinkRecord reply_out_;    // what for_reply hands out
    std::optional<MidLookup> texts_;
};
