// VeltoIn held against edge cases found in review: packets across one run,
// addressing control lines in every order, netmail handed over from deep in a
// packet, and inbound file names that are not plain names.
#include <algorithm>
#include <filesystem>

#include "import_board.h"

namespace {

using im::Board;
using S = std::vector<std::string>;

S first_lines(const std::vector<fx::BaseMessage>& ms) {
    S out;
    for (const auto& m : ms) out.push_back(m.lines.empty() ? std::string() : m.lines[0]);
    return out;
}

// A message filed by one packet is a duplicate in a later packet of the same
// run (its link record went to the file at the switch), and the high pointer
// that was current stays current from packet to packet.
TEST(ImportReview, LaterPacketOfTheSameRun) {
    Board b;
    b.seed();
    fx::write_pointers(b.dir.path(), {.serial = im::kNow + 5, .high = {1, 1, 1}});
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 0000CAFE", {"once"});
    b.packet(p, "00000001.PKT");
    fx::Packet q = Board::hub_packet();
    q.add_echo("ECHO1", "2:250/1 0000CAFE", {"once"});
    q.add_echo("ECHO1", "2:250/1 0000BEEF", {"new"});
    b.packet(q, "00000002.PKT");
    b.run();
    EXPECT_EQ(first_lines(b.new_messages(3)), (S{"once", "new"}));
    EXPECT_EQ(b.pointers(), (fx::PointersFile{.serial = im::kNow + 5, .high = {1, 1, 3}}));
    // The second save merges the file's record with the new one by serial.
    EXPECT_EQ(b.links(3), im::link_bytes({{im::kHub, 0xBEEF, 3}, {im::kHub, 0xCAFE, 2}}));
    EXPECT_TRUE(b.inbound_files().empty());
}

// TOPT and FMPT give their points whether they come before INTL or after it;
// INTL alone names nodes (points 0). Keywords are matched without regard to case.
TEST(ImportReview, AddressingLinesInEitherOrder) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"\x01TOPT 5", "\x01INTL 2:250/6 2:250/1", "topt before"}).to_name("Ann");
    p.add_netmail(im::kHub, im::kBoard, {"\x01INTL 2:250/6 2:250/1", "\x01TOPT 5", "topt after"}).to_name("Ann");
    p.add_netmail(im::kHub, im::kBoard, {"\x01intl 2:250/6 2:250/1", "\x01topt 7", "lower case"}).to_name("Ann");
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
    EXPECT_EQ(first_lines(b.new_messages(1)), (S{"topt 0", "fmpt before"}));
    EXPECT_EQ(b.new_messages(1).at(1).from, "Bo 2:250/1.9");
    EXPECT_EQ(b.mailer_files(), (S{"1.MSG", "2.MSG", "3.MSG", "4.MSG"}));
    const std::vector<std::string> log = b.log();
    for (const char* line : {"  +  Outputing netmail for Ann (2:250/6.5) to MAILER\\1.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.5) to MAILER\\2.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.7) to MAILER\\3.MSG",
                             "  +  Outputing netmail for Ann (2:250/6.3) to MAILER\\4.MSG"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << ::testing::PrintToString(log);
}

// A netmail message whose control lines run far past one read of the packet
// is still handed over byte for byte, and the mail after it is filed.
TEST(ImportReview, DeepNetmailHandedOverWhole) {
    Board b;
    b.seed();
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) lines.push_back("\x01X-PAD " + std::string(60, static_cast<char>('a' + i % 26)));
    lines.push_back("the text");
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"before"});
    fx::Message& m = p.add_netmail(im::kHub, im::kBoard, lines).to_name("Joe Sysop");
    std::string text = m.text;
    p.add_echo("ECHO1", "", {"after"});
    b.packet(p);
    b.run();
    fx::Bytes got = b.mailer_file("1.MSG");
    ASSERT_EQ(got.size(), 190 + text.size() + 1);
    EXPECT_EQ(std::string(got.begin() + 190, got.end() - 1), text);
    EXPECT_EQ(got.back(), 0);
    EXPECT_EQ(first_lines(b.new_messages(3)), (S{"before", "after"}));
    EXPECT_TRUE(b.inbound_files().empty());
}

// A received file whose name holds a backslash ("..\\X.PKT" is one plain name
// on this host) would name another file once joined to InboundPath: it is not
// taken as a packet, and the file outside the inbound directory is not touched.
TEST(ImportReview, NameWithABackslashStaysInTheInbound) {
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

// Two received files whose names differ only in case are each imported once.
TEST(ImportReview, NamesThatDifferOnlyInCase) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"lower"});
    b.packet(p, "a.pkt");
    fx::Packet q = Board::hub_packet();
    q.add_echo("ECHO1", "", {"upper"});
    b.packet(q, "A.PKT");
    b.run();
    S got = first_lines(b.new_messages(3));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (S{"lower", "upper"}));
    EXPECT_TRUE(b.inbound_files().empty());
}

}  // namespace
