#include "common/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

struct Entry {
    PlaceRule rule = PlaceRule::replace;
    std::string temp;
    std::string final_name;
    std::string placed;  // where it went at the commit
    std::uint64_t at = 0;  // tail: where its bytes go
};

// The entries outlive the commit, since journal_final_name looks in them afterwards; the next
// journal_begin or a reset clears them.
struct JournalState {
    bool active = false;
    std::vector<Entry> entries;
    std::vector<std::string> deferred_dirs;  // file systems to sync before the commit
};
JournalState g_journal;

// The board's directories a journal may name, each for the files of its
// kind (ending in its separator; "" is the board's own). Until they are
// known, only the board's own; directories given without kinds take any.
struct BoardDirs {
    bool known = false;
    std::string msg_base, outbound, mailer_out;
    std::vector<std::string> any;
};
BoardDirs g_dirs;

constexpr const char* kJournalHead = "VELTO JOURNAL 1";
// Compared as a plain number although packet names are hexadecimal, so the highest name next_name
// gives stays below 000F4240.
constexpr std::uint32_t kPacketNameLimit = 1000000;
constexpr std::uint32_t kLastMsgNumber = 99999999;

void add_once(std::vector<std::string>& list, const std::string& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

char rule_letter(PlaceRule r) {
    switch (r) {
        case PlaceRule::replace: return 'R';
        case PlaceRule::packet_name: return 'P';
        case PlaceRule::msg_name: return 'M';
        case PlaceRule::tail: return 'T';
    }
    return 'R';
}

bool rule_of(char c, PlaceRule* r) {
    switch (c) {
        case 'R': *r = PlaceRule::replace; return true;
        case 'P': *r = PlaceRule::packet_name; return true;
        case 'M': *r = PlaceRule::msg_name; return true;
        case 'T': *r = PlaceRule::tail; return true;
        default: return false;
    }
}

// The name after `name` in its rule's sequence; empty when there is none.
std::string next_name(PlaceRule rule, const std::string& name) {
    const std::string dir = dir_part(name), file = file_part(name);
    char* end = nullptr;
    if (rule == PlaceRule::packet_name) {
        unsigned long n = std::strtoul(file.c_str(), &end, 16);
        // The first eight characters must be exactly the number, which also makes the substr(8)
        // below valid. 00001A2B.PKT is followed by 00002A2B.PKT.
        if (end != file.c_str() + 8) return std::string();
        n += 0x1000;
        if (n >= kPacketNameLimit) return std::string();
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08lX", n);
        return dir + buf + file.substr(8);
    }
    unsigned long n = std::strtoul(file.c_str(), &end, 10);
    if (end == file.c_str()) return std::string();
    std::string rest = end;
    // 12.MSG leads to 13.MSG, or to 14.MSG when 13 exists. The check only skips names known to be
    // used; a name taken after it is caught by the exclusive link, which then asks for another.
    for (++n; n <= kLastMsgNumber; ++n) {
        std::string cand = dir + std::to_string(n) + rest;
        if (!platform::file_exists(cand)) return cand;
    }
    return std::string();
}

// A tail entry: temp's bytes written into the file from e.at on, the file
// cut behind them and synced, then temp removed. Writing them again after a
// stop part way gives the same bytes; the file's first e.at bytes are not
// touched, so it must still hold them.
bool place_tail(const Entry& e) {
    std::string temp = e.temp, name = e.final_name;
    std::FILE* in = open_tracked(temp, "rb");
    if (!in) return false;
    std::FILE* f = open_tracked(name, "rb+");
    if (!f) {
        close_tracked(in);
        return false;
    }
    // Unbuffered: the seek reads nothing, each piece goes in one write.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::uint64_t length = 0, bytes = 0;
    bool ok = platform::stream_length(f, &length) && platform::stream_length(in, &bytes);
    if (ok && length < e.at) {
        errno = EIO;  // shorter than the bytes it must keep
        ok = false;
    }
    ok = ok && fseeko(f, static_cast<off_t>(e.at), SEEK_SET) == 0;
    std::uint64_t end = e.at;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (ok) {
        const platform::ReadResult r = platform::read_stream(in, buf.data(), buf.size());
        ok = !r.failed() && (r.got == 0 || tracked_write(f, buf.data(), r.got));
        end += r.got;
        if (!r.whole()) break;
    }
    close_tracked(in);
    if (ok && end != e.at + bytes) {
        errno = EIO;  // the temporary read short: it stays for the next try
        ok = false;
    }
    if (ok && length > end) ok = platform::truncate_file(name, end);
    if (!sync_and_close(f) || !ok) return false;
    return platform::remove_file(temp);
}

// Puts one entry's file in place; true when it is there (or was already).
// Directories are synced by the caller, once each.
bool place(Entry& e) {
    e.placed = e.final_name;
    if (!platform::file_exists(e.temp)) return true;  // done before the stop
    if (e.rule == PlaceRule::replace) return platform::replace_file(e.temp, e.final_name, false);
    if (e.rule == PlaceRule::tail) return place_tail(e);
    return link_to_free_name(e.temp, &e.placed, [&e](const std::string& taken) { return next_name(e.rule, taken); },
                             false);
}

std::string encode(const std::vector<Entry>& entries) {
    std::string out = std::string(kJournalHead) + "\n";
    for (const Entry& e : entries) {
        out += rule_letter(e.rule);
        out += '\t' + e.temp + '\t' + e.final_name;
        if (e.rule == PlaceRule::tail) out += '\t' + std::to_string(e.at);
        out += '\n';
    }
    out += "END " + std::to_string(entries.size()) + "\n";
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool decode(const std::string& text, std::vector<Entry>* entries) {
    entries->clear();
    std::size_t at = 0;
    auto line = [&](std::string* l) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        *l = text.substr(at, nl - at);
        at = nl + 1;
        return true;
    };
    std::string l;
    if (!line(&l) || l != kJournalHead) return false;
    while (line(&l)) {
        if (l.rfind("END ", 0) == 0) return l == "END " + std::to_string(entries->size()) && at == text.size();
        std::size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
        Entry e;
        if (l.size() < 2 || t1 != 1 || t2 == std::string::npos || !rule_of(l[0], &e.rule)) return false;
        e.temp = l.substr(2, t2 - 2);
        e.final_name = l.substr(t2 + 1);
        if (e.rule == PlaceRule::tail) {
            const std::size_t t3 = e.final_name.find('\t');
            if (t3 == std::string::npos) return false;
            const std::string at = e.final_name.substr(t3 + 1);
            e.final_name.resize(t3);
            if (!all_digits(at) || at.size() > 15) return false;
            e.at = std::strtoull(at.c_str(), nullptr, 10);
        }
        if (e.temp.empty() || e.final_name.empty() || !is_temp_name(file_part(e.temp))) return false;
        entries->push_back(e);
    }
    return false;
}

// The directory a final name the programs stage must be in, by its rule and
// shape: the pointers files in the board's (R), link or MSGID files in the
// message base (R), a packet of eight hex digits in the outbound (P), a
// stored message in the mailer's (M). nullptr: no name of ours.
const std::string* home_of(PlaceRule rule, const std::string& file) {
    static const std::string board;
    const std::size_t dot = file.find('.');
    if (dot == std::string::npos || file.find('.', dot + 1) != std::string::npos) return nullptr;
    const std::string stem = file.substr(0, dot), ext = ascii::to_upper(file.substr(dot));
    switch (rule) {
        case PlaceRule::replace: {
            if (ascii::equal_nocase(file, kPointersFileName) || ascii::equal_nocase(file, kSerialWrapFileName))
                return &board;
            const std::string_view n = stem.size() > 1 && stem[0] == '-' ? std::string_view(stem).substr(1) : stem;
            return all_digits(n) && (ext == ".LNK" || ext == ".MID") ? &g_dirs.msg_base : nullptr;
        }
        case PlaceRule::packet_name: {
            const bool hex = std::all_of(stem.begin(), stem.end(), [](char c) {
                return (c >= '0' && c <= '9') || (ascii::upper(c) >= 'A' && ascii::upper(c) <= 'F');
            });
            return ext == ".PKT" && stem.size() == 8 && hex ? &g_dirs.outbound : nullptr;
        }
        case PlaceRule::msg_name:
            return ext == ".MSG" && all_digits(stem) ? &g_dirs.mailer_out : nullptr;
        case PlaceRule::tail: {
            const std::string_view n = stem.size() > 1 && stem[0] == '-' ? std::string_view(stem).substr(1) : stem;
            return all_digits(n) && ext == ".LNK" ? &g_dirs.msg_base : nullptr;
        }
    }
    return nullptr;
}

// An entry may only move one of our temporaries onto a name of its kind
// beside it, in one of the board's directories: a planted or damaged journal
// must not reach a file anywhere else.
bool entry_sound(const Entry& e) {
    const std::string dir = dir_part(e.final_name);
    if (!ascii::equal_nocase(dir_part(e.temp), dir) || !is_temp_name(file_part(e.temp))) return false;
    const std::string* home = home_of(e.rule, file_part(e.final_name));
    if (!home) return false;
    if (!g_dirs.known) return dir.empty();
    if (g_dirs.any.empty()) return ascii::equal_nocase(*home, dir);
    return std::any_of(g_dirs.any.begin(), g_dirs.any.end(),
                       [&](const std::string& d) { return ascii::equal_nocase(d, dir); });
}

// Every entry in place, each directory synced once, then the journal goes.
bool apply(std::vector<Entry>& entries, std::string* failed) {
    std::vector<std::string> dirs;
    for (Entry& e : entries) {
        // A failure leaves the journal where it is. The next start goes through the whole list
        // again, and the entries already moved are recognised by their missing temp.
        if (!place(e)) {
            if (failed) *failed = e.final_name;
            return false;
        }
        add_once(dirs, dir_part(e.final_name));
    }
    // The new names must be on disk before the journal is removed, or a crash could lose a rename
    // with no record left to repeat it.
    for (const std::string& d : dirs) platform::sync_directory(d);
    if (!platform::remove_file(kJournalName)) {
        if (failed) *failed = kJournalName;
        return false;
    }
    platform::sync_directory("");
    return true;
}

void log_renamed(const Entry& e) {
    if (e.placed == e.final_name) return;
    if (e.rule == PlaceRule::packet_name)
        log_fmt(LOG_NORMAL, "%s appeared meanwhile; the output file is: %s", e.final_name.c_str(), e.placed.c_str());
    else
        log_fmt(LOG_NORMAL, "%s appeared meanwhile; the netmail went to %s", e.final_name.c_str(), e.placed.c_str());
}

}  // namespace

