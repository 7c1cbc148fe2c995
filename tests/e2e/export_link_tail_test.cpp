// VeltoOut's save of a link file that already holds most of what it would
// write: only the bytes behind those go in, at the run's commit, and the
// file ends up as the same bytes as when it is written whole; a run stopped
// or cut off anywhere, then run again, leaves those bytes too.
#include <sys/stat.h>

#include "common/link_index.h"
#include "export_board.h"

namespace {

using ex::Board;

constexpr std::uint32_t kOld = 30;   // messages sent by earlier runs, each with its record
constexpr std::uint32_t kNew = 10;   // messages after the pointer
// The new messages' serials count on from the clock (above the pointers' 0x1000).
constexpr std::uint32_t kSerial = ex::kNow;

fx::Bytes old_record(std::uint32_t n, std::uint16_t next) { return ex::link_record("2:250/6", 0x100 + n, n, next); }
fx::Bytes new_record(std::uint32_t k) { return ex::link_record("2:250/6", kSerial + k, kOld + 1 + k); }

// Records 1..kOld as the window writes them back: each with the slot of
// the one after it, the last with 0xFFFF.
fx::Bytes chained_old(std::uint32_t upto = kOld) {
    fx::Bytes b;
    for (std::uint32_t n = 1; n <= upto; ++n) {
        const fx::Bytes r = old_record(n, n < kOld ? static_cast<std::uint16_t>(n) : 0xFFFF);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

fx::Bytes new_records() {
    fx::Bytes b;
    for (std::uint32_t k = 0; k < kNew; ++k) {
        const fx::Bytes r = new_record(k);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

void make_board(Board& b, const fx::Bytes& lnk) {
    std::vector<fx::BaseMessage> ms;
    for (std::uint32_t n = 1; n <= kOld + kNew; ++n)
        ms.push_back(fx::local_message("Ann Lee", "All", "Subj", {"Text " + std::to_string(n)}));
    b.area(3, ms);
    fx::write_pointers(b.dir.path(), {0x1000, {0, 0, kOld}});
    fx::write_file(b.msgbase() + "/3.LNK", lnk);
}

// One line a record, for a comparison that names the record that differs.
std::string dump(const fx::Bytes& lnk) {
    std::string out;
    char line[96];
    for (const LinkRecord& r : fx::read_links(lnk)) {
        std::snprintf(line, sizeof line, "%d:%d/%d.%d %08X #%u next %04X\n", r.origin.zone, r.origin.net,
                      r.origin.node, r.origin.point, r.serial, r.msg_number, r.next_slot);
        out += line;
    }
    if (lnk.size() % kLinkRecordSize) out += "part record of " + std::to_string(lnk.size() % kLinkRecordSize) + "\n";
    return out;
}

ino_t inode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

struct Case {
    const char* what;
    fx::Bytes before;  // <n>.LNK before the run
    fx::Bytes after;   // what writing it whole gives
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // Every record as the window writes it back: the new ones follow.
    c.push_back({"records behind", chained_old(), ex::cat({chained_old(), new_records()})});
    // The last run's new records (slot 0): they go out chained, from the
    // first that differs on.
    fx::Bytes unchained = chained_old(20);
    for (std::uint32_t n = 21; n <= kOld; ++n) {
        const fx::Bytes r = old_record(n, 0);
        unchained.insert(unchained.end(), r.begin(), r.end());
    }
    c.push_back({"last run's records", unchained, ex::cat({chained_old(), new_records()})});
    // A part record left at the end: written over.
    fx::Bytes torn = chained_old();
    torn.insert(torn.end(), {0x02, 0x00, 0xFA, 0x00, 0x06});
    c.push_back({"part record at the end", torn, ex::cat({chained_old(), new_records()})});
    // Empty records at the end, more than the new ones: the file is cut.
    fx::Bytes empties = chained_old();
    empties.resize(empties.size() + (kNew + 2) * kLinkRecordSize, 0);
    c.push_back({"empty records at the end", empties, ex::cat({chained_old(), new_records()})});
    // The last record's serial sorts behind the new ones: they go in before it.
    fx::Bytes high = chained_old(kOld - 1);
    const fx::Bytes last = ex::link_record("2:250/77", 0xFFFFFF00u, kOld, 0xFFFF);
    high.insert(high.end(), last.begin(), last.end());
    c.push_back({"records that do not sort behind", high, ex::cat({chained_old(kOld - 1), new_records(), last})});
    return c;
}

TEST(ExportLinkTail, TheFileKeepsWhatItHoldsAndGetsTheBytesOfAWholeWrite) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.what);
        Board b;
        make_board(b, k.before);
        const ino_t before = inode_of(b.msgbase() + "/3.LNK");
        fx::RunResult r = b.run();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(dump(b.links(3)), dump(k.after));
        // Written into, not replaced.
        EXPECT_EQ(inode_of(b.msgbase() + "/3.LNK"), before);
        EXPECT_EQ(fx::list_dir(b.msgbase()).size(), 3u);  // 3.MES, 3.TX, 3.LNK: no temporary
    }
}

// VeltoIn's index of the file's first bytes stays while the save leaves
// them as they are, and goes before any of them change.
TEST(ExportLinkTail, TheIndexStaysOnlyWhileTheBytesItDescribesDo) {
    const std::vector<Case> all = cases();
    const struct {
        const Case& c;
        bool stays;
    } rows[] = {{all[0], true}, {all[1], false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.c.what);
        Board b;
        make_board(b, row.c.before);
        LinkFileIndex x;
        x.lnk_bytes = kOld * kLinkRecordSize;  // the whole of the file before the run
        x.last_serial = 0x100 + kOld;
        x.block_first = {0x101};
        const std::vector<std::uint8_t> lix = encode_link_index(x);
        fx::write_file(b.msgbase() + "/3.LIX", fx::Bytes(lix.begin(), lix.end()));
        b.run();
        EXPECT_EQ(dump(b.links(3)), dump(row.c.after));
        EXPECT_EQ(fx::file_exists(b.msgbase() + "/3.LIX"), row.stays);
    }
}

// Killed or cut off at every point of the run (the bytes put in at the
// commit torn among them), or a read of the link file or of its staged
// bytes failing or coming up short, then run again: the file is the same
// bytes, and every message is sent once. (A message that cannot be read
// splits the mail over two runs, whose records differ: not read here.)
TEST(ExportLinkTail, EveryPointStoppedCutOrMisreadThenARerunGivesTheSameBytes) {
    struct Fault {
        const char* fault;
        const char* ops;  // the kinds counted ("": those that change a file)
    };
    // (A failed open waits a second and so moves the serials on: reads only.)
    constexpr Fault faults[] = {{"exit", ""}, {"cut", ""}, {"eio", "read"}, {"short", "read"}};
    for (const Case& k : cases()) {
        for (const Fault& f : faults) {
            Board probe;
            make_board(probe, k.before);
            const std::string trace = probe.dir / "trace";
            probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", f.ops}});
            ASSERT_EQ(probe.links(3), k.after) << k.what;
            for (const fx::TracePoint& p : fx::points_of(trace)) {
                if (*f.ops && p.name.rfind("MSGBASE/3.LNK", 0) != 0 && p.name.rfind("MSGBASE/VT", 0) != 0) continue;
                SCOPED_TRACE(std::string(k.what) + ": " + f.fault + " at " + p.number + " " + p.op + " " + p.name);
                Board b;
                make_board(b, k.before);
                b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", f.fault}, {"VELTO_FAULT_OPS", f.ops}});
                fx::RunResult again = b.run();
                EXPECT_EQ(again.exit_code, 1) << again.out;
                EXPECT_EQ(dump(b.links(3)), dump(k.after));
                std::size_t sent = 0;
                for (const std::string& n : b.outbound_files()) {
                    const std::string pkt = ex::str(b.packet(n));
                    for (std::size_t at = pkt.find("MSGID:"); at != std::string::npos; at = pkt.find("MSGID:", at + 1))
                        ++sent;
                }
                EXPECT_EQ(sent, kNew);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
