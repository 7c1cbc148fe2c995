// The ledger of received files (RECEIVED.LDG in the board directory): every
// file VeltoLink in moved into the attach directory, its size and arrival,
// and the stored message that claimed it. A netmail from outside may carry
// only a file of this ledger; one kept for the board's users, none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The ledger of files VeltoLink in moved to the attach directory, in the
// board directory.
constexpr const char* kLedgerName = "RECEIVED.LDG";
// The claimant of a file that came with netmail for the board's users.
constexpr const char* kKeptForBoard = "+";

struct LedgerEntry {
    std::string name;  // its plain name in the attach directory
    std::string print;       // its length and hash when it arrived ("<length>:<hex>")
    std::uint64_t size = 0;  // that length
    std::int64_t arrival = 0;  // seconds since 1970
    std::string claimant;      // the stored message that carries it ("" while unclaimed, "+" kept for the board)
    std::string claim_print;   // that message's fingerprint when it claimed the file
};

// A file's fingerprint as VeltoLink's journals and this ledger hold it:
// its length in decimal, ':', the 16 lower-case hex digits of its hash.
[[nodiscard]] bool is_fingerprint(std::string_view s);
// A name without any directory, drive, blank or control byte, and not only dots.
[[nodiscard]] bool is_plain_attach_name(const std::string& name);

// The ledger's entries; none when there is no ledger. A line of another
// shape is named in one error line and left out (so the next write drops it).
// false when the ledger is there but cannot be read (error line logged).
[[nodiscard]] bool read_ledger(std::vector<LedgerEntry>& entries);
// Written whole under a temporary name, synced, renamed into place.
[[nodiscard]] bool write_ledger(const std::vector<LedgerEntry>& entries);

// VeltoLink in, just before a received file is moved into the attach
// directory under name: recorded as unclaimed with its fingerprint (so that
// a stop between the two leaves it claimable, and a file of that name that
// is not this one never is); entries whose file is gone are dropped. Returns
// the number of error lines (0 or 1).
[[nodiscard]] int record_received_file(const std::string& attach_path, const std::string& name,
                                       const std::string& print);

// VeltoIn, for a FileAttached netmail it files for the board's users: the
// unclaimed received files its subject names become theirs, never to be
// claimed by a netmail from outside. Returns the number of error lines.
[[nodiscard]] int keep_received_for_board(const std::string& attach_path, const std::string& subject);

// The file of an entry is still the one that arrived.
[[nodiscard]] bool received_file_there(const std::string& attach_path, const LedgerEntry& e);
void drop_gone_entries(const std::string& attach_path, std::vector<LedgerEntry>& entries);
