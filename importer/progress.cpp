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
#include "common/links_in.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace progress {

namespace {

// One import into one area: from its begin record to its done record.
struct Run {
    std::int16_t area = 0;
    std::uint64_t mes0 = 0;
    std::vector<HeaderEntryRecord> entries;  // in header order from mes0 on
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
    IdentRecord ident;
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
    RecordView r;
    for (std::size_t at = 0; view_record(f, at, r) == RecordCut::none && r.sound; at += r.size()) {
        // A done, settled, links-saved or handing record counts only when its
        // fixed part is whole.
        auto whole = [&](std::size_t fixed) { return r.payload.size() >= fixed; };
        switch (static_cast<RecordType>(r.type)) {
            case RecordType::ident:
                out.has_ident = true;
                out.ident = decode_ident(r.payload);
                break;
            case RecordType::area_begin: {
                const AreaBeginRecord begin = decode_area_begin(r.payload);
                Run run;
                run.area = begin.area;
                run.mes0 = begin.mes_length;
                last_run[run.area] = out.runs.size();
                out.runs.push_back(run);
                break;
            }
            case RecordType::header_piece: {
                HeaderPieceRecord piece = decode_header_piece(r.payload);
                Run* run = latest(piece.area);
                // The piece's offset is not needed: the entries follow one
                // another from mes0.
                if (piece.entries.size() > piece.count) piece.entries.resize(piece.count);
                if (run && !run->done)
                    run->entries.insert(run->entries.end(), piece.entries.begin(), piece.entries.end());
                break;
            }
            case RecordType::area_done: {
                const AreaDoneRecord done = decode_area_done(r.payload);
                Run* run = latest(done.area);
                if (whole(kAreaDoneSize) && run && !run->done) {
                    run->done = true;
                    run->stored = std::min<std::uint32_t>(done.stored, static_cast<std::uint32_t>(run->entries.size()));
                }
                break;
            }
            case RecordType::settled: {
                const SettledRecord settled = decode_settled(r.payload);
                Run* run = latest(settled.area);
                if (whole(kSettledSize) && run) {
                    run->done = run->settled = true;
                    run->stored =
                        std::min<std::uint32_t>(settled.stored, static_cast<std::uint32_t>(run->entries.size()));
                }
                break;
            }
            case RecordType::links_saved: {
                Run* run = latest(decode_links_saved(r.payload).area);
                if (whole(kLinksSavedSize) && run && run->done) run->linked = true;
                break;
            }
            case RecordType::net_pending: {
                NetPendingRecord pending = decode_net_pending(r.payload);
                out.net_pending[pending.packet_offset] = Pending{std::move(pending.temp)};
                break;
            }
            case RecordType::net_handing: {
                NetHandingRecord handing = decode_net_handing(r.payload);
                if (whole(kNetHandingFixedSize))
                    out.net_pending[handing.packet_offset] =
                        Pending{std::move(handing.temp), true, handing.length, handing.digest};
                break;
            }
            case RecordType::net_done: {
                const std::uint64_t off = decode_net_offset(r.payload).packet_offset;
                out.net_done.insert(off);
                out.net_pending.erase(off);
                break;
            }
            case RecordType::net_cancelled:
                out.net_pending.erase(decode_net_offset(r.payload).packet_offset);
                break;
            default:
                break;
        }
        out.good_length = at + r.size();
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

// The packet a progress file names in its first record ("" when it has none).
std::string packet_of(const Parsed& p) { return p.has_ident ? p.ident.packet : std::string(); }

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

bool put_record(std::FILE* f, RecordType type, const std::vector<std::uint8_t>& payload) {
    const std::vector<std::uint8_t> rec = frame_record(type, payload);
    errno = 0;
    return tracked_write(f, rec.data(), rec.size()) && tracked_flush(f);
}

bool sync_file(std::FILE* f) {
    errno = 0;
    return platform::flush_to_disk(f);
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
    for (const HeaderEntryRecord& e : run.entries) {
        std::uint64_t at = run.mes0 + static_cast<std::uint64_t>(n) * kMessageHeaderSize;
        if (!read_at(m, at, h, sizeof h) || check_sum(h, sizeof h) != e.sum) break;
        if (static_cast<std::uint64_t>(get_le32(h + kHeaderLastBlockAt)) * kTextBlockSize > text_end) break;
        ++n;
    }
    close_tracked(m);
    return n;
}

// The link records of the filed messages of area, added where missing.
// keep is set when the packet must stay.
bool complete_links(LinksIn& links, std::int16_t area, const std::vector<const HeaderEntryRecord*>& filed,
                    bool& keep) {
    std::vector<const HeaderEntryRecord*> with_id;
    for (const HeaderEntryRecord* e : filed)
        if (e->serial != 0 && e->msg_number != 0) with_id.push_back(e);
    if (with_id.empty()) return true;
    const LinksOpen opened = links.open(area, static_cast<std::int32_t>(with_id.size()));
    if (opened != LinksOpen::opened) {
        // Short of memory it only waits; anything else keeps the packet.
        const bool saved = links.save() == LinksSave::saved;
        if (opened != LinksOpen::no_memory || !saved) {
            keep = true;
        }
        return false;
    }
    for (const HeaderEntryRecord* e : with_id)
        if (links.find(e->msgid, e->serial) == 0) links.add(e->msgid, e->serial, e->msg_number);
    if (links.read_failed()) {
        keep = true;
    }
    if (links.save() != LinksSave::saved) {
        keep = true;
        return false;
    }
    return true;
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

// The names a progress file holds must be ours where we put them: a netmail
// temporary of MailerOutPath. A file that holds anything else (planted, or
// damaged in a way its sums do not show) stops the run before it is acted on.
void check_names(const Settings& s, const std::string& name, bool link, const Parsed& p) {
    const char* bad = nullptr;
    std::string what;
    const std::string packet = file_part(p.ident.packet);
    const auto ext = packet.size() >= 4 ? std::string_view(packet).substr(packet.size() - 4) : std::string_view();
    if (link) {
        bad = "is a symbolic link";
    } else if (p.good_length > 0 && !p.has_ident) {
        bad = "does not begin with its packet's record";
    } else if (p.has_ident &&
               (!ascii::equal_nocase(dir_part(p.ident.packet), s.inbound_path) || !ascii::equal_nocase(ext, ".PKT") ||
                std::any_of(packet.begin(), packet.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '*' || c == '?';
                }))) {
        bad = "names a packet that is not one of InboundPath:";
        what = p.ident.packet;
    } else {
        for (const auto& [off, pd] : p.net_pending) {
            if (ascii::equal_nocase(dir_part(pd.temp), s.mailer_out_path) && is_temp_name(file_part(pd.temp))) continue;
            bad = "names a file that is not a temporary of MailerOutPath:";
            what = pd.temp;
            break;
        }
    }
    if (!bad) return;
    log_fmt(LOG_ERROR, "%s %s%s%s; nothing was changed ... exiting.", name.c_str(), bad, what.empty() ? "" : " ",
            what.c_str());
    end_program(1);
}

// True when the inbound holds the packet of that name: of its spelling, or
// (a name upper-cased, as earlier records spell every packet) of any.
bool packet_present(const std::string& inbound, const std::string& name) {
    const bool any_case = name == ascii::to_upper(name);
    for (const platform::FoundFile& f : platform::find_files(inbound + name))
        if (f.name == name || (any_case && ascii::equal_nocase(f.name, name))) return true;
    return false;
}

}  // namespace

// A progress file read at the start, before anything of any is acted on.
struct Log::Found {
    std::string name;
    std::size_t size = 0;
    bool link = false;
    bool whole = false;  // read as long as the directory says it is
    bool read_failed = false;
    int read_errno = 0;
    Parsed p;
};

// ------------------------------------------------------------- the open file

Log::Log(const Settings& s) : settings_(s) {}

Log::~Log() { reset(); }

void Log::reset() {
    observing_ = false;
    close_file();
    p_ = Packet{};
}

void Log::fail(const std::string& what, int e) {
    if (!p_.failed) {
        log_fmt(LOG_ERROR, "%s: %s ... the packet is kept.", what.c_str(), error_text(e).c_str());
    }
    p_.failed = true;
}

// Opens (creating it with its identity record when new) the progress file.
bool Log::ensure_open() {
    if (p_.failed) return false;
    if (p_.file) return true;
    std::string n = p_.name;
    const bool existed = platform::file_exists(n);
    errno = 0;
    p_.file = open_tracked(n, existed ? "abn" : "wbn");
    if (!p_.file) {
        fail(p_.name, errno);
        return false;
    }
    if (!existed) {
        // The identity must be on the disk before anything it vouches for,
        // and the file's name with it.
        if (!put_record(p_.file, RecordType::ident, encode_ident(p_.ident)) || !sync_file(p_.file)) {
            fail(p_.name, errno);
            return false;
        }
        platform::sync_directory("");
    }
    return true;
}

bool Log::record(RecordType type, const std::vector<std::uint8_t>& payload, bool sync) {
    if (!ensure_open()) return false;
    if (!put_record(p_.file, type, payload) || (sync && !sync_file(p_.file))) {
        fail(p_.name, errno);
        return false;
    }
    return true;
}

// The records of a netmail message: its packet offset.
bool Log::netmail_record(RecordType type, std::uint64_t offset, bool sync) {
    return record(type, encode_net_offset({offset}), sync);
}

// Called before each piece of appends reaches the area's files.
bool Log::observe(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    // Text needs no record: a header goes to its file only after its blocks
    // went to theirs, and blocks no header points at are no message.
    if (!headers) return true;
    const std::size_t count = n / kMessageHeaderSize;
    HeaderPieceRecord piece{p_.area, offset, static_cast<std::uint32_t>(count), {}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* header = data + i * kMessageHeaderSize;
        HeaderEntryRecord e;
        if (p_.written_entries + i < p_.queued.size()) e = p_.queued[p_.written_entries + i];
        e.msg_number = get_le32(header + kHeaderMsgNumberAt);
        e.sum = check_sum(header, kMessageHeaderSize);
        piece.entries.push_back(e);
    }
    // On the disk before the headers can be: a disk may write the area's
    // pages back before ours, and headers this file does not know of would
    // be filed again by the next run.
    if (!record(RecordType::header_piece, encode_header_piece(piece), true)) return false;
    p_.written_entries += count;
    return true;
}

void Log::close_file() {
    if (p_.file) close_tracked(p_.file);
    p_.file = nullptr;
}

// Settles one progress file; true when nothing of it is left open.
bool Log::settle(Found& f, LinksIn& links) {
    const Settings& s = settings_;
    Parsed& p = f.p;
    const std::string& name = f.name;
    if (f.read_failed) {
        log_fmt(LOG_ERROR, "Read error on %s (%s) ... the packet is kept.", name.c_str(), std::strerror(f.read_errno));
        recovery_kept_ = true;
        return false;
    }
    p_.name = name;
    p_.failed = false;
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
            if (!record(RecordType::settled, encode_settled({run.area, static_cast<std::uint32_t>(n)}), true)) {
                settled = false;
                continue;
            }
            log_fmt(LOG_NORMAL, "An import into area# %d was stopped: %ld of its messages are in the base.",
                    static_cast<int>(run.area), n);
            run.settled = true;
            run.stored = static_cast<std::uint32_t>(n);
        }
        if (run.linked) continue;
        std::vector<const HeaderEntryRecord*> filed;
        for (std::uint32_t i = 0; i < run.stored; ++i) filed.push_back(&run.entries[i]);
        if (!complete_links(links, run.area, filed, recovery_kept_)) {
            settled = false;
            continue;
        }
        platform::sync_directory(s.msg_base_path);
        if (!record(RecordType::links_saved, encode_links_saved({run.area}), false)) settled = false;
    }
    for (const auto& [off, pd] : p.net_pending) {
        std::error_code ec;
        const bool there = std::filesystem::exists(platform::host_path(pd.temp, false), ec);
        if (!netmail_record(handed_over(s, pd, there) ? RecordType::net_done : RecordType::net_cancelled, off, true)) {
            settled = false;
            continue;
        }
        if (there) platform::remove_file(pd.temp);
    }
    close_file();
    return settled;
}

