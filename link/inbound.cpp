// VeltoLink in: what binkd received, made ready for VeltoIn. Bundles become
// loose packets, files that are not mail go to the attach directory.
//
// A bundle is unpacked one entry at a time into the work directory under
// the inbound (one archive and one packet open at a time). Once the whole
// bundle was read, the packets' data and the work directory are synced,
// and only then LINKIN.JNL names them: from there on the next start finishes
// the naming and the bundle's removal, whatever stops this run. A received
// file's move is journaled the same way. A journal is finished before the
// next one is written; while one cannot be finished nothing else is taken.
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <string_view>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/ledger.h"
#include "common/log.h"
#include "common/run.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

constexpr const char* kInHead = "VELTO LINKIN 1";
constexpr const char* kTriesHead = "VELTO LINKIN TRIES 1";
// Rounds a bundle that cannot be unpacked on our side (a full disk, no
// file handle left) is tried before it is set aside.
constexpr int kUnpackRounds = 3;
// How much of an entry's name the journal keeps for the log line.
constexpr std::size_t kShownEntry = 80;
// A file changed this recently may still be being written: its size and
// time are looked at again after a wait.
constexpr std::int64_t kSettledNs = 2'000'000'000;

using ascii::ends_with_nocase;

bool hex8(const std::string& s, std::size_t from) {
    if (s.size() < from + 8) return false;
    for (std::size_t i = from; i < from + 8; ++i)
        if (ascii::hex_value(s[i]) < 0) return false;
    return true;
}

// "<8 hex digits>.PKT": the names of unpacked packets, in the work
// directory and in the inbound.
bool is_packet_slot(const std::string& s) { return s.size() == 12 && hex8(s, 0) && ends_with_nocase(s, ".PKT"); }

// A name of one file in one directory: no directory part, no drive, no
// control bytes, not hidden.
bool plain_name(const std::string& s) {
    return !s.empty() && s.size() <= 255 && s[0] != '.' && s.find_first_of("/\\:") == std::string::npos &&
           !has_control_byte(s);
}

// Files of the inbound that are not ours to take: packets (VeltoIn's),
// what was set aside as damaged, hidden files, and binkd's files of a
// transfer still under way (header and data of a partial file).
bool left_alone(const std::string& name) {
    return name.empty() || name[0] == '.' || ends_with_nocase(name, ".PKT") || ends_with_nocase(name, ".BAD") ||
           ends_with_nocase(name, ".HR") || ends_with_nocase(name, ".DT");
}

// An entry's name as the log shows it: control bytes (tabs too, the
// journal's separator) as '?', cut short.
std::string shown(const std::string& entry) {
    std::string r = console_safe(entry.substr(0, kShownEntry));
    for (char& c : r)
        if (c == '\t') c = '?';
    return r.empty() ? std::string("?") : r;
}

std::string safe(const std::string& s) { return console_safe(s); }

std::string work_name(std::uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08" PRIX32 ".PKT", n);
    return b;
}

// A free name of our temporaries' pattern in dir, chosen before the file is
// made so that the journal can name it first.
std::string free_temp_name(LinkRun& run, const std::string& dir) {
    if (run.temp_next == 0) run.temp_next = static_cast<std::uint32_t>(platform::now()) | 1u;
    for (;;) {
        char b[20];
        std::snprintf(b, sizeof b, "VT%08" PRIX32 ".TMP", run.temp_next++);
        if (!platform::file_exists(dir + b)) return b;
    }
}

// The bundle set aside under "<name>.BAD" (or the next free "<name>.<n>.BAD");
// "" when that cannot be done.
std::string set_aside(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        std::string bad = n == 0 ? path + ".BAD" : path + "." + std::to_string(n) + ".BAD";
        bool exists = false;
        // Linked there before a stop: only the bundle's own name is left to go.
        if (!platform::same_file(path, bad) && !platform::link_exclusive(path, bad, &exists)) {
            if (!exists) break;
            continue;
        }
        if (platform::file_exists(path) && !platform::remove_file(path)) break;
        platform::sync_directory(dir_part(path));
        return bad;
    }
    return std::string();
}

