// VeltoLink new-area and new-board --owner on temporary boards: the area's
// line added and nothing else of VELTO.CFG changed, its files made, its mail
// filed by the next VeltoIn; a board made for another user wholly that
// user's; failures named with the system's reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "kit/util.h"

namespace {

// Runs VeltoLink on a temporary directory and compares its exit code, its printed text and the
// files it leaves. The fixture makes no board by itself: a test calls new_board() first, and
// link() and cfg() then work inside that board. The new-area tests hold VELTO.CFG against a copy
// of its text kept in memory, so a changed byte anywhere shows. The last test needs root, since it
// hands a board to another user and then runs the program as that user.
class LinkBoard : public ::testing::Test {
protected:
    // Runs in tmp_ because board_ does not exist yet, while link() runs in board_. The options in
    // `extra` follow the fixed ones, and the result is returned unchecked, so the caller asserts
    // the exit code. BBS.CHAT becomes area 3 of three, which is why the next free number in the
    // tests is 4.
    fx::RunResult new_board(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"new-board", board_,    "--address",  "2:250/101",        "--hub",
                                         "2:250/1",   "--sysop", "Ann Keeper", "--binkd-outbound", tmp_ / "spool/outb",
                                         "--area",    "BBS.CHAT"};
        args.insert(args.end(), extra.begin(), extra.end());
        return fx::run_program("VeltoLink", tmp_.path(), args);
    }
    fx::RunResult link(const std::vector<std::string>& args) { return fx::run_program("VeltoLink", board_, args); }
    std::string cfg() { return fx::read_text(board_ + "/VELTO.CFG"); }

    fx::TempDir tmp_;
    // Built from tmp_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string board_ = tmp_ / "board";
};

