// Netmail: what is filed for the board's users, what is handed to the mailer
// as <n>.MSG (byte for byte), sender addresses, file-attach subjects, and a
// mailer directory that cannot be written.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "import_board.h"

namespace {

using im::Board;
using S = std::vector<std::string>;

// The expected content of one <n>.MSG file, turned into bytes by stored_bytes. The defaults fit a
// message from the hub to the board, so each test names only the fields in which its message
// differs.
struct Stored {
    std::string from = "Sysop", to, subject = "Test", date = "05 Jul 94  19:08:39";
    // Only net and node of these two reach the file image; stored_bytes ignores zone and point. A
    // zone or point given by a test is therefore checked through the control lines in text, not
    // through the header.
    fx::Addr dest{2, 250, 6}, orig{0, 250, 1};
    // Expected for a message without special attributes. Where a test sets packet attributes, they
    // are expected on top of these bits: 0x11 gives 0xB1 and 0x10 gives 0xB0.
    std::uint16_t attribute = 0xA0;
    std::string text;
};

// Appends a fixed-width field, cut to width - 1 characters and filled with zeros, so that at least
// one zero ends it. With width 36, a name of 40 characters keeps 35. The width must be at least 1,
// or width - 1 wraps around.
void put_text(fx::Bytes& b, const std::string& s, std::size_t width) {
    std::string t = s.substr(0, width - 1);
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), width - t.size(), 0);
}

// Builds the whole file image in field order: 164 bytes of names, subject and date, 12 of address
// words, 8 zeros and 6 for the three words around the attribute. The header is thus 190 bytes, a
// number DeepNetmailHandedOverWhole relies on; the text and one closing zero follow.
fx::Bytes stored_bytes(const Stored& m) {
    fx::Bytes b;
    put_text(b, m.from, 36);
    put_text(b, m.to, 36);
    put_text(b, m.subject, 72);
    put_text(b, m.date, 20);
    // The order matters and is not symmetrical: the destination node comes before the origin node,
    // but the origin net before the destination net. The casts give the braced list a single
    // element type.
    for (std::uint16_t w : {std::uint16_t(0), static_cast<std::uint16_t>(m.dest.node),
                            static_cast<std::uint16_t>(m.orig.node), std::uint16_t(0),
                            static_cast<std::uint16_t>(m.orig.net), static_cast<std::uint16_t>(m.dest.net)})
        fx::put16(b, w);
    b.insert(b.end(), 8, 0);
    fx::put16(b, 0);
    fx::put16(b, m.attribute);
    fx::put16(b, 0);
    b.insert(b.end(), m.text.begin(), m.text.end());
    b.push_back(0);
    return b;
}

// An index past the end gives an empty list, so a message that was not filed fails the comparison
// instead of being read out of bounds.
S lines_of(const std::vector<fx::BaseMessage>& ms, std::size_t i) { return i < ms.size() ? ms[i].lines : S{}; }

