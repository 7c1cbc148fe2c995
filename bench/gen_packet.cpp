// Makes the import benchmark's input: a hub packet of echomail spread over
// many areas, a board whose areas already hold messages, and the same board
// for crashmail (JAM areas, with a seed packet that puts the board's old
// messages into them).
//
//   gen_packet OUTDIR [--messages N] [--areas A] [--existing E] [--seed S]
//              [--bare-old] [--no-crashmail] [--typed-text] [--packet-only]
//
// Defaults: 50,000 messages over 50 areas (1,000 each), 1,000 old messages
// per area. Written under OUTDIR:
//   board/             VELTO.CFG, MSGBASE (areas 3.. with E messages each and
//                      their link files), POINTERS.IDX, INBOUND, OUTBOUND,
//                      MAILER, ATTACH
//   toss.pkt           the packet to import
//   seed.pkt           the board's old messages as a packet (for crashmail)
//   crashmail/         crashmail.prefs and its directories, JAM areas in jam/
//
// Messages: 10 to 40 lines of 60 to 75 characters of words, MSGID on each,
// a REPLY on one in four (to an old message of the area or an earlier one of
// the packet), PID, tear line, origin, SEEN-BY and PATH; the areas take turns
// in a shuffled order, as a hub's toss mixes them. Fixed seed: the same
// arguments make the same bytes. --bare-old gives the old messages no text
// (headers only: big areas stay small on disk); --no-crashmail leaves out
// seed.pkt and crashmail/. --typed-text gives the packet's messages text as
// people type it (paragraphs of lines of 5 to 78 characters, empty lines
// between them, replies opening with quoted lines) instead of lines of 60 to
// 75. --packet-only writes toss.pkt alone (the same bytes as with the board):
// a second packet for a board made by another run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/packet.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "import_packet_gen.h"

