// VeltoLink's command line: what each wrong one prints and its exit code,
// before anything on the board is touched, and -debug for in and out.
#include <gtest/gtest.h>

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
    "       VeltoLink new-board DIR --address Z:N/F --hub Z:N/F --sysop NAME\n"
    "                 [--origin TEXT] [--password PW] [--binkd-outbound DIR] [--area TAG]...\n"
    "                 [--owner USER]\n"
    "       VeltoLink --help | --version\n"
    "in, out, check and new-area work on the board in the current directory\n"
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

}  // namespace