// ------------------------------------------------------------ LINKIN.JNL
//
//   VELTO LINKIN 1
//   B <bundle> <fingerprint> <K: kept as .BAD, or ->     a bundle, its packets follow
//   P <work name> <packet name> <entry>                  one packet of it
//   F <file> <temporary> <fingerprint>                   a received file's move
//   END <records>
// Fields are separated by tabs; every name is a plain name of the inbound,
// the work directory or the attach directory.

struct InRecord {
    char tag = 0;
    std::string a, b, c;
};

std::string in_line(char tag, const std::string& a, const std::string& b, const std::string& c) {
    return std::string(1, tag) + '\t' + a + '\t' + b + '\t' + c + '\n';
}

std::string frame(const std::string& body, std::size_t records) {
    return std::string(kInHead) + "\n" + body + "END " + std::to_string(records) + "\n";
}

// Walks the journal's records in order, each checked before it is handed
// to each (which returns false to stop the walk). false with *why when the
// journal is damaged or names anything but plain names of the expected
// shape. A first walk that only looks is made before anything is done by it,
// so that nothing is touched on a damaged journal; no record is kept in
// memory beyond the one in hand.
bool walk_in_journal(const std::string& text, const std::function<bool(const InRecord&)>& each, std::string* why) {
    std::size_t at = 0, line_no = 0, records = 0;
    char first = 0;
    bool ended = false;
    auto bad = [&](const std::string& what) {
        *why = "line " + std::to_string(line_no) + ": " + what;
        return false;
    };
    InRecord r;
    std::string* field[3] = {&r.a, &r.b, &r.c};
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        ++line_no;
        if (nl == std::string::npos) return bad("no end of line");
        const std::string_view l(text.data() + at, nl - at);
        at = nl + 1;
        if (line_no == 1) {
            if (l != kInHead) return bad("not a journal of VeltoLink in");
            continue;
        }
        if (ended) return bad("text after the end");
        if (l.substr(0, 4) == "END ") {
            if (l.substr(4) != std::to_string(records)) return bad("the record count does not match");
            ended = true;
            continue;
        }
        if (l.size() < 2 || l[1] != '\t') return bad("not a record");
        r.tag = l[0];
        std::size_t p = 2;
        int n = 0;
        for (; n < 3; ++n) {
            const std::size_t t = l.find('\t', p);
            field[n]->assign(l.substr(p, t == std::string_view::npos ? std::string_view::npos : t - p));
            if (t == std::string_view::npos) break;
            p = t + 1;
        }
        if (n != 2) return bad("not a record");
        switch (r.tag) {
            case 'B':
                if (first) return bad("a second bundle");
                if (!plain_name(r.a)) return bad("not a plain file name: " + safe(r.a));
                if (!is_fingerprint(r.b)) return bad("not a fingerprint");
                if (r.c != "K" && r.c != "-") return bad("not a record");
                break;
            case 'P':
                if (first != 'B') return bad("a packet without its bundle");
                if (!is_packet_slot(r.a)) return bad("not an unpacked packet's name: " + safe(r.a));
                if (!is_packet_slot(r.b)) return bad("not a packet name: " + safe(r.b));
                if (has_control_byte(r.c)) return bad("a control byte in an entry name");
                break;
            case 'F':
                if (first) return bad("a second file");
                if (!plain_name(r.a)) return bad("not a plain file name: " + safe(r.a));
                if (!is_temp_name(r.b)) return bad("not a temporary's name: " + safe(r.b));
                if (!is_fingerprint(r.c)) return bad("not a fingerprint");
                break;
            default:
                return bad("not a record");
        }
        if (!first) first = r.tag;
        ++records;
        if (!each(r)) return true;
    }
    if (!ended) return bad("no end record");
    if (records == 0) return bad("no record");
    return true;
}

bool drop_in_journal() {
    if (!platform::remove_file(kInJournal)) return false;
    platform::sync_directory("");
    return true;
}

// ------------------------------------------------------------ tries

struct Tried {
    std::string name;
    std::uint64_t size = 0;
    int rounds = 0;
};