// The progress file first (its area-done record: the records of the
// headers went to the disk before the headers were written, in observe);
// then the area's files (text first); then the link files owed, whose
// records are of messages synced before them. The area's files are being written already and the owed ones
// are asked to start, so that the progress file's commit of the journal
// takes them all and the syncs after it wait for little. False when the
// progress file or an area file failed; a link file that failed keeps the
// packet and leaves every link save of it unrecorded (the start of the next
// run completes them).
bool Log::sync_area(MsgArea& area) {
    owed_.start_writeback();
    if (!sync_file(p_.file)) {
        fail(p_.name, errno);
        return false;
    }
    if (!area_synced(area)) return false;
    (void)sync_owed();
    return true;
}

// Also tells a failure of an owed sync made before a file was opened again.
bool Log::sync_owed() {
    (void)owed_.sync();
    std::string name;
    int e = 0;
    if (!owed_.take_failure(name, e)) return true;
    log_fmt(LOG_ERROR, "Write error on %s: %s ... the packet is kept.", name.c_str(), error_text(e).c_str());
    p_.keep = true;
    p_.links_unsynced = true;
    return false;
}

// Brings the area's files to the disk; a failure keeps the packet.
bool Log::area_synced(MsgArea& area) {
    errno = 0;
    if (area.sync()) return true;
    log_fmt(LOG_ERROR, "Write error on area# %d: %s ... the packet is kept.", static_cast<int>(p_.area),
            error_text(errno).c_str());
    p_.keep = true;
    return false;
}

