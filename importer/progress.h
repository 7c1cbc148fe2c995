// What VeltoIn has done with a packet, kept in the board's directory (beside
// POINTERS.IDX) as "<packet name>.VIP" until the packet is deleted, so that
// a rerun of a kept packet (or a run after a crash) files and hands over
// only what did not go in. The file is a sequence of small records, each with its own check sum;
// a torn last record is taken as never written.
//
// Per area of a packet the import writes, in this order: the lengths of
// <n>.MES and <n>.TX it starts from (area begun); before each piece of
// appended headers is written, which packet message each header holds and
// the check sum of its bytes, synced (with the text before them) before the
// headers are written; how many headers went in (area done), synced before
// the area's files are. The link file the area's records were then
// appended to is synced with the next area's files (or at the packet's
// end), and only after that is it recorded that they are saved (links
// saved). Netmail handed to the mailer is recorded with its temporary file
// before the file gets its .MSG name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/links_in.h"
#include "common/msgbase.h"
#include "common/settings.h"
#include "common/tracked.h"
#include "importer/progress_record.h"

namespace progress {

// How many of a packet's first bytes make its identity: a packet still growing
// keeps them.
constexpr std::size_t kIdentBytes = 4096;

// What an earlier run did with the message at a packet offset.
enum class Done : std::uint8_t { filed, handed };

// The progress file of the packet in hand, and the settling of those that
// earlier runs left. One per run, made from the run's settings; it holds the
// packet's progress file open between its records.
class Log {
public:
    explicit Log(const Settings& s);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Start of a run (board lock held, before temporaries are cleared away):
    // every progress file in the inbound is settled. An area whose last import
    // stopped before it was done is checked against what its files hold (only
    // what the records prove to be ours counts as filed; nothing is cut), the
    // link records of filed messages are completed, and netmail caught between
    // its temporary and its .MSG name is found handed over or not. A progress
    // file whose packet is gone is removed once settled. The link records go
    // through the run's window, which from then on leaves the syncs of its
    // appends to this log (synced with its next progress sync).
    void recover(LinksIn& links);

    // Packet start: takes up the packet's progress when the file belongs to this
    // packet (same name, same first bytes), else starts afresh. first_bytes are
    // the packet's first bytes as the importer read them (as many as it has, up
    // to kIdentBytes; more are not looked at). Nothing is written until the
    // first record.
    void begin_packet(const std::string& packet_path, std::span<const std::uint8_t> first_bytes);
    // What an earlier run did with the message at offset, or nullptr.
    [[nodiscard]] const Done* done_at(std::uint64_t offset) const;
    // An area of this packet whose earlier import could not be settled (its
    // files could not be read): nothing more may be filed into it now.
    [[nodiscard]] bool area_unsettled(std::int16_t area) const;
    // True when number is a message that an earlier run filed into area.
    [[nodiscard]] bool filed_number(std::int16_t area, std::uint32_t number) const;

    // Before the first append to the open area (after begin_append). False when
    // the record cannot be written: the area must not be imported into.
    [[nodiscard]] bool area_begin(std::int16_t area, std::uint64_t mes_len, std::uint64_t tx_len,
                                  std::uint32_t previous_high);
    // The observer of the importer's area: from area_begin to area_end, records
    // each piece of headers before it is written (false when it cannot be).
    [[nodiscard]] bool observe_append(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    // The header about to be appended holds the packet message at offset.
    void message_queued(std::uint64_t offset, const NetAddress& msgid, std::uint32_t serial, std::uint32_t number);
    // After the area's appends: records how many headers went in, then syncs
    // the progress file, both area files and the link files owed, in that
    // order, so that one commit of the file system's journal can serve them.
    // False when the record or the sync of the progress or an area file
    // failed (the messages then cannot be counted on: their link records must
    // not be saved); a link file that failed keeps the packet.
    [[nodiscard]] bool area_end(MsgArea& area, std::uint32_t stored, std::uint32_t current_high);
    // Before link records are saved in the middle of an area: what the area's
    // files hold so far reaches the disk (with the records that name it).
    [[nodiscard]] bool checkpoint(MsgArea& area);
    // The area's link records were saved (their sync may be owed, their
    // rename not yet synced).
    void links_saved(std::int16_t area);
    // Syncs the link files owed and the renames of those the packet saved:
    // before the packet may go. False when a sync failed (logged): the packet
    // stays.
    [[nodiscard]] bool sync_link_renames();

    // Netmail: the whole, synced temporary file (length bytes of the given
    // stored_digest) is about to get its .MSG name. False when that cannot be
    // recorded (the message must not be handed over).
    [[nodiscard]] bool netmail_pending(std::uint64_t offset, const std::string& temp_name, std::uint64_t length,
                                       std::uint64_t digest);
    void netmail_done(std::uint64_t offset);
    void netmail_cancelled(std::uint64_t offset);

    // Packet end: deleted packets lose their progress file.
    void end_packet(bool deleted);
    // Whether something since begin_packet means the packet must stay: a
    // record that could not be written or read, a sync that failed, a
    // hand-over in doubt (each said in the log where it happened).
    [[nodiscard]] bool packet_kept() const { return p_.failed || p_.keep; }
    // Whether settling at the start met something that keeps a packet (said
    // in the log); asked once, by the run's first packet.
    [[nodiscard]] bool take_recovery_kept() { return std::exchange(recovery_kept_, false); }

private:
    // What the log holds for the packet in hand; put back whole between packets.
    struct Packet {
        std::vector<std::int16_t> linked;  // areas whose link records were saved
        bool renames_synced = false;       // and their renames synced
        bool links_unsynced = false;       // a link file's sync failed: none counts as saved
        std::string name;                  // its progress file
        std::FILE* file = nullptr;         // open for appending once the first record is due
        bool failed = false;               // a record could not be written: no more are
        bool keep = false;                 // the packet must stay (a sync failed, a hand-over in doubt)
        IdentRecord ident;                 // the packet's path and identity
        // from earlier runs
        std::unordered_map<std::uint64_t, Done> done;
        std::set<std::int16_t> unsettled;
        std::map<std::int16_t, std::set<std::uint32_t>> filed;
        // the area in hand
        std::int16_t area = 0;
        std::vector<HeaderEntryRecord> queued;  // headers appended and not yet written
        std::size_t written_entries = 0;
    };
    struct Found;

    void reset();
    void fail(const std::string& what, int e);
    bool ensure_open();
    bool record(RecordType type, const std::vector<std::uint8_t>& payload, bool sync);
    bool netmail_record(RecordType type, std::uint64_t offset, bool sync);
    bool observe(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    void close_file();
    bool settle(Found& f, LinksIn& links);
    bool area_synced(MsgArea& area);
    bool sync_area(MsgArea& area);
    bool sync_owed();
    void record_links_saved();

    const Settings& settings_;
    bool recovery_kept_ = false;  // see take_recovery_kept
    Packet p_;
    OwedSyncs owed_;  // link files appended to, synced with the next progress sync
    bool observing_ = false;  // from area_begin to area_end: appends are recorded
};

}  // namespace progress