void journal_begin() {
    g_journal = JournalState{};
    g_journal.active = true;
}

bool journal_active() { return g_journal.active; }

bool journal_stage(std::FILE* f, const std::string& temp, const std::string& final_name, PlaceRule rule,
                   bool defer_sync) {
    // A null f means the caller has already closed the file, and only the entry is recorded.
    if (f && !sync_and_close(f, !defer_sync)) {
        // Cleaning up can change errno, and callers report the cause of the failed write from it.
        const int e = errno;
        discard_temp(nullptr, temp);
        errno = e;
        return false;
    }
    // One sync of this directory's file system has to cover the temporary too, so temp must lie on
    // the same file system as final_name.
    if (defer_sync) add_once(g_journal.deferred_dirs, dir_part(final_name));
    Entry en;
    en.rule = rule;
    en.temp = temp;
    en.final_name = final_name;
    g_journal.entries.push_back(en);
    return true;
}

bool journal_stage_tail(std::FILE* f, const std::string& temp, const std::string& final_name, std::uint64_t at) {
    if (!journal_stage(f, temp, final_name, PlaceRule::tail)) return false;
    g_journal.entries.back().at = at;
    return true;
}

bool journal_commit(std::string* failed) {
    g_journal.active = false;
    if (g_journal.entries.empty()) return true;
    for (const std::string& d : g_journal.deferred_dirs) {
        if (!platform::sync_file_system(d)) {
            if (failed) *failed = d.empty() ? std::string(".") : d;
            return false;
        }
    }
    // The temporaries' names must be on the disk before the journal names
    // them: a replay takes a temporary that is gone for one put in place
    // already. The board's own directory is synced with the journal's name.
    std::vector<std::string> dirs;
    for (const Entry& en : g_journal.entries) {
        const std::string d = dir_part(en.temp);
        if (!d.empty() && std::find(g_journal.deferred_dirs.begin(), g_journal.deferred_dirs.end(), d) ==
                              g_journal.deferred_dirs.end())
            add_once(dirs, d);
    }
    for (const std::string& d : dirs) platform::sync_directory(d);
    // The commit point: once the journal has its name, every file below
    // reaches its own, now or at the next start.
    if (!write_journal_text(kJournalName, encode(g_journal.entries))) {
        if (failed) *failed = kJournalName;
        return false;
    }
    for (const Entry& en : g_journal.entries) forget_temporary(en.temp);
    std::string where;
    if (!apply(g_journal.entries, &where)) {
        log_fmt(LOG_ERROR, "%s could not be put in place (%s); the next run completes this one.", where.c_str(),
                std::strerror(errno ? errno : EIO));
        end_program(1);
    }
    for (const Entry& en : g_journal.entries) log_renamed(en);
    return true;
}

