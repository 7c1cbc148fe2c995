// VeltoLink in: what binkd received, made ready for VeltoIn. Bundles become
// loose packets, files that are not mail go to the attach directory.
#include <cinttypes>
#include <cstring>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/ledger.h"
#include "common/log.h"
#include "common/run.h"
#include "common/state.h"
#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

bool ends_with(const std::string& s, const char* ext) {
    std::size_t n = std::strlen(ext);
    return s.size() >= n && ascii::to_upper(s.substr(s.size() - n)) == ext;
}

// Files of the inbound that are not ours to take: packets (VeltoIn's), what
// was set aside as damaged, temporaries being written, hidden files.
bool left_alone(const std::string& name) {
    return name.empty() || name[0] == '.' || ends_with(name, ".PKT") || ends_with(name, ".BAD") ||
           ends_with(name, ".TMP");
}

// Fresh packet names, so that packets of later bundles sort after earlier ones.
struct InboundState {
    FreshNames packets{true, ".PKT"};
};
InboundState g_in;

std::string fresh_packet_name(const std::string& dir) { return g_in.packets.next_in(dir); }

struct Unpacked {
    std::FILE* file = nullptr;
    std::string temp;
    std::string entry;
};

void discard_all(std::vector<Unpacked>& parts) {
    for (Unpacked& u : parts) discard_temp(u.file, u.temp);
    parts.clear();
}

// The bundle set aside under "<name>.BAD" (or the next free "<name>.<n>.BAD").
std::string set_aside(const std::string& path) {
    for (int n = 0; n < 1000; ++n) {
        std::string bad = n == 0 ? path + ".BAD" : path + "." + std::to_string(n) + ".BAD";
        bool exists = false;
        if (platform::link_exclusive(path, bad, &exists)) return bad;
        if (!exists) break;
    }
    return std::string();
}

// Whether a ZIP file with a name of its own holds mail: only packets in it.
bool holds_only_packets(const std::string& path, std::uint64_t size, const BundleLimits& limits) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) return false;
    BundleReader r;
    bool ok = r.open_fd(fileno(f), size, limits);
    int entries = 0;
    std::string name;
    bool is_file = false;
    int got = 0;
    while (ok && (got = r.next(name, is_file)) > 0) {
        if (!is_file) continue;
        if (!is_packet_entry(name)) ok = false;
        ++entries;
    }
    std::fclose(f);
    return ok && got == 0 && entries > 0;
}

// Unpacks one bundle. Every packet is written whole and synced under a
// temporary name first; only when the whole bundle was read do they get
// their *.PKT names, and only then is the bundle deleted. Returns the
// number of error lines.
int unpack_bundle(const LinkSettings& s, const std::string& path, std::uint64_t size) {
    const BundleLimits limits = bundle_limits(s);
    log_fmt(LOG_NORMAL, "Unpacking %s (%" PRIu64 ")", path.c_str(), size);
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) {
        log_fmt(LOG_ERROR, "Cannot read %s ... left for the next round.", path.c_str());
        return 1;
    }
    std::vector<Unpacked> parts;
    std::vector<std::string> strangers;
    BundleReader r;
    bool ok = r.open_bundle(path, f, size, limits, unpacker_use(s));
    std::string why = ok ? std::string() : r.error();
    bool ours = !ok && r.failed_on_our_side();  // the failure is on our side (a full disk): the bundle is fine
    std::string name;
    bool is_file = false;
    int got = 0;
    while (ok && (got = r.next(name, is_file)) > 0) {
        if (!is_file) continue;
        if (!is_packet_entry(name)) {
            strangers.push_back(name);
            continue;
        }
        Unpacked u;
        u.entry = name;
        u.file = open_temp_tracked(s.inbound_path + "X.PKT", u.temp);
        if (!u.file) {
            why = "cannot create a file in " + s.inbound_path;
            ok = false;
            ours = true;
            break;
        }
        parts.push_back(u);
        std::FILE* out = u.file;
        bool write_failed = false;
        if (!r.read_data([out, &write_failed](const std::uint8_t* p, std::size_t n) {
                write_failed = platform::write_stream(out, p, n) != n;
                return !write_failed;
            })) {
            why = r.error();
            ok = false;
            ours = write_failed;
        }
    }
    if (ok && got < 0) {
        why = r.error();
        ok = false;
    }
    std::fclose(f);

    if (ok) {
        // Every packet synced first; a full disk here keeps the bundle.
        for (Unpacked& u : parts) {
            const bool synced = sync_and_close(u.file);
            u.file = nullptr;
            if (!synced) {
                log_fmt(LOG_ERROR, "Cannot write %s from %s ... it stays for the next round.", u.temp.c_str(),
                        path.c_str());
                discard_all(parts);
                return 1;
            }
        }
        // Then the journal: from here on the next start finishes the naming
        // and the bundle's removal, whatever stops this run.
        const std::string print = fingerprint(path);
        if (print.empty()) {
            // Unread, it could not be told from a later bundle of its name.
            log_fmt(LOG_ERROR, "Cannot read %s ... it stays for the next round.", path.c_str());
            discard_all(parts);
            return 1;
        }
        std::vector<JournalRecord> journal{{'B', {path, print}}};
        for (Unpacked& u : parts) journal.push_back({'P', {u.temp, fresh_packet_name(s.inbound_path), u.entry}});
        if (!strangers.empty()) journal.push_back({'K', {}});  // the bundle is kept as .BAD
        if (!write_journal(kInJournal, journal)) {
            log_fmt(LOG_ERROR, "Cannot write %s ... %s stays for the next round.", kInJournal, path.c_str());
            discard_all(parts);
            return 1;
        }
        for (Unpacked& u : parts) forget_temporary(u.temp);
        parts.clear();
        return finish_in_journal(s);
    }
    discard_all(parts);
    if (ours) {
        log_fmt(LOG_ERROR, "Cannot unpack %s (%s) ... it stays for the next round.", path.c_str(), why.c_str());
        return 1;
    }
    std::string bad = set_aside(path);
    log_fmt(LOG_ERROR, "%s is damaged (%s) ... renamed %s.", path.c_str(), why.c_str(),
            bad.empty() ? "(not possible: left in place)" : bad.c_str());
    return 1;
}