// The failed rounds of bundles that could not be unpacked on our side.
// false (with a line) when the file is damaged.
bool read_tries(std::vector<Tried>* out) {
    out->clear();
    std::string text;
    if (!read_journal_text(kInTries, &text)) return true;
    std::size_t at = 0;
    bool head = true, ended = false;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string l = text.substr(at, nl - at);
        if (head) {
            head = false;
            if (l != kTriesHead) break;
            continue;
        }
        if (l == "END " + std::to_string(out->size())) {
            ended = nl + 1 == text.size();
            break;
        }
        std::size_t t1 = l.find('\t'), t2 = l.find('\t', t1 == std::string::npos ? t1 : t1 + 1);
        if (t2 == std::string::npos) break;
        Tried t;
        t.name = l.substr(0, t1);
        char* e1 = nullptr;
        char* e2 = nullptr;
        std::string size = l.substr(t1 + 1, t2 - t1 - 1), rounds = l.substr(t2 + 1);
        t.size = std::strtoull(size.c_str(), &e1, 10);
        t.rounds = static_cast<int>(std::strtol(rounds.c_str(), &e2, 10));
        if (!plain_name(t.name) || size.empty() || *e1 || rounds.empty() || *e2 || t.rounds < 1 ||
            t.rounds > kUnpackRounds)
            break;
        out->push_back(t);
    }
    if (ended) return true;
    log_fmt(LOG_ERROR, "%s is damaged; nothing was changed ... exiting.", kInTries);
    return false;
}

bool write_tries(const LinkSettings& s, const std::vector<Tried>& tries) {
    std::string text = std::string(kTriesHead) + "\n";
    std::size_t n = 0;
    for (const Tried& t : tries) {
        if (!platform::file_exists(s.inbound_path + t.name)) continue;  // gone: forgotten
        text += t.name + "\t" + std::to_string(t.size) + "\t" + std::to_string(t.rounds) + "\n";
        ++n;
    }
    if (n == 0) return !platform::file_exists(kInTries) || platform::remove_file(kInTries);
    text += "END " + std::to_string(n) + "\n";
    return write_journal_text(kInTries, text);
}

// One more failed round of a bundle; true when it has had its last.
bool count_round(const LinkSettings& s, const std::string& name, std::uint64_t size, int* rounds) {
    std::vector<Tried> tries;
    if (!read_tries(&tries)) {
        *rounds = 0;
        return false;
    }
    Tried* t = nullptr;
    for (Tried& x : tries)
        if (x.name == name) t = &x;
    if (!t) {
        tries.push_back({name, size, 0});
        t = &tries.back();
    }
    if (t->size != size) t->rounds = 0;  // another file of that name
    t->size = size;
    *rounds = ++t->rounds;
    const bool last = t->rounds >= kUnpackRounds;
    if (last) tries.erase(tries.begin() + (t - tries.data()));
    if (!write_tries(s, tries))
        log_fmt(LOG_ERROR, "Cannot write %s (%s).", kInTries, std::strerror(errno ? errno : EIO));
    return last;
}

void forget_rounds(const LinkSettings& s, const std::string& name) {
    if (!platform::file_exists(kInTries)) return;
    std::vector<Tried> tries;
    if (!read_tries(&tries)) return;
    const std::size_t before = tries.size();
    std::erase_if(tries, [&](const Tried& t) { return t.name == name; });
    if (tries.size() != before) (void)write_tries(s, tries);
}

// The work directory holds only what a stopped run unpacked and no journal
// names (the journal was finished before this): it goes, and is made again
// for the next bundle. false (with a line) when the name is not a directory
// of ours.
bool clear_work_dir(const LinkSettings& s) {
    const std::string work = inbound_work_dir(s);
    const std::string bare = work.substr(0, work.size() - 1);
    platform::FileInfo info;
    if (!platform::file_info(bare, &info)) return true;
    if (info.symlink || !platform::directory_exists(bare)) {
        log_fmt(LOG_ERROR, "%s is not a directory of VeltoLink's ... exiting.", safe(bare).c_str());
        return false;
    }
    for (const platform::FoundFile& f : platform::find_files(work + "*"))
        if (platform::remove_file(work + f.name))
            log_fmt(LOG_NORMAL, "Removed %s, left by a run that was stopped.", safe(work + f.name).c_str());
    platform::remove_directory(bare);
    return true;
}