// Nine messages take every way out of the decision: five are filed in area 1, three go to the
// mailer and one is dropped as a duplicate.
TEST(ImportNetmail, Decisions) {
    Board b;
    b.seed();
    // Makes 1:1/1 with serial 0x77 known in the netmail area before the run, which is what turns
    // the message "a dupe" into a duplicate.
    fx::write_file(b.msgbase() + "/1.LNK", fx::link_file({{{1, 1, 1}, 0x77, 1}}));
    for (int n = 1; n <= 3; ++n) fx::write_text(b.mailer() + "/" + std::to_string(n) + ".MSG", "old " + std::to_string(n));
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"for a user"}).to_name("Ann Lee");
    // The odd case shows that the sysop's name is matched without regard to case, while the .MSG
    // keeps it as it was received.
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 2:250/1 00000001", "for the sysop"}).to_name("jOE sYSOP");
    // Ann's mail would be filed, but TOPT 5 makes the destination 2:250/6.5, a point of the board,
    // so it goes to the mailer.
    p.add_netmail(im::kHub, im::kBoard, {"\x01TOPT 5", "for a point"}).to_name("Ann Lee");
    // The literal is split after \x01 because F is a hexadecimal digit: written in one piece, the
    // escape would take it in and the control byte would be lost.
    p.add_netmail(im::kHub, im::kBoard, {"\x01INTL 1:1/1 2:250/1", "\x01" "FMPT 2", "to zone 1"}).to_name("Bob");
    // Addressed to the sysop, yet not handed over: a known MSGID drops the message before it can
    // get a .MSG.
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 1:1/1 00000077", "a dupe"}).to_name("Joe Sysop");
    // The sender's address comes from the MSGID. After a short name it is added to the name field,
    // giving "Bo 1:1/1"; the longer name of the next message is left alone and the address goes
    // into a "From:" line and a blank line before the text.
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 1:1/1 00000001", "short name"}).to_name("Ann").from_name("Bo");
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 2:251/7.3 00000001", "long name"})
        .to_name("Ann")
        .from_name("Bartholomew Longname");
    // The MSGID names a point of the board's own node, so no address is added to the sender's
    // name.
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 2:250/6.4 00000001", "from our point"}).to_name("Ann");
    // INTL points to another node, but without a text line the message is never sent on: it is
    // filed in area 1 with no lines.
    p.add_netmail(im::kHub, im::kBoard, {"\x01INTL 1:1/1 2:250/1"}).to_name("Bob");  // no text line
    b.packet(p);
    b.run();

    std::vector<fx::BaseMessage> net = b.new_messages(1);
    ASSERT_EQ(net.size(), 5u);
    EXPECT_EQ(net[0].lines, (S{"for a user"}));
    EXPECT_EQ(net[1].from, "Bo 1:1/1");
    EXPECT_EQ(net[1].lines, (S{"short name"}));
    EXPECT_EQ(net[2].from, "Bartholomew Longname");
    EXPECT_EQ(net[2].lines, (S{"From: Bartholomew Longname, (2:251/7.3)", "", "long name"}));
    EXPECT_EQ(net[3].from, "Sysop");
    EXPECT_EQ(net[4].lines, S{});

    // The names taken stay as they were; the next numbers are used.
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG", "2.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG"}));
    EXPECT_EQ(fx::read_text(b.mailer() + "/1.MSG"), "old 1");
    EXPECT_EQ(b.mailer_file("4.MSG"),
              stored_bytes({.to = "jOE sYSOP", .text = "\x01MSGID: 2:250/1 00000001\rfor the sysop\r"}));
    EXPECT_EQ(b.mailer_file("5.MSG"), stored_bytes({.to = "Ann Lee", .text = "\x01TOPT 5\rfor a point\r"}));
    // The header carries net 1 and node 1 as destination and 250/1 as origin. Zone 1 and point 2
    // are found only in the INTL and FMPT lines, which must therefore stay in the text.
    EXPECT_EQ(b.mailer_file("6.MSG"),
              stored_bytes({.to = "Bob",
                            .dest = {1, 1, 1},
                            .orig = {2, 250, 1, 2},
                            .text = "\x01INTL 1:1/1 2:250/1\r\x01" "FMPT 2\rto zone 1\r"}));

    std::vector<std::string> log = b.log();
    // The mailer lines follow packet order and the area's summary comes after them. It counts only
    // filed messages: the seed message is number 1, and five new ones make HiMsg 6.
    EXPECT_EQ(log, (S{im::importing(b.pkt(), p.bytes().size()),
                      im::normal("Outputing netmail for jOE sYSOP (2:250/6.0) to MAILER\\4.MSG"),
                      im::normal("Outputing netmail for Ann Lee (2:250/6.5) to MAILER\\5.MSG"),
                      im::normal("Outputing netmail for Bob (1:1/1.0) to MAILER\\6.MSG"),
                      im::normal("Base#:   1 Areatag: NETMAIL  Messages:   5 Dupes:   1 HiMsg:      6"), im::kDeleted,
                      ""}));
}