// ------------------------------------------------------------- public

void Log::recover(LinksIn& links) {
    reset();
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
        if (!f.read_failed) check_names(settings_, f.name, f.link, f.p);
        found.push_back(std::move(f));
    }
    for (Found& f : found) {
        const bool settled = settle(f, links);
        if (p_.failed) recovery_kept_ = true;
        const std::string named = file_part(packet_of(f.p));
        const std::string packet = named.empty() ? f.name.substr(0, f.name.size() - 4) + ".PKT" : named;
        if (settled && platform::file_exists(f.name) && !packet_present(settings_.inbound_path, packet))
            platform::remove_file(f.name);
    }
    reset();
    // Settled: from now on a link file's append is synced with the next
    // progress sync. (The link files completed above were synced before
    // their saves were recorded.)
    links.owe_syncs_to(&owed_);
}

void Log::begin_packet(const std::string& packet_path, std::span<const std::uint8_t> first_bytes) {
    reset();
    p_.name = progress_name(packet_path);
    const std::span<const std::uint8_t> head = first_bytes.first(std::min(first_bytes.size(), kIdentBytes));
    p_.ident = IdentRecord{static_cast<std::uint64_t>(head.size()), check_sum(head.data(), head.size()), packet_path};
    if (!platform::file_exists(p_.name)) return;
    bool read_failed = false;
    std::vector<std::uint8_t> bytes = read_all(p_.name, &read_failed);
    if (read_failed) {
        // What it says is unknown: nothing is filed from the packet this run.
        fail("Read error on " + p_.name, errno);
        return;
    }
    Parsed p = parse(bytes);
    // An earlier identity is a prefix of the bytes read above.
    const bool same = p.has_ident && p.ident.hashed_length <= p_.ident.hashed_length &&
                      check_sum(head.data(), static_cast<std::size_t>(p.ident.hashed_length)) == p.ident.sum;
    if (!same) {
        // Another packet of the same name: what that one did is settled.
        platform::remove_file(p_.name);
        return;
    }
    p_.ident.hashed_length = p.ident.hashed_length;
    p_.ident.sum = p.ident.sum;
    for (const Run& run : p.runs) {
        if (!run.trusted()) {
            p_.unsettled.insert(run.area);
            continue;
        }
        for (std::uint32_t i = 0; i < run.stored; ++i) {
            p_.done[run.entries[i].packet_offset] = Done::filed;
            p_.filed[run.area].insert(run.entries[i].msg_number);
        }
    }
    for (std::uint64_t off : p.net_done) p_.done[off] = Done::handed;
    for (const auto& pending : p.net_pending) {
        // Not known to be handed over or not: not handed over again, and the
        // packet stays until the start of a run can tell.
        p_.done[pending.first] = Done::handed;
        p_.keep = true;
    }
    // A torn last record is dropped, so that new records follow sound ones.
    if (p.good_length < bytes.size()) (void)platform::truncate_file(p_.name, p.good_length);
}

