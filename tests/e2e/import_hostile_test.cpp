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

fx::Bytes invalid_header(std::uint8_t version) { return {version, 0, 0, 0, 'x', 0}; }

TEST(ImportHostile, InvalidHeadersAreCappedAndThePacketSetAside) {
    const std::string renamed = im::error("INBOUND\\00000001.PKT holds invalid message headers: its good mail has been "
                                          "imported and it is renamed to INBOUND\\00000001.PKT.BAD.");
    struct Case {
        const char* what;
        fx::Bytes body;       // after a good message
        bool end_word;        // a second good message and the end word follow
        std::size_t lines;    // "Invalid message header" lines
        std::string count;    // the line with the count, if any
    };
    auto repeated = [](int n) {
        fx::Bytes b;
        for (int i = 0; i < n; ++i) {
            fx::Bytes h = invalid_header(static_cast<std::uint8_t>(3 + i % 5));
            b.insert(b.end(), h.begin(), h.end());
        }
        return b;
    };
    // Words after a bad one that read as a netmail text addressed elsewhere.
    fx::Bytes as_netmail = {9, 0, 0, 0};
    for (char c : std::string("\x01INTL 1:1/1 2:250/1\rHello\r")) as_netmail.push_back(static_cast<std::uint8_t>(c));
    as_netmail.push_back(0);
    const std::vector<Case> cases = {
        {"one, read as netmail", as_netmail, true, 1, ""},
        {"ten", repeated(10), true, 10, ""},
        {"eleven", repeated(11), true, 10, "INBOUND\\00000001.PKT holds 11 invalid message headers; only the first 10 are shown."},
        {"zero-filled MiB, no end word", fx::Bytes(1 << 20, 0), false, 10,
         "INBOUND\\00000001.PKT holds 209715 invalid message headers; only the first 10 are shown."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.seed();
        fx::Packet p = Board::hub_packet();
        p.add_echo("ECHO1", "", {"good"});
        p.add_raw(c.body);
        if (c.end_word) p.add_echo("ECHO1", "", {"after"});
        p.end_word(c.end_word);
        b.packet(p);
        b.run();
        const S log = b.log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& l) { return l.find("Invalid message header") != std::string::npos; }),
                  static_cast<long>(c.lines));
        EXPECT_EQ(std::count(log.begin(), log.end(), im::error(c.count)), c.count.empty() ? 0 : 1);
        EXPECT_EQ(log.size(), 1 + c.lines + (c.count.empty() ? 0 : 1) + 3);
        EXPECT_EQ(log.at(log.size() - 3), im::normal("Base#:   3 Areatag: ECHO1    Messages:   "
                                                     + std::string(c.end_word ? "2" : "1") + " Dupes:   0 HiMsg:      "
                                                     + std::string(c.end_word ? "3" : "2")));
        EXPECT_EQ(log.at(log.size() - 2), renamed);
        EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT.BAD"}));
        EXPECT_EQ(fx::read_file(b.inbound() + "/00000001.PKT.BAD"), p.bytes());
        EXPECT_TRUE(b.mailer_files().empty());
        EXPECT_EQ(b.new_messages(3).at(0).lines, (S{"good"}));
        // Later rounds leave it alone.
        b.run();
        EXPECT_EQ(b.log().back(), im::normal("No mail to process ... exiting."));
        EXPECT_EQ(b.log().size(), log.size() + 1);
    }
}

TEST(ImportHostile, BrokenPacketIsSetAsideOnlyOnceItsGoodMailIsIn) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"good"});
    p.add_raw(invalid_header(7));
    b.packet(p);
    // An earlier .BAD of the same name is never replaced.
    fx::write_text(b.inbound() + "/00000001.PKT.BAD", "older");
    // The area cannot be opened: its mail did not go in, the packet stays.
    std::filesystem::rename(b.msgbase() + "/3.TX", b.dir / "3.TX");
    b.run();
    EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT", "00000001.PKT.BAD"}));
    EXPECT_EQ(b.log().back(), "");
    EXPECT_EQ(b.log().at(b.log().size() - 2), im::error("An error has been found in INBOUND\\00000001.PKT."));
    std::filesystem::rename(b.dir / "3.TX", b.msgbase() + "/3.TX");
    b.run();
    EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT.1.BAD", "00000001.PKT.BAD"}));
    EXPECT_EQ(fx::read_text(b.inbound() + "/00000001.PKT.BAD"), "older");
    EXPECT_EQ(fx::read_file(b.inbound() + "/00000001.PKT.1.BAD"), p.bytes());
    EXPECT_EQ(b.log().at(b.log().size() - 2),
              im::error("INBOUND\\00000001.PKT holds invalid message headers: its good mail has been imported and it "
                        "is renamed to INBOUND\\00000001.PKT.1.BAD."));
    EXPECT_EQ(b.new_messages(3).size(), 1u);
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

// A received file whose name holds a backslash ("..\\X.PKT" is one plain name
// on this host) would name another file once joined to InboundPath: it is not
// taken as a packet, and the file outside the inbound directory is not touched.
TEST(ImportHostile, NameWithABackslashStaysInTheInbound) {
    Board b;
    b.seed();
    fx::Packet elsewhere = Board::hub_packet();
    elsewhere.add_echo("ECHO1", "", {"a file outside the inbound directory"});
    elsewhere.write(b.dir / "X.PKT");
    fx::Packet found = Board::hub_packet();
    found.add_echo("ECHO1", "", {"the file that was found"});
    found.write(b.inbound() + "/..\\X.PKT");
    b.run();
    EXPECT_TRUE(fx::file_exists(b.dir / "X.PKT"));
    for (const auto& m : b.new_messages(3)) EXPECT_NE(m.lines.at(0), "a file outside the inbound directory");
    EXPECT_TRUE(fx::file_exists(b.inbound() + "/..\\X.PKT"));
}

}  // namespace
