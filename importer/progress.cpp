#include "importer/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/le.h"
#include "common/links.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace progress {

std::uint64_t check_sum(const std::uint8_t* p, std::size_t n, std::uint64_t seed) {
    // Eight bytes a step, each mixed in by a multiply and a shift.
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = seed ^ (n * k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    std::uint64_t w = 0;
    for (std::size_t j = 0; i + j < n; ++j) w |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
    h = (h ^ w) * k;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

namespace {

// ------------------------------------------------------------- records
//
//   offset | width | field
//   0      | 1     | type
//   1      | 4     | payload length L
//   5      | L     | payload
//   5+L    | 4     | check sum of bytes 0 .. 5+L-1 (low 32 bits)

enum Type : std::uint8_t {
    kIdent = 1,         // u64 hashed length, u64 check sum of the packet's first bytes, name
    kAreaBegin = 2,     // i16 area, u64 .MES length, u64 .TX length, u32 previous high
    kHeaderPiece = 4,   // i16 area, u64 offset, u32 count, count x entry
    kAreaDone = 5,      // i16 area, u32 headers stored, u32 current high
    kLinksSaved = 6,    // i16 area
    kNetPending = 7,    // u64 packet offset, temporary name
    kNetDone = 8,       // u64 packet offset
    kNetCancelled = 9,  // u64 packet offset
    kSettled = 10,      // i16 area, u32 headers found in the base (the start of a run checked them)
    kNetHanding = 11,   // u64 packet offset, u64 length, u64 stored_digest of the file, temporary name
};
// A header entry (32 bytes): u64 packet offset, u32 msg_number, 4 x i16
// MSGID address, u32 serial, u64 check sum of the 256 header bytes.
constexpr std::size_t kIdentBytes = 4096;  // of the packet, for its identity

struct Writer {
    std::vector<std::uint8_t> b;
    void u16(std::uint16_t v) { b.push_back(static_cast<std::uint8_t>(v)); b.push_back(static_cast<std::uint8_t>(v >> 8)); }
    void u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
    void u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
    void str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

struct Reader {
    const std::uint8_t* p;
    std::size_t n, at = 0;
    bool ok = true;
    bool need(std::size_t k) { if (at + k > n) ok = false; return ok; }
    std::uint16_t u16() { if (!need(2)) return 0; std::uint16_t v = get_le16(p + at); at += 2; return v; }
    std::uint32_t u32() { if (!need(4)) return 0; std::uint32_t v = get_le32(p + at); at += 4; return v; }
    std::uint64_t u64() {
        if (!need(8)) return 0;
        std::uint64_t v = get_le32(p + at) | static_cast<std::uint64_t>(get_le32(p + at + 4)) << 32;
        at += 8;
        return v;
    }
    std::string rest() { std::string s(reinterpret_cast<const char*>(p + at), n - at); at = n; return s; }
};

struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t number = 0;
    NetAddress msgid;
    std::uint32_t serial = 0;
    std::uint64_t sum = 0;
};

// One import into one area: from its begin record to its done record.
struct Run {
    std::int16_t area = 0;
    std::uint64_t mes0 = 0, tx0 = 0;
    std::uint32_t previous_high = 0;
    std::vector<Entry> entries;  // in header order from mes0 on
    bool done = false;     // its appends ended (stored counts them)
    bool settled = false;  // stored is what its files were found to hold
    bool linked = false;   // its files were synced and its link records saved
    std::uint32_t stored = 0;  // of entries
    // Its messages are counted on only once it is linked or settled: the done
    // record is written before the area's files are synced.
    bool trusted() const { return linked || settled; }
};

// A netmail about to get its .MSG name: its temporary and, when recorded,
// what its bytes were (so that the .MSG is known again once the temporary
// has gone).
struct Pending {
    std::string temp;
    bool has_sum = false;
    std::uint64_t length = 0, sum = 0;
};

struct Parsed {
    bool has_ident = false;
    std::uint64_t ident_len = 0, ident_sum = 0;
    std::string ident_name;
    std::vector<Run> runs;
    std::map<std::uint64_t, Pending> net_pending;
    std::set<std::uint64_t> net_done;
    std::uint64_t good_length = 0;  // bytes of whole, sound records
};

Parsed parse(const std::vector<std::uint8_t>& f) {
    Parsed out;
    std::map<std::int16_t, std::size_t> last_run;  // area -> index of its latest run
    auto latest = [&](std::int16_t area) -> Run* {
        auto it = last_run.find(area);
        return it == last_run.end() ? nullptr : &out.runs[it->second];
    };
    std::size_t at = 0;
    while (at + 9 <= f.size()) {
        const std::uint8_t type = f[at];
        const std::uint32_t len = get_le32(f.data() + at + 1);
        if (len > f.size() - at - 9) break;
        const std::uint32_t sum = get_le32(f.data() + at + 5 + len);
        if (static_cast<std::uint32_t>(check_sum(f.data() + at, 5 + len)) != sum) break;
        Reader r{f.data() + at + 5, len};
        switch (type) {
        case kIdent:
            out.has_ident = true;
            out.ident_len = r.u64();
            out.ident_sum = r.u64();
            out.ident_name = r.rest();
            break;
        case kAreaBegin: {
            Run run;
            run.area = static_cast<std::int16_t>(r.u16());
            run.mes0 = r.u64();
            run.tx0 = r.u64();
            run.previous_high = r.u32();
            last_run[run.area] = out.runs.size();
            out.runs.push_back(run);
            break;
        }
        case kHeaderPiece: {
            Run* run = latest(static_cast<std::int16_t>(r.u16()));
            r.u64();  // offset: the entries follow one another from mes0
            std::uint32_t count = r.u32();
            for (std::uint32_t i = 0; r.ok && i < count; ++i) {
                Entry e;
                e.offset = r.u64();
                e.number = r.u32();
                e.msgid.zone = static_cast<std::int16_t>(r.u16());
                e.msgid.net = static_cast<std::int16_t>(r.u16());
                e.msgid.node = static_cast<std::int16_t>(r.u16());
                e.msgid.point = static_cast<std::int16_t>(r.u16());
                e.serial = r.u32();
                e.sum = r.u64();
                if (r.ok && run && !run->done) run->entries.push_back(e);
            }
            break;
        }
        case kAreaDone: {
            Run* run = latest(static_cast<std::int16_t>(r.u16()));
            std::uint32_t stored = r.u32();
            if (r.ok && run && !run->done) {
                run->done = true;
                run->stored = std::min<std::uint32_t>(stored, static_cast<std::uint32_t>(run->entries.size()));
            }
            break;
        }
        case kSettled: {
            Run* run = latest(static_cast<std::int16_t>(r.u16()));
            std::uint32_t stored = r.u32();
            if (r.ok && run) {
                run->done = run->settled = true;
                run->stored = std::min<std::uint32_t>(stored, static_cast<std::uint32_t>(run->entries.size()));
            }
            break;
        }
        case kLinksSaved: {
            Run* run = latest(static_cast<std::int16_t>(r.u16()));
            if (r.ok && run && run->done) run->linked = true;
            break;
        }
        case kNetPending: {
            std::uint64_t off = r.u64();
            out.net_pending[off] = Pending{r.rest()};
            break;
        }
        case kNetHanding: {
            std::uint64_t off = r.u64();
            Pending pd;
            pd.has_sum = true;
            pd.length = r.u64();
            pd.sum = r.u64();
            pd.temp = r.rest();
            if (r.ok) out.net_pending[off] = pd;
            break;
        }
        case kNetDone: {
            std::uint64_t off = r.u64();
            out.net_done.insert(off);
            out.net_pending.erase(off);
            break;
        }
        case kNetCancelled:
            out.net_pending.erase(r.u64());
            break;
        default:
            break;
        }
        at += 9 + len;
        out.good_length = at;
    }
    return out;
}

// The whole file; *failed (when given) is set on a read error (errno set),
// which must not pass for a file that ends early.
std::vector<std::uint8_t> read_all(const std::string& name, bool* failed = nullptr) {
    std::vector<std::uint8_t> out;
    if (failed) *failed = false;
    std::string n = name;
    // Never through a link: a planted one would have us read (and act on)
    // a file elsewhere.
    std::FILE* f = open_tracked(n, "rbn");
    if (!f) return out;
    const bool read_ok = platform::read_to_end(f, out);
    const int e = errno;
    close_tracked(f);
    if (!read_ok && failed) {
        *failed = true;
        errno = e;
    }
    return out;
}

// Reads n bytes at off of an open stream: false when they are not all there
// or could not be read.
bool read_at(std::FILE* f, std::uint64_t off, std::uint8_t* out, std::size_t n) {
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) return false;
    return platform::read_stream(f, out, n).whole();
}

// ------------------------------------------------------------- the open file

struct State {
    std::string inbound;
    std::string msg_base;
    std::string packet;        // path of the packet in hand
    std::vector<std::int16_t> linked;  // areas whose link records were saved
    bool renames_synced = false;       // and their renames synced
    std::string name;          // its progress file
    std::FILE* file = nullptr; // open for appending once the first record is due
    bool failed = false;       // a record could not be written: no more are
    bool keep = false;         // the packet must stay (a sync failed, a hand-over is in doubt)
    std::uint64_t ident_len = 0, ident_sum = 0;
    // from earlier runs
    std::unordered_map<std::uint64_t, Done> done;
    std::set<std::int16_t> unsettled;
    std::map<std::int16_t, std::set<std::uint32_t>> filed;
    // the area in hand
    std::int16_t area = 0;
    std::vector<Entry> queued;  // headers appended and not yet written
    std::size_t written_entries = 0;
};
State g;

// The packet a progress file names in its first record ("" when it has none).
std::string packet_of(const Parsed& p) { return p.has_ident ? p.ident_name : std::string(); }

// In the board's directory (beside POINTERS.IDX), named after the packet,
// upper-cased: the inbound keeps holding packets only. A packet whose name
// differs from another's only in case, while that one holds the plain name,
// gets a name of its own spelling: "<NAME>~<8 hex digits>.VIP".
std::string progress_name(const std::string& packet_path) {
    const std::string file = file_part(packet_path);
    std::string n = ascii::to_upper(file);
    std::size_t dot = n.find_last_of('.');
    if (dot != std::string::npos) n.erase(dot);
    char tag[16];
    std::snprintf(tag, sizeof tag, "~%08X",
                  static_cast<unsigned>(check_sum(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())));
    const std::string plain = n + ".VIP", own = n + tag + ".VIP";
    if (platform::file_exists(own)) return own;
    if (!platform::file_exists(plain)) return plain;
    const std::string holder = file_part(packet_of(parse(read_all(plain))));
    if (holder.empty() || holder == file || !ascii::equal_nocase(holder, file)) return plain;
    // Held by a twin: while that one is there, the plain name stays its own.
    for (const platform::FoundFile& f : platform::find_files(dir_part(packet_path) + file))
        if (f.name == holder) return own;
    return plain;
}

std::string error_text(int e) { return e ? std::strerror(e) : "write failed"; }

void fail(const std::string& what, int e) {
    if (!g.failed) {
        log_fmt(LOG_ERROR, "%s: %s ... the packet is kept.", what.c_str(), error_text(e).c_str());
    }
    g.failed = true;
    error_seen = 1;
}

bool put_record(std::FILE* f, Type type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> rec;
    rec.reserve(payload.size() + 9);
    rec.push_back(type);
    for (int i = 0; i < 4; ++i) rec.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    rec.insert(rec.end(), payload.begin(), payload.end());
    std::uint32_t sum = static_cast<std::uint32_t>(check_sum(rec.data(), rec.size()));
    for (int i = 0; i < 4; ++i) rec.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    errno = 0;
    return tracked_write(f, rec.data(), rec.size()) && tracked_flush(f);
}

bool sync_file(std::FILE* f) {
    errno = 0;
    return platform::flush_to_disk(f);
}

// Opens (creating it with its identity record when new) the progress file.
bool ensure_open() {
    if (g.failed) return false;
    if (g.file) return true;
    std::string n = g.name;
    const bool existed = platform::file_exists(n);
    errno = 0;
    g.file = open_tracked(n, existed ? "abn" : "wbn");
    if (!g.file) {
        fail(g.name, errno);
        return false;
    }
    if (!existed) {
        Writer w;
        w.u64(g.ident_len);
        w.u64(g.ident_sum);
        w.str(g.packet);
        // The identity must be on the disk before anything it vouches for,
        // and the file's name with it.
        if (!put_record(g.file, kIdent, w.b) || !sync_file(g.file)) {
            fail(g.name, errno);
            return false;
        }
        platform::sync_directory("");
    }
    return true;
}

bool record(Type type, const Writer& w, bool sync) {
    if (!ensure_open()) return false;
    if (!put_record(g.file, type, w.b) || (sync && !sync_file(g.file))) {
        fail(g.name, errno);
        return false;
    }
    return true;
}

// The records of a netmail message: its packet offset, and for a pending one
// the temporary it was written to.
bool netmail_record(Type type, std::uint64_t offset, bool sync, const std::string& temp_name = {}) {
    Writer w;
    w.u64(offset);
    w.str(temp_name);
    return record(type, w, sync);
}

// Called before each piece of appends reaches the area's files.
bool observe(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    Writer w;
    w.u16(static_cast<std::uint16_t>(g.area));
    w.u64(offset);
    // Text needs no record: a header goes to its file only after its blocks
    // went to theirs, and both are synced text first.
    if (!headers) return true;
    const std::size_t count = n / kMessageHeaderSize;
    w.u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        Entry e;
        if (g.written_entries + i < g.queued.size()) e = g.queued[g.written_entries + i];
        w.u64(e.offset);
        w.u32(get_le32(data + i * kMessageHeaderSize + 187));
        w.u16(static_cast<std::uint16_t>(e.msgid.zone));
        w.u16(static_cast<std::uint16_t>(e.msgid.net));
        w.u16(static_cast<std::uint16_t>(e.msgid.node));
        w.u16(static_cast<std::uint16_t>(e.msgid.point));
        w.u32(e.serial);
        w.u64(check_sum(data + i * kMessageHeaderSize, kMessageHeaderSize));
    }
    if (!record(kHeaderPiece, w, false)) return false;
    g.written_entries += count;
    return true;
}

void close_file() {
    if (g.file) close_tracked(g.file);
    g.file = nullptr;
}

// ------------------------------------------------------------- settling

// How many entries of a run that did not finish are provably in the area's
// files: the headers in order while each header's bytes are the ones
// written and its blocks lie within the text file. -1 when the files cannot
// be read.
long proven_entries(const std::string& base, const Run& run) {
    std::string mes = area_file_name(base, run.area, ".MES"), tx = area_file_name(base, run.area, ".TX");
    std::FILE* t = open_tracked(tx, "rb");
    if (!t) return -1;
    const std::uint64_t text_end = file_length(t);
    close_tracked(t);
    std::FILE* m = open_tracked(mes, "rb");
    if (!m) return -1;
    long n = 0;
    std::uint8_t h[kMessageHeaderSize];
    for (const Entry& e : run.entries) {
        std::uint64_t at = run.mes0 + static_cast<std::uint64_t>(n) * kMessageHeaderSize;
        if (!read_at(m, at, h, sizeof h) || check_sum(h, sizeof h) != e.sum) break;
        if (static_cast<std::uint64_t>(get_le32(h + 107)) * kTextBlockSize > text_end) break;
        ++n;
    }
    close_tracked(m);
    return n;
}

// The link records of the filed messages of area, added where missing.
bool complete_links(const std::string& base, std::int16_t area, const std::vector<const Entry*>& filed) {
    std::vector<const Entry*> with_id;
    for (const Entry* e : filed)
        if (e->serial != 0 && e->number != 0) with_id.push_back(e);
    if (with_id.empty()) return true;
    if (!switch_links_in(base, area, static_cast<std::int32_t>(with_id.size()))) {
        (void)switch_links_in(base, 0, 0);
        return false;
    }
    for (const Entry* e : with_id)
        if (find_link(e->msgid, e->serial) == 0) add_link(e->msgid, e->serial, e->number);
    return switch_links_in(base, 0, 0) != 0;
}

// True when a *.MSG in dir holds the same bytes as the file temp.
bool stored_copy_exists(const std::string& dir, const std::string& temp) {
    const std::vector<std::uint8_t> want = read_all(temp);
    for (const platform::FoundFile& f : platform::find_files(dir + "*.MSG"))
        if (f.size == want.size() && read_all(dir + f.name) == want) return true;
    return false;
}

// True when a *.MSG in dir has the length and digest a pending record gave.
bool stored_copy_with(const std::string& dir, std::uint64_t length, std::uint64_t digest) {
    for (const platform::FoundFile& f : platform::find_files(dir + "*.MSG")) {
        if (f.size != length) continue;
        const std::vector<std::uint8_t> got = read_all(dir + f.name);
        if (got.size() == length && stored_digest(got.data(), got.size()) == digest) return true;
    }
    return false;
}

// Whether a pending netmail provably reached MailerOutPath: its temporary is
// a second name of a file (the .MSG link was made), or a .MSG holds its
// bytes. Anything else is handed over again: a copy too many at worst,
// never a message lost.
bool handed_over(const Settings& s, const Pending& pd, bool there) {
    if (there) {
        std::error_code ec;
        const std::string host = platform::host_path(pd.temp, false);
        return std::filesystem::hard_link_count(host, ec) > 1 || stored_copy_exists(s.mailer_out_path, pd.temp);
    }
    return pd.has_sum && stored_copy_with(s.mailer_out_path, pd.length, pd.sum);
}

// A progress file read at the start, before anything of any is acted on.
struct Found {
    std::string name;
    std::size_t size = 0;
    bool link = false;
    bool whole = false;  // read as long as the directory says it is
    bool read_failed = false;
    int read_errno = 0;
    Parsed p;
};

// The names a progress file holds must be ours where we put them: a netmail
// temporary of MailerOutPath. A file that holds anything else (planted, or
// damaged in a way its sums do not show) stops the run before it is acted on.
void check_names(const Settings& s, const Found& f) {
    const char* bad = nullptr;
    std::string what;
    const std::string packet = file_part(f.p.ident_name);
    const auto ext = packet.size() >= 4 ? std::string_view(packet).substr(packet.size() - 4) : std::string_view();
    if (f.link) {
        bad = "is a symbolic link";
    } else if (f.p.good_length > 0 && !f.p.has_ident) {
        bad = "does not begin with its packet's record";
    } else if (f.p.has_ident &&
               (!ascii::equal_nocase(dir_part(f.p.ident_name), s.inbound_path) || !ascii::equal_nocase(ext, ".PKT") ||
                std::any_of(packet.begin(), packet.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '*' || c == '?';
                }))) {
        bad = "names a packet that is not one of InboundPath:";
        what = f.p.ident_name;
    } else {
        for (const auto& [off, pd] : f.p.net_pending) {
            if (ascii::equal_nocase(dir_part(pd.temp), s.mailer_out_path) && is_temp_name(file_part(pd.temp))) continue;
            bad = "names a file that is not a temporary of MailerOutPath:";
            what = pd.temp;
            break;
        }
    }
    if (!bad) return;
    log_fmt(LOG_ERROR, "%s %s%s%s; nothing was changed ... exiting.", f.name.c_str(), bad, what.empty() ? "" : " ",
            what.c_str());
    end_program(1);
}