// The work directory made for a bundle; its name is durable before
// anything in it is claimed.
bool make_work_dir(const LinkSettings& s) {
    const std::string work = inbound_work_dir(s);
    const std::string bare = work.substr(0, work.size() - 1);
    if (platform::directory_exists(bare)) return true;
    if (platform::make_directory(bare) != platform::FileError::none) return false;
    platform::sync_directory(s.inbound_path);
    return true;
}

// ------------------------------------------------------------ bundles

void remove_work_files(const std::string& work, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) platform::remove_file(work + work_name(i));
}

// Whether a ZIP file with a name of its own holds mail: only packets in it.
// *unread is set (errno kept) when the file cannot be opened to look: that
// tells nothing of what it is.
bool holds_only_packets(const std::string& path, std::uint64_t size, const BundleLimits& limits, bool* unread) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rbn", &err);
    if (!f) {
        *unread = true;
        return false;
    }
    BundleReader r;
    bool ok = r.open_fd(fileno(f), size, limits);
    int entries = 0;
    std::string name;
    bool is_file = false;
    EntryRead got = EntryRead::end;
    while (ok && (got = r.next(name, is_file)) == EntryRead::entry) {
        if (!is_file) continue;
        if (!is_packet_entry(name)) ok = false;
        ++entries;
    }
    std::fclose(f);
    return ok && got == EntryRead::end && entries > 0;
}

// The packets of a bundle whose journal is in place get their names; then
// the bundle goes (or is set aside when it held other files too).
StepResult finish_bundle(LinkRun& run, const InRecord& b, const std::string& text) {
    const LinkSettings& s = run.settings;
    // The names below are spelled as made: no scan of a large inbound for
    // another case per packet (a twin in another case is imported too).
    platform::ExactNames exact;
    const std::string bundle = s.inbound_path + b.a;
    const std::string work = inbound_work_dir(s);
    platform::FileInfo info;
    const bool present = platform::file_info(bundle, &info) && info.regular;
    const std::string now = present ? fingerprint(bundle) : std::string();
    if (present && now.empty()) {
        // Whether it is the one unpacked cannot be told: nothing is named
        // (its packets would come again with it), the next run tries again.
        log_fmt(LOG_ERROR, "Cannot read %s ... the next run finishes %s.", safe(bundle).c_str(), kInJournal);
        return StepResult::held;
    }
    // A bundle of the same name that came in since is another one.
    const bool still_there = present && now == b.b;
    auto next = [&run](const std::string&) { return run.packet_names.next_in(run.settings.inbound_path); };
    bool named = true;
    std::string why;
    (void)walk_in_journal(
        text,
        [&](const InRecord& r) {
            if (r.tag != 'P') return true;
            const std::string temp = work + r.a;
            if (!platform::file_exists(temp)) return true;  // named already
            std::string final_name = s.inbound_path + r.b;
            if (!link_to_free_name(temp, &final_name, next, false)) {
                platform::sync_directory(s.inbound_path);
                log_fmt(LOG_ERROR, "Cannot name %s as %s ... the next run tries again.", temp.c_str(),
                        final_name.c_str());
                named = false;
                return false;
            }
            log_fmt(LOG_NORMAL, "  %s -> %s", r.c.c_str(), final_name.c_str());
            return true;
        },
        &why);
    if (!named) return StepResult::held;
    // The names are durable before the bundle can go.
    platform::sync_directory(s.inbound_path);
    StepResult result = StepResult::clean;
    if (b.c == "K") {
        std::string bad = still_there ? set_aside(bundle) : std::string("(gone)");
        if (bad.empty()) {
            log_fmt(LOG_ERROR,
                    "%s holds files that are not packets but cannot be renamed (%s) ... the next run tries again.",
                    safe(bundle).c_str(), std::strerror(errno ? errno : EIO));
            return StepResult::held;
        }
        log_fmt(LOG_ERROR, "%s holds files that are not packets ... renamed %s.", safe(bundle).c_str(),
                safe(bad).c_str());
        result = StepResult::problems;
    } else if (still_there) {
        if (!platform::remove_file(bundle)) {
            log_fmt(LOG_ERROR, "%s was unpacked but cannot be deleted ... the next run tries again.",
                    safe(bundle).c_str());
            return StepResult::held;
        }
        platform::sync_directory(s.inbound_path);
    }
    if (!drop_in_journal()) {
        log_fmt(LOG_ERROR, "Cannot remove %s ... the next run finishes it.", kInJournal);
        return StepResult::held;
    }
    return result;
}

