// The attach gate: what a stored message may hand to binkd besides its
// packet.
#include "link/attach.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/ascii.h"
#include "common/log.h"
#include "common/packet.h"
#include "common/text.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A host directory resolved (links followed), "" when it is not there.
std::string resolved_dir(const std::string& host) {
    std::error_code ec;
    fs::path p = fs::canonical(host.empty() ? std::string(".") : host, ec);
    if (ec || !fs::is_directory(p, ec)) return std::string();
    return p.string();
}
std::string resolved_dos_dir(const std::string& dos) {
    return resolved_dir(dos.empty() ? std::string() : platform::host_path(dos, false));
}

bool under(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (root == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool has_dot_dot(const std::string& name) {
    std::size_t a = 0;
    for (;;) {
        std::size_t b = name.find_first_of("\\/:", a);
        if (name.compare(a, b == std::string::npos ? std::string::npos : b - a, "..") == 0 &&
            (b == std::string::npos ? name.size() - a : b - a) == 2)
            return true;
        if (b == std::string::npos) return false;
        a = b + 1;
    }
}

// Two spellings of one DOS directory: case and either separator aside.
bool same_dos_dir(std::string a, std::string b) {
    std::replace(a.begin(), a.end(), '/', '\\');
    std::replace(b.begin(), b.end(), '/', '\\');
    return ascii::equal_nocase(a, b);
}

}  // namespace

bool AttachGate::outside_ok(const std::string& msg_path, const std::string& name, std::vector<AttachedFile>& files,
                            std::vector<std::size_t>& claims, std::string& why) {
    if (s_.attach_path.empty()) {
        why = "AttachPath is empty";
        return false;
    }
    const std::string dir = dir_part(name);
    const std::string plain = file_part(name);
    if ((!dir.empty() && !same_dos_dir(dir, s_.attach_path)) || !is_plain_attach_name(plain)) {
        why = "outside AttachPath";
        return false;
    }
    const std::string me = file_part(msg_path);
    const std::string my_print = fingerprint(msg_path);
    std::size_t pick = ledger_.size();
    bool taken = false, kept = false;
    for (std::size_t i = 0; i < ledger_.size(); ++i) {
        const LedgerEntry& e = ledger_[i];
        if (!ascii::equal_nocase(e.name, plain)) continue;
        const bool mine = ascii::equal_nocase(e.claimant, me) && e.claim_print == my_print;
        const bool claimed_now = std::find(claims.begin(), claims.end(), i) != claims.end();
        if ((e.claimant.empty() || mine) && !claimed_now) {
            pick = i;
            break;
        }
        (e.claimant == kKeptForBoard ? kept : taken) = true;
    }
    if (pick == ledger_.size()) {
        why = taken ? "sent with another message" : kept ? "received for the board's users" : "not received for it";
        return false;
    }
    const LedgerEntry& e = ledger_[pick];
    std::error_code ec;
    fs::path host = fs::canonical(platform::host_path(s_.attach_path + e.name, false), ec);
    if (ec || !received_file_there(s_.attach_path, e) || !fs::is_regular_file(host, ec) ||
        fingerprint(s_.attach_path + e.name) != e.print) {
        why = "changed since it arrived";
        return false;
    }
    claims.push_back(pick);
    files.push_back({host.string(), true});
    return true;
}

bool AttachGate::local_ok(const std::string& name, std::vector<AttachedFile>& files, std::string& why) {
    if (has_dot_dot(name)) {
        why = "a '..' in its path";
        return false;
    }
    std::error_code ec;
    const fs::path host = fs::canonical(platform::host_path(name, false), ec);
    if (ec || !fs::is_regular_file(host, ec)) {
        why = ec ? "no such file" : "not a regular file";
        return false;
    }
    const std::string p = host.string();
    const std::string board = resolved_dir("");
    const std::string attach = s_.attach_path.empty() ? std::string() : resolved_dos_dir(s_.attach_path);
    if (under(p, "/proc") || under(p, "/sys") || under(p, "/dev")) {
        why = "a system file";
        return false;
    }
    // The board's own files and its mail in transit, wherever the roots are.
    bool board_file = host.parent_path().string() == board;
    // (An empty one is the board directory, whose files are refused above.)
    for (const std::string& d : {s_.inbound_path, s_.outbound_path, s_.mailer_out_path})
        if (!d.empty() && d != s_.attach_path && under(p, resolved_dos_dir(d))) board_file = true;
    if (!s_.binkd_outbound.empty()) {
        const std::string outb = resolved_dir(s_.binkd_outbound);
        // The other zones' outbounds sit beside it as "<outbound>.<zone>".
        if (!outb.empty() && (under(p, outb) || p.compare(0, outb.size() + 1, outb + ".") == 0)) board_file = true;
    }
    if (board_file) {
        why = "a file of the board";
        return false;
    }
    // Inside the board's directory only the attach directory and listed
    // directories inside it count; a listed directory that holds the whole
    // board does not open the board's other files.
    const bool in_board = under(p, board);
    bool allowed = under(p, attach);
    for (const std::string& l : s_.local_attach_paths) {
        const std::string root = resolved_dos_dir(l);
        if (under(p, root) && (!in_board || under(root, board))) allowed = true;
    }
    if (!allowed) {
        why = "outside AttachPath and LocalAttachPath";
        return false;
    }
    // Its path goes into a flow file whole, its name into the subject.
    if (has_control_byte(p) || !is_plain_attach_name(host.filename().string())) {
        why = "a name that cannot travel";
        return false;
    }
    files.push_back({p, false});
    return true;
}

AttachOutcome AttachGate::admit(const std::string& msg_path, std::uint16_t attribute, const std::string& subject,
                                std::vector<AttachedFile>& files) {
    files.clear();
    AttachOutcome outcome = AttachOutcome::go;
    // Written on the board only when Local and not passing through.
    const bool local = (attribute & kAttrLocal) && !(attribute & kAttrInTransit);
    std::vector<std::size_t> claims;
    if (!local && !s_.attach_path.empty() && !loaded_) {
        // A ledger that cannot be read is never written over: what it says
        // of other files' claims would be lost.
        if (!read_ledger(ledger_)) {
            log_fmt(LOG_ERROR, "%s waits for the next round.", console_safe(msg_path).c_str());
            return AttachOutcome::wait;
        }
        loaded_ = true;
        drop_gone_entries(s_.attach_path, ledger_);
    }
    std::size_t i = 0;
    while (i < subject.size()) {
        while (i < subject.size() && subject[i] == ' ') ++i;
        std::size_t j = subject.find(' ', i);
        if (j == std::string::npos) j = subject.size();
        if (j == i) break;
        const std::string name = subject.substr(i, j - i);
        i = j;
        std::string why;
        bool ok = false;
        if (has_control_byte(name))
            why = "a control byte in its name";
        else
            ok = local ? local_ok(name, files, why) : outside_ok(msg_path, name, files, claims, why);
        if (ok) continue;
        log_fmt(LOG_ERROR, "%s: attached file %s refused (%s) ... sent without it.", console_safe(msg_path).c_str(),
                console_safe(name).c_str(), why.c_str());
        outcome = AttachOutcome::refused;
    }
    bool fresh = false;
    const std::string me = file_part(msg_path);
    const std::string print = claims.empty() ? std::string() : fingerprint(msg_path);
    std::vector<LedgerEntry> before = ledger_;
    for (std::size_t c : claims) {
        if (ledger_[c].claimant.empty()) fresh = true;
        ledger_[c].claimant = me;
        ledger_[c].claim_print = print;
    }
    // The claim is on the disk before any flow line names the file, so that
    // no other message can take it whatever stops this run.
    if (fresh && !write_ledger(ledger_)) {
        ledger_ = before;
        files.clear();
        log_fmt(LOG_ERROR, "Cannot write %s (%s) ... %s waits for the next round.", kLedgerName, std::strerror(errno),
                console_safe(msg_path).c_str());
        return AttachOutcome::wait;
    }
    return outcome;
}
