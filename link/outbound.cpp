// VeltoLink out: VeltoOut's packets and the unsent stored netmail of the
// mailer directory handed to binkd, each in the outbound of its route (the
// board's points directly, everything else through the hub).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "common/address.h"
#include "common/kludges.h"
#include "common/ascii.h"
#include "common/startup.h"
#include "common/text.h"
#include "common/le.h"
#include "common/ledger.h"
#include "common/log.h"
#include "common/run.h"
#include "common/packet.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "link/attach.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

constexpr std::uint16_t kAttrSent = 0x0008;
// What a packed message keeps of a stored message's attribute: Private,
// Crash, FileAttached, FileRequest and the receipt requests. The rest
// (Sent, KillSent, Local, InTransit, Hold, ...) is the sender's business.
constexpr std::uint16_t kAttrTravels = 0x7813;
// Stored messages larger than this are not netmail a board sends.
constexpr std::uint32_t kMaxStoredSize = 4u << 20;

std::string addr_text(const NetAddress& a) { return address_text(a, PointShown::always); }

bool less_addr(const NetAddress& a, const NetAddress& b) {
    if (a.zone != b.zone) return a.zone < b.zone;
    if (a.net != b.net) return a.net < b.net;
    if (a.node != b.node) return a.node < b.node;
    return a.point < b.point;
}
struct AddrLess {
    bool operator()(const NetAddress& a, const NetAddress& b) const { return less_addr(a, b); }
};

std::string field(const std::uint8_t* p, std::size_t width) {
    std::size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Absolute host path of a file the flow file names (binkd runs elsewhere).
std::string absolute_host(const std::string& dos) {
    std::string host = platform::host_path(dos, false);
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(host, ec);
    return ec ? host : p.lexically_normal().string();
}

// One stored message of the mailer directory, read whole.
struct Stored {
    std::string path;
    StoredMessageHeader header;
    std::vector<std::uint8_t> text;  // up to (not with) its NUL
    NetAddress dest;
    std::vector<AttachedFile> files;  // the attached files it may carry
};

// Reads the control lines that carry what the header cannot: zones and points.
void address_of(Stored& m, const NetAddress& board) {
    const NetAddress header{board.zone, static_cast<std::int16_t>(m.header.destNet),
                            static_cast<std::int16_t>(m.header.destNode), 0};
    m.dest = parse_kludges(std::string_view(reinterpret_cast<const char*>(m.text.data()), m.text.size()))
                 .destination(header);
}

// The stored messages in the order of their numbers.
std::vector<platform::FoundFile> stored_files(const std::string& dir) {
    std::vector<platform::FoundFile> all = platform::find_files(dir + "*.MSG");
    std::sort(all.begin(), all.end(), [](const platform::FoundFile& a, const platform::FoundFile& b) {
        long x = std::atol(a.name.c_str()), y = std::atol(b.name.c_str());
        return x != y ? x < y : a.name < b.name;
    });
    return all;
}

// Reads a stored message whole: 0, or why it cannot be (an errno value; -1:
// shorter than a header or too large for netmail). A read error, or the file
// ending before the length it had when opened, is never taken for the end of
// the text: a message must not go out cut.
int read_stored(const std::string& path, Stored& m) {
    m.path = path;
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) return errno ? errno : EIO;
    const std::uint64_t length = file_length(f);
    std::uint8_t raw[kStoredHeaderSize];
    platform::ReadResult r = platform::read_stream(f, raw, sizeof raw);
    std::uint64_t got = r.got;
    bool nul = false;
    if (r.whole()) {
        m.header = decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(raw));
        // The text up to its NUL, in one read of the rest of the file.
        m.text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length - got, kMaxStoredSize + 1)));
        r = platform::read_stream(f, m.text.data(), m.text.size());
        got += r.got;
        m.text.resize(r.got);
        const auto z = std::find(m.text.begin(), m.text.end(), std::uint8_t{0});
        nul = z != m.text.end();
        m.text.erase(z, m.text.end());
    }
    int e = 0;
    if (r.failed())
        e = errno ? errno : EIO;
    else if (m.text.size() > kMaxStoredSize)
        e = -1;
    else if (!nul && got < length)
        e = EIO;  // came up short of the file's length
    else if (got < kStoredHeaderSize)
        e = -1;
    if (!platform::close_read_stream(f) && e == 0) e = errno ? errno : EIO;
    return e;
}

