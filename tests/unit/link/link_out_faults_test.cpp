// VeltoLink out stopped, refused or cut off at every point where it changes
// a file, with binkd taking what the flow files list between the rounds:
// every packet and netmail reaches its own destination exactly once, the
// sources are settled once, nothing of ours stays behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/le.h"
#include "fixture/scoped.h"
#include "common/packet.h"
#include "common/stored_msg.h"
#include "fixture/run.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const Env kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};

fx::Bytes stored(const std::string& marker, const NetAddress& to, std::uint16_t attribute,
                 const char* subject = "Parcel") {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Eli Stone");
    set_stored_text(h.toUserName, "Kim Route");
    set_stored_text(h.subject, subject);
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = static_cast<std::uint16_t>(to.net);
    h.destNode = static_cast<std::uint16_t>(to.node);
    h.origNet = 250;
    h.origNode = 101;
    h.attribute = attribute;
    std::string text = "\x01INTL 2:" + std::to_string(to.net) + "/" + std::to_string(to.node) + " 2:250/101\r";
    if (to.point) text += "\x01TOPT " + std::to_string(to.point) + "\r";
    text += "Text " + marker + "\r";
    fx::Bytes b = fx::stored_message_bytes(h, text);
    return b;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The bytes a receiver gets of a listed file: a bundle's packets, or the packet.
std::string unpacked(const fx::Bytes& f) {
    if (f.size() < 4 || f[0] != 'P' || f[1] != 'K') return std::string(f.begin(), f.end());
    BundleReader r;
    std::string all, name;
    bool is_file = false;
    EXPECT_TRUE(r.open_memory(f.data(), f.size(), {}));
    while (r.next(name, is_file) == EntryRead::entry)
        EXPECT_TRUE(r.read_data([&](const std::uint8_t* p, std::size_t n) {
            all.append(reinterpret_cast<const char*>(p), n);
            return true;
        }));
    return all;
}

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Destination {
    std::string name;  // as in the markers
    std::string flo;   // relative to binkd's outbound
};
const std::vector<Destination> kDestinations = {
    {"hub", "00fa0001.flo"}, {"point1", "00fa0065.pnt/00000001.flo"}, {"point2", "00fa0065.pnt/00000002.flo"}};

// A board with mail for three routes: VeltoOut's packet and two netmails
// (KillSent and not) for the hub, netmail for two points.
class OutFaults : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // binkd's outbound on another file system when it can be had.
        outb_ = shm_.path.empty() ? tmp_ / "outb" : shm_.path + "/outb";
    }
    void make_board(bool zip) {
        std::filesystem::remove_all(board_);
        std::filesystem::remove_all(outb_);
        std::filesystem::create_directories(outb_);
        fx::RunResult r = fx::run_program("VeltoLink", tmp_.path(),
                                          {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1",
                                           "--sysop", "Ann Keeper", "--binkd-outbound", outb_},
                                          kEnv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (zip) fx::write_text(board_ + "/VELTO.CFG", fx::read_text(board_ + "/VELTO.CFG") + "Bundle ZIP\n");
        fx::write_text(board_ + "/OUTBOUND/00000064.PKT", "veltoout packet #hub-pkt#");
        store(2, "#hub-kill#", {2, 251, 3, 0}, kAttrPrivate | kAttrKillSent);
        store(3, "#hub-keep#", {2, 251, 4, 0}, kAttrPrivate | kAttrLocal);
        store(4, "#point1-kill#", {2, 250, 101, 1}, kAttrPrivate | kAttrKillSent);
        store(5, "#point2-keep#", {2, 250, 101, 2}, kAttrPrivate);
        // A file attached on the board: sent once, kept.
        fx::write_text(board_ + "/FILES/report.txt", "#hub-file#");
        fx::write_file(board_ + "/MAILER/7.MSG", stored("#hub-attach#", {2, 250, 1, 0},
                                                         kAttrPrivate | kAttrKillSent | kAttrFileAttached | kAttrLocal,
                                                         "FILES\\REPORT.TXT"));
        delivered_.clear();
    }
    void store(int n, const std::string& marker, const NetAddress& to, std::uint16_t attr) {
        fx::write_file(board_ + "/MAILER/" + std::to_string(n) + ".MSG", stored(marker, to, attr));
    }
    fx::RunResult out(const Env& extra = {}) {
        Env env = kEnv;
        env.insert(env.end(), extra.begin(), extra.end());
        return fx::run_program("VeltoLink", board_, {"out"}, env);
    }
    // binkd's session: every file a flow file lists goes to its node; a
    // "^" one is removed, its line left (as when binkd could not rewrite
    // the flow file), so that a later file under a listed name shows; a
    // kept file's line is marked sent ("~").
    void binkd_sends() {
        for (const Destination& d : kDestinations) {
            const std::string flo = outb_ + "/" + d.flo;
            if (!fx::file_exists(flo)) continue;
            std::string rewritten;
            for (std::string l : fx::split_lines(fx::read_text(flo))) {
                if (l.empty()) continue;
                const std::string path = l.substr(l[0] == '^' ? 1 : 0);
                if (l[0] != '~' && fx::file_exists(path)) {
                    delivered_[d.name] += unpacked(fx::read_file(path));
                    if (l[0] == '^')
                        std::filesystem::remove(path);
                    else
                        l = "~" + l;
                }
                rewritten += l + "\n";
            }
            fx::write_text(flo, rewritten);
        }
    }
    // Every marker once at its own destination, the sources settled, and
    // nothing left: no journal, temporaries, flags or unlisted spool files.
    void expect_round_complete(const std::vector<std::string>& markers) {
        for (const std::string& m : markers)
            for (const Destination& d : kDestinations)
                EXPECT_EQ(count_of(delivered_[d.name], m), m.rfind("#" + d.name + "-", 0) == 0 ? 1u : 0u)
                    << m << " at " << d.name;
        EXPECT_EQ(fx::list_dir(board_ + "/OUTBOUND"), std::vector<std::string>{});
        EXPECT_EQ(fx::list_dir(board_ + "/MAILER"), (std::vector<std::string>{"3.MSG", "5.MSG", "6.MSG"}));
        EXPECT_EQ(fx::read_text(board_ + "/FILES/report.txt"), "#hub-file#");
        for (const char* keep : {"3.MSG", "5.MSG", "6.MSG"}) {
            fx::Bytes m = fx::read_file(board_ + "/MAILER/" + keep);
            ASSERT_GT(m.size(), 190u);
            EXPECT_EQ(get_le16(&m[186]) & 0x0008, 0x0008) << keep << " not marked sent";
        }
        // Marked, not rewritten: the rest of the word is as it was.
        EXPECT_EQ(get_le16(&fx::read_file(board_ + "/MAILER/3.MSG")[186]), kAttrPrivate | kAttrLocal | 0x0008);
        EXPECT_FALSE(fx::file_exists(board_ + "/LINKOUT.JNL"));
        for (const std::string& f : tree(outb_)) {
            EXPECT_EQ(f.find(".bsy"), std::string::npos) << f;
            EXPECT_EQ(f.find(".TMP"), std::string::npos) << f;
            EXPECT_EQ(f.find("velto/"), std::string::npos) << f << " is left in the spool";
        }
        for (const std::string& f : tree(board_)) EXPECT_EQ(f.find(".TMP"), std::string::npos) << f;
    }

    fx::TempDir tmp_;
    fx::ShmDir shm_;
    std::string board_ = tmp_ / "board";
    std::string outb_;
    std::map<std::string, std::string> delivered_;
};

