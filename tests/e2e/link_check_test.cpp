// VeltoLink check on boards made by new-board and then broken the ways a
// sysop breaks them: every problem one exact line saying what to do, exit
// code 1; a fresh board clean with exit code 0; nothing on the board changed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/packet_builder.h"
#include "kit/util.h"

namespace {

// Makes a fresh board for each test, damages it and compares what VeltoLink check prints with the
// full expected text. Damage is done through set_line() or by writing VELTO.CFG, area files or
// packets directly. set_line() returns the number of the line it touched, and at() turns that
// number into the start of the expected message, so no test has to know the layout new-board
// writes. Since whole outputs are mostly compared, an extra complaint fails a test just as a
// lacking one does.
class LinkCheck : public ::testing::Test {
protected:
    void SetUp() override {
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "spool/outb", {"--area", "BBS.CHAT"});
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-made board.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // Replaces the line that starts with `starts` (the first one) by `line`,
    // or adds it at the end; returns its line number.
    int set_line(const std::string& starts, const std::string& line) {
        // The file is read afresh on each call, so calls build on one another and on whatever a
        // test wrote before.
        std::vector<std::string> lines = fx::split_lines(fx::read_text(board_ + "/VELTO.CFG"));
        // Counts from 0. The comparison below matches at the start of a line and nowhere else, so
        // a key named inside a comment or a value is passed over.
        std::size_t at = 0;
        while (at < lines.size() && lines[at].rfind(starts, 0) != 0) ++at;
        // No match leaves `at` at the number of lines, which is the index of the line added next:
        // with 10 lines, `at` is 10 and 11 is returned.
        if (at == lines.size())
            lines.push_back(line);
        else
            lines[at] = line;
        // Each entry gets one newline. A `line` that itself contains newlines becomes several
        // lines in the file, and the number returned is that of the first.
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        fx::write_text(board_ + "/VELTO.CFG", text);
        return static_cast<int>(at) + 1;
    }

    fx::RunResult check() { return fx::run_program("VeltoLink", board_, {"check"}); }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
};

std::string at(int line, const std::string& text) { return "VELTO.CFG line " + std::to_string(line) + ": " + text; }

TEST_F(LinkCheck, AFreshBoardIsInOrderAndCheckChangesNothing) {
    const std::vector<std::string> before = fx::list_dir(board_);
    fx::RunResult r = check();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "The board and VELTO.CFG are in order.\n");
    EXPECT_EQ(fx::list_dir(board_), before);  // no lock, no log

    // Unpackers on PATH or given whole, each on a line of its own.
    fx::write_text(board_ + "/VELTO.CFG",
                   fx::read_text(board_ + "/VELTO.CFG") + "Unpacker = A 41 sh %a\nUnpacker = B 42 /bin/sh %a\n");
    // Two Unpacker lines are no repeated key: unlike a second SysopName, neither is reported as
    // set again.
    EXPECT_EQ(check().out, "The board and VELTO.CFG are in order.\n");

    // With a packet password, VELTO.CFG is the board user's alone.
    const std::string pw = tmp_ / "pw";
    // A second board beside board_, because the password has to be known when new-board creates
    // the file.
    ASSERT_EQ(fx::run_program("VeltoLink", tmp_.path(),
                              {"new-board", pw, "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "Ann Keeper",
                               "--password", "SECRET", "--binkd-outbound", tmp_ / "spool/outb"})
                  .exit_code,
              0);
    struct stat st;
    ASSERT_EQ(::stat((pw + "/VELTO.CFG").c_str(), &st), 0);
    // new-board itself sets this mode; the test does no chmod. The PktPassword = SECRET case below
    // shows the complaint when a password is put into a file others can read.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fx::run_program("VeltoLink", pw, {"check"}).out, "The board and VELTO.CFG are in order.\n");
}