// Settles one progress file; true when nothing of it is left open.
bool settle(const Settings& s, Found& f) {
    Parsed& p = f.p;
    const std::string& name = f.name;
    if (f.read_failed) {
        log_fmt(LOG_ERROR, "Read error on %s (%s) ... the packet is kept.", name.c_str(), std::strerror(f.read_errno));
        error_seen = 1;
        return false;
    }
    g.name = name;
    g.failed = false;
    if (!f.whole) return false;  // changed under us, or not readable whole: left as it is
    // Nothing of it whole: it was cut before its first record was on the
    // disk, so nothing it would vouch for was done.
    if (p.good_length == 0) return platform::remove_file(name);
    // What follows the last sound record can never be read back: it goes
    // before anything is written behind it.
    if (p.good_length < f.size) {
        errno = 0;
        if (!platform::truncate_file(name, p.good_length)) {
            fail(name, errno);
            return false;
        }
    }
    bool settled = true;
    for (Run& run : p.runs) {
        if (!run.trusted()) {
            // Stopped before its files were known to be on the disk: what
            // they hold of it is what counts.
            long n = proven_entries(s.msg_base_path, run);
            if (n < 0) {
                settled = false;
                continue;
            }
            if (run.done) n = std::min<long>(n, run.stored);
            Writer w;
            w.u16(static_cast<std::uint16_t>(run.area));
            w.u32(static_cast<std::uint32_t>(n));
            if (!record(kSettled, w, true)) {
                settled = false;
                continue;
            }
            log_fmt(LOG_NORMAL, "An import into area# %d was stopped: %ld of its messages are in the base.",
                    static_cast<int>(run.area), n);
            run.settled = true;
            run.stored = static_cast<std::uint32_t>(n);
        }
        if (run.linked) continue;
        std::vector<const Entry*> filed;
        for (std::uint32_t i = 0; i < run.stored; ++i) filed.push_back(&run.entries[i]);
        Writer w;
        w.u16(static_cast<std::uint16_t>(run.area));
        if (!complete_links(s.msg_base_path, run.area, filed)) {
            settled = false;
            continue;
        }
        platform::sync_directory(s.msg_base_path);
        if (!record(kLinksSaved, w, false)) settled = false;
    }
    for (const auto& [off, pd] : p.net_pending) {
        std::error_code ec;
        const bool there = std::filesystem::exists(platform::host_path(pd.temp, false), ec);
        if (!netmail_record(handed_over(s, pd, there) ? kNetDone : kNetCancelled, off, true)) {
            settled = false;
            continue;
        }
        if (there) platform::remove_file(pd.temp);
    }
    close_file();
    return settled;
}