TEST_F(LinkBoard, NewAreaIsListedAndItsMailFiledFromTheNextRound) {
    ASSERT_EQ(new_board().exit_code, 0);
    ASSERT_EQ(::chmod((board_ + "/VELTO.CFG").c_str(), 0600), 0);  // it may hold the password
    const std::string before = cfg();

    fx::RunResult r = link({"new-area", "FIDO.TEST"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Area FIDO.TEST is number 4; its mail is filed from the next round.\n");
    std::string expected = before;
    // The text goes in just before the end marker, with the tag padded to 14 columns: FIDO.TEST
    // has 9 characters and gets 5 blanks, RETRO.PC has 8 and gets 6.
    expected.insert(expected.find("[Areas:END]"), "FIDO.TEST     4\n");
    EXPECT_EQ(cfg(), expected);
    struct stat st;
    ASSERT_EQ(::stat((board_ + "/VELTO.CFG").c_str(), &st), 0);
    // The mode set above must survive the rewriting of VELTO.CFG; a file made anew with default
    // rights would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new area already holds one message, so mail filed later is the second.
    EXPECT_EQ(fx::read_area(board_ + "/MSGBASE", 4).messages.size(), 1u);

    // Without --number the program chose 4 itself; here 20 is taken as given, though 5 to 19 are
    // unused.
    r = link({"new-area", "RETRO.PC", "--number", "20"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expected.insert(expected.find("[Areas:END]"), "RETRO.PC      20\n");
    EXPECT_EQ(cfg(), expected);

    // Refused, nothing changed: a tag or number taken, a tag VELTO.CFG cannot hold.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"new-area", "fido.test"}, "VeltoLink new-area: area fido.test is there already (number 4)\n"},
        {{"new-area", "OTHER", "--number", "3"},
         "VeltoLink new-area: number 3 is taken (by an area or by MSGBASE\\3.MES)\n"},
        {{"new-area", "BAD;TAG"},
         "VeltoLink new-area: area tag \"BAD;TAG\" must be 1 to 29 characters without "
         "blanks, ; [ or =\n"},
    };
    // These cases lean on the areas made above: fido.test clashes with FIDO.TEST because tags are
    // compared without regard to case, and 3 belongs to BBS.CHAT.
    for (const auto& c : refused) {
        r = link(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.err, c.says);
    }
    // `expected` has not changed since RETRO.PC was added, so this one comparison covers the three
    // refusals.
    EXPECT_EQ(cfg(), expected);

    // Mail for the new area is filed there by the next VeltoIn.
    fx::Packet p("2:250/1", "2:250/101");
    // The packet runs from the hub 2:250/1 to the board's own address 2:250/101, as given to
    // new-board.
    p.add_echo("FIDO.TEST", "2:250/1 00000001", {"Hello, new area."});
    p.write(board_ + "/INBOUND/00000001.PKT");
    r = fx::run_program("VeltoIn", board_);
    EXPECT_NE(r.out.find("The packet has been deleted"), std::string::npos) << r.out;
    fx::Area a = fx::read_area(board_ + "/MSGBASE", 4);
    // Must be an ASSERT, as messages[1] below would read past the end if the mail had not been
    // filed.
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].lines.front(), "Hello, new area.");
    r = link({"check"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "The board and VELTO.CFG are in order.\n");
}

// An area listed without files (the board software's job on DOS) gets them
// and VELTO.CFG stays as it is.
TEST_F(LinkBoard, AListedAreaWithoutFilesGetsThem) {
    ASSERT_EQ(new_board().exit_code, 0);
    // The files go but the line in VELTO.CFG stays. That difference turns new-area from a refusal,
    // as for fido.test above, into a repair that keeps number 3.
    std::filesystem::remove(board_ + "/MSGBASE/3.MES");
    std::filesystem::remove(board_ + "/MSGBASE/3.TX");
    const std::string before = cfg();
    fx::RunResult r = link({"new-area", "BBS.CHAT"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Area BBS.CHAT (number 3) has its files now; its mail is filed from the next round.\n");
    EXPECT_EQ(cfg(), before);
    EXPECT_EQ(fx::read_area(board_ + "/MSGBASE", 3).messages.size(), 1u);
}

TEST_F(LinkBoard, NewBoardForAnotherUserIsWhollyTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a board for another user";
    fx::RunResult r = new_board({"--owner", "nobody"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the outbound was given; the other two directories are its neighbours: spool/outb leads
    // to spool/inb and spool/tmp.
    EXPECT_EQ(r.out, "New board in " + board_ +
                         ": 2:250/101, hub 2:250/1, 3 areas. Next: set up binkd (VeltoLink(1)).\n"
                         "binkd's directories: outbound " +
                         tmp_ / "spool/outb" + ", inbound-nonsecure " + tmp_ / "spool/inb" + ", temp-inbound " +
                         tmp_ / "spool/tmp" + ".\n");
    for (const std::string& top : {board_, tmp_ / "spool"}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
            struct stat st;
            // lstat looks at the entry itself, so a symbolic link is judged by its own owner and
            // not by its target's.
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            // The test counts on the system giving nobody the user id 65534.
            EXPECT_EQ(st.st_uid, 65534u) << e.path();
        }
    }
    // The user it is for finds it in order.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // The copy lies in tmp_, which the chmod above lets other users enter, so nobody can reach
    // both the program and the board.
    const std::string link = fx::bin_copy_in("VeltoLink", tmp_.path());
    r = fx::run_tool({"/usr/sbin/runuser", "-u", "nobody", "--", link, "check"}, board_);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "The board and VELTO.CFG are in order.\n");

    // Not root: a board for another user is refused; what cannot be made says why.
    r = fx::run_tool({"/usr/sbin/runuser", "-u", "nobody", "--", link, "new-board", tmp_ / "other",
                      "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "X", "--owner", "root"},
                     tmp_.path());
    EXPECT_EQ(r.exit_code, 1);
    // Messages from run_tool are looked for in r.out, those from run_program in r.err.
    EXPECT_EQ(r.out,
              "VeltoLink new-board: --owner root: only root can make a board for another user (this run is "
              "nobody's)\n");
    r = fx::run_tool({"/usr/sbin/runuser", "-u", "nobody", "--", link, "new-board", tmp_ / "other",
                      "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "X"},
                     tmp_.path());
    EXPECT_EQ(r.exit_code, 1);
    // Without --owner the run gets as far as making the directory, and fails there because mode
    // 0755 on root's tmp_ gives nobody no right to write.
    EXPECT_EQ(r.out, "VeltoLink new-board: cannot create " + tmp_ / "other" + ": Permission denied\n");

    r = fx::run_program("VeltoLink", tmp_.path(),
                        {"new-board", tmp_ / "b3", "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "X",
                         "--owner", "no-such-user-here"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "VeltoLink new-board: --owner no-such-user-here: no such user\n");
    // The owner is looked up before anything is made, so a wrong name leaves no half-made board.
    EXPECT_FALSE(fx::file_exists(tmp_ / "b3"));

    // Made by root for nobody in particular: said so.
    r = fx::run_program("VeltoLink", tmp_.path(),
                        {"new-board", tmp_ / "b4", "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "X",
                         "--binkd-outbound", tmp_ / "spool/outb"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A notice and not a failure, as the exit code is 0. The newline in front requires it to start
    // a line, and the blank in "b4 " requires the path to end there.
    EXPECT_NE(r.out.find("\nThe board is root's: binkd and the round, run as another user, cannot use it. Make it "
                         "with --owner USER, or chown -R USER " +
                         tmp_ / "b4 "),
              std::string::npos)
        << r.out;
}

}  // namespace
