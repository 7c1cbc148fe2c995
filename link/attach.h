// Which files a stored message may take along to binkd. A message that came
// from outside carries only a file received for it; one written on the board
// carries files of the attach directory and the sysop's LocalAttachPath
// directories. Nothing else of the host ever reaches a flow file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ledger.h"
#include "link/link.h"

// --------------------------------------------------------- the gate

struct AttachedFile {
    std::string host;        // absolute host path, links resolved: what the flow file lists
    bool send_once = false;  // a received file claimed by its message: binkd removes it once sent
};

// go: every file may go; refused: some may not (an error line each), the
// message goes without them; wait: a claim could not be recorded (an error
// line), the message stays for the next round.
enum class [[nodiscard]] AttachOutcome { go, refused, wait };

class AttachGate {
public:
    explicit AttachGate(const LinkSettings& s) : s_(s) {}
    // The files of a FileAttached message's subject that it may carry.
    [[nodiscard]] AttachOutcome admit(const std::string& msg_path, std::uint16_t attribute, const std::string& subject,
                                      std::vector<AttachedFile>& files);

private:
    const LinkSettings& s_;
    bool loaded_ = false;
    std::vector<LedgerEntry> ledger_;
    bool outside_ok(const std::string& msg_path, const std::string& name, std::vector<AttachedFile>& files,
                    std::vector<std::size_t>& claims, std::string& why);
    bool local_ok(const std::string& name, std::vector<AttachedFile>& files, std::string& why);
};