void replay_journal() {
    std::string text;
    if (!read_journal_text(kJournalName, &text)) return;
    std::vector<Entry> entries;
    if (!decode(text, &entries)) {
        log_fmt(LOG_ERROR, "%s is damaged; nothing was changed ... exiting.", kJournalName);
        end_program(1);
    }
    for (const Entry& e : entries) {
        if (entry_sound(e)) continue;
        log_fmt(LOG_ERROR,
                "%s names %s for %s, outside the board's directories or not of its kind; nothing was "
                "changed ... exiting.",
                kJournalName, e.temp.c_str(), e.final_name.c_str());
        end_program(1);
    }
    log_fmt(LOG_NORMAL, "Completing the run that was stopped after %s was written.", kJournalName);
    std::string where;
    if (!apply(entries, &where)) {
        log_fmt(LOG_ERROR, "%s could not be put in place (%s) ... exiting.", where.c_str(),
                std::strerror(errno ? errno : EIO));
        end_program(1);
    }
    for (const Entry& e : entries) log_renamed(e);
}

void log_not_saved(const std::string& file) {
    log_fmt(LOG_ERROR, "Cannot save %s (%s); nothing was sent.", file.c_str(), std::strerror(errno ? errno : EIO));
}

void not_saved(const std::string& file) {
    log_not_saved(file);
    end_program(1);
}