// Unpacks one bundle.
StepResult unpack_bundle(LinkRun& run, const std::string& name, std::uint64_t size) {
    const LinkSettings& s = run.settings;
    const std::string path = s.inbound_path + name;
    const std::string work = inbound_work_dir(s);
    const BundleLimits limits = bundle_limits(s);
    log_fmt(LOG_NORMAL, "Unpacking %s (%" PRIu64 ")", safe(path).c_str(), size);
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rbn", &err);
    if (!f) {
        log_fmt(LOG_ERROR, "Cannot read %s ... left for the next round.", safe(path).c_str());
        return StepResult::problems;
    }
    if (!make_work_dir(s)) {
        std::fclose(f);
        log_fmt(LOG_ERROR, "Cannot make the directory %s (%s) ... %s stays for the next round.", work.c_str(),
                std::strerror(errno ? errno : EIO), safe(path).c_str());
        return StepResult::problems;
    }
    // A fresh name passes by a packet of that name in upper or lower case
    // (the names are looked up as spelled, below).
    auto fresh = [&]() {
        for (;;) {
            const std::string n = run.packet_names.next_in(s.inbound_path);
            std::string lower = file_part(n);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!platform::file_exists(s.inbound_path + lower)) return file_part(n);
        }
    };
    // Unread, it could not be told from a later bundle of its name.
    const std::string print = fingerprint(path);
    if (print.empty()) {
        std::fclose(f);
        log_fmt(LOG_ERROR, "Cannot read %s ... it stays for the next round.", safe(path).c_str());
        return StepResult::problems;
    }
    platform::ExactNames exact;
    // The journal's text is made as the entries come (the K of its bundle
    // record set at the end): a line per packet, nothing more kept.
    std::string text = std::string(kInHead) + "\n" + in_line('B', name, print, "-");
    const std::size_t kept_at = text.size() - 2;
    std::uint32_t count = 0;
    bool strangers = false;
    BundleReader r;
    bool ok = r.open_bundle(path, f, size, limits, unpacker_use(s));
    std::string why = ok ? std::string() : r.error();
    std::string entry;
    bool is_file = false;
    EntryRead got = EntryRead::end;
    bool ours = !ok && r.failed_on_our_side();  // the failure is on our side (a full disk): the bundle is fine
    while (ok && (got = r.next(entry, is_file)) == EntryRead::entry) {
        if (!is_file) continue;
        if (!is_packet_entry(entry)) {
            strangers = true;
            continue;
        }
        const std::string temp = work + work_name(count);
        std::FILE* out = platform::open_file(temp, "wbx", &err);
        if (!out) {
            why = "cannot create a file in " + work + " (" + std::strerror(errno ? errno : EIO) + ")";
            ok = false;
            ours = true;
            break;
        }
        ++count;
        bool write_failed = false;
        if (!r.read_data([out, &write_failed](const std::uint8_t* p, std::size_t n) {
                write_failed = platform::write_stream(out, p, n) != n;
                return !write_failed;
            })) {
            why = write_failed ? std::string("cannot write ") + temp + " (" + std::strerror(errno ? errno : EIO) + ")"
                               : r.error();
            ok = false;
            ours = write_failed;
        }
        const bool flushed = platform::flush_stream(out);
        std::fclose(out);
        if (ok && !flushed) {
            why = std::string("cannot write ") + temp + " (" + std::strerror(errno ? errno : EIO) + ")";
            ok = false;
            ours = true;
        }
        if (ok) text += in_line('P', work_name(count - 1), fresh(), shown(entry));
    }
    if (ok && got == EntryRead::damaged) {
        why = r.error();
        ok = false;
    }
    std::fclose(f);
    // Every packet's data, then their names in the work directory, reach
    // the disk before the journal claims them.
    if (ok && count > 0 && !platform::sync_file_system(work)) {
        why = std::string("cannot sync ") + work + " (" + std::strerror(errno ? errno : EIO) + ")";
        ok = false;
        ours = true;
    }
    if (ok) {
        platform::sync_directory(work);
        if (strangers) text[kept_at] = 'K';
        text += "END " + std::to_string(count + std::size_t{1}) + "\n";
        if (!write_journal_text(kInJournal, text)) {
            log_fmt(LOG_ERROR, "Cannot write %s (%s) ... %s stays for the next round.", kInJournal,
                    std::strerror(errno ? errno : EIO), safe(path).c_str());
            remove_work_files(work, count);
            return StepResult::problems;
        }
        std::string().swap(text);  // read back by the finish: not kept twice
        forget_rounds(s, name);
        return finish_in_journal(run);
    }
    remove_work_files(work, count);
    if (ours) {
        int rounds = 0;
        if (!count_round(s, name, size, &rounds)) {
            log_fmt(LOG_ERROR, "Cannot unpack %s (%s) ... it stays for the next round.", safe(path).c_str(),
                    safe(why).c_str());
            return StepResult::problems;
        }
        std::string bad = set_aside(path);
        log_fmt(LOG_ERROR, "Cannot unpack %s (%s) in %d rounds ... renamed %s.", safe(path).c_str(), safe(why).c_str(),
                rounds, bad.empty() ? "(not possible: left in place)" : safe(bad).c_str());
        return StepResult::problems;
    }
    std::string bad = set_aside(path);
    log_fmt(LOG_ERROR, "%s is damaged (%s) ... renamed %s.", safe(path).c_str(), safe(why).c_str(),
            bad.empty() ? "(not possible: left in place)" : safe(bad).c_str());
    return StepResult::problems;
}