void put_string(std::vector<std::uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// A packet from the board to the route holding the messages, as bytes.
std::vector<std::uint8_t> build_packet(const LinkSettings& s, const NetAddress& route,
                                       const std::vector<const Stored*>& msgs) {
    PacketHeader h = our_packet_header(s.bbs_address, route, platform::local_time(platform::now()));
    // The packet password is the one agreed with the hub; points get none.
    if (same_node(route, s.hub_address) && route.point == s.hub_address.point)
        std::memcpy(h.password.data(), s.pkt_password, 8);

    std::vector<std::uint8_t> out(kPacketHeaderSize);
    encode_packet_header(h, std::span<std::uint8_t, kPacketHeaderSize>(out.data(), kPacketHeaderSize));
    for (const Stored* m : msgs) {
        PackedFixed pf;
        pf.msgType = 2;
        pf.origNode = m->header.origNode;
        pf.destNode = m->header.destNode;
        pf.origNet = m->header.origNet;
        pf.destNet = m->header.destNet;
        pf.attribute = static_cast<std::uint16_t>(m->header.attribute & kAttrTravels);
        std::uint8_t fixed[kPackedFixedSize];
        encode_packed_fixed(pf, std::span<std::uint8_t, kPackedFixedSize>(fixed));
        out.insert(out.end(), fixed, fixed + sizeof fixed);
        // A packed string has its field's size with the NUL: a stored field
        // that fills its width without one (another tool's) is cut by a byte.
        put_string(out, field(m->header.dateTime.data(), 19));
        put_string(out, field(m->header.toUserName.data(), 35));
        put_string(out, field(m->header.fromUserName.data(), 35));
        std::string subject = field(m->header.subject.data(), 71);
        if (!m->files.empty()) {
            // The receiver gets the files under their names alone.
            subject.clear();
            for (const AttachedFile& f : m->files) subject += (subject.empty() ? "" : " ") + file_part(f.host);
        }
        put_string(out, subject);
        out.insert(out.end(), m->text.begin(), m->text.end());
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Writes bytes whole under a temporary name in dir; the name in temp.
bool write_temp(const std::string& dir, const std::vector<std::uint8_t>& bytes, std::string& temp, std::FILE*& f) {
    f = open_temp_tracked(dir + "X.PKT", temp);
    if (!f) return false;
    if (platform::write_stream(f, bytes.data(), bytes.size()) != bytes.size()) {
        discard_temp(f, temp);
        f = nullptr;
        return false;
    }
    return true;
}

// Marks a stored message as sent: its attribute word gets the Sent bit.
bool mark_sent(const std::string& path) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb+", &err);
    if (!f) return false;
    std::uint8_t w[2] = {0, 0};
    bool ok = std::fseek(f, kStoredAttributeAt, SEEK_SET) == 0;
    if (ok) {
        // Only a whole word is marked: a short read fails, never writes a word of zeros.
        const platform::ReadResult r = platform::read_stream(f, w, 2);
        ok = r.whole();
        if (!ok && !r.failed()) errno = EIO;
    }
    put_le16(w, static_cast<std::uint16_t>(get_le16(w) | kAttrSent));
    ok = ok && std::fseek(f, kStoredAttributeAt, SEEK_SET) == 0 && platform::write_stream(f, w, 2) == 2;
    ok = platform::flush_to_disk(f) && ok;
    return std::fclose(f) == 0 && ok;
}

// ------------------------------------------------ the hand-over journal
//
// LINKOUT.JNL holds, per route being handed over, the flow lines (F base
// line) and the sources to remove (R path fingerprint) or mark sent (S path
// fingerprint). A source that could not be removed or marked stays in it
// for later runs, which never send it again; a new route's records are
// added beside those, never over them.

bool plain_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos &&
           !has_control_byte(n);
}

using ascii::ends_with_nocase;

// path is "<dir><plain name ending in ext>".
bool file_in(const std::string& dir, const std::string& path, const char* ext) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           plain_name(path.substr(dir.size())) && ends_with_nocase(path, ext);
}