// True when the inbound holds the packet of that name: of its spelling, or
// (a name upper-cased, as earlier records spell every packet) of any.
bool packet_present(const std::string& inbound, const std::string& name) {
    const bool any_case = name == ascii::to_upper(name);
    for (const platform::FoundFile& f : platform::find_files(inbound + name))
        if (f.name == name || (any_case && ascii::equal_nocase(f.name, name))) return true;
    return false;
}

// Brings the area's files to the disk; a failure keeps the packet.
bool area_synced() {
    errno = 0;
    if (sync_area()) return true;
    log_fmt(LOG_ERROR, "Write error on area# %d: %s ... the packet is kept.", static_cast<int>(g.area),
            error_text(errno).c_str());
    error_seen = 1;
    g.keep = true;
    return false;
}

}  // namespace

// ------------------------------------------------------------- public

void recover(const Settings& s) {
    g = State{};
    g.inbound = s.inbound_path;
    std::vector<Found> found;
    for (const platform::FoundFile& ff : platform::find_files("*.VIP")) {
        Found f;
        f.name = ff.name;
        f.size = ff.size;
        f.link = ff.symlink;
        std::vector<std::uint8_t> bytes = read_all(f.name, &f.read_failed);
        f.read_errno = errno;
        f.whole = !f.read_failed && bytes.size() == f.size;
        f.p = parse(bytes);
        if (!f.read_failed) check_names(s, f);
        found.push_back(std::move(f));
    }
    for (Found& f : found) {
        const bool settled = settle(s, f);
        const std::string named = file_part(packet_of(f.p));
        const std::string packet = named.empty() ? f.name.substr(0, f.name.size() - 4) + ".PKT" : named;
        if (settled && platform::file_exists(f.name) && !packet_present(s.inbound_path, packet))
            platform::remove_file(f.name);
    }
    g = State{};
}