// A received file that is not mail: into the attach directory under its
// own name, never over a file of that name.
int take_received_file(const LinkSettings& s, const std::string& name) {
    std::string from = s.inbound_path + name;
    if (s.attach_path.empty()) {
        // Not into the board directory: a received file must never become
        // one of the board's own files.
        log_fmt(LOG_ERROR, "Received file %s stays: AttachPath is empty.", from.c_str());
        return 1;
    }
    std::string to = s.attach_path + name;
    const int unrecorded = record_received_file(s.attach_path, name, fingerprint(from));
    bool exists = false;
    if (move_file_exclusive(from, to, &exists)) {
        log_fmt(LOG_NORMAL, "Received file %s -> %s", from.c_str(), to.c_str());
        return unrecorded;
    }
    if (exists)
        log_fmt(LOG_ERROR, "Received file %s: %s exists already ... left in place.", from.c_str(), to.c_str());
    else
        log_fmt(LOG_ERROR, "Received file %s cannot be moved to %s ... left in place.", from.c_str(),
                s.attach_path.empty() ? "the board directory" : s.attach_path.c_str());
    return 1;
}

}  // namespace

int finish_in_journal(const LinkSettings& s) {
    std::vector<JournalRecord> journal;
    if (!read_journal(kInJournal, journal)) return 0;
    std::string bundle, print;
    bool keep_bad = false;
    for (const JournalRecord& r : journal) {
        if (r.tag == 'B' && r.fields.size() >= 2) {
            bundle = r.fields[0];
            print = r.fields[1];
        }
        if (r.tag == 'K') keep_bad = true;
    }
    // A bundle of the same name that came in since is another one.
    const bool present = !bundle.empty() && platform::file_exists(bundle);
    const std::string now = present ? fingerprint(bundle) : std::string();
    if (present && now.empty()) {
        // Whether it is the one unpacked cannot be told: nothing is named
        // (its packets would come again with it), the next run tries again.
        log_fmt(LOG_ERROR, "Cannot read %s ... the next run finishes %s.", bundle.c_str(), kInJournal);
        return 1;
    }
    const bool still_there = present && now == print;
    for (const JournalRecord& r : journal) {
        if (r.tag != 'P' || r.fields.size() < 3) continue;
        const std::string& temp = r.fields[0];
        std::string final_name = r.fields[1];
        if (!platform::file_exists(temp)) continue;  // named already
        if (!link_to_free_name(temp, &final_name, [&s](const std::string&) { return fresh_packet_name(s.inbound_path); },
                               true)) {
            // The packet stays under its temporary name, named in the journal.
            log_fmt(LOG_ERROR, "Cannot name %s as %s ... the next run tries again.", temp.c_str(), final_name.c_str());
            return 1;
        }
        log_fmt(LOG_NORMAL, "  %s -> %s", r.fields[2].c_str(), final_name.c_str());
    }
    if (keep_bad) {
        std::string bad = still_there ? set_aside(bundle) : std::string("(gone)");
        log_fmt(LOG_ERROR, "%s holds files that are not packets ... renamed %s.", bundle.c_str(),
                bad.empty() ? "(not possible: left in place)" : bad.c_str());
        drop_journal(kInJournal);
        return 1;
    }
    if (still_there && !platform::remove_file(bundle)) {
        log_fmt(LOG_ERROR, "%s was unpacked but cannot be deleted ... the next run tries again.", bundle.c_str());
        return 1;
    }
    if (!drop_journal(kInJournal)) {
        log_fmt(LOG_ERROR, "Cannot remove %s ... the next run finishes it.", kInJournal);
        return 1;
    }
    return 0;
}

void reset_inbound_state() { g_in = InboundState{}; }

int link_in(const LinkSettings& s) {
    int errors = 0;
    const BundleLimits limits = bundle_limits(s);
    for (const platform::FoundFile& found : platform::find_files(s.inbound_path + "*")) {
        if (left_alone(found.name)) continue;
        if (stop_requested()) {
            log_stop("the rest of the inbound waits for the next round.");
            return errors + 1;
        }
        std::string path = s.inbound_path + found.name;
        std::uint8_t magic[4] = {};
        std::size_t n = 0;
        platform::FileError err = platform::FileError::none;
        if (std::FILE* f = platform::open_file(path, "rb", &err)) {
            n = std::fread(magic, 1, sizeof magic, f);
            std::fclose(f);
        } else {
            continue;  // gone meanwhile, or held by the mailer: the next round
        }
        const bool named = is_bundle_name(found.name);
        if (named && found.size == 0) {
            // An empty bundle (a mailer sent a truncated one): nothing in it.
            platform::remove_file(path);
            log_fmt(LOG_NORMAL, "Empty bundle %s deleted.", path.c_str());
            continue;
        }
        if (named || (starts_like_zip(magic, n) && holds_only_packets(path, found.size, limits)))
            errors += unpack_bundle(s, path, found.size);
        else
            errors += take_received_file(s, found.name);
    }
    return errors;
}