bool hex_digits(const std::string& s, std::size_t at, std::size_t n, unsigned* v) {
    if (at + n > s.size()) return false;
    *v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        char c = s[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        *v = *v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// The address whose outbound base (bso_node_base) this is; false for any
// other path.
bool node_of_base(const LinkSettings& s, const std::string& base, NetAddress* a) {
    const std::string root = s.binkd_outbound;
    if (root.empty() || base.compare(0, root.size(), root) != 0) return false;
    std::size_t at = root.size();
    unsigned zone = static_cast<unsigned>(s.binkd_zone), net = 0, node = 0, point = 0;
    if (at < base.size() && base[at] == '.') {
        if (!hex_digits(base, at + 1, 3, &zone)) return false;
        at += 4;
    }
    if (at >= base.size() || base[at] != '/' || !hex_digits(base, at + 1, 4, &net) ||
        !hex_digits(base, at + 5, 4, &node))
        return false;
    at += 9;
    if (at < base.size()) {
        if (base.compare(at, 5, ".pnt/") != 0 || !hex_digits(base, at + 5, 8, &point) || at + 13 != base.size())
            return false;
    }
    *a = NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net), static_cast<std::int16_t>(node),
                    static_cast<std::int16_t>(point)};
    return bso_node_base(root, s.binkd_zone, *a) == base;
}

// A directory as the attach gate resolves it (links followed), with its
// separator; "" when there is none.
std::string resolved_root(const std::string& dos_dir) {
    if (dos_dir.empty()) return std::string();
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(platform::host_path(dos_dir, false), ec);
    if (ec) return std::string();
    std::string r = p.string();
    return r.empty() || r.back() == '/' ? r : r + "/";
}

bool under_root(const std::string& path, const std::string& root) {
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0;
}

// A path written whole and plainly: absolute, no "." or ".." part, no
// empty part, no control byte.
bool plain_path(const std::string& p) {
    if (p.empty() || p[0] != '/' || !safe_flow_line(p)) return false;
    for (std::size_t a = 1; a <= p.size();) {
        std::size_t b = p.find('/', a);
        if (b == std::string::npos) b = p.size();
        const std::string part = p.substr(a, b - a);
        if (part.empty() || part == "." || part == "..") return false;
        a = b + 1;
    }
    return true;
}

// A file the attach gate lets a message carry: a received file claimed by
// its message ("^", directly in AttachPath), or one of the board's own
// (kept: in AttachPath or a LocalAttachPath directory).
bool attach_line_allowed(const LinkSettings& s, const std::string& line) {
    const bool once = line[0] == '^';
    const std::string path = line.substr(once ? 1 : 0);
    if (!plain_path(path)) return false;
    const std::string attach = resolved_root(s.attach_path);
    if (once) return under_root(path, attach) && path.find('/', attach.size()) == std::string::npos;
    if (under_root(path, attach)) return true;
    for (const std::string& d : s.local_attach_paths)
        if (under_root(path, resolved_root(d))) return true;
    return false;
}

// A file of the node's spool directory (or, from older runs, of the zone's
// spool directory itself).
bool spool_line(const LinkSettings& s, const NetAddress& to, const std::string& line) {
    if (line[0] != '^') return false;
    const std::string path = line.substr(1);
    for (const std::string& dir : {absolute_host(bso_spool_dir(s.binkd_outbound, s.binkd_zone, to)),
                                   absolute_host(bso_zone_dir(s.binkd_outbound, s.binkd_zone, to.zone) + "/" +
                                                 kSpoolDir + "/")})
        if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && plain_name(path.substr(dir.size())))
            return true;
    return false;
}

// A flow line this step writes for a node: a spool file or an attach.
bool flow_line_allowed(const LinkSettings& s, const NetAddress& to, const std::string& line) {
    return safe_flow_line(line) && (spool_line(s, to, line) || attach_line_allowed(s, line));
}

// A record's names are ones this step writes, of the expected shape, inside
// the board's directories or binkd's outbound.
bool record_allowed(const LinkSettings& s, const JournalRecord& r) {
    if (r.fields.size() != 2) return false;
    if (r.tag == 'F') {
        NetAddress to;
        return node_of_base(s, r.fields[0], &to) && flow_line_allowed(s, to, r.fields[1]);
    }
    if (!is_fingerprint(r.fields[1])) return false;
    if (r.tag == 'S') return file_in(s.mailer_out_path, r.fields[0], ".MSG");
    if (r.tag == 'R')
        return file_in(s.mailer_out_path, r.fields[0], ".MSG") || file_in(s.outbound_path, r.fields[0], ".PKT");
    return false;
}

// The journal on disk, checked whole; false (with a line) when it holds a
// record this step never writes: then nothing at all is done.
bool load_out_journal(const LinkSettings& s, std::vector<JournalRecord>& journal, bool* there) {
    *there = read_journal(kOutJournal, journal);
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (record_allowed(s, journal[i])) continue;
        std::string text(1, journal[i].tag);
        for (const std::string& f : journal[i].fields) text += " " + f;
        log_fmt(LOG_ERROR,
                "%s: record %zu (%s) is not one VeltoLink out writes ... nothing was done; check the file, "
                "then remove it.",
                kOutJournal, i + 1, console_safe(text).c_str());
        return false;
    }
    return true;
}