// ------------------------------------------------------------ received files

// Copies a file to a new file of that name (never over one); false with
// errno when it could not be done (nothing of it left).
bool copy_to_new(const std::string& from, const std::string& to) {
    platform::FileError err = platform::FileError::none;
    std::FILE* in = platform::open_file(from, "rbn", &err);
    if (!in) return false;
    std::FILE* out = platform::open_file(to, "wbx", &err);
    if (!out) {
        const int e = errno;
        std::fclose(in);
        errno = e;
        return false;
    }
    bool ok = copy_whole(in, out);
    int e = errno;
    if (!platform::close_read_stream(in) && ok) ok = false, e = errno;
    if (!platform::flush_to_disk(out) && ok) ok = false, e = errno;
    std::fclose(out);
    if (!ok) {
        platform::remove_file(to);
        errno = e;
    }
    return ok;
}

// The move of one received file into the attach directory, as its journal
// record says: a link when both are on one file system, else a copy under
// the temporary's name, synced and linked; the inbound's name goes only once
// the attach directory's is durable. Done again after a stop, it finishes
// what was begun.
StepResult move_received_file(const LinkSettings& s, const InRecord& r) {
    const std::string from = s.inbound_path + r.a;
    const std::string to = s.attach_path + r.a;
    const std::string temp = s.attach_path + r.b;
    StepResult result = StepResult::clean;
    if (s.attach_path.empty()) {
        log_fmt(LOG_ERROR, "Received file %s stays: AttachPath is empty.", safe(from).c_str());
        result = StepResult::problems;
    } else if (!platform::file_exists(from)) {
        // Moved before the stop.
    } else if (platform::file_exists(to)) {
        // Left under both names by a stop: the same file (a link) or our
        // finished copy of it.
        const bool same = platform::same_file(from, to);
        const std::string there = same ? r.c : fingerprint(to);
        if (there.empty()) {
            log_fmt(LOG_ERROR, "Cannot read %s ... the next run finishes %s.", safe(to).c_str(), kInJournal);
            return StepResult::held;
        }
        if (there == r.c) {
            if (!platform::remove_file(from)) {
                log_fmt(LOG_ERROR, "Received file %s cannot be removed (%s) ... the next run tries again.",
                        safe(from).c_str(), std::strerror(errno ? errno : EIO));
                return StepResult::held;
            }
            platform::sync_directory(s.inbound_path);
            log_fmt(LOG_NORMAL, "Received file %s -> %s", safe(from).c_str(), safe(to).c_str());
        } else {
            log_fmt(LOG_ERROR, "Received file %s: %s exists already ... left in place.", safe(from).c_str(),
                    safe(to).c_str());
            result = StepResult::problems;
        }
    } else {
        bool exists = false;
        bool moved = platform::link_exclusive(from, to, &exists);
        if (!moved && !exists) {
            // Another file system: the whole copy is durable under the
            // temporary's name first.
            if (platform::file_exists(temp)) platform::remove_file(temp);
            moved = copy_to_new(from, temp) && platform::link_exclusive(temp, to, &exists);
        }
        if (moved && platform::file_exists(from) && !platform::remove_file(from)) {
            // Under both names: the journal stays, the next run removes this one.
            log_fmt(LOG_ERROR,
                    "Received file %s was copied to %s but cannot be removed (%s) ... the next run tries again.",
                    safe(from).c_str(), safe(to).c_str(), std::strerror(errno ? errno : EIO));
            return StepResult::held;
        }
        if (moved) {
            platform::sync_directory(s.inbound_path);
            log_fmt(LOG_NORMAL, "Received file %s -> %s", safe(from).c_str(), safe(to).c_str());
        } else if (exists) {
            log_fmt(LOG_ERROR, "Received file %s: %s exists already ... left in place.", safe(from).c_str(),
                    safe(to).c_str());
            result = StepResult::problems;
        } else {
            log_fmt(LOG_ERROR, "Received file %s cannot be moved to %s (%s) ... left in place.", safe(from).c_str(),
                    s.attach_path.c_str(), std::strerror(errno ? errno : EIO));
            result = StepResult::problems;
        }
    }
    if (!s.attach_path.empty()) {
        // The temporary of a copy goes for good before the journal that names it.
        if (platform::file_exists(temp)) platform::remove_file(temp);
        platform::sync_directory(s.attach_path);
    }
    if (!drop_in_journal()) {
        log_fmt(LOG_ERROR, "Cannot remove %s ... the next run finishes it.", kInJournal);
        return StepResult::held;
    }
    return result;
}

