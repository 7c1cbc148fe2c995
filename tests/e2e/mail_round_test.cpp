// velto-mail-round (examples/binkd/mail-round.sh): settings from a file or
// the environment, programs found where they are, every failure an error
// line and a non-zero exit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture/run.h"
#include "kit/util.h"
#include "interop/binkd_peer.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The script runs straight from the source tree, so a change to the example is tested without
// installing it.
std::string script() { return std::string(VELTO_SOURCE_DIR) + "/examples/binkd/mail-round.sh"; }

// Each test starts with a fresh board, made by VeltoLink in a temporary folder, and runs the
// script on it through round(). If the board cannot be made, the ASSERT in SetUp keeps the test
// body from running.
class MailRound : public ::testing::Test {
protected:
    void SetUp() override {
        fx::RunResult r = fx::run_program("VeltoLink", tmp_.path(),
                                          {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1",
                                           "--sysop", "Ann Keeper", "--binkd-outbound", tmp_ / "outb"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Takes env by value: the case tables are const, and the time zone and fixed clock added here
    // must not end up in them.
    fx::RunResult round(Env env) {
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", "1797940000");
        return fx::run_tool({"/bin/sh", script()}, tmp_.path(), env);
    }
    fx::TempDir tmp_;
    // Built from tmp_, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    std::string board_ = tmp_ / "board";
};

TEST_F(MailRound, SettingsComeFromTheFileOrTheEnvironment) {
    // Spaces around the equals sign, a comment behind a value and quotes around one all have to be
    // accepted, or the round would not find the board or the programs.
    fx::write_text(tmp_ / "round.conf", "# the board\nBOARD = " + board_ + "  # here\nBIN=\"" VELTO_BIN_DIR "\"\n");
    // Only BOARD is wrong here. The second case sets BOARD in the environment but not BIN, so it
    // passes only if the settings are merged one by one, with BIN still coming from the file.
    fx::write_text(tmp_ / "wrong.conf", "BOARD=" + tmp_ / "nowhere" + "\nBIN=" VELTO_BIN_DIR "\n");
    const struct {
        const char* what;
        Env env;
    } cases[] = {
        {"from the file", {{"VELTO_ROUND_CONFIG", tmp_ / "round.conf"}}},
        {"the environment wins", {{"VELTO_ROUND_CONFIG", tmp_ / "wrong.conf"}, {"BOARD", board_}}},
        {"from the environment alone", {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}, {"BIN", VELTO_BIN_DIR}}},
    };
    for (const auto& c : cases) {
        fx::RunResult r = round(c.env);
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // Exit code 0 and no output would also fit a script that did nothing; the log line shows that
    // VeltoOut did run on this board.
    EXPECT_NE(fx::read_text(board_ + "/VELTO.LOG").find("VeltoOut v1.72"), std::string::npos);
}

TEST_F(MailRound, EveryFailureIsAnErrorLineAndANonZeroExit) {
    // A misspelt name must be refused, not skipped, or the user would never learn that BOARD was
    // not set.
    fx::write_text(tmp_ / "odd.conf", "BORD=/srv/bbs\n");
    // A board whose VELTO.CFG lacks what VeltoLink out needs: that step fails.
    const std::string half = tmp_ / "half";
    fx::make_dirs(half);
    std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
    std::size_t at = cfg.find("BinkdOutbound");
    // Replaces the text from the key up to the line end and keeps the newline, so the next setting
    // stays on its own line. If the key were not found, replace would throw and the test would
    // fail here.
    cfg.replace(at, cfg.find('\n', at) - at, "; no outbound");
    fx::write_text(half + "/VELTO.CFG", cfg);
    // The folders and the files of areas 1 and 2 are there so that the round gets as far as
    // VeltoLink out and does not stop earlier over something else.
    for (const char* d : {"/MSGBASE", "/INBOUND", "/OUTBOUND", "/MAILER", "/FILES"}) fx::make_dirs(half + d);
    for (const char* f : {"/MSGBASE/1.MES", "/MSGBASE/1.TX", "/MSGBASE/2.MES", "/MSGBASE/2.TX"})
        fx::write_file(half + f, fx::read_file(board_ + f));

    // Exit code 2 stands for settings that cannot be used, 1 for a program that is not found or a
    // step that fails. A config of /dev/null leaves just the environment to supply settings.
    const struct {
        const char* what;
        Env env;
        int exit_code;
        const char* line;
    } cases[] = {
        {"a wrong BIN", {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}, {"BIN", tmp_ / "nobin"}}, 1,
         "mail-round: VeltoLink not found in BIN="},
        {"no board", {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", tmp_ / "nowhere"}, {"BIN", VELTO_BIN_DIR}}, 2,
         "mail-round: no VELTO.CFG in BOARD="},
        {"an unknown setting", {{"VELTO_ROUND_CONFIG", tmp_ / "odd.conf"}}, 2, "unknown setting: BORD=/srv/bbs"},
        {"an unreadable settings file", {{"VELTO_ROUND_CONFIG", tmp_ / "none.conf"}}, 2,
         "cannot read the settings file"},
        {"a failed step", {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", half}, {"BIN", VELTO_BIN_DIR}}, 1,
         "mail-round: VeltoLink out failed (exit code 1)"},
    };
    for (const auto& c : cases) {
        fx::RunResult r = round(c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out;
        // Looks for a part of the output only, since some messages go on with a path in the
        // temporary folder.
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
    }
    // The failed step's reason reaches the output too (from the log).
    fx::RunResult r = round({{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", half}, {"BIN", VELTO_BIN_DIR}});
    EXPECT_NE(r.out.find("Bad <BinkdOutbound> parameter"), std::string::npos) << r.out;
}

}  // namespace