// One broken line each: the line check prints for it, and the summary.
TEST_F(LinkCheck, EachMistakeIsNamedWithWhatToDo) {
    // The same path SetUp gave to new-board; with an x added it names a directory that does not
    // exist.
    const std::string outb = tmp_ / "spool/outb";
    struct Case {
        // A prefix for set_line(). The blank in "Bundle " keeps a longer key that begins the same
        // way from matching, and "Frobnicate" matches nothing, so its line is added at the end.
        const char* starts;
        std::string line;
        // The text that follows the "VELTO.CFG line N: " which at() puts in front.
        std::string says;  // with LINE for the line's number
    } cases[] = {
        {"PktPassword", "PktPasword = secret",
         "unknown key PktPasword: did you mean PktPassword? (no program reads PktPasword, so PktPassword is not "
         "set)"},
        {"SysopNam", "SysopNmae = Ann",
         "unknown key SysopNmae: did you mean SysopName? (no program reads SysopNmae, so SysopName is not set)"},
        {"Frobnicate", "Frobnicate = 1", "unknown key Frobnicate: no program reads it; correct its name or remove it"},
        {"HUBAddress", "HUBAddress = 2:250",
         "HUBAddress 2:250 is not an address zone:net/node[.point] (the programs stop on it with exit code 3 and no "
         "message): write it whole, e.g. 2:250/101"},
        {"HUBAddress", "HUBAddress = 2:250/10l",
         "HUBAddress 2:250/10l is not an address zone:net/node[.point] (the programs would take it as 2:250/10): "
         "write it whole, e.g. 2:250/101"},
        {"MailerOutPath", "MailerOutPath = MAILR",
         "MailerOutPath MAILR: no such directory (No such file or directory): make it, or correct the path"},
        {"MsgBasePath", "MsgBasePath = Q:\\MSG",
         "MsgBasePath Q:\\MSG names the drive Q:, which means nothing here: set VELTO_DRIVE_Q to its directory, or "
         "write the path without the drive"},
        {"BinkdOutbound", "BinkdOutbound = " + outb + "x",
         "BinkdOutbound " + outb +
             "x: no such directory (No such file or directory): make it, or correct the path "
             "(VeltoLink out never makes it: a mistyped one would hide the mail from binkd)"},
        {"PktPassword", "PktPassword = Ask",
         "PktPassword = Ask, but nobody is at the console to answer (cron, a timer): write the value into VELTO.CFG"},
        {"PktPassword", "PktPassword = toolongpw", "PktPassword has 9 characters, the programs keep 8: shorten it"},
        {"PktPassword", "PktPassword = SECRET",
         "PktPassword is set, and every user may read VELTO.CFG: chmod 600 VELTO.CFG"},
        {"BinkdZone", "BinkdZone = 0", "BinkdZone 0 is not a whole number from 1 to 32767: correct it"},
        {"Bundle ", "Bundle = RAR", "Bundle RAR is not one of ZIP/None: correct it"},
        {"LocalAttachPath", "LocalAttachPath = FILES  " + tmp_ / "nowhere",
         "LocalAttachPath " + tmp_ / "nowhere" + ": no such directory: make it, or correct the path"},
        {"Unpacker", "Unpacker = ARJ 60EA",
         "Unpacker ARJ 60EA: expected <name> <signature in hex> <command with %a and %d>: correct it"},
        {"Unpacker", "Unpacker = ARJ 60EA no-such-arj-here e -y %a %d/",
         "Unpacker ARJ: no-such-arj-here is not installed (or not on PATH): install it, or give its full path"},
    };
    // Kept so that the faults do not pile up: with two in the file the summary would no longer say
    // 1 problem.
    const std::string good = fx::read_text(board_ + "/VELTO.CFG");
    for (const Case& c : cases) {
        fx::write_text(board_ + "/VELTO.CFG", good);
        // Must come after the good text is restored, since set_line() searches the file as it
        // stands then.
        int line = set_line(c.starts, c.line);
        fx::RunResult r = check();
        EXPECT_EQ(r.exit_code, 1) << c.line;
        // One fault gives one message even where two might be expected: toolongpw is reported for
        // its length and not also for the file's rights, and the misspelt SysopName is not also
        // reported as missing.
        EXPECT_EQ(r.out, at(line, c.says) + "\n1 problem found.\n") << c.line;
    }
}