const std::vector<std::string> kMarkers = {"#hub-pkt#", "#hub-kill#", "#hub-keep#", "#hub-attach#", "#hub-file#", "#point1-kill#",
                                           "#point2-keep#", "#point2-later#"};

TEST_P(OutFaults, EveryPointKilledFullOrCutThenTheNextRoundsSendEachMessageOnceToItsNode) {
    const bool zip = GetParam();
    make_board(zip);
    const std::string trace = tmp_ / "trace";
    ASSERT_EQ(out({{"VELTO_FAULT_LOG", trace}}).exit_code, 0);
    const std::vector<fx::TracePoint> points = fx::points_of(trace);
    ASSERT_GT(points.size(), 20u);
    for (const char* action : {"exit", "enospc", "cut"}) {
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            make_board(zip);
            fx::RunResult r = out({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}});
            if (std::string(action) != "enospc") {
                EXPECT_EQ(r.exit_code, 99);
            }
            binkd_sends();
            // New netmail for the second point meanwhile: it must never take
            // a name a line left in another node's flow file still holds.
            store(6, "#point2-later#", {2, 250, 101, 2}, kAttrPrivate);
            EXPECT_EQ(out().exit_code, 0) << fx::read_text(board_ + "/VELTO.LOG");
            binkd_sends();
            EXPECT_EQ(out().exit_code, 0) << fx::read_text(board_ + "/VELTO.LOG");
            binkd_sends();
            expect_round_complete(kMarkers);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Every open for reading and every read failing, or coming up short as if
// the file ended there: a stored message read so is left for the next round,
// never sent cut or taken for an empty one.
TEST_P(OutFaults, EveryReadFailedOrShortThenTheNextRoundsSendEachMessageOnceWhole) {
    const bool zip = GetParam();
    make_board(zip);
    const std::string trace = tmp_ / "trace";
    ASSERT_EQ(out({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "read,open"}}).exit_code, 0);
    const std::vector<fx::TracePoint> points = fx::points_of(trace);
    ASSERT_TRUE(std::any_of(points.begin(), points.end(), [](const fx::TracePoint& p) {
        return p.op == "read" && p.name.find("MAILER/5.MSG") != std::string::npos;
    }));
    for (const char* action : {"eio", "short"}) {
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            make_board(zip);
            out({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}, {"VELTO_FAULT_OPS", "read,open"}});
            binkd_sends();
            store(6, "#point2-later#", {2, 250, 101, 2}, kAttrPrivate);
            EXPECT_EQ(out().exit_code, 0) << fx::read_text(board_ + "/VELTO.LOG");
            binkd_sends();
            EXPECT_EQ(out().exit_code, 0) << fx::read_text(board_ + "/VELTO.LOG");
            binkd_sends();
            expect_round_complete(kMarkers);
            // Each message whole: its text and its end are there once.
            for (const std::string m : {"#hub-kill#", "#hub-keep#", "#hub-attach#"})
                EXPECT_EQ(count_of(delivered_["hub"], "Text " + m + "\r"), 1u) << m;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loose, OutFaults, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Zip, OutFaults, ::testing::Values(true));

}  // namespace
