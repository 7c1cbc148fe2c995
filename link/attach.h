// Which files a stored message may take along to binkd. A message that came
// from outside carries only a file received for it; one written on the board
// carries files of the attach directory and the sysop's LocalAttachPath
// directories. Nothing else of the host ever reaches a flow file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/link.h"

// ------------------------------------------------------- received files

// The ledger of files VeltoLink in moved to the attach directory, in the
// board directory.
constexpr const char* kLedgerName = "RECEIVED.LDG";

struct LedgerEntry {
    std::string name;       // its plain name in the attach directory
    std::uint64_t size = 0;
    std::int64_t arrival = 0;  // seconds since 1970
    std::string claimant;   // the stored message that carries it ("" while unclaimed)
    std::string claim_print;  // that message's fingerprint when it claimed the file
};

// A name without any directory, drive, blank or control byte, and not only dots.
[[nodiscard]] bool is_plain_attach_name(const std::string& name);

// The ledger's entries; none when there is no ledger. A line of another
// shape is named in one error line and left out (so the next write drops it).
// false when the ledger is there but cannot be read (error line logged).
[[nodiscard]] bool read_ledger(std::vector<LedgerEntry>& entries);
// Written whole under a temporary name, synced, renamed into place.
[[nodiscard]] bool write_ledger(const std::vector<LedgerEntry>& entries);

// VeltoLink in, once a received file has its name in the attach directory:
// recorded as unclaimed with its size there; entries whose file is gone are
// dropped. Returns the number of error lines (0 or 1).
[[nodiscard]] int record_received_file(const std::string& attach_path, const std::string& name);

// --------------------------------------------------------- the gate

struct AttachedFile {
    std::string host;       // absolute host path, links resolved: what the flow file lists
    bool send_once = false;  // a received file claimed by its message: binkd removes it once sent
};

enum class AttachOutcome { go, wait };

class AttachGate {
public:
    explicit AttachGate(const LinkSettings& s) : s_(s) {}
    // The files of a FileAttached message's subject that it may carry; one
    // error line (errors counted) for each that is refused. wait: a claim
    // could not be recorded, the message stays for the next round.
    [[nodiscard]] AttachOutcome admit(const std::string& msg_path, std::uint16_t attribute,
                                      const std::string& subject, std::vector<AttachedFile>& files, int& errors);

private:
    const LinkSettings& s_;
    bool loaded_ = false;
    std::vector<LedgerEntry> ledger_;
    bool outside_ok(const std::string& msg_path, const std::string& name, std::vector<AttachedFile>& files,
                    std::vector<std::size_t>& claims, std::string& why);
    bool local_ok(const std::string& name, std::vector<AttachedFile>& files, std::string& why);
};
