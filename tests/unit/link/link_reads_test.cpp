// VeltoLink's own reads failing or coming up short at every read point: a
// failed read is said, and never taken for the end of the file (a
// configuration written back cut, a bundle taken for a plain file, a copy
// of part of a received file).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "fixture/scoped.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "zip_maker.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const Env kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};

class LinkReads : public ::testing::Test {
protected:
    void make_board() {
        std::filesystem::remove_all(board_);
        fx::RunResult r = fx::run_program("VeltoLink", tmp_.path(),
                                          {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1", "--sysop",
                                           "Ann Keeper", "--binkd-outbound", tmp_ / "outb"},
                                          kEnv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    fx::RunResult run(const std::vector<std::string>& args, const Env& extra = {}) {
        Env env = kEnv;
        env.insert(env.end(), extra.begin(), extra.end());
        return fx::run_program("VeltoLink", board_, args, env);
    }
    // The read points of a run on a board as `setup` makes it.
    template <class Setup>
    std::vector<fx::TracePoint> read_points(Setup setup, const std::vector<std::string>& args) {
        setup();
        const std::string trace = tmp_ / "trace";
        std::filesystem::remove(trace);
        run(args, {{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "read,open"}});
        return fx::points_of(trace);
    }
    static Env fault(const fx::TracePoint& p, const char* action) {
        return {{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}, {"VELTO_FAULT_OPS", "read,open"}};
    }
    static bool has_point_on(const std::vector<fx::TracePoint>& points, const std::string& name) {
        return std::any_of(points.begin(), points.end(),
                           [&](const fx::TracePoint& p) { return p.op == "read" && p.name == name; });
    }

    fx::TempDir tmp_;
    fx::ShmDir shm_;
    std::string board_ = tmp_ / "board";
};

// new-area writes VELTO.CFG back from what it read: afterwards it is the old
// file or the old one with the area's line, never a part of it.
TEST_F(LinkReads, NewAreaNeverWritesBackAConfigurationReadInPart) {
    make_board();
    // Long enough that a read cut short ends before the areas.
    fx::write_text(board_ + "/VELTO.CFG", fx::read_text(board_ + "/VELTO.CFG") + std::string(40000, ';') + "\n");
    const std::string before = fx::read_text(board_ + "/VELTO.CFG");
    const auto setup = [&] {
        make_board();
        fx::write_text(board_ + "/VELTO.CFG", before);
    };
    const std::vector<fx::TracePoint> points = read_points(setup, {"new-area", "FIDO.NEW"});
    const std::string after = fx::read_text(board_ + "/VELTO.CFG");
    ASSERT_NE(after, before);
    ASSERT_TRUE(has_point_on(points, "VELTO.CFG"));
    for (const char* action : {"eio", "short"})
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            setup();
            const fx::RunResult r = run({"new-area", "FIDO.NEW"}, fault(p, action));
            const std::string now = fx::read_text(board_ + "/VELTO.CFG");
            EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
            if (now == before) {
                EXPECT_NE(r.exit_code, 0) << r.out << r.err;
            }
            if (::testing::Test::HasFailure()) return;
        }
}

// check reads the inbound's packet headers and TRASH's messages: a read that
// fails is a problem it names, never a quiet "in order" or fewer tags.
TEST_F(LinkReads, CheckNamesAReadThatFailed) {
    const auto setup = [&] {
        make_board();
        fx::Packet trash("2:250/1", "2:250/101");
        trash.add_echo("FIDO.UNKNOWN", "2:250/1 00000001", {"one"});
        trash.add_echo("FIDO.OTHER", "2:250/1 00000002", {"two"});
        trash.write(board_ + "/INBOUND/00000001.PKT");
        const fx::RunResult in = fx::run_program("VeltoIn", board_, {}, kEnv);
        ASSERT_NE(in.out.find("The packet has been deleted"), std::string::npos) << in.out;
        fx::Packet stranger("2:250/1", "2:250/77");
        stranger.add_echo("FIDO.UNKNOWN", "2:250/1 00000003", {"three"});
        stranger.write(board_ + "/INBOUND/00000002.PKT");
    };
    const std::vector<fx::TracePoint> points = read_points(setup, {"check"});
    const fx::RunResult clean = run({"check"});
    ASSERT_NE(clean.out.find("is addressed to 2:250/77"), std::string::npos) << clean.out << clean.err;
    ASSERT_NE(clean.out.find("TRASH holds 1 message of FIDO.OTHER"), std::string::npos) << clean.out;
    ASSERT_TRUE(has_point_on(points, "INBOUND/00000002.PKT"));
    for (const char* action : {"eio", "short"})
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            setup();
            const fx::RunResult r = run({"check"}, fault(p, action));
            // The same report (after a wait, when an open failed and was tried again).
            if (r.out.size() >= clean.out.size() &&
                r.out.compare(r.out.size() - clean.out.size(), clean.out.size(), clean.out) == 0)
                continue;
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE((r.out + r.err).find("cannot be read ("), std::string::npos) << r.out << r.err;
            if (::testing::Test::HasFailure()) return;
        }
}

// VeltoLink in with the attach directory on another file system: a zip of
// packets under a name of its own is unpacked, a received file is copied
// across whole; whatever read fails, the next round ends as a clean one.
TEST_F(LinkReads, InUnpacksTheBundleAndCopiesTheFileWholeWhateverReadFailed) {
    if (shm_.path.empty()) GTEST_SKIP() << "no second file system";
    fx::Packet a("2:250/1", "2:250/101");
    a.add_echo("VELTO.TEST", "2:250/1 00000001", {"one"});
    const fx::Bytes packet = a.bytes();
    std::string report;
    for (int i = 0; report.size() < 200000; ++i) report += "line " + std::to_string(i) + "\n";
    const auto setup = [&] {
        make_board();
        std::filesystem::remove_all(shm_.path + "/files");
        std::filesystem::create_directories(shm_.path + "/files");
        std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
        cfg.replace(cfg.find("AttachPath    = FILES"), 21, "AttachPath    = " + shm_.path + "/files");
        fx::write_text(board_ + "/VELTO.CFG", cfg);
        fx::write_file(board_ + "/INBOUND/mail.zip", zipfx::zip({{"a.pkt", packet}}));
        fx::write_text(board_ + "/INBOUND/report.txt", report);
    };
    const std::vector<fx::TracePoint> points = read_points(setup, {"in"});
    ASSERT_TRUE(has_point_on(points, "INBOUND/report.txt"));
    ASSERT_EQ(fx::list_dir(shm_.path + "/files"), std::vector<std::string>{"report.txt"});
    for (const char* action : {"eio", "short"})
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            setup();
            run({"in"}, fault(p, action));
            EXPECT_EQ(run({"in"}).exit_code, 0) << fx::read_text(board_ + "/VELTO.LOG");
            EXPECT_EQ(fx::list_dir(shm_.path + "/files"), std::vector<std::string>{"report.txt"});
            EXPECT_EQ(fx::read_text(shm_.path + "/files/report.txt"), report);
            const std::vector<std::string> inbound = fx::list_dir(board_ + "/INBOUND");
            ASSERT_EQ(inbound.size(), 1u) << ::testing::PrintToString(inbound);
            EXPECT_EQ(fx::read_file(board_ + "/INBOUND/" + inbound[0]), packet);
            if (::testing::Test::HasFailure()) return;
        }
}

}  // namespace