// Writes the records still to do (none: the journal goes).
bool keep_out_journal(const std::vector<JournalRecord>& records) {
    if (!records.empty()) return write_journal(kOutJournal, records);
    if (!platform::file_exists(kOutJournal)) return true;
    if (!drop_journal(kOutJournal)) return false;
    platform::sync_directory(std::string());
    return true;
}

// Adds a journal's flow lines to the flow files (their flags are held). A
// line whose file is gone was listed and sent already. false when a flow
// file cannot be written (base names it, errno tells why).
bool apply_flows(const LinkSettings& s, const std::vector<JournalRecord>& journal, std::string* base_failed) {
    std::map<std::string, std::vector<std::string>> flows;
    std::map<std::string, bool> spool_left;  // per base: a listed spool file is still there
    for (const JournalRecord& r : journal)
        if (r.tag == 'F') {
            const std::string& l = r.fields[1];
            const bool there = platform::file_exists(l.substr(l[0] == '^' ? 1 : 0));
            NetAddress to;
            if (node_of_base(s, r.fields[0], &to) && spool_line(s, to, l))
                spool_left[r.fields[0]] = spool_left[r.fields[0]] || there;
            if (there) flows[r.fields[0]].push_back(l);
        }
    for (const auto& [base, lines] : flows) {
        // binkd sent the route's packets already, and the attached files
        // listed after them (which stay on the board) with them.
        if (spool_left.count(base) && !spool_left[base]) continue;
        if (!append_flow_lines(base, lines)) {
            *base_failed = base;
            return false;
        }
    }
    return true;
}

// Removes or marks sent the sources of handed-over records; returns those
// that could not be (each with an error line). What was removed is made
// durable before the journal that names it goes.
std::vector<JournalRecord> settle_sources(const std::vector<JournalRecord>& journal) {
    std::vector<JournalRecord> left;
    std::vector<std::string> dirs;
    for (const JournalRecord& r : journal) {
        if (r.tag != 'R' && r.tag != 'S') continue;
        const std::string& path = r.fields[0];
        // Gone, marked already, or another file of that name since: done before.
        if (!platform::file_exists(path)) continue;
        const std::string print = fingerprint(path);  // "" unreadable: it stays named
        if (!print.empty() && print != r.fields[1]) continue;
        if (!print.empty() && (r.tag == 'R' ? platform::remove_file(path) : mark_sent(path))) {
            if (r.tag == 'R' && std::find(dirs.begin(), dirs.end(), dir_part(path)) == dirs.end())
                dirs.push_back(dir_part(path));
            continue;
        }
        log_fmt(LOG_ERROR, "%s was handed to binkd but cannot be %s (%s) ... it is not sent again; the next run tries again.",
                path.c_str(), r.tag == 'R' ? "deleted" : "marked sent", std::strerror(errno ? errno : EIO));
        left.push_back(r);
    }
    for (const std::string& d : dirs) platform::sync_directory(d);
    return left;
}

// A source the journal holds as handed over already.
bool handed_over(const std::vector<JournalRecord>& pending, const std::string& path) {
    for (const JournalRecord& r : pending)
        if ((r.tag == 'R' || r.tag == 'S') && r.fields[0] == path) {
            // One that cannot be read now is not taken for another file: it waits.
            const std::string print = fingerprint(path);
            if (print.empty() ? platform::file_exists(path) : print == r.fields[1]) return true;
        }
    return false;
}

// ------------------------------------------------------- binkd's flags