// Without SysopName the message to nobody is the one that goes to the mailer; mail to a named user
// is still filed.
TEST(ImportNetmail, NoSysopNameConfigured) {
    Board b;
    b.seed();
    b.cfg.remove("SysopName");
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"to nobody"}).to_name("");
    p.add_netmail(im::kHub, im::kBoard, {"to Ann"}).to_name("Ann");
    b.packet(p);
    b.run();
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG"}));
    EXPECT_EQ(lines_of(b.new_messages(1), 0), (S{"to Ann"}));
}

TEST(ImportNetmail, FileAttachSubjects) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"files"})
        .to_name("Joe Sysop")
        .attribute(0x0011)
        .subj("A.ZIP B.ZIP");
    p.add_netmail(im::kHub, im::kBoard, {"escapes"})
        .to_name("Joe Sysop")
        .attribute(0x0010)
        .from_name(std::string(40, 'F'))
        .subj("..\\X.ZIP C:\\DIR/Y.ZIP ");
    p.add_netmail(im::kHub, im::kBoard, {"no attach bit"}).to_name("Joe Sysop").subj("..\\X.ZIP");
    b.packet(p);
    b.run();
    EXPECT_EQ(b.mailer_file("1.MSG"),
              stored_bytes({.to = "Joe Sysop", .subject = "ATTACH\\A.ZIP ATTACH\\B.ZIP", .attribute = 0xB1,
                            .text = "files\r"}));
    // The blank at the end of the subject is kept, and the 40-character sender is cut to 35 to fit
    // its field.
    EXPECT_EQ(b.mailer_file("2.MSG"),
              stored_bytes({.from = std::string(35, 'F'), .to = "Joe Sysop",
                            .subject = "ATTACH\\X.ZIP ATTACH\\Y.ZIP ", .attribute = 0xB0, .text = "escapes\r"}));
    EXPECT_EQ(b.mailer_file("3.MSG"),
              stored_bytes({.to = "Joe Sysop", .subject = "..\\X.ZIP", .text = "no attach bit\r"}));
}

TEST(ImportNetmail, AttachNamesThatAreNoFilesAreDropped) {
    // The directory itself, its parent, nothing at all and DOS devices name no
    // file in the attach directory: each leaves the subject with a line.
    struct Case {
        // The subject as received, and as it must stand in the .MSG once the bad names are gone.
        std::string subject, stored;
        S dropped;
    };
    // A device name counts in any case, behind a drive and with any extension: Nul.txt, x:aux and
    // lpt9.Doc go. It must match as a whole, so COM10, CONSOLE.TXT and NULL stay. Two blanks in a
    // row hold an empty name, which is reported too, but a single blank at the end is not.
    const std::vector<Case> cases = {
        {"..", "", {".."}},
        {"NUL:", "", {"NUL:"}},
        {". A.ZIP ..\\..", "ATTACH\\A.ZIP", {".", "..\\.."}},
        {"con Nul.txt PRN.ZIP x:aux COM1 lpt9.Doc C:", "", {"con", "Nul.txt", "PRN.ZIP", "x:aux", "COM1", "lpt9.Doc", "C:"}},
        {"A.ZIP  B.ZIP ", "ATTACH\\A.ZIP ATTACH\\B.ZIP ", {""}},
        {"COM10 CONSOLE.TXT NULL ...X", "ATTACH\\COM10 ATTACH\\CONSOLE.TXT ATTACH\\NULL ATTACH\\...X", {}},
    };
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    // All cases travel in one packet, so case i is expected in file i + 1: the first subject in
    // 1.MSG, the last in 6.MSG.
    for (const Case& c : cases) p.add_netmail(im::kHub, im::kBoard, {"f"}).to_name("Joe Sysop").attribute(0x10).subj(c.subject);
    b.packet(p);
    b.run();
    S want{im::importing(b.pkt(), p.bytes().size())};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].subject);
        const std::string name = std::to_string(i + 1) + ".MSG";
        EXPECT_EQ(b.mailer_file(name),
                  stored_bytes({.to = "Joe Sysop", .subject = cases[i].stored, .attribute = 0xB0, .text = "f\r"}));
        // Each dropped name has its own error line, in subject order, ahead of the line that
        // reports the message as handed over.
        for (const std::string& d : cases[i].dropped)
            want.push_back(im::error("Attached file '" + d +
                                     "' of netmail for Joe Sysop is not a plain file name ... dropped from the subject."));
        want.push_back(im::normal("Outputing netmail for Joe Sysop (2:250/6.0) to MAILER\\" + name));
    }
    // No area summary is expected here, because nothing was filed.
    want.insert(want.end(), {im::kDeleted, ""});
    EXPECT_EQ(b.log(), want);
}

