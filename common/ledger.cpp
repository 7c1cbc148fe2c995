// The ledger of received files: what VeltoLink in moved into the attach
// directory, and which message claimed each.
#include "common/ledger.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/ascii.h"
#include "common/log.h"
#include "common/text.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

// Takes decimal digits only, without sign or blanks. Nineteen digits at most keep the sum inside
// 64 bits, so no overflow check is needed in the loop. After a false return, out may hold the
// digits read so far.
bool parse_number(const std::string& s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Cuts at every single blank, so two blanks in a row give an empty field between them. parse_entry
// relies on this: a doubled blank changes the field count or leaves a field that fails its check.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t a = 0;
    for (;;) {
        std::size_t b = line.find(' ', a);
        out.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) return out;
        a = b + 1;
    }
}

// "name print arrival claimant claim_print"; the last two are "-" while unclaimed.
bool parse_entry(const std::string& line, LedgerEntry& e) {
    std::vector<std::string> f = split_fields(line);
    std::uint64_t arrival = 0;
    // is_fingerprint has to come before the size is cut out of f[1], since it guarantees the
    // colon. It lets 20 digits through where parse_number stops at 19, so an entry with a 20-digit
    // length is refused here.
    if (f.size() != 5 || !is_plain_attach_name(f[0]) || !is_fingerprint(f[1]) ||
        !parse_number(f[1].substr(0, f[1].find(':')), e.size) || !parse_number(f[2], arrival))
        return false;
    e.name = f[0];
    e.print = f[1];
    e.arrival = static_cast<std::int64_t>(arrival);
    // The claimant fields are left as they are, so the caller must pass a fresh entry for
    // "unclaimed" to come out as an empty claimant.
    if (f[3] == "-" && f[4] == "-") return true;
    if (f[3] == kKeptForBoard && f[4] == "-") {
        e.claimant = kKeptForBoard;
        return true;
    }
    if (!is_plain_attach_name(f[3]) || !is_fingerprint(f[4])) return false;
    e.claimant = f[3];
    e.claim_print = f[4];
    return true;
}

}  // namespace

// The file of an entry is still the one that arrived: there, a regular
// file and not a link, of the size recorded.
bool received_file_there(const std::string& attach_path, const LedgerEntry& e) {
    std::vector<platform::FoundFile> found = platform::find_files(attach_path + e.name);
    // Compares the size only; the hash is not worked out again. The recorded size is capped at
    // 0xFFFFFFFF first, so an entry of 5000000000 bytes matches a found size of 4294967295.
    return found.size() == 1 && !found[0].symlink && found[0].size == std::min<std::uint64_t>(e.size, 0xFFFFFFFFu);
}

// Changes only the list in memory; the ledger file follows when the caller writes it.
void drop_gone_entries(const std::string& attach_path, std::vector<LedgerEntry>& entries) {
    std::erase_if(entries, [&](const LedgerEntry& e) { return !received_file_there(attach_path, e); });
}

