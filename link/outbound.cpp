// VeltoLink out: VeltoOut's packets and the unsent stored netmail of the
// mailer directory handed to binkd, each in the outbound of its route (the
// board's points directly, everything else through the hub).
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "common/address.h"
#include "common/le.h"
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

int as_int(std::int16_t v) { return v; }

std::string addr_text(const NetAddress& a) {
    char b[48];
    std::snprintf(b, sizeof b, "%d:%d/%d.%d", as_int(a.zone), as_int(a.net), as_int(a.node), as_int(a.point));
    return b;
}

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
    m.dest = NetAddress{board.zone, static_cast<std::int16_t>(m.header.destNet),
                        static_cast<std::int16_t>(m.header.destNode), 0};
    std::size_t i = 0;
    const std::vector<std::uint8_t>& t = m.text;
    while (i < t.size()) {
        std::size_t j = i;
        while (j < t.size() && t[j] != '\r' && t[j] != '\n') ++j;
        if (j > i && t[i] == 0x01) {
            std::string line(reinterpret_cast<const char*>(&t[i + 1]), j - i - 1);
            if (line.rfind("INTL ", 0) == 0) {
                NetAddress to;
                if (parse_address(line.c_str() + 5, to)) {
                    m.dest.zone = to.zone;
                    m.dest.net = to.net;
                    m.dest.node = to.node;
                }
            } else if (line.rfind("TOPT ", 0) == 0) {
                m.dest.point = static_cast<std::int16_t>(std::atoi(line.c_str() + 5));
            }
        }
        i = j + 1;
    }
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

bool read_stored(const std::string& path, Stored& m) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) return false;
    std::uint8_t raw[kStoredHeaderSize];
    bool ok = std::fread(raw, 1, sizeof raw, f) == sizeof raw;
    if (ok) {
        m.header = decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(raw));
        std::uint8_t buf[8192];
        std::size_t n = 0;
        bool nul = false;
        while (!nul && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            const void* z = std::memchr(buf, 0, n);
            std::size_t keep = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - buf) : n;
            m.text.insert(m.text.end(), buf, buf + keep);
            nul = z != nullptr;
            if (m.text.size() > kMaxStoredSize) ok = false;
        }
        if (std::ferror(f)) ok = false;
    }
    std::fclose(f);
    m.path = path;
    return ok;
}

// Fresh names in the spool directory (lower case, as binkd's own files).
struct OutState {
    FreshNames spool{false, ".pkt"};
};
OutState g_out;

std::string fresh_spool_name(const std::string& spool) { return g_out.spool.next_in(spool); }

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
    std::uint8_t w[2];
    bool ok = std::fseek(f, kStoredAttributeAt, SEEK_SET) == 0 && std::fread(w, 1, 2, f) == 2;
    put_le16(w, static_cast<std::uint16_t>(get_le16(w) | kAttrSent));
    ok = ok && std::fseek(f, kStoredAttributeAt, SEEK_SET) == 0 && platform::write_stream(f, w, 2) == 2;
    ok = platform::flush_to_disk(f) && ok;
    return std::fclose(f) == 0 && ok;
}

// The lines of a node's flow file that are not in it yet.
std::vector<std::string> missing_flow_lines(const std::string& base, const std::vector<std::string>& lines) {
    std::string have;
    platform::FileError err = platform::FileError::none;
    if (std::FILE* f = platform::open_file(base + ".flo", "rb", &err)) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) have.append(buf, n);
        std::fclose(f);
    }
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (have.find(l + "\n") == std::string::npos && have.find(l + "\r\n") == std::string::npos) out.push_back(l);
    return out;
}

enum class Applied { done, flow_failed, left };