// The busy and call flags of the hub and of the board's points: a stale one
// of ours goes; a stale one of binkd's holds their mail back unseen, so it
// is an error line (or, with StaleBinkdFlags Remove, it goes).
StepResult check_flags(const LinkSettings& s) {
    if (s.binkd_outbound.empty()) return StepResult::clean;
    std::vector<std::string> flags;
    const std::string hub = bso_node_base(s.binkd_outbound, s.binkd_zone, s.hub_address);
    flags.push_back(hub + ".bsy");
    flags.push_back(hub + ".csy");
    NetAddress board = s.bbs_address;
    board.point = 1;
    std::string points = bso_node_base(s.binkd_outbound, s.binkd_zone, board);
    points = points.substr(0, points.find_last_of('/') + 1);
    for (const char* pat : {"*.BSY", "*.CSY"})
        for (const platform::FoundFile& f : platform::find_files(points + pat)) flags.push_back(points + f.name);
    StepResult result = StepResult::clean;
    for (const std::string& flag : flags) {
        FlagState st = inspect_flag(flag);
        if (!st.exists || !st.stale) continue;
        if (st.ours || s.remove_stale_binkd_flags) {
            if (platform::remove_file(flag)) {
                log_fmt(LOG_NORMAL, "Removed %s, a stale flag of %s (%s).", flag.c_str(),
                        st.ours ? "a VeltoLink run that was stopped" : "binkd", st.why.c_str());
                continue;
            }
            log_fmt(LOG_ERROR, "Cannot remove the stale flag %s (%s) ... its node's mail is held.", flag.c_str(),
                    std::strerror(errno ? errno : EIO));
        } else {
            log_fmt(LOG_ERROR,
                    "binkd's flag %s is stale (%s) ... its node's mail is held: delete it once no binkd session "
                    "runs, or set StaleBinkdFlags Remove in %s.",
                    flag.c_str(), st.why.c_str(), kConfigFileName);
        }
        result = StepResult::problems;
    }
    return result;
}

// ------------------------------------------------------ spool leftovers

// The address of a spool directory's name (bso_spool_dir); false for another.
bool node_of_spool(const std::string& name, int zone, NetAddress* a) {
    unsigned net = 0, node = 0, point = 0;
    if (!hex_digits(name, 0, 4, &net) || !hex_digits(name, 4, 4, &node)) return false;
    if (name.size() != 8 && (name.size() != 13 || name[8] != '.' || !hex_digits(name, 9, 4, &point) || point == 0))
        return false;
    *a = NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net), static_cast<std::int16_t>(node),
                    static_cast<std::int16_t>(point)};
    return true;
}

// Spool files no flow line lists were made by a run stopped before its
// journal: their sources are still in place and go with this run, so the
// files go. Stale temporaries of the outbound's directories go as well.
void sweep_spool(const LinkSettings& s, const std::vector<JournalRecord>& pending) {
    std::vector<int> zones;
    for (int z : {static_cast<int>(s.hub_address.zone), static_cast<int>(s.bbs_address.zone)})
        if (std::find(zones.begin(), zones.end(), z) == zones.end()) zones.push_back(z);
    for (int zone : zones) {
        const std::string zd = bso_zone_dir(s.binkd_outbound, s.binkd_zone, zone);
        const std::string spool_root = zd + "/" + kSpoolDir + "/";
        std::vector<std::string> temp_dirs = {spool_root};
        std::vector<std::string> flows;  // every flow file of the zone, points' too
        std::vector<std::string> spools;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(zd, ec)) {
            const std::string n = e.path().filename().string();
            if (e.is_directory(ec) && ends_with_nocase(n, ".pnt")) {
                temp_dirs.push_back(zd + "/" + n + "/");
                for (const platform::FoundFile& f : platform::find_files(zd + "/" + n + "/*.FLO"))
                    flows.push_back(zd + "/" + n + "/" + f.name);
            }
        }
        for (const platform::FoundFile& f : platform::find_files(zd + "/*.FLO")) flows.push_back(zd + "/" + f.name);
        for (const auto& e : std::filesystem::directory_iterator(spool_root, ec))
            if (e.is_directory(ec)) spools.push_back(e.path().filename().string());
        for (const std::string& sp : spools) temp_dirs.push_back(spool_root + sp + "/");
        remove_stale_temporaries_in(temp_dirs);

        std::vector<std::string> listed;  // what a flow file or the journal names
        for (const JournalRecord& r : pending)
            if (r.tag == 'F' && r.fields[1][0] == '^') listed.push_back(r.fields[1].substr(1));
        for (const std::string& flo : flows) {
            std::string text;
            if (!read_flow_file(flo.substr(0, flo.size() - 4), text)) return;  // unreadable: nothing is swept
            for (const std::string& l : flow_file_lines(text))
                if (l[0] == '^' || l[0] == '#') listed.push_back(l.substr(1));
        }
        auto sweep = [&](const std::string& dir) {
            for (const platform::FoundFile& f : platform::find_files(dir + "*")) {
                const std::string path = dir + f.name;
                if (is_temp_name(f.name)) continue;
                if (std::find(listed.begin(), listed.end(), absolute_host(path)) != listed.end()) continue;
                if (platform::remove_file(path))
                    log_fmt(LOG_NORMAL, "Removed %s: no flow file lists it (left by a run that was stopped).",
                            console_safe(path).c_str());
            }
        };
        sweep(spool_root);  // older runs put every node's files there
        for (const std::string& sp : spools) {
            NetAddress to;
            if (!node_of_spool(sp, zone, &to)) continue;
            // Under the node's flag: a run making files for it lists them under it too.
            BusyFlag busy;
            if (!busy.take(bso_node_base(s.binkd_outbound, s.binkd_zone, to))) continue;
            sweep(spool_root + sp + "/");
        }
    }
}