// A failed handover does not stop the packet: Ann's message behind it is still filed. The packet
// must stay, though, since it holds the only copy of the sysop's message.
TEST(ImportNetmail, MailerDirectoryMissingKeepsThePacket) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"for the sysop"}).to_name("Joe Sysop");
    p.add_netmail(im::kHub, im::kBoard, {"for Ann"}).to_name("Ann");
    b.packet(p);
    std::filesystem::remove_all(b.mailer());
    b.run();
    EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), p.bytes().size()),
                          im::error("Can't open output file: MAILER\\1.MSG ... Ignoring message."),
                          im::normal("Base#:   1 Areatag: NETMAIL  Messages:   1 Dupes:   0 HiMsg:      2"),
                          im::error("An error has been found in " + b.pkt() + "."), ""}));
    EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT"}));

    // The next run hands the message over, and does not file the other one
    // again (the packet's progress knows it, though it has no MSGID).
    fx::make_dirs(b.mailer());
    b.run();
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG"}));
    EXPECT_EQ(b.new_messages(1).size(), 1u);
    EXPECT_TRUE(b.inbound_files().empty());
}

// TOPT and FMPT give their points whether they come before INTL or after it;
// INTL alone names nodes (points 0). Keywords are matched without regard to case.
TEST(ImportNetmail, AddressingLinesInEitherOrder) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"\x01TOPT 5", "\x01INTL 2:250/6 2:250/1", "topt before"}).to_name("Ann");
    p.add_netmail(im::kHub, im::kBoard, {"\x01INTL 2:250/6 2:250/1", "\x01TOPT 5", "topt after"}).to_name("Ann");
    p.add_netmail(im::kHub, im::kBoard, {"\x01intl 2:250/6 2:250/1", "\x01topt 7", "lower case"}).to_name("Ann");
    // Point 0 is the node itself, so this TOPT leaves the message with the board and it is filed.
    p.add_netmail(im::kHub, im::kBoard, {"\x01TOPT 0", "\x01INTL 2:250/6 2:250/1", "topt 0"}).to_name("Ann");
    // From a point of another node, to the board itself: filed, and the MSGID
    // names the sending point.
    p.add_netmail(im::kHub, im::kBoard,
                  {"\x01" "FMPT 9", "\x01INTL 2:250/6 2:250/1", "\x01MSGID: 2:250/1.9 0000ABCD", "fmpt before"})
        .to_name("Ann")
        .from_name("Bo");
    // Both before INTL, as some writers put them: for a point of the board.
    p.add_netmail(im::kHub, im::kBoard, {"\x01" "FMPT 9", "\x01TOPT 3", "\x01INTL 2:250/6 2:250/1", "both before"})
        .to_name("Ann");
    b.packet(p);
    b.run();
    // Of the six messages only these two end at the board itself. The other four name points 5, 5,
    // 7 and 3 and get their .MSG numbers in packet order.
    EXPECT_EQ(im::first_lines(b.new_messages(1)), (S{"topt 0", "fmpt before"}));
    EXPECT_EQ(b.new_messages(1).at(1).from, "Bo 2:250/1.9");
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG", "2.MSG", "3.MSG", "4.MSG"}));
    const std::vector<std::string> log = b.log();
    // The .MSG header expected in these tests has no field for the point, so the log lines are
    // where the address that was decided on can be seen.
    for (const char* line : {"  +  Outputing netmail for Ann (2:250/6.5) to MAILER\\1.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.5) to MAILER\\2.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.7) to MAILER\\3.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.3) to MAILER\\4.MSG"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << ::testing::PrintToString(log);
}

// The decision is taken at the first text line: addressing lines after it
// come too late to send the message elsewhere or to name its sender.
TEST(ImportNetmail, LinesAfterTheFirstTextLineComeTooLateForTheDecision) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    // Either control line would send this message to the mailer if it stood before "to Ann".
    p.add_netmail(im::kHub, im::kBoard, {"to Ann", "\x01INTL 1:1/1 2:250/1", "\x01TOPT 5", "more"}).to_name("Ann");
    p.add_netmail(im::kHub, im::kBoard, {"from afar", "\x01MSGID: 2:251/7.3 00000001", "more"}).to_name("Ann").from_name("Bo");
    // Before it they count: this one goes to the mailer.
    p.add_netmail(im::kHub, im::kBoard, {"\x01TOPT 5", "to a point", "\x01TOPT 0"}).to_name("Ann");
    b.packet(p);
    b.run();
    const std::vector<fx::BaseMessage> net = b.new_messages(1);
    EXPECT_EQ(im::first_lines(net), (S{"to Ann", "from afar"}));
    // The late MSGID adds no address; before the text it would have given "Bo 2:251/7.3".
    EXPECT_EQ(net.at(1).from, "Bo");
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG"}));
    const std::vector<std::string> log = b.log();
    // The point is still 5: the TOPT 0 behind the text line does not take back the earlier one.
    EXPECT_NE(std::find(log.begin(), log.end(), "  +  Outputing netmail for Ann (2:250/6.5) to MAILER\\1.MSG"),
              log.end())
        << ::testing::PrintToString(log);
}

