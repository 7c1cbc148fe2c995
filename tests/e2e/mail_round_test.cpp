// velto-mail-round (the script as the build configures it): its arguments,
// settings from a file or the environment, programs found where they are,
// the board's owner, and every failure or round that did nothing said on
// the output with a non-zero exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture/run.h"
#include "kit/util.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// MailRound copies this path into script_, so a fixture built on it can run the script from
// another place.
std::string script() { return std::string(VELTO_BIN_DIR) + "/velto-mail-round"; }

// GoogleTest builds a new fixture object for each test, so a test starts with its own temporary
// folder and a fresh board, and may damage both freely.
class MailRound : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test meets a half-made board.
    void SetUp() override {
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "outb");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        fx::make_dirs(tmp_ / "outb");
    }
    // Runs the script once and returns its exit code and output. The environment is taken by value
    // because the fixed time zone and clock are appended to it, and callers pass entries of their
    // case tables that must stay as they are.
    fx::RunResult round(Env env, std::vector<std::string> args = {}) {
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", "1797940000");
        // The script is handed to /bin/sh, so it does not need its execute bit. The arguments stay
        // separate words and no shell splits them again: an empty string reaches the script as one
        // empty argument, which a case below relies on.
        std::vector<std::string> argv = {"/bin/sh", script_};
        argv.insert(argv.end(), args.begin(), args.end());
        return fx::run_tool(argv, tmp_.path(), env);
    }
    // The plain round on the test's board.
    fx::RunResult board_round(std::vector<std::string> args = {}) {
        // /dev/null stands for an empty settings file, so that the settings of the machine running
        // the tests cannot leak in. BIN is left out on purpose: the script has to find the
        // programs by itself.
        return round({{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}}, std::move(args));
    }
    // Replaces the whole line that starts with the key. The search includes the newline before it,
    // so a mention of the key inside a line does not match, and neither does a key on the first
    // line of the file.
    void set_cfg(const std::string& key, const std::string& value) {
        std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
        std::size_t at = cfg.find("\n" + key);
        ASSERT_NE(at, std::string::npos) << key;
        // The start and length leave both newlines in place. With "A = 1\nB = 2\nC" and key B, at
        // is 5 and the next newline is at 11, so 11 - 5 - 1 = 5 characters from position 6 are
        // replaced, which is "B = 2".
        cfg.replace(at + 1, cfg.find('\n', at + 1) - at - 1, key + " = " + value);
        fx::write_text(board_ + "/VELTO.CFG", cfg);
    }
    // Must stay above board_, which is built from it: members are initialized in the order they
    // are declared.
    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
    std::string script_ = script();
};

TEST_F(MailRound, SettingsComeFromTheFileOrTheEnvironment) {
    // One file covers the forms a line may take: a comment line, spaces around the equals sign, a
    // comment after a value, and a quoted value.
    fx::write_text(tmp_ / "round.conf", "# the board\nBOARD = " + board_ + "  # here\nBIN=\"" VELTO_BIN_DIR "\"\n");
    // The slash binds tighter than the plus, so the path is joined first and then becomes part of
    // the text. The folder is not made: a round that took BOARD from this file would fail.
    fx::write_text(tmp_ / "wrong.conf", "BOARD=" + tmp_ / "nowhere" + "\nBIN=" VELTO_BIN_DIR "\n");
    const struct {
        const char* what;
        Env env;
    } cases[] = {
        {"from the file", {{"VELTO_ROUND_CONFIG", tmp_ / "round.conf"}}},
        {"the environment wins", {{"VELTO_ROUND_CONFIG", tmp_ / "wrong.conf"}, {"BOARD", board_}}},
        {"from the environment alone",
         {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}, {"BIN", VELTO_BIN_DIR}}},
    };
    for (const auto& c : cases) {
        // A good round is silent, so any output at all fails the case.
        fx::RunResult r = round(c.env);
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // Silence and exit code 0 would also fit a script that does nothing. The line in the log shows
    // that VeltoOut was really run.
    EXPECT_NE(fx::read_text(board_ + "/VELTO.LOG").find("VeltoOut v1.72"), std::string::npos);
}

// Arguments are the usage or the version, never a round.
TEST_F(MailRound, ArgumentsNeverRunARound) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char* shows;
    } cases[] = {
        {{"--help"}, 0, "usage: velto-mail-round [--help | --version]"},
        {{"-h"}, 0, "usage: velto-mail-round"},
        {{"--version"}, 0, "velto-mail-round (Velto) 1.72\n"},
        {{"--verbose"}, 2, "velto-mail-round: unknown argument: --verbose\nusage:"},
        {{"now"}, 2, "unknown argument: now"},
        {{"--help", "now"}, 2, "unknown argument: --help now"},
        {{""}, 2, "unknown argument"},
    };
    // The cases share one board without any cleaning up, because none of them may leave a log or a
    // lock file behind.
    for (const auto& c : cases) {
        fx::RunResult r = board_round(c.args);
        const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << what << "\n" << r.out;
        EXPECT_FALSE(fx::file_exists(board_ + "/VELTO.LOG")) << what;
        EXPECT_FALSE(fx::file_exists(board_ + "/mail-round.lock")) << what;
    }
}