// ------------------------------------------------------------ a route

struct Route {
    std::vector<const Stored*> msgs;
    std::vector<std::string> packets;  // VeltoOut's packets (hub only)
};

// The flow lines of a message's attached files: the board's own are sent
// and kept; a received file goes on once, with the message that claimed it.
std::vector<std::string> attach_flow_lines(const Stored& m) {
    std::vector<std::string> lines;
    for (const AttachedFile& f : m.files) lines.push_back((f.send_once ? "^" : "") + f.host);
    return lines;
}

// Hands one route's mail to binkd under the node's busy flag.
StepResult send_route(LinkRun& run, const NetAddress& to, const Route& r) {
    const LinkSettings& s = run.settings;
    const std::string base = bso_node_base(s.binkd_outbound, s.binkd_zone, to);
    const std::string spool = bso_spool_dir(s.binkd_outbound, s.binkd_zone, to);
    BusyFlag busy;
    if (!busy.take(base)) {
        log_fmt(LOG_NORMAL, "%s is busy (%s.bsy) ... its mail waits for the next round.", addr_text(to).c_str(),
                base.c_str());
        return StepResult::clean;
    }
    if (!make_dirs(spool)) {
        log_fmt(LOG_ERROR, "Cannot create %s ... mail for %s left for the next round.", spool.c_str(),
                addr_text(to).c_str());
        return StepResult::problems;
    }

    // Everything is put in place in the spool first (each file synced and
    // named durably); the flow file lists it only once it is whole, and the
    // sources go only after that.
    std::vector<std::string> made;      // files in the spool (removed again on failure)
    std::vector<std::string> flow;
    auto give_up = [&](const std::string& why) {
        for (const std::string& m : made) platform::remove_file(m);
        log_fmt(LOG_ERROR, "%s ... mail for %s left for the next round.", why.c_str(), addr_text(to).c_str());
        return StepResult::problems;
    };
    std::string net_temp;
    std::FILE* net_file = nullptr;
    if (!r.msgs.empty()) {
        if (!write_temp(spool, build_packet(s, to, r.msgs), net_temp, net_file))
            return give_up("Cannot write a packet in " + spool);
    }

    if (s.bundle == BundleChoice::zip) {
        std::vector<BundleMember> members;
        if (net_file) {
            if (!sync_and_close(net_file)) {
                net_file = nullptr;
                discard_temp(nullptr, net_temp);
                return give_up("Cannot write a packet in " + spool);
            }
            net_file = nullptr;
        }
        char entry[16];
        std::uint32_t n = static_cast<std::uint32_t>(platform::now());
        for (const std::string& p : r.packets) {
            std::snprintf(entry, sizeof entry, "%08" PRIx32 ".pkt", n++);
            members.push_back({p, entry});
        }
        if (!net_temp.empty()) {
            std::snprintf(entry, sizeof entry, "%08" PRIx32 ".pkt", n++);
            members.push_back({net_temp, entry});
        }
        std::string temp, why;
        std::FILE* f = open_temp_tracked(spool + "X.ZIP", temp);
        bool ok = f && write_zip_bundle(f, members, why);
        if (!net_temp.empty()) discard_temp(nullptr, net_temp);
        if (!f) return give_up("Cannot write a bundle in " + spool);
        if (!ok) {
            discard_temp(f, temp);
            return give_up("Cannot make a bundle (" + why + ")");
        }
        const int weekday = platform::local_time(platform::now()).tm_wday;
        bool placed = false;
        std::string name;
        for (int slot = 0; slot < 36 && !placed; ++slot) {
            name = spool + bundle_name(s.bbs_address, to, weekday, slot);
            bool exists = false;
            placed = commit_exclusive(f, temp, name, &exists);
            f = nullptr;
            if (!placed && !exists) break;
        }
        if (!placed) {
            discard_temp(nullptr, temp);
            return give_up("No free bundle name in " + spool);
        }
        made.push_back(name);
        flow.push_back("^" + absolute_host(name));
        log_fmt(LOG_NORMAL, "Bundle %s for %s: %zu packet(s)", name.c_str(), addr_text(to).c_str(), members.size());
    } else {
        if (net_file) {
            std::string name = run.spool_names.next_in(spool);
            bool exists = false;
            bool placed = commit_exclusive(net_file, net_temp, name, &exists);
            while (!placed && exists) {
                name = run.spool_names.next_in(spool);
                placed = commit_exclusive(nullptr, net_temp, name, &exists);
            }
            net_file = nullptr;
            if (!placed) return give_up("Cannot write a packet in " + spool);
            made.push_back(name);
            flow.push_back("^" + absolute_host(name));
            log_fmt(LOG_NORMAL, "Packet %s for %s: %zu netmail message(s)", name.c_str(), addr_text(to).c_str(),
                    r.msgs.size());
        }
        for (const std::string& p : r.packets) {
            // A copy, so that the packet is never in neither place.
            std::string name = run.spool_names.next_in(spool);
            bool exists = false;
            bool placed = copy_file_exclusive(p, name, &exists);
            while (!placed && exists) {
                name = run.spool_names.next_in(spool);
                placed = copy_file_exclusive(p, name, &exists);
            }
            if (!placed) return give_up("Cannot copy " + p + " to " + spool);
            made.push_back(name);
            flow.push_back("^" + absolute_host(name));
            log_fmt(LOG_NORMAL, "Packet %s for %s: %s", name.c_str(), addr_text(to).c_str(), p.c_str());
        }
    }
    for (const Stored* m : r.msgs)
        for (const std::string& l : attach_flow_lines(*m)) flow.push_back(l);
    for (const std::string& l : flow)
        if (!safe_flow_line(l)) return give_up("A control byte in the name " + console_safe(l));

    // The journal first: once it is on disk, the next start finishes the
    // hand-over whatever stops this run, and nothing is sent twice. What an
    // earlier route left in it stays.
    std::vector<JournalRecord> route;
    for (const std::string& l : flow) route.push_back({'F', {base, l}});
    for (const std::string& p : r.packets) route.push_back({'R', {p, fingerprint(p)}});
    for (const Stored* m : r.msgs)
        route.push_back({(m->header.attribute & kAttrKillSent) ? 'R' : 'S', {m->path, fingerprint(m->path)}});
    // A source named without its fingerprint would pass for another file
    // later on: never removed or marked, so sent again.
    for (const JournalRecord& j : route)
        if (j.tag != 'F' && j.fields[1].empty())
            return give_up("Cannot read " + j.fields[0] + " (" + std::strerror(errno ? errno : EIO) + ")");
    std::vector<JournalRecord> journal = run.pending;
    journal.insert(journal.end(), route.begin(), route.end());
    if (!write_journal(kOutJournal, journal))
        return give_up(std::string("Cannot write ") + kOutJournal + " (" + std::strerror(errno ? errno : EIO) + ")");
    std::string failed;
    if (!apply_flows(s, route, &failed)) {
        const std::string why = "Cannot write " + failed + ".flo (" + std::strerror(errno ? errno : EIO) + ")";
        if (!keep_out_journal(run.pending)) {
            // The journal still names the spool files: the next start lists them.
            log_fmt(LOG_ERROR, "%s ... the next run finishes the hand-over to %s.", why.c_str(), addr_text(to).c_str());
            return StepResult::problems;
        }
        return give_up(why);
    }
    std::vector<JournalRecord> left = settle_sources(route);
    StepResult result = left.empty() ? StepResult::clean : StepResult::problems;
    std::vector<JournalRecord> keep = run.pending;
    keep.insert(keep.end(), left.begin(), left.end());
    if (!keep_out_journal(keep)) {
        log_fmt(LOG_ERROR, "Cannot update %s (%s) ... the next run finishes it.", kOutJournal,
                std::strerror(errno ? errno : EIO));
        result = StepResult::problems;
        run.pending = journal;  // what is on disk
    } else {
        run.pending = keep;
    }
    for (const Stored* m : r.msgs)
        if (!handed_over(left, m->path))
            log_fmt(LOG_NORMAL, "Netmail %s for %s (%s) sent via %s%s", m->path.c_str(),
                    field(m->header.toUserName.data(), 36).c_str(), addr_text(m->dest).c_str(), addr_text(to).c_str(),
                    (m->header.attribute & kAttrKillSent) ? "" : ", marked sent");
    return result;
}

}  // namespace