// Carries out an outbound journal: the flow lines that are not there yet
// (F base line), then the sources removed (R path) or marked sent (S path).
// The journal goes once all is done.
Applied apply_out_journal(const std::vector<JournalRecord>& journal, int& errors) {
    std::map<std::string, std::vector<std::string>> flows;
    for (const JournalRecord& r : journal)
        if (r.tag == 'F' && r.fields.size() >= 2) flows[r.fields[0]].push_back(r.fields[1]);
    for (const auto& [base, lines] : flows)
        if (!append_flow_lines(base, missing_flow_lines(base, lines))) return Applied::flow_failed;
    bool all = true;
    for (const JournalRecord& r : journal) {
        if ((r.tag != 'R' && r.tag != 'S') || r.fields.empty()) continue;
        const std::string& path = r.fields[0];
        // Gone, marked already, or another file of that name since: done before the stop.
        if (!platform::file_exists(path)) continue;
        if (r.fields.size() >= 2 && fingerprint(path) != r.fields[1]) continue;
        if (r.tag == 'R' ? platform::remove_file(path) : mark_sent(path)) continue;
        log_fmt(LOG_ERROR, "%s was handed to binkd but cannot be %s ... the next run tries again.", path.c_str(),
                r.tag == 'R' ? "deleted" : "marked sent");
        ++errors;
        all = false;
    }
    if (!all) return Applied::left;
    if (!drop_journal(kOutJournal)) {
        log_fmt(LOG_ERROR, "Cannot remove %s ... the next run finishes it.", kOutJournal);
        ++errors;
        return Applied::left;
    }
    return Applied::done;
}

struct Route {
    std::vector<const Stored*> msgs;
    std::vector<std::string> packets;  // VeltoOut's packets (hub only)
};

// Hands one route's mail to binkd under the node's busy flag. Returns the
// number of error lines.
int send_route(const LinkSettings& s, const NetAddress& to, const Route& r) {
    const std::string base = bso_node_base(s.binkd_outbound, s.binkd_zone, to);
    const std::string spool = bso_zone_dir(s.binkd_outbound, s.binkd_zone, to.zone) + "/velto/";
    if (!make_dirs(spool)) {
        log_fmt(LOG_ERROR, "Cannot create %s ... mail for %s left for the next round.", spool.c_str(),
                addr_text(to).c_str());
        return 1;
    }
    BusyFlag busy;
    if (!busy.take(base)) {
        log_fmt(LOG_NORMAL, "%s is busy (%s.bsy) ... its mail waits for the next round.", addr_text(to).c_str(),
                base.c_str());
        return 0;
    }

    // Everything is put in place in the spool first; the flow file lists it
    // only once it is whole, and the sources go only after that.
    std::vector<std::string> made;      // files in the spool (removed again on failure)
    std::vector<std::string> flow;
    auto give_up = [&](const std::string& why) {
        for (const std::string& m : made) platform::remove_file(m);
        log_fmt(LOG_ERROR, "%s ... mail for %s left for the next round.", why.c_str(), addr_text(to).c_str());
        return 1;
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
            std::string name = fresh_spool_name(spool);
            bool exists = false;
            bool placed = commit_exclusive(net_file, net_temp, name, &exists);
            while (!placed && exists) {
                name = fresh_spool_name(spool);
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
            std::string name = fresh_spool_name(spool);
            bool exists = false;
            bool placed = copy_file_exclusive(p, name, &exists);
            while (!placed && exists) {
                name = fresh_spool_name(spool);
                placed = copy_file_exclusive(p, name, &exists);
            }
            if (!placed) return give_up("Cannot copy " + p + " to " + spool);
            made.push_back(name);
            flow.push_back("^" + absolute_host(name));
            log_fmt(LOG_NORMAL, "Packet %s for %s: %s", name.c_str(), addr_text(to).c_str(), p.c_str());
        }
    }
    // The board's own attaches are sent and kept; a received file goes on
    // once, with the message that claimed it.
    for (const Stored* m : r.msgs)
        for (const AttachedFile& f : m->files) flow.push_back((f.send_once ? "^" : "") + f.host);
    // The journal first: once it is on disk, the next start finishes the
    // hand-over whatever stops this run, and nothing is sent twice.
    std::vector<JournalRecord> journal;
    for (const std::string& l : flow) journal.push_back({'F', {base, l}});
    for (const std::string& p : r.packets) journal.push_back({'R', {p, fingerprint(p)}});
    for (const Stored* m : r.msgs)
        journal.push_back({(m->header.attribute & kAttrKillSent) ? 'R' : 'S', {m->path, fingerprint(m->path)}});
    if (!write_journal(kOutJournal, journal)) return give_up(std::string("Cannot write ") + kOutJournal);
    int errors = 0;
    Applied a = apply_out_journal(journal, errors);
    if (a == Applied::flow_failed) {
        drop_journal(kOutJournal);
        return give_up("Cannot write " + base + ".flo");
    }
    if (a == Applied::done) {
        for (const Stored* m : r.msgs)
            log_fmt(LOG_NORMAL, "Netmail %s for %s (%s) sent via %s%s", m->path.c_str(),
                    field(m->header.toUserName.data(), 36).c_str(), addr_text(m->dest).c_str(), addr_text(to).c_str(),
                    (m->header.attribute & kAttrKillSent) ? "" : ", marked sent");
    }
    return errors;
}

}  // namespace