// A received file that is not mail: into the attach directory under its
// own name, never over a file of that name.
StepResult take_received_file(LinkRun& run, const std::string& name) {
    const LinkSettings& s = run.settings;
    const std::string from = s.inbound_path + name;
    if (s.attach_path.empty()) {
        // Not into the board directory: a received file must never become
        // one of the board's own files.
        log_fmt(LOG_ERROR, "Received file %s stays: AttachPath is empty.", safe(from).c_str());
        return StepResult::problems;
    }
    const std::string to = s.attach_path + name;
    if (platform::file_exists(to) && !platform::same_file(from, to)) {
        log_fmt(LOG_ERROR, "Received file %s: %s exists already ... left in place.", safe(from).c_str(),
                safe(to).c_str());
        return StepResult::problems;
    }
    const std::string print = fingerprint(from);
    if (print.empty()) return StepResult::clean;  // gone meanwhile
    // Unrecorded, it could never go on with the netmail it came for: it
    // waits for the next round instead.
    if (record_received_file(s.attach_path, name, print) != 0) return StepResult::problems;
    if (!write_journal_text(kInJournal, frame(in_line('F', name, free_temp_name(run, s.attach_path), print), 1))) {
        log_fmt(LOG_ERROR, "Cannot write %s (%s) ... %s stays for the next round.", kInJournal,
                std::strerror(errno ? errno : EIO), safe(from).c_str());
        return StepResult::problems;
    }
    return finish_in_journal(run);
}

struct Candidate {
    std::string name;
    platform::FileInfo info;
};

}  // namespace

std::string inbound_work_dir(const LinkSettings& s) { return s.inbound_path + "VELTOTMP\\"; }

StepResult finish_in_journal(LinkRun& run) {
    std::string text;
    if (!read_journal_text(kInJournal, &text)) return StepResult::clean;
    InRecord first;
    std::string why;
    if (!walk_in_journal(
            text,
            [&first](const InRecord& r) {
                if (!first.tag) first = r;
                return true;
            },
            &why)) {
        log_fmt(LOG_ERROR, "%s is damaged (%s); nothing was changed ... exiting.", kInJournal, why.c_str());
        return StepResult::held;
    }
    if (first.tag == 'F') return move_received_file(run.settings, first);
    return finish_bundle(run, first, text);
}