StepResult finish_out_journal(LinkRun& run) {
    const LinkSettings& s = run.settings;
    std::vector<JournalRecord> journal;
    bool there = false;
    if (!load_out_journal(s, journal, &there)) return StepResult::held;  // before anything is touched
    const StepResult flags_seen = check_flags(s);
    if (!there) return flags_seen;
    std::vector<std::string> bases;
    for (const JournalRecord& r : journal)
        if (r.tag == 'F' && std::find(bases.begin(), bases.end(), r.fields[0]) == bases.end())
            bases.push_back(r.fields[0]);
    if (!bases.empty()) log_fmt(LOG_NORMAL, "Finishing the hand-over that a stopped run began (%s).", kOutJournal);
    std::vector<std::unique_ptr<BusyFlag>> flags;
    for (const std::string& b : bases) {
        flags.push_back(std::make_unique<BusyFlag>());
        if (!flags.back()->take(b)) {
            log_fmt(LOG_NORMAL, "%s.bsy is taken ... the hand-over is finished in the next round.", b.c_str());
            // Busy is no error, but a stale flag of binkd's found above is.
            return flags_seen == StepResult::clean ? StepResult::waiting : StepResult::held;
        }
    }
    std::string failed;
    if (!apply_flows(s, journal, &failed)) {
        log_fmt(LOG_ERROR, "Cannot write %s.flo (%s) ... %s waits for the next run.", failed.c_str(),
                std::strerror(errno ? errno : EIO), kOutJournal);
        return StepResult::held;
    }
    // Sources that cannot be removed or marked stay in the journal, each
    // with its line, and are never sent again; the rest of the step goes on.
    std::vector<JournalRecord> left = settle_sources(journal);
    if (!keep_out_journal(left)) {
        log_fmt(LOG_ERROR, "Cannot update %s (%s) ... the next run finishes it.", kOutJournal,
                std::strerror(errno ? errno : EIO));
        return StepResult::held;
    }
    StepResult result = flags_seen;
    if (!left.empty()) add_part(result, StepResult::problems);
    return result;
}