int finish_out_journal(const LinkSettings& s) {
    (void)s;
    std::vector<JournalRecord> journal;
    if (!read_journal(kOutJournal, journal)) return 0;
    log_fmt(LOG_NORMAL, "Finishing the hand-over that a stopped run began (%s).", kOutJournal);
    std::vector<std::string> bases;
    for (const JournalRecord& r : journal)
        if (r.tag == 'F' && !r.fields.empty() && std::find(bases.begin(), bases.end(), r.fields[0]) == bases.end())
            bases.push_back(r.fields[0]);
    std::vector<std::unique_ptr<BusyFlag>> flags;
    for (const std::string& b : bases) {
        flags.push_back(std::make_unique<BusyFlag>());
        if (!flags.back()->take(b)) {
            log_fmt(LOG_NORMAL, "%s.bsy is taken ... the hand-over is finished in the next round.", b.c_str());
            return -1;
        }
    }
    int errors = 0;
    if (apply_out_journal(journal, errors) == Applied::flow_failed) {
        log_fmt(LOG_ERROR, "Cannot write a flow file ... %s waits for the next run.", kOutJournal);
        return errors + 1;
    }
    return errors;
}

void reset_link_state() {
    g_out = OutState{};
    reset_inbound_state();
}

int link_out(const LinkSettings& s) {
    int errors = 0;
    std::vector<Stored> stored;
    AttachGate gate(s);
    for (const platform::FoundFile& found : stored_files(s.mailer_out_path)) {
        if (found.size < kStoredHeaderSize) continue;  // a mailer's empty marker file
        Stored m;
        std::string path = s.mailer_out_path + found.name;
        if (!read_stored(path, m)) {
            log_fmt(LOG_ERROR, "Cannot read %s ... left in place.", path.c_str());
            ++errors;
            continue;
        }
        if (m.header.attribute & kAttrSent) continue;
        address_of(m, s.bbs_address);
        // Netmail for the board itself (its sysop) stays for the sysop to read.
        if (same_node(m.dest, s.bbs_address) && m.dest.point == s.bbs_address.point) continue;
        if (m.header.attribute & kAttrFileAttached) {
            if (gate.admit(path, m.header.attribute, field(m.header.subject.data(), 72), m.files, errors) ==
                AttachOutcome::wait)
                continue;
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
    for (const platform::FoundFile& p : packets) routes[s.hub_address].packets.push_back(s.outbound_path + p.name);

    for (const auto& [to, r] : routes) {
        if (stop_requested()) {
            log_stop("the rest of the mail waits for the next round.");
            return errors + 1;
        }
        errors += send_route(s, to, r);
    }
    return errors;
}