void begin_packet(const Settings& s, const std::string& packet_path) {
    close_file();
    g = State{};
    g.inbound = s.inbound_path;
    g.msg_base = s.msg_base_path;
    g.packet = packet_path;
    g.name = progress_name(packet_path);
    // The packet's identity: its first bytes (as many as it has, up to a
    // limit); a packet still growing keeps them.
    std::vector<std::uint8_t> head(kIdentBytes);
    {
        std::FILE* f = open_tracked_exact(packet_path, "rb");
        const platform::ReadResult r = f ? platform::read_stream(f, head.data(), head.size()) : platform::ReadResult{};
        const int e = errno;
        if (f) close_tracked(f);
        if (r.failed()) {
            // An identity made of what came before the error would not be
            // the packet's: nothing is filed from it this run.
            fail("Read error on " + packet_path, e);
            return;
        }
        g.ident_len = r.got;
        g.ident_sum = check_sum(head.data(), r.got);
    }
    if (!platform::file_exists(g.name)) return;
    bool read_failed = false;
    std::vector<std::uint8_t> bytes = read_all(g.name, &read_failed);
    if (read_failed) {
        // What it says is unknown: nothing is filed from the packet this run.
        fail("Read error on " + g.name, errno);
        return;
    }
    Parsed p = parse(bytes);
    // An earlier identity is a prefix of the bytes read above.
    const bool same = p.has_ident && p.ident_len <= g.ident_len &&
                      check_sum(head.data(), static_cast<std::size_t>(p.ident_len)) == p.ident_sum;
    if (!same) {
        // Another packet of the same name: what that one did is settled.
        platform::remove_file(g.name);
        return;
    }
    g.ident_len = p.ident_len;
    g.ident_sum = p.ident_sum;
    for (const Run& run : p.runs) {
        if (!run.trusted()) {
            g.unsettled.insert(run.area);
            continue;
        }
        for (std::uint32_t i = 0; i < run.stored; ++i) {
            g.done[run.entries[i].offset] = Done::filed;
            g.filed[run.area].insert(run.entries[i].number);
        }
    }
    for (std::uint64_t off : p.net_done) g.done[off] = Done::handed;
    for (const auto& pending : p.net_pending) {
        // Not known to be handed over or not: not handed over again, and the
        // packet stays until the start of a run can tell.
        g.done[pending.first] = Done::handed;
        error_seen = 1;
        g.keep = true;
    }
    // A torn last record is dropped, so that new records follow sound ones.
    if (p.good_length < bytes.size()) (void)platform::truncate_file(g.name, p.good_length);
}

