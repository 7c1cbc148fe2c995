// VeltoLink's command line: what each wrong one prints and its exit code,
// before anything on the board is touched, -debug for in and out, and the
// exit code of a step held up by a stopped run's hand-over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/util.h"

namespace {

const std::string kUsage =
    "Usage: VeltoLink in [-debug]        unpack bundles, move received files to AttachPath\n"
    "       VeltoLink out [-debug]       hand packets and stored netmail to binkd\n"
    "       VeltoLink check              look the board over; changes nothing\n"
    "       VeltoLink new-area TAG [--number N]   add a message area to the board\n"
    "       VeltoLink news-password      set velto-nntpd's NewsPassword (read from the terminal)\n"
    "       VeltoLink new-board DIR --address Z:N/F --hub Z:N/F --sysop NAME\n"
    "                 [--origin TEXT] [--password PW] [--binkd-outbound DIR] [--area TAG]...\n"
    "                 [--owner USER]\n"
    "       VeltoLink --help | --version\n"
    "in, out, check, new-area and news-password work on the board in the current directory\n"
    "(its VELTO.CFG). See VeltoLink(1).\n";

class LinkCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "outb");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    fx::RunResult link(const std::vector<std::string>& args) { return fx::run_program("VeltoLink", board_, args); }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
};

TEST_F(LinkCommandLine, AWrongOneIsRefusedWithExitCode2AndTouchesNothing) {
    const std::vector<std::string> before = fx::list_dir(board_);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"bogus"}, kUsage},
        {{"in", "-x"}, kUsage},
        {{"out", "-debug", "now"}, kUsage},
        {{"check", "-debug"}, kUsage},
        {{"--help", "in"}, kUsage},
        {{"new-area"}, kUsage},
        {{"new-area", "--number", "3"}, kUsage},
        {{"new-area", "NEW.AREA", "--bogus"}, kUsage},
        {{"new-area", "NEW.AREA", "--number"}, kUsage},
        {{"new-area", "NEW.AREA", "--number", "0"}, "VeltoLink new-area: --number 0 is not from 1 to 32767\n"},
        {{"new-area", "NEW.AREA", "--number", "7x"}, "VeltoLink new-area: --number 7x is not from 1 to 32767\n"},
        {{"new-board"}, kUsage},
        {{"new-board", "-x"}, kUsage},
        {{"new-board", "DIR", "--address"}, "VeltoLink new-board: --address needs a value\n"},
        {{"new-board", "DIR", "--colour", "red"}, "VeltoLink new-board: unknown option --colour\n" + kUsage},
        {{"new-board", "DIR", "--address", "2:250/5", "--hub", "2:250/1"},
         "VeltoLink new-board: --address, --hub and --sysop are needed\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE("VeltoLink" + shown);
        const fx::RunResult r = link(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fx::list_dir(board_), before);
    EXPECT_FALSE(fx::file_exists(board_ + "/DIR"));
}

TEST_F(LinkCommandLine, HelpAndVersionGoToStandardOutput) {
    for (const char* arg : {"--help", "-h"}) {
        const fx::RunResult r = link({arg});
        EXPECT_EQ(r.exit_code, 0) << arg;
        EXPECT_EQ(r.out, kUsage) << arg;
        EXPECT_EQ(r.err, "") << arg;
    }
    const fx::RunResult r = link({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("VeltoLink (Velto) ", 0), 0u) << r.out;
}

// -debug (any switch with "bug" in it, as the other programs take it) adds
// its trace lines to the log; the step is the same.
TEST_F(LinkCommandLine, DebugAddsTheTraceToTheLog) {
    const std::string log = board_ + "/VELTO.LOG";
    for (const char* step : {"in", "out"}) {
        SCOPED_TRACE(step);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {step}, {step, "-debug"}, {step, "/DEBUG", "-debug"}}) {
            const std::size_t before = fx::file_exists(log) ? fx::read_text(log).size() : 0;
            const fx::RunResult r = link(args);
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            const std::string added = fx::read_text(log).substr(before);
            EXPECT_EQ(added.find("\n DEB ") != std::string::npos, args.size() > 1) << added;
        }
    }
}

// A stopped run's hand-over is finished before anything else of the step:
// one that waits for a node binkd is calling is no error (exit code 0, the
// next round finishes it), one held by binkd's stale flag is (exit code 1);
// the step's own mail goes only once the hand-over is done.
TEST_F(LinkCommandLine, OutWaitsForAHandOverToABusyNodeWithoutAnError) {
    const std::string spool = tmp_ / "outb/velto/00fa0001";
    const std::string journal = board_ + "/LINKOUT.JNL";
    const struct {
        const char* flag;  // the hub's .bsy; nullptr: none
        int exit_code;
        bool finished;
        const char* says;
    } cases[] = {
        {"1\n", 0, false, "00fa0001.bsy is taken ... the hand-over is finished in the next round."},
        {"999999999\n", 1, false, "00fa0001.bsy is stale ("},
        {nullptr, 0, true, "Finishing the hand-over that a stopped run began (LINKOUT.JNL)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag ? c.flag : "(no flag)");
        std::filesystem::remove_all(tmp_ / "outb");
        fx::make_dirs(spool);
        fx::write_text(spool + "/6b2a6320.pkt", "spooled by a stopped run");
        fx::write_text(journal, "F\t" + tmp_ / "outb/00fa0001" + "\t^" + spool + "/6b2a6320.pkt\n");
        fx::write_text(board_ + "/OUTBOUND/00000064.PKT", "a packet of VeltoOut");
        if (c.flag) fx::write_text(tmp_ / "outb/00fa0001.bsy", c.flag);
        const std::string log = board_ + "/VELTO.LOG";
        const std::size_t before = fx::file_exists(log) ? fx::read_text(log).size() : 0;
        const fx::RunResult r = link({"out"});
        const std::string added = fx::read_text(log).substr(before);
        EXPECT_EQ(r.exit_code, c.exit_code) << added;
        EXPECT_NE(added.find(c.says), std::string::npos) << added;
        EXPECT_EQ(fx::file_exists(journal), !c.finished);
        EXPECT_EQ(fx::file_exists(tmp_ / "outb/00fa0001.flo"), c.finished);
        EXPECT_EQ(fx::file_exists(board_ + "/OUTBOUND/00000064.PKT"), !c.finished);
        std::remove(journal.c_str());
    }
}

}  // namespace
