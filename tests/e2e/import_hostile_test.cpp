// Inbound files and packets that are not what they claim: names that point
// elsewhere, symbolic links, broken message headers, and a board that has
// nowhere to put mail for unknown areas.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "import_board.h"

namespace {

using im::Board;
using S = std::vector<std::string>;

fx::Packet echo_packet(const std::string& text) {
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {text});
    return p;
}

TEST(ImportHostile, OnlyPlainNamesOfRegularFilesAreRead) {
    // Each case puts one file into the inbound that names something outside
    // it; the file it would reach must stay untouched and nothing be filed.
    struct Case {
        const char* what;
        bool empty_inbound;  // InboundPath empty: the board's directory
        std::string name;    // the received file's name
        std::string line;    // the log line about it
    };
    const std::vector<Case> cases = {
        {"drive name", true, "C:X.PKT", "C:X.PKT is not a plain file name ... skipped."},
        {"drive name in the inbound", false, "c:x.pkt", "INBOUND\\C:X.PKT is not a plain file name ... skipped."},
        {"symbolic link", false, "LINK.PKT", "INBOUND\\LINK.PKT is a symbolic link ... skipped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.seed();
        fx::TempDir outside;
        const std::string target = outside / "X.PKT";
        const fx::Packet away = echo_packet("from outside");
        away.write(target);
        const std::string inbound = c.empty_inbound ? b.dir.path() : b.inbound();
        if (c.empty_inbound) b.cfg.set("InboundPath", "");
        if (c.name == "LINK.PKT")
            ASSERT_EQ(::symlink(target.c_str(), (inbound + "/" + c.name).c_str()), 0);
        else
            away.write(inbound + "/" + c.name);
        // A good packet beside it (found first) still goes in.
        const fx::Packet good = echo_packet("good");
        good.write(inbound + "/A.PKT");

        b.run({{"VELTO_DRIVE_C", outside.path()}});
        const std::string good_name = c.empty_inbound ? "A.PKT" : b.pkt("A.PKT");
        EXPECT_EQ(b.log(), (S{im::importing(good_name, good.bytes().size()),
                              im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                              im::kDeleted, "", im::error(c.line)}));
        EXPECT_EQ(fx::read_file(target), away.bytes());
        ASSERT_EQ(b.new_messages(3).size(), 1u);
        EXPECT_EQ(b.new_messages(3)[0].lines, (S{"good"}));
        EXPECT_TRUE(std::filesystem::is_symlink(inbound + "/" + c.name) || fx::file_exists(inbound + "/" + c.name));
    }
}

TEST(ImportHostile, AreasWithoutNetmailOrTrashSayWhatIsDropped) {
    struct Case {
        std::vector<std::pair<std::string, int>> areas;
        bool warned;
    };
    const std::vector<Case> cases = {
        {{{"ECHO1", 3}}, true},
        {{{"ECHO1", 3}, {"trash", 2}}, false},
        {{{"netmail", 1}, {"ECHO1", 3}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.areas.size() > 1 ? c.areas[0].first + c.areas[1].first : c.areas[0].first);
        Board b;
        b.seed();
        b.cfg.areas = c.areas;
        fx::Packet p = Board::hub_packet();
        p.add_netmail(im::kHub, im::kBoard, {"netmail"}).to_name("Ann");
        p.add_echo("UNKNOWN", "", {"elsewhere"});
        p.add_echo("ECHO1", "", {"known"});
        b.packet(p);
        b.run();
        const S log = b.log();
        ASSERT_FALSE(log.empty());
        const std::string warning =
            im::error("[Areas] has neither NETMAIL nor TRASH: mail for unknown areas and netmail will be dropped.");
        EXPECT_EQ(log[0] == warning, c.warned) << log[0];
        EXPECT_EQ(std::count(log.begin(), log.end(), warning), c.warned ? 1 : 0);
        EXPECT_EQ(b.new_messages(3).size(), 1u);
    }
}

}  // namespace