const Done* done_at(std::uint64_t offset) {
    auto it = g.done.find(offset);
    return it == g.done.end() ? nullptr : &it->second;
}

bool area_unsettled(std::int16_t area) { return g.unsettled.count(area) != 0; }

bool filed_number(std::int16_t area, std::uint32_t number) {
    auto it = g.filed.find(area);
    return it != g.filed.end() && it->second.count(number) != 0;
}

bool area_begin(std::int16_t area, std::uint64_t mes_len, std::uint64_t tx_len, std::uint32_t previous_high) {
    g.area = area;
    g.queued.clear();
    g.written_entries = 0;
    Writer w;
    w.u16(static_cast<std::uint16_t>(area));
    w.u64(mes_len);
    w.u64(tx_len);
    w.u32(previous_high);
    if (!record(kAreaBegin, w, false)) return false;
    set_append_observer(&observe);
    return true;
}

void message_queued(std::uint64_t offset, const NetAddress& msgid, std::uint32_t serial, std::uint32_t number) {
    Entry e;
    e.offset = offset;
    e.msgid = msgid;
    e.serial = serial;
    e.number = number;
    g.queued.push_back(e);
}

bool area_end(std::uint32_t stored, std::uint32_t current_high) {
    set_append_observer(nullptr);
    // The record of what went in reaches the disk first, then the area's
    // files; the messages count as filed once the link save says so (until
    // then the start of a run checks them against the files).
    Writer w;
    w.u16(static_cast<std::uint16_t>(g.area));
    w.u32(stored);
    w.u32(current_high);
    // An area that took nothing (dupes, netmail handed over) has nothing to
    // sync: a lost record of it is found to hold no message of ours.
    const AppendExtent e = append_extent();
    if (e.mes_end == e.mes_begin && e.tx_end == e.tx_begin) return record(kAreaDone, w, false);
    if (!record(kAreaDone, w, true)) return false;
    return area_synced();
}