const Done* Log::done_at(std::uint64_t offset) const {
    auto it = p_.done.find(offset);
    return it == p_.done.end() ? nullptr : &it->second;
}

bool Log::area_unsettled(std::int16_t area) const { return p_.unsettled.count(area) != 0; }

bool Log::filed_number(std::int16_t area, std::uint32_t number) const {
    auto it = p_.filed.find(area);
    return it != p_.filed.end() && it->second.count(number) != 0;
}

bool Log::area_begin(std::int16_t area, std::uint64_t mes_len, std::uint64_t tx_len, std::uint32_t previous_high) {
    p_.area = area;
    p_.queued.clear();
    p_.written_entries = 0;
    if (!record(RecordType::area_begin, encode_area_begin({area, mes_len, tx_len, previous_high}), false)) return false;
    observing_ = true;
    return true;
}

bool Log::observe_append(bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    return !observing_ || observe(headers, offset, data, n);
}

void Log::message_queued(std::uint64_t offset, const NetAddress& msgid, std::uint32_t serial, std::uint32_t number) {
    HeaderEntryRecord e;
    e.packet_offset = offset;
    e.msgid = msgid;
    e.serial = serial;
    e.msg_number = number;
    p_.queued.push_back(e);
}

bool Log::area_end(MsgArea& area, std::uint32_t stored, std::uint32_t current_high) {
    observing_ = false;
    // The record of what went in reaches the disk first, then the area's
    // files; the messages count as filed once the link save says so (until
    // then the start of a run checks them against the files).
    const std::vector<std::uint8_t> done = encode_area_done({p_.area, stored, current_high});
    // An area that took nothing (dupes, netmail handed over) has nothing to
    // sync: a lost record of it is found to hold no message of ours.
    const AppendExtent e = area.append_extent();
    if (e.mes_end == e.mes_begin && e.tx_end == e.tx_begin) return record(RecordType::area_done, done, false);
    return record(RecordType::area_done, done, false) && sync_area(area);
}