TEST_F(LinkCheck, MissingAndRepeatedKeys) {
    // One mistake that counts twice: the misspelt key is unknown, and the required BBSAddress is
    // then missing. With the repeated SysopName that makes three problems.
    int first = set_line("BBSAddress", "BBSAdress = 2:250/101");
    // No line is expected to start with "Repeat", so this adds a second SysopName at the end and
    // leaves the one new-board wrote.
    int again = set_line("Repeat", "SysopName = Bob");
    // Finds the first SysopName line, the one that counts. The search needs no bound because the
    // line just added is sure to stop it.
    int sysop = 0;
    {
        std::vector<std::string> lines = fx::split_lines(fx::read_text(board_ + "/VELTO.CFG"));
        while (lines[static_cast<std::size_t>(sysop)].rfind("SysopName", 0) != 0) ++sysop;
        // From an index counted from 0 to a line number counted from 1.
        ++sysop;
    }
    fx::RunResult r = check();
    EXPECT_EQ(r.exit_code, 1);
    // Problems tied to a line come in the order of the lines; the missing key has no line and
    // follows them.
    EXPECT_EQ(r.out, at(first,
                        "unknown key BBSAdress: did you mean BBSAddress? (no program reads BBSAdress, so "
                        "BBSAddress is not set)\n") +
                         at(again, "SysopName is set again; only line " + std::to_string(sysop) +
                                       " counts: remove one of them\n") +
                         "VELTO.CFG: BBSAddress is missing: add a line BBSAddress = <zone:net/node[.point]>\n"
                         "3 problems found.\n");
}

// An editor's byte-order mark is no part of the first key: the programs skip
// it, and so does check.
TEST_F(LinkCheck, AByteOrderMarkIsSkipped) {
    const std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
    // The newline in the search text ties the match to the start of a line, and `log` is the
    // position of that newline.
    const std::size_t log = cfg.find("\nLogFile");
    // Everything up to the end of the old LogFile line is replaced, which makes LogFile the first
    // key. In "A\nLogFile = X\nB\n", `log` is 1, the next newline is at 13 and the text kept is
    // "B\n". The escape \xBF ends before the L because L is no hex digit; a key starting with A to
    // F would be drawn into it.
    fx::write_text(board_ + "/VELTO.CFG",
                   "\xEF\xBB\xBFLogFile = VELTO.LOG\n" + cfg.substr(cfg.find('\n', log + 1) + 1));
    fx::RunResult r = check();
    // If the mark were taken as part of the name, the first key would be reported as unknown.
    EXPECT_EQ(r.out.find("unknown key"), std::string::npos) << r.out;
    fx::RunResult in = fx::run_program("VeltoIn", board_);
    EXPECT_EQ(in.out.find("Bad <LogFile>"), std::string::npos) << in.out;
    // Shows that VeltoIn got past its settings and went on to look for mail.
    EXPECT_NE(in.out.find("No mail to process"), std::string::npos) << in.out;
}

TEST_F(LinkCheck, AreasWithoutTheirFilesOrFirstMessage) {
    // Without [Areas], or without NETMAIL and TRASH.
    const std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
    // Cuts from the section's heading to the end of the file, so the area lines and the end marker
    // go too.
    fx::write_text(board_ + "/VELTO.CFG", cfg.substr(0, cfg.find("[Areas]")));
    fx::RunResult r = check();
    // A missing section is one problem; the lacking NETMAIL and TRASH are not listed besides.
    EXPECT_EQ(r.out,
              "VELTO.CFG has no [Areas] section: VeltoIn stops without one; VeltoLink new-area NETMAIL adds "
              "it\n1 problem found.\n");
    // Now the section exists but lists one area and has no end marker. The two absent areas are
    // named, and the marker draws no complaint.
    fx::write_text(board_ + "/VELTO.CFG", cfg.substr(0, cfg.find("[Areas]")) + "[Areas]\nBBS.CHAT 3\n");
    r = check();
    EXPECT_EQ(r.out,
              "VELTO.CFG: no NETMAIL area: netmail for the board's users goes to TRASH or is lost; VeltoLink new-area "
              "NETMAIL adds it\n"
              "VELTO.CFG: no TRASH area: echomail of areas not listed is dropped unseen; VeltoLink new-area TRASH adds "
              "it\n2 problems found.\n");

    // Brings NETMAIL and TRASH back, so that the faults set up next are the only ones reported.
    fx::write_text(board_ + "/VELTO.CFG", cfg);
    // One line becomes four, numbered `missing` to `missing` + 3, with a different fault on each.
    int missing = set_line("BBS.CHAT", "BBS.CHAT      3\nNEW.ONE 7\nTWICE 3\nBBS.CHAT 8");
    // Emptied, not deleted, so that area 3 is reported as empty while area 7, which has no files,
    // is reported as missing.
    fx::write_text(board_ + "/MSGBASE/3.MES", "");
    fx::write_text(board_ + "/MSGBASE/3.TX", "");
    r = check();
    EXPECT_EQ(r.exit_code, 1);
    // Each area line gives one message: TWICE is named for its number and not for the empty files
    // it shares, and the second BBS.CHAT for being repeated and not for lacking files under number
    // 8.
    EXPECT_EQ(r.out, at(missing,
                        "area BBS.CHAT: MSGBASE\\3.MES is empty (its mail fails every round): VeltoLink new-area "
                        "BBS.CHAT makes its files and first message\n") +
                         at(missing + 1,
                            "area NEW.ONE: MSGBASE\\7.MES is missing (its mail fails every round): VeltoLink "
                            "new-area NEW.ONE makes its files and first message\n") +
                         at(missing + 2, "area TWICE has the number 3 of BBS.CHAT (line " + std::to_string(missing) +
                                             "): give it a free number\n") +
                         at(missing + 3, "area BBS.CHAT is listed again; only line " + std::to_string(missing) +
                                             " counts: remove one of them\n") +
                         "4 problems found.\n");
}