bool checkpoint() {
    if (!g.file || !sync_file(g.file)) {
        fail(g.name, errno);
        return false;
    }
    return area_synced();
}

void links_saved(std::int16_t area) {
    g.linked.push_back(area);
    g.renames_synced = false;
}

namespace {

// The records that say the link files were saved, once their renames are
// on the disk.
void record_links_saved() {
    sync_link_renames();
    for (std::int16_t area : g.linked) {
        Writer w;
        w.u16(static_cast<std::uint16_t>(area));
        (void)record(kLinksSaved, w, false);
    }
    g.linked.clear();
}

}  // namespace

void sync_link_renames() {
    // One sync of MsgBasePath for every link file the packet saved.
    if (!g.linked.empty() && !g.renames_synced) platform::sync_directory(g.msg_base);
    g.renames_synced = true;
}

bool netmail_pending(std::uint64_t offset, const std::string& temp_name, std::uint64_t length, std::uint64_t digest) {
    Writer w;
    w.u64(offset);
    w.u64(length);
    w.u64(digest);
    w.str(temp_name);
    return record(kNetHanding, w, true);
}

void netmail_done(std::uint64_t offset) { (void)netmail_record(kNetDone, offset, false); }

void netmail_cancelled(std::uint64_t offset) { (void)netmail_record(kNetCancelled, offset, true); }

void end_packet(bool deleted) {
    set_append_observer(nullptr);
    if (!deleted) record_links_saved();
    close_file();
    if (deleted && !g.name.empty() && platform::file_exists(g.name)) {
        // The packet's going is on the disk before its progress goes: never
        // the packet back without what it did.
        platform::sync_directory(g.inbound);
        platform::remove_file(g.name);
    }
    g = State{};
}

bool packet_kept() { return g.failed || g.keep; }

void reset_progress_state() {
    close_file();
    g = State{};
}

}  // namespace progress