bool Log::checkpoint(MsgArea& area) {
    if (!p_.file) {
        fail(p_.name, errno);
        return false;
    }
    return sync_area(area);
}

void Log::links_saved(std::int16_t area) {
    p_.linked.push_back(area);
    p_.renames_synced = false;
}

// The records that say the link files were saved, once they and their
// renames are on the disk.
void Log::record_links_saved() {
    if (sync_link_renames() && !p_.links_unsynced) {
        for (std::int16_t area : p_.linked) {
            (void)record(RecordType::links_saved, encode_links_saved({area}), false);
        }
    }
    p_.linked.clear();
}

bool Log::sync_link_renames() {
    const bool synced = sync_owed();
    // One sync of MsgBasePath for every link file the packet saved.
    if (!p_.linked.empty() && !p_.renames_synced) platform::sync_directory(settings_.msg_base_path);
    p_.renames_synced = true;
    return synced;
}

bool Log::netmail_pending(std::uint64_t offset, const std::string& temp_name, std::uint64_t length,
                          std::uint64_t digest) {
    return record(RecordType::net_handing, encode_net_handing({offset, length, digest, temp_name}), true);
}

void Log::netmail_done(std::uint64_t offset) { (void)netmail_record(RecordType::net_done, offset, false); }

void Log::netmail_cancelled(std::uint64_t offset) { (void)netmail_record(RecordType::net_cancelled, offset, true); }

void Log::end_packet(bool deleted) {
    observing_ = false;
    if (!deleted) record_links_saved();
    close_file();
    if (deleted && !p_.name.empty() && platform::file_exists(p_.name)) {
        // The packet's going is on the disk before its progress goes: never
        // the packet back without what it did.
        platform::sync_directory(settings_.inbound_path);
        platform::remove_file(p_.name);
    }
    p_ = Packet{};
}

}  // namespace progress