// A netmail message whose control lines run far past one read of the packet
// is still handed over byte for byte, and the mail after it is filed.
TEST(ImportNetmail, DeepNetmailHandedOverWhole) {
    Board b;
    b.seed();
    std::vector<std::string> lines;
    // Each line is 67 characters and a carriage return, about 408,000 bytes before the first text
    // line, where the decision is taken. The letter changes from line to line, so a lost or
    // repeated line shows in the comparison.
    for (int i = 0; i < 6000; ++i) lines.push_back("\x01X-PAD " + std::string(60, static_cast<char>('a' + i % 26)));
    lines.push_back("the text");
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"before"});
    fx::Message& m = p.add_netmail(im::kHub, im::kBoard, lines).to_name("Joe Sysop");
    // Copied before the next message is added, so that the check does not depend on the reference
    // m staying valid while the packet grows.
    std::string text = m.text;
    p.add_echo("ECHO1", "", {"after"});
    b.packet(p);
    b.run();
    fx::Bytes got = b.mailer_file("1.MSG");
    // 190 bytes of header, the text and the closing zero. This must hold before the slice below is
    // taken.
    ASSERT_EQ(got.size(), 190 + text.size() + 1);
    EXPECT_EQ(std::string(got.begin() + 190, got.end() - 1), text);
    EXPECT_EQ(got.back(), 0);
    // The echo message behind the long one shows that reading went on at the right place in the
    // packet.
    EXPECT_EQ(im::first_lines(b.new_messages(3)), (S{"before", "after"}));
    EXPECT_TRUE(b.inbound_files().empty());
}

}  // namespace