bool is_fingerprint(std::string_view s) {
    const std::size_t colon = s.find(':');
    // Up to 20 digits, the colon and 16 more characters: in "12:0123456789abcdef" the colon is at
    // 2 and the size is 19.
    if (colon == 0 || colon == std::string_view::npos || colon > 20 || s.size() != colon + 17) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = i < colon ? (c >= '0' && c <= '9') : i == colon || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

bool is_plain_attach_name(const std::string& name) {
    // Refusing names made of dots alone keeps "." and ".." from being joined to the attach path.
    // The blank is refused below because it separates the fields of a ledger line.
    if (name.empty() || name.size() > 255 || name.find_first_not_of('.') == std::string::npos) return false;
    return name.find_first_of("\\/: ") == std::string::npos && !has_control_byte(name);
}

bool read_ledger(std::vector<LedgerEntry>& entries) {
    entries.clear();
    platform::FileError err = platform::FileError::none;
    // Never through a link: the ledger is the board's own file.
    std::FILE* f = platform::open_file(kLedgerName, "rbn", &err);
    if (!f) {
        // No ledger yet counts as an empty one. Other failures must return false, or a caller
        // would go on to write a new ledger over entries it never saw.
        if (err == platform::FileError::not_found) return true;
        log_fmt(LOG_ERROR, "Cannot read %s (%s) ... received files cannot be recorded or sent on until it is mended.",
                kLedgerName, std::strerror(errno));
        return false;
    }
    std::vector<std::uint8_t> bytes;
    const bool read_ok = platform::read_to_end(f, bytes);
    // Kept before fclose, which may change errno.
    const int e = errno;
    std::fclose(f);
    if (!read_ok) {
        log_fmt(LOG_ERROR, "Cannot read %s (%s) ... received files cannot be recorded or sent on until it is mended.",
                kLedgerName, std::strerror(e ? e : EIO));
        return false;
    }
    const std::string text(bytes.begin(), bytes.end());
    int line_no = 0;
    for (std::size_t a = 0; a < text.size();) {
        std::size_t b = text.find('\n', a);
        const bool ended = b != std::string::npos;
        std::string line = text.substr(a, ended ? b - a : std::string::npos);
        a = ended ? b + 1 : text.size();
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        LedgerEntry e;
        // A last line without its newline is left out even if it would parse: write_ledger ends
        // every line with one, so such a line may be cut short.
        if (ended && parse_entry(line, e)) {
            entries.push_back(e);
            continue;
        }
        log_fmt(LOG_ERROR, "%s: line %d is not a received file (%s) ... left out.", kLedgerName, line_no,
                console_safe(line.substr(0, 80)).c_str());
    }
    return true;
}

bool write_ledger(const std::vector<LedgerEntry>& entries) {
    std::string text = "# VeltoLink: files received into AttachPath: name size:hash arrival message size:hash\n";
    for (const LedgerEntry& e : entries) {
        char nums[32];
        // The longest 64-bit number has 20 characters with its sign; two blanks and the NUL make
        // 23, which fits.
        std::snprintf(nums, sizeof nums, " %" PRId64 " ", e.arrival);
        text += e.name + " " + e.print + nums;
        // The three forms parse_entry accepts: "- -" for unclaimed, "+ -" for kept for the board,
        // otherwise the message's name and fingerprint. A change here needs the same change there.
        text += e.claimant.empty()            ? std::string("- -")
                : e.claimant == kKeptForBoard ? e.claimant + " -"
                                              : e.claimant + " " + e.claim_print;
        text += '\n';
    }
    std::string temp;
    std::FILE* f = open_temp_tracked(kLedgerName, temp);
    if (!f) return false;
    if (!tracked_write(f, text.data(), text.size())) {
        discard_temp(f, temp);
        return false;
    }
    return commit_replace(f, temp, kLedgerName);
}

int record_received_file(const std::string& attach_path, const std::string& name, const std::string& print) {
    // A name that could never be asked for is no entry: it stays the sysop's.
    // Nor one taken in the attach directory: the move will not replace it,
    // and its entry (if any) stays its own.
    if (!is_plain_attach_name(name) || !is_fingerprint(print) || platform::file_exists(attach_path + name)) return 0;
    std::vector<LedgerEntry> entries;
    // Stops before anything is written, so an unreadable ledger is not replaced by one holding
    // just this entry. read_ledger has already logged the error line counted here.
    if (!read_ledger(entries)) return 1;
    drop_gone_entries(attach_path, entries);
    // An entry of this name is a stopped run's record of this very move, or
    // an older file's that is gone.
    std::erase_if(entries, [&](const LedgerEntry& e) { return ascii::equal_nocase(e.name, name); });
    LedgerEntry e;
    e.name = name;
    e.print = print;
    (void)parse_number(print.substr(0, print.find(':')), e.size);
    e.arrival = static_cast<std::int64_t>(platform::now());
    entries.push_back(e);
    if (write_ledger(entries)) return 0;
    log_fmt(LOG_ERROR, "Cannot write %s (%s) ... %s%s cannot be sent on by a netmail in transit.", kLedgerName,
            std::strerror(errno), attach_path.c_str(), console_safe(name).c_str());
    return 1;
}

int keep_received_for_board(const std::string& attach_path, const std::string& subject) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < subject.size();) {
        std::size_t j = subject.find(' ', i);
        if (j == std::string::npos) j = subject.size();
        // Each word of the subject is reduced by file_part before it is compared with the ledger's
        // plain names. Runs of blanks give no empty names, as j > i fails for them.
        if (j > i) names.push_back(file_part(subject.substr(i, j - i)));
        i = j + 1;
    }
    // Without a ledger there is no received file to mark, and none is created.
    if (names.empty() || !platform::file_exists(kLedgerName)) return 0;
    std::vector<LedgerEntry> entries;
    if (!read_ledger(entries)) return 1;
    bool changed = false;
    for (LedgerEntry& e : entries)
        for (const std::string& n : names)
            if (e.claimant.empty() && ascii::equal_nocase(e.name, n) && received_file_there(attach_path, e)) {
                // Only unclaimed entries get here, so a message's claim is not overwritten, and a
                // second call with the same subject changes nothing.
                e.claimant = kKeptForBoard;
                changed = true;
            }
    // The ledger is rewritten only if an entry changed.
    if (!changed || write_ledger(entries)) return 0;
    log_fmt(LOG_ERROR, "Cannot write %s (%s) ... a file received for the board's users is not marked as theirs.",
            kLedgerName, std::strerror(errno));
    return 1;
}