namespace {

using namespace bench_gen;

struct Options {
    std::string out;
    long messages = 50000;
    long areas = 50;
    long existing = 1000;
    unsigned long seed = 1994;
    bool bare_old = false;
    bool crashmail = true;
    bool typed = false;
    bool packet_only = false;
};

bool write_bytes(std::FILE* f, const fx::Bytes& b) { return std::fwrite(b.data(), 1, b.size(), f) == b.size(); }

// A packet file from the hub to the board, messages streamed by `body`.
template <class Body>
bool write_packet(const std::string& path, Body body) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> buf(1 << 20);
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    bool ok = write_bytes(f, fx::header_bytes(fx::make_header(fx::Addr(2, 250, 1), fx::Addr(2, 250, 6))));
    ok = ok && body([&](const fx::Bytes& m) { return write_bytes(f, m); });
    fx::Bytes end{0, 0};
    ok = ok && write_bytes(f, end);
    return std::fclose(f) == 0 && ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: gen_packet OUTDIR [--messages N] [--areas A] [--existing E] [--seed S] [--bare-old] "
                 "[--no-crashmail] [--typed-text] [--packet-only]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto num = [&](long& v) {
            if (i + 1 >= argc) return false;
            v = std::strtol(argv[++i], nullptr, 10);
            return true;
        };
        long seed = 0;
        if (a == "--messages") { if (!num(o.messages)) return usage(); }
        else if (a == "--areas") { if (!num(o.areas)) return usage(); }
        else if (a == "--existing") { if (!num(o.existing)) return usage(); }
        else if (a == "--seed") { if (!num(seed)) return usage(); o.seed = static_cast<unsigned long>(seed); }
        else if (a == "--bare-old") o.bare_old = true;
        else if (a == "--no-crashmail") o.crashmail = false;
        else if (a == "--typed-text") o.typed = true;
        else if (a == "--packet-only") o.packet_only = true;
        else if (o.out.empty() && a[0] != '-') o.out = a;
        else return usage();
    }
    if (o.out.empty() || o.messages < 0 || o.areas < 1 || o.areas > 9000 || o.existing < 1) return usage();
    if (o.packet_only) o.crashmail = false;
    namespace fs = std::filesystem;
    const std::string out = fs::absolute(o.out).string();
    fs::create_directories(out);
    const std::string board = out + "/board";
    const bool write_board = !o.packet_only;
    if (write_board) {
        fs::remove_all(board);
        fs::create_directories(board);
        // The board: NETMAIL 1, TRASH 2, the echo areas from 3 on.
        fx::BoardConfig cfg = fx::importer_config(board);
        cfg.areas.clear();
        cfg.area("NETMAIL", 1).area("TRASH", 2);
        for (long i = 0; i < o.areas; ++i) cfg.area(area_tag(i), static_cast<int>(i + 3));
        cfg.write(board);
    }

    // Old messages: the first E ids of each area, short texts as imported
    // mail; their MSGIDs in the area's link file, ascending by serial. Without
    // the board their texts are still drawn, so that the packet comes out the same.
    Rng r{o.seed};
    fx::PointersFile ptrs;
    ptrs.serial = 0;
    ptrs.high.assign(static_cast<std::size_t>(o.areas + 2), 1);
    for (int n = 1; n <= 2 && write_board; ++n) {
        fx::BaseMessage m = fx::imported_message("Local User", "All", "Area start", {"Welcome"});
        fx::write_area(board + "/MSGBASE", n, {m});
    }
    for (long a = 0; a < o.areas; ++a) {
        std::vector<fx::BaseMessage> ms;
        fx::Bytes lnk;
        if (write_board) ms.reserve(static_cast<std::size_t>(o.existing));
        for (long e = 0; e < o.existing; ++e) {
            const long k = a * o.existing + e;
            fx::BaseMessage m = fx::imported_message(kNames[k % kNameCount], "All", "Thread " + std::to_string(k % 997), {});
            if (!o.bare_old)
                for (long l = 0, n = r.in(3, 6); l < n; ++l) m.lines.push_back(text_line(r, r.in(60, 75)));
            if (!write_board) continue;
            ms.push_back(std::move(m));
            const Id id = id_of(k);
            for (int v : {2, id.net, id.node, 0}) fx::put16(lnk, static_cast<std::uint16_t>(v));
            fx::put32(lnk, id.serial);
            fx::put32(lnk, static_cast<std::uint32_t>(e + 1));
            fx::put16(lnk, 0);
        }
        if (!write_board) continue;
        const int n = static_cast<int>(a + 3);
        fx::write_area(board + "/MSGBASE", n, ms);
        fx::write_file(board + "/MSGBASE/" + std::to_string(n) + ".LNK", lnk);
        ptrs.high[static_cast<std::size_t>(n - 1)] = static_cast<std::uint32_t>(o.existing);
    }
    if (write_board) fx::write_pointers(board, ptrs);

    // The same old messages as a packet, for crashmail's areas.
    const long old_total = o.areas * o.existing;
    bool ok = !o.crashmail || write_packet(out + "/seed.pkt", [&](auto emit) {
        Rng rs{o.seed + 1};
        fx::Bytes m;
        for (long k = 0; k < old_total; ++k) {
            m.clear();
            put_echo(m, rs, area_tag(k / o.existing), k, -1, rs.in(3, 6));
            if (!emit(m)) return false;
        }
        return true;
    });

    // The packet to import: each area gets messages / areas of them, the
    // areas in a shuffled order.
    std::vector<std::int32_t> order(static_cast<std::size_t>(o.messages));
    for (long i = 0; i < o.messages; ++i) order[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i % o.areas);
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.next() % i]);
    std::vector<long> sent_in(static_cast<std::size_t>(o.areas), 0);
    ok = ok && write_packet(out + "/toss.pkt", [&](auto emit) {
        fx::Bytes m;
        for (long i = 0; i < o.messages; ++i) {
            const long a = order[static_cast<std::size_t>(i)];
            const long nth = sent_in[static_cast<std::size_t>(a)]++;
            const long k = old_total + a * (o.messages / o.areas + 1) + nth;
            long reply = -1;
            if (r.next() % 4 == 0) {
                // Half of the replies answer an old message, half a new one.
                if (nth == 0 || r.next() % 2 == 0)
                    reply = a * o.existing + static_cast<long>(r.next() % static_cast<std::uint64_t>(o.existing));
                else
                    reply = old_total + a * (o.messages / o.areas + 1) + static_cast<long>(r.next() % static_cast<std::uint64_t>(nth));
            }
            m.clear();
            put_echo(m, r, area_tag(a), k, reply, r.in(10, 40), o.typed);
            if (!emit(m)) return false;
        }
        return true;
    });

    // crashmail as the same board: the hub's packets tossed into JAM areas,
    // no downlinks to export to, dupes killed, its ring big enough for all.
    const std::string cm = out + "/crashmail";
    if (write_board) fs::remove_all(cm);
    if (!o.crashmail) {
        if (!ok) std::fprintf(stderr, "gen_packet: cannot write the packet under %s\n", out.c_str());
        return ok ? 0 : 1;
    }
    for (const char* d : {"inb", "outb", "tmp", "pkt", "jam"}) fs::create_directories(cm + "/" + d);
    std::string prefs;
    prefs += "SYSOP \"Joe Sysop\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 2\n";
    prefs += "DUPEFILE \"" + cm + "/dupes\" " + std::to_string(old_total + o.messages + 1000) + "\nDUPEMODE KILL\n";
    for (const char* k : {"INBOUND \"%/inb\"", "OUTBOUND \"%/outb\"", "TEMPDIR \"%/tmp\"", "CREATEPKTDIR \"%/tmp\"",
                          "PACKETDIR \"%/pkt\"", "STATSFILE \"%/stats\""}) {
        std::string line = k;
        line.replace(line.find('%'), 1, cm);
        prefs += line + "\n";
    }
    prefs += "JAM_MAXOPEN " + std::to_string(o.areas + 2) + "\n";
    prefs += "AKA 2:250/6\nNODE 2:250/1 \"\" \"\"\n";
    prefs += "NETMAIL \"NETMAIL\" 2:250/6 JAM \"" + cm + "/jam/netmail\"\n";
    prefs += "AREA \"BAD\" 2:250/6 JAM \"" + cm + "/jam/bad\"\n";
    for (long a = 0; a < o.areas; ++a) {
        std::string tag = area_tag(a), lower = tag;
        for (char& c : lower) c = static_cast<char>(c | 0x20);
        prefs += "AREA \"" + tag + "\" 2:250/6 JAM \"" + cm + "/jam/" + lower + "\"\n";
    }
    fx::write_text(cm + "/crashmail.prefs", prefs);

    if (!ok) {
        std::fprintf(stderr, "gen_packet: cannot write the packets under %s\n", out.c_str());
        return 1;
    }
    std::printf("%ld messages over %ld areas, %ld old messages per area, in %s\n", o.messages, o.areas, o.existing,
                out.c_str());
    return 0;
}