TEST_F(MailRound, EveryFailureIsAnErrorLineAndANonZeroExit) {
    fx::write_text(tmp_ / "odd.conf", "BORD=/srv/bbs\n");
    // A board whose VELTO.CFG lacks what VeltoLink out needs: that step fails.
    const std::string half = tmp_ / "half";
    fx::make_dirs(half);
    // The half board gets the same settings, folders and first two areas as the good one, with the
    // BinkdOutbound line turned into a comment, so that this setting is what VeltoLink out stops
    // at.
    std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
    std::size_t at = cfg.find("BinkdOutbound");
    cfg.replace(at, cfg.find('\n', at) - at, "; no outbound");
    fx::write_text(half + "/VELTO.CFG", cfg);
    for (const char* d : {"/MSGBASE", "/INBOUND", "/OUTBOUND", "/MAILER", "/FILES"}) fx::make_dirs(half + d);
    for (const char* f : {"/MSGBASE/1.MES", "/MSGBASE/1.TX", "/MSGBASE/2.MES", "/MSGBASE/2.TX"})
        fx::write_file(half + f, fx::read_file(board_ + f));

    const struct {
        const char* what;
        Env env;
        int exit_code;
        const char* line;
    } cases[] = {
        {"a wrong BIN",
         {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}, {"BIN", tmp_ / "nobin"}},
         1,
         "velto-mail-round: VeltoLink not found in BIN="},
        {"no board",
         {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", tmp_ / "nowhere"}, {"BIN", VELTO_BIN_DIR}},
         2,
         "velto-mail-round: no VELTO.CFG in BOARD="},
        {"an unknown setting", {{"VELTO_ROUND_CONFIG", tmp_ / "odd.conf"}}, 2, "unknown setting: BORD=/srv/bbs"},
        {"an unreadable settings file",
         {{"VELTO_ROUND_CONFIG", tmp_ / "none.conf"}},
         2,
         "cannot read the settings file"},
        {"a failed step",
         {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", half}, {"BIN", VELTO_BIN_DIR}},
         1,
         "velto-mail-round: VeltoLink out failed (exit code 1)\n"},
    };
    // The exit code tells the kinds of failure apart: 2 for a board or settings that cannot be
    // used, 1 for a program that is missing or failed.
    for (const auto& c : cases) {
        fx::RunResult r = round(c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
    }
    // The failed step's reason reaches the output too (from the log), and so
    // does what the checker says of the board.
    fx::RunResult r = round({{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", half}, {"BIN", VELTO_BIN_DIR}});
    EXPECT_NE(r.out.find("Bad <BinkdOutbound> parameter"), std::string::npos) << r.out;
    // The expected text holds the path with symbolic links resolved, so the test also works where
    // the temporary folder is reached through a link.
    EXPECT_NE(r.out.find("velto-mail-round: VeltoLink check in " + fs::canonical(half).string() + ":\n"),
              std::string::npos)
        << r.out;
}

// A round that did nothing, or whose programs stopped with exit code 3 and
// no word, is never silent.
TEST_F(MailRound, ARoundThatDidNothingSaysWhy) {
    // The fault is a function, not a value, because it must be made just before its own round,
    // after the board was put back from the case before.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<const char*> lines;
    };
    // Shared by the case that takes the lock and the loop that lets it go; -1 means that no lock
    // is held.
    int held = -1;
    const Case cases[] = {
        {"a bad BBSAddress",
         [&] { set_cfg("BBSAddress", "2:250"); },
         {"velto-mail-round: VeltoIn failed (exit code 3): an address of VELTO.CFG is not zone:net/node",
          "velto-mail-round: VeltoLink check in "}},
        {"no inbound",
         [&] { fs::remove(board_ + "/INBOUND"); },
         {"velto-mail-round: InboundPath INBOUND is not a directory: nothing was received or imported",
          "velto-mail-round: VeltoLink check in "}},
        {"the board lock held by another program",
         [&] {
             // The lock belongs to this open file and lasts until it is closed. O_CLOEXEC keeps
             // the round from inheriting the descriptor, since an inherited copy would keep the
             // lock alive after the test closed its own.
             held = ::open((board_ + "/VELTO.LCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             ASSERT_GE(held, 0);
             // LOCK_NB makes the test fail at once, rather than hang, if something else holds the
             // lock.
             ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
         },
         {"velto-mail-round: VeltoLink in did nothing: another program held the board lock (VELTO.LCK) for 30 "
          "seconds; the rest of the round waits for the next one\n"}},
        {"a board lock that cannot be made",
         [&] {
             // A folder under the lock file's name cannot be opened for writing even by root, whom
             // file modes would not stop, so the case works for any user.
             fs::remove(board_ + "/VELTO.LCK");
             fx::make_dirs(board_ + "/VELTO.LCK");
         },
         {"velto-mail-round: VeltoLink in did nothing:\nVeltoLink: VELTO.LCK: cannot create the board's lock file"}},
    };
    // Read before the first case changes it; it is written back after each one.
    const std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
    for (const Case& c : cases) {
        c.arrange();
        fx::RunResult r = board_round();
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
        for (const char* line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << c.what << "\n" << r.out;
        // The lock cases must name VeltoLink in, and the address case must say that VeltoIn
        // failed, so this phrase would put the blame on the wrong step.
        EXPECT_EQ(r.out.find("VeltoIn did nothing"), std::string::npos) << c.what << "\n" << r.out;
        // Put the board back for the next case.
        fx::write_text(board_ + "/VELTO.CFG", cfg);
        fx::make_dirs(board_ + "/INBOUND");
        // Closing releases the lock. The number goes back to -1 because the system may give it to
        // another file, which a later pass would then close by mistake.
        if (held >= 0) ::close(held), held = -1;
        if (fs::is_directory(board_ + "/VELTO.LCK")) fs::remove(board_ + "/VELTO.LCK");
        // A good round proves the repair. Without it the next case could fail for the reason of
        // this one and still seem to pass.
        ASSERT_EQ(board_round().exit_code, 0) << c.what;
    }
}

// Root's round runs as the board's owner, and a round of any other user
// refuses before it writes a byte: files of another user stop later rounds.
class MailRoundOwner : public MailRound {
protected:
    // The checks come before the base class builds a board, and a skip in SetUp also skips the
    // test body.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the board to another user";
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user nobody";
        // Copied at once, because getpwnam returns storage that a later lookup may overwrite.
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        MailRound::SetUp();
        // The board's user must reach it, and the programs: installed
        // together in a folder of their own (a build tree may be out of reach).
        fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // The copies keep their permission bits, so the programs can still be run. The script is
        // copied along with them, as board_round gives no BIN.
        fx::make_dirs(tmp_ / "bin");
        for (const char* prog : {"VeltoLink", "VeltoIn", "VeltoOut", "velto-mail-round"})
            fs::copy_file(std::string(VELTO_BIN_DIR) + "/" + prog, tmp_ / ("bin/" + std::string(prog)));
        script_ = tmp_ / "bin/velto-mail-round";
    }
    // Changes links themselves and not what they point to. The iterator does not yield the folder
    // it starts from, so the board gets its own call, as does the outbound folder beside it.
    void give_board(uid_t uid, gid_t gid) {
        for (const auto& e : fs::recursive_directory_iterator(board_))
            ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);
        ASSERT_EQ(::chown(board_.c_str(), uid, gid), 0);
        ASSERT_EQ(::chown((tmp_ / "outb").c_str(), uid, gid), 0);
    }
    // Every file of the board that does not belong to the user.
    std::string not_owned_by(uid_t uid) {
        // An empty result means that no file was found with another owner. Names are collected
        // rather than counted, so that a failed test shows them.
        std::string found;
        for (const auto& e : fs::recursive_directory_iterator(board_)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) found += e.path().string() + "\n";
        }
        return found;
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(MailRoundOwner, RootRunsTheRoundAsTheBoardsOwner) {
    give_board(uid_, gid_);
    fx::RunResult r = board_round();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // Both files must exist first: the ownership check would prove little on a board where the
    // round wrote nothing.
    ASSERT_TRUE(fx::file_exists(board_ + "/VELTO.LOG"));
    ASSERT_TRUE(fx::file_exists(board_ + "/mail-round.lock"));
    EXPECT_EQ(not_owned_by(uid_), "");
}

TEST_F(MailRoundOwner, AnotherUsersRoundRefusesBeforeWritingAnything) {
    // The board is root's: root's round runs, nobody's refuses.
    fx::RunResult r = board_round();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string log = fx::read_text(board_ + "/VELTO.LOG");
    // Removed so that a new one would betray the refused round; the saved log serves the same end.
    fs::remove(board_ + "/mail-round.lock");
    // Takes on the user, the group and an empty list of extra groups together, so that no right of
    // root's groups is left to the round.
    r = fx::run_tool({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                      "--clear-groups", "/bin/sh", script_},
                     tmp_.path(),
                     {{"VELTO_ROUND_CONFIG", "/dev/null"}, {"BOARD", board_}, {"VELTO_FIXED_TIME", "1797940000"}});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find("belongs to root, and this round runs as nobody: run it as root"), std::string::npos) << r.out;
    EXPECT_EQ(fx::read_text(board_ + "/VELTO.LOG"), log);
    EXPECT_FALSE(fx::file_exists(board_ + "/mail-round.lock"));

    // A lock left by a run as root on nobody's board: named with its owner,
    // and the round stops before the programs' bare "cannot create".
    give_board(uid_, gid_);
    // Root's round turns into nobody's on this board, so one file given back to root is enough to
    // stop it.
    ASSERT_EQ(::chown((board_ + "/VELTO.LCK").c_str(), 0, 0), 0);
    r = board_round();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("nobody cannot write VELTO.LCK (root) in " + board_), std::string::npos) << r.out;
    EXPECT_EQ(fx::read_text(board_ + "/VELTO.LOG"), log);
}

}  // namespace