StepResult link_out(LinkRun& run) {
    const LinkSettings& s = run.settings;
    StepResult result = StepResult::clean;
    bool there = false;
    if (!load_out_journal(s, run.pending, &there)) return StepResult::problems;
    sweep_spool(s, run.pending);
    std::vector<Stored> stored;
    AttachGate gate(s);
    for (const platform::FoundFile& found : stored_files(s.mailer_out_path)) {
        if (found.size < kStoredHeaderSize) continue;  // a mailer's empty marker file
        Stored m;
        std::string path = s.mailer_out_path + found.name;
        if (const int e = read_stored(path, m)) {
            if (e > 0)
                log_fmt(LOG_ERROR, "Cannot read %s (%s) ... left in place.", path.c_str(), std::strerror(e));
            else
                log_fmt(LOG_ERROR, "Cannot read %s ... left in place.", path.c_str());
            result = StepResult::problems;
            continue;
        }
        if (m.header.attribute & kAttrSent) continue;
        if (handed_over(run.pending, path)) continue;  // sent; only its removal or mark waits
        address_of(m, s.bbs_address);
        // Netmail for the board itself (its sysop) stays for the sysop to read.
        if (same_node(m.dest, s.bbs_address) && m.dest.point == s.bbs_address.point) continue;
        if (m.header.attribute & kAttrFileAttached) {
            const AttachOutcome admitted =
                gate.admit(path, m.header.attribute, field(m.header.subject.data(), 72), m.files);
            if (admitted != AttachOutcome::go) result = StepResult::problems;
            if (admitted == AttachOutcome::wait) continue;
            if (m.files.empty()) m.header.attribute &= static_cast<std::uint16_t>(~kAttrFileAttached);
        }
        stored.push_back(std::move(m));
    }

    std::map<NetAddress, Route, AddrLess> routes;
    for (const Stored& m : stored) {
        // The board's points are called directly; everything else goes through the hub.
        NetAddress to = same_node(m.dest, s.bbs_address) ? m.dest : s.hub_address;
        routes[to].msgs.push_back(&m);
    }
    std::vector<platform::FoundFile> packets = platform::find_files(s.outbound_path + "*.PKT");
    for (const platform::FoundFile& p : packets)
        if (!handed_over(run.pending, s.outbound_path + p.name))
            routes[s.hub_address].packets.push_back(s.outbound_path + p.name);

    for (const auto& [to, r] : routes) {
        if (stop_requested()) {
            log_stop("the rest of the mail waits for the next round.");
            return StepResult::problems;
        }
        add_part(result, send_route(run, to, r));
    }
    return result;
}
