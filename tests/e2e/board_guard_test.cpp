// The guards every program keeps at its start: the packet password is never
// silently empty, a board of another user is left untouched, VeltoLink out
// never makes binkd's outbound, and the tools answer --help and --version.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/packet_builder.h"
#include "kit/util.h"

namespace {

class BoardGuard : public ::testing::Test {
protected:
    void SetUp() override {
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "spool/outb");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    void set_key(const std::string& key, const std::string& value) {
        std::string text;
        for (const std::string& l : fx::split_lines(fx::read_text(board_ + "/VELTO.CFG")))
            text += (l.rfind(key + " ", 0) == 0 ? key + " = " + value : l) + "\n";
        fx::write_text(board_ + "/VELTO.CFG", text);
    }
    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
};

// "Ask" answered with nothing (cron's input is empty) would leave packets
// unchecked and unsigned: every program stops as for a missing key. An
// answer given on standard input is taken.
TEST_F(BoardGuard, PasswordAskedAndNotAnsweredStopsTheRun) {
    set_key("PktPassword", "Ask");
    for (const char* answer : {"", "\n"}) {
        for (const std::vector<std::string>& prog :
             std::vector<std::vector<std::string>>{{"VeltoIn"}, {"VeltoOut"}, {"VeltoLink", "out"}}) {
            std::vector<std::string> args(prog.begin() + 1, prog.end());
            fx::RunResult r = fx::run_program(prog[0], board_, args, {}, answer);
            EXPECT_EQ(r.exit_code, 1) << prog[0] << r.out;
            EXPECT_NE(r.out.find("Bad <PktPassword> parameter in configuration file. Exiting."), std::string::npos)
                << prog[0] << r.out;
        }
    }
    // A packet from the hub with the password: taken when the answer is it.
    fx::Packet p("2:250/1", "2:250/101");
    p.password("SECRET");
    p.add_echo("TRASH", "2:250/1 00000001", {"hello"});
    p.write(board_ + "/INBOUND/00000001.PKT");
    fx::RunResult r = fx::run_program("VeltoIn", board_, {}, {}, "SECRET\n");
    EXPECT_NE(r.out.find("The packet has been deleted"), std::string::npos) << r.out;
}

TEST_F(BoardGuard, ABoardOfAnotherUserIsLeftUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the board to another user";
    ASSERT_EQ(fx::run_tool({"/bin/chown", "-R", "nobody", board_}, tmp_.path()).exit_code, 0);
    const std::string says =
        "belongs to nobody, but this run is root's: run it as nobody (runuser -u nobody -- ...), "
        "or set AllowRoot = Yes in VELTO.CFG ... exiting.";
    for (const std::vector<std::string>& prog :
         std::vector<std::vector<std::string>>{{"VeltoIn"},
                                               {"VeltoOut"},
                                               {"VeltoLink", "in"},
                                               {"VeltoLink", "out"},
                                               {"VeltoLink", "new-area", "NEW.AREA"}}) {
        std::vector<std::string> args(prog.begin() + 1, prog.end());
        const std::vector<std::string> before = fx::list_dir(board_);
        fx::RunResult r = fx::run_program(prog[0], board_, args);
        EXPECT_EQ(r.exit_code, 1) << prog[0];
        EXPECT_NE(r.out.find(prog[0] + ": " + board_ + " " + says), std::string::npos) << r.out;
        EXPECT_EQ(fx::list_dir(board_), before) << prog[0] << ": no lock, no log made";
    }
    // The log, where there is one, says it too (and stays nobody's).
    fx::write_text(board_ + "/VELTO.LOG", "");
    ASSERT_EQ(::chown((board_ + "/VELTO.LOG").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    (void)fx::run_program("VeltoIn", board_);
    EXPECT_NE(fx::read_text(board_ + "/VELTO.LOG").find(" !!! " + board_ + " " + says), std::string::npos);

    // A root-owned file left in the board by one round run as root.
    fx::write_text(board_ + "/VELTO.LCK", "");
    ASSERT_EQ(::chown((board_ + "/VELTO.LCK").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    fx::RunResult r =
        fx::run_tool({"/usr/sbin/runuser", "-u", "nobody", "--", fx::bin_copy_in("VeltoIn", tmp_.path())}, board_);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(board_ + "/VELTO.LCK belongs to root, not to nobody who runs this: as root, chown -R nobody " +
                         board_ + " ... exiting."),
              std::string::npos)
        << r.out;

    // Root may run it when the board says so.
    std::remove((board_ + "/VELTO.LCK").c_str());
    fx::write_text(board_ + "/VELTO.CFG", fx::read_text(board_ + "/VELTO.CFG") + "AllowRoot = Yes\n");
    r = fx::run_program("VeltoIn", board_);
    EXPECT_NE(r.out.find("No mail to process"), std::string::npos) << r.out;
}

// A mistyped BinkdOutbound: VeltoLink out stops and makes nothing, the packet
// stays for the round that has it right.
TEST_F(BoardGuard, AMissingBinkdOutboundIsAnErrorNeverMade) {
    const std::string wrong = tmp_ / "spool/outbx";
    set_key("BinkdOutbound", wrong);
    fx::write_text(board_ + "/OUTBOUND/00000001.PKT", "a packet");
    fx::RunResult r = fx::run_program("VeltoLink", board_, {"out"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("VeltoLink: BinkdOutbound " + wrong +
                         ": No such file or directory: make it where binkd's domain line says, or correct VELTO.CFG "
                         "... exiting."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fx::file_exists(wrong));
    EXPECT_EQ(fx::read_text(board_ + "/OUTBOUND/00000001.PKT"), "a packet");
}

TEST(Tools, HelpAndVersion) {
    fx::TempDir dir;
    for (const char* prog : {"VeltoLink", "velto-dump"}) {
        const std::string name = std::string(prog) == "velto-dump" ? "tools/velto-dump" : prog;
        fx::RunResult v = fx::run_program(name, dir.path(), {"--version"});
        EXPECT_EQ(v.exit_code, 0) << prog;
        EXPECT_EQ(v.out, std::string(prog) + " (Velto) 1.72\n");
        fx::RunResult h = fx::run_program(name, dir.path(), {"--help"});
        EXPECT_EQ(h.exit_code, 0) << prog;
        EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
        EXPECT_EQ(h.err, "");
        // An unknown option: the usage on standard error, nothing on standard output.
        fx::RunResult bad = fx::run_program(name, dir.path(), {"--frobnicate"});
        EXPECT_EQ(bad.exit_code, 2) << prog;
        EXPECT_EQ(bad.out, "") << prog;
        EXPECT_TRUE(bad.err.size() >= h.out.size() &&
                    bad.err.compare(bad.err.size() - h.out.size(), h.out.size(), h.out) == 0)
            << bad.err;
    }
}

}  // namespace