void set_board_directories(const std::string& msg_base, const std::string& outbound, const std::string& mailer_out) {
    g_dirs = BoardDirs{true, msg_base, outbound, mailer_out, {}};
}

void set_board_directories_of_any_kind(const std::vector<std::string>& dirs) {
    g_dirs = BoardDirs{};
    g_dirs.known = true;
    g_dirs.any = dirs;
    add_once(g_dirs.any, std::string());
}

bool journal_directories_known() { return g_dirs.known; }

void reset_journal_state() {
    g_journal = JournalState{};
    g_dirs = BoardDirs{};
}

bool link_to_free_name(const std::string& temp, std::string* name,
                       const std::function<std::string(const std::string&)>& next, bool sync_dir) {
    for (;;) {
        // Linked before a stop; only the temporary name was left.
        if (platform::same_file(temp, *name)) return platform::remove_file(temp);
        bool taken = false;
        if (platform::link_exclusive(temp, *name, &taken, sync_dir)) return true;
        // Only a taken name leads to another try; a different failure would most likely meet the
        // next name too, so it ends the search.
        if (!taken) return false;
        *name = next(*name);
        if (name->empty()) {
            errno = EEXIST;
            return false;
        }
    }
}

bool write_journal_text(const std::string& name, const std::string& text) {
    std::string temp;
    std::FILE* f = open_temp_tracked(name, temp);
    if (!f) return false;
    if (!tracked_write(f, text.data(), text.size())) {
        int e = errno;
        discard_temp(f, temp);
        errno = e;
        return false;
    }
    return commit_replace(f, temp, name);
}

bool read_journal_text(const std::string& name, std::string* text) {
    text->clear();
    std::string path = name;
    std::FILE* f = open_tracked(path, "rb");
    int e = errno;
    if (f) {
        std::vector<std::uint8_t> bytes;
        const bool read_ok = platform::read_to_end(f, bytes);
        e = errno;
        close_tracked(f);
        text->assign(bytes.begin(), bytes.end());
        if (read_ok) return true;
    } else {
        platform::FileError why = platform::check_access(name, false);
        if (why == platform::FileError::not_found || why == platform::FileError::path_not_found) return false;
    }
    log_fmt(LOG_ERROR, "%s exists but cannot be read (%s) ... exiting.", name.c_str(), std::strerror(e ? e : EIO));
    end_program(1);
}