// Echomail of areas the board does not carry waits in TRASH; check names the
// tags (not a fault: exit code 0).
TEST_F(LinkCheck, TagsWaitingInTrashAreCounted) {
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("FIDO.UNKNOWN", "2:250/1 00000001", {"one"});
    // Differs from the tag before in case alone, so the two are counted together, under the
    // spelling that came first.
    p.add_echo("fido.unknown", "2:250/1 00000002", {"two"});
    // The escape ends before the T, which is no hex digit, so the tag holds one control character;
    // check prints it as a question mark.
    p.add_echo("OTHER\x01TAG", "2:250/1 00000003", {"three"});
    // This area is listed, so its message is filed there and must not show up in the TRASH counts.
    p.add_echo("BBS.CHAT", "2:250/1 00000004", {"carried"});
    p.write(board_ + "/INBOUND/00000001.PKT");
    fx::RunResult in = fx::run_program("VeltoIn", board_);
    // Until VeltoIn has taken the packet in, TRASH holds nothing to count, so going on would be
    // pointless.
    ASSERT_NE(in.out.find("The packet has been deleted"), std::string::npos) << in.out;
    fx::RunResult r = check();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "TRASH holds 2 messages of FIDO.UNKNOWN: to carry that area, VeltoLink new-area FIDO.UNKNOWN (mail from "
              "then on is filed there)\n"
              "TRASH holds 1 message of OTHER?TAG: to carry that area, VeltoLink new-area OTHER?TAG (mail from then on "
              "is filed there)\n"
              "The board and VELTO.CFG are in order.\n");
}

// A mistyped BBSAddress (VeltoIn says only "No mail to process"): the
// packets it leaves are named.
TEST_F(LinkCheck, PacketsForAnotherAddressAreNamed) {
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("BBS.CHAT", "2:250/1 00000001", {"hello"});
    p.write(board_ + "/INBOUND/00000001.PKT");
    // 2:250/10 is a well-formed address, so the line itself gives no complaint; the mistake shows
    // by the waiting packet, which is for 2:250/101. VeltoIn is not run here: check reads the
    // packet where it lies.
    set_line("BBSAddress", "BBSAddress = 2:250/10");
    fx::RunResult r = check();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "INBOUND\\00000001.PKT is addressed to 2:250/101, not to BBSAddress 2:250/10: VeltoIn leaves it; "
              "correct BBSAddress, or move the packet away\n1 problem found.\n");
    set_line("BBSAddress", "BBSAddress = 2:250/101");
    // The packet is still in INBOUND. Once the address fits, waiting mail is no problem.
    r = check();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "The board and VELTO.CFG are in order.\n");
}

TEST_F(LinkCheck, ABoardOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the board to another user";
    // Changes the owner of the board but not of tmp_, while the test goes on running as root: that
    // mismatch is what check has to notice.
    ASSERT_EQ(fx::run_tool({"/bin/chown", "-R", "nobody", board_}, tmp_.path()).exit_code, 0);
    fx::RunResult r = check();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, board_ +
                         " belongs to nobody, but this is root: run the programs as nobody (root's runs stop, unless "
                         "VELTO.CFG says AllowRoot = Yes)\n1 problem found.\n");
    // The board still belongs to nobody; this setting alone turns root's run from a problem into
    // an accepted one.
    set_line("AllowRoot", "AllowRoot = Yes");
    r = check();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "The board and VELTO.CFG are in order.\n");
}

}  // namespace