StepResult link_in(LinkRun& run) {
    const LinkSettings& s = run.settings;
    if (!clear_work_dir(s)) return StepResult::problems;
    StepResult result = StepResult::clean;
    const BundleLimits limits = bundle_limits(s);
    std::vector<Candidate> found;
    bool recent = false;
    const std::int64_t now_ns = static_cast<std::int64_t>(platform::now()) * 1000000000;
    for (const platform::FoundFile& f : platform::find_files(s.inbound_path + "*")) {
        if (left_alone(f.name)) continue;
        Candidate c{f.name, {}};
        if (!plain_name(f.name)) {
            log_fmt(LOG_ERROR, "Received file %s has a name with control bytes ... left in place.",
                    safe(s.inbound_path + f.name).c_str());
            result = StepResult::problems;
            continue;
        }
        if (!platform::file_info(s.inbound_path + f.name, &c.info)) continue;  // gone meanwhile
        if (!c.info.regular) {
            log_fmt(LOG_NORMAL, "%s is not a regular file ... left alone.", safe(s.inbound_path + f.name).c_str());
            continue;
        }
        recent = recent || c.info.mtime_ns > now_ns - kSettledNs;
        found.push_back(std::move(c));
    }
    // A file still being written (by a mailer that writes under the final
    // name) changes over a short wait: it is taken next round.
    if (recent) platform::wait_one_second();
    for (const Candidate& c : found) {
        if (stop_requested()) {
            log_stop("the rest of the inbound waits for the next round.");
            return StepResult::problems;
        }
        const std::string path = s.inbound_path + c.name;
        platform::FileInfo now;
        if (!platform::file_info(path, &now)) continue;
        if (!now.regular || now.size != c.info.size || now.mtime_ns != c.info.mtime_ns) {
            log_fmt(LOG_NORMAL, "%s is still being written ... left for the next round.", safe(path).c_str());
            continue;
        }
        std::uint8_t magic[4] = {};
        std::size_t n = 0;
        platform::FileError err = platform::FileError::none;
        if (std::FILE* f = platform::open_file(path, "rbn", &err)) {
            // Unread, a bundle could be taken for a plain received file.
            const platform::ReadResult r = platform::read_stream(f, magic, sizeof magic);
            n = r.got;
            int e = r.failed() ? errno : n < std::min<std::uint64_t>(sizeof magic, now.size) ? EIO : 0;
            if (!platform::close_read_stream(f) && !e) e = errno ? errno : EIO;
            if (e) {
                log_fmt(LOG_ERROR, "Cannot read %s (%s) ... left for the next round.", safe(path).c_str(),
                        std::strerror(e));
                result = StepResult::problems;
                continue;
            }
        } else {
            // Gone meanwhile, or held by the mailer: the next round, without a word.
            if (err != platform::FileError::not_found && err != platform::FileError::path_not_found &&
                err != platform::FileError::sharing) {
                log_fmt(LOG_ERROR, "Cannot read %s (%s) ... left for the next round.", safe(path).c_str(),
                        std::strerror(errno ? errno : EIO));
                result = StepResult::problems;
            }
            continue;
        }
        const bool named = is_bundle_name(c.name);
        if (named && now.size == 0) {
            // An empty bundle (a mailer sent a truncated one): nothing in it.
            if (platform::remove_file(path)) platform::sync_directory(s.inbound_path);
            log_fmt(LOG_NORMAL, "Empty bundle %s deleted.", safe(path).c_str());
            continue;
        }
        bool unread = false;
        const bool bundle = named || (starts_like_zip(magic, n) && holds_only_packets(path, now.size, limits, &unread));
        if (unread) {
            log_fmt(LOG_ERROR, "Cannot read %s (%s) ... left for the next round.", safe(path).c_str(),
                    std::strerror(errno ? errno : EIO));
            result = StepResult::problems;
            continue;
        }
        if (bundle)
            add_part(result, unpack_bundle(run, c.name, now.size));
        else
            add_part(result, take_received_file(run, c.name));
        // A journal that could not be finished is never replaced by the
        // next one: the rest waits until it is done.
        if (platform::file_exists(kInJournal)) {
            log_fmt(LOG_ERROR, "%s is not finished ... the rest of the inbound waits for the next round.", kInJournal);
            return StepResult::problems;
        }
    }
    const std::string work = inbound_work_dir(s);
    platform::remove_directory(work.substr(0, work.size() - 1));
    return result;
}
