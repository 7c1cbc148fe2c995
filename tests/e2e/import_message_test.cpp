// How one message is filed: duplicates, control lines, links, the text
// filters and wrapping, and the header fields.
#include "import_board.h"

namespace {

using im::Board;
using im::imported;
using S = std::vector<std::string>;

std::vector<S> texts(const std::vector<fx::BaseMessage>& ms) {
    std::vector<S> out;
    for (const auto& m : ms) out.push_back(m.lines);
    return out;
}

std::string summary(int n, const char* tag, int msgs, int dupes, int hi) {
    char b[128];
    std::snprintf(b, sizeof b, "Base#: %3d Areatag: %-8.8s Messages: %3d Dupes: %3d HiMsg: %6d", n, tag, msgs, dupes,
                  hi);
    return im::normal(b);
}

TEST(ImportMessage, DupesWithinAndAcrossPackets) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000010", {"first"});
    p.add_echo("ECHO1", "2:250/1 00000010", {"same MSGID, same packet"});
    p.add_echo("ECHO1", "", {"no MSGID"});
    p.add_echo("ECHO1", "2:250/1 00000000", {"serial 0"});
    p.add_echo("ECHO1", "2:250/1.5 00000010", {"other point"});
    b.packet(p);
    b.run();
    // The records of the packet in hand are not searched: all five go in.
    EXPECT_EQ(b.new_messages(3).size(), 5u);
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 0x10, 2}, {im::kHub, 0x10, 3}, {{2, 250, 1, 5}, 0x10, 6}}));

    // The same packet again: only what has no MSGID comes in again.
    b.packet(p);
    b.run();
    EXPECT_EQ(texts(b.new_messages(3, 6)), (std::vector<S>{{"no MSGID"}, {"serial 0"}}));
    EXPECT_EQ(b.log().at(b.log().size() - 3), summary(3, "ECHO1", 2, 3, 8));
}

TEST(ImportMessage, LateMsgidAndLinks) {
    Board b;
    b.seed();
    // The seed message is known by its MSGID; a reply to it gets its number.
    fx::write_file(b.msgbase() + "/3.LNK", fx::link_file({{im::kHub, 0x1111, 1}}));
    fx::Packet p = Board::hub_packet();
    // A MSGID after a text line is checked at the next text line: its block stays.
    p.add_echo("ECHO1", "", {"orphan line", "\x01MSGID: 2:250/1 00001111", "never stored"});
    // After the last text line it is not checked; its values are recorded.
    p.add_echo("ECHO1", "", {"late id", "\x01MSGID: 2:250/1 00001111"});
    // A domain ends the address; the first MSGID with a zone gives it, the
    // last one with a serial the serial.
    p.add_echo("ECHO1", "", {"\x01MSGID: 2:250/1@fidonet 0000AAAA", "\x01MSGID: 3:3/3 0000BBBB",
                             "\x01MSGID: junk", "\x01REPLY: 2:250/1 00001111", "a reply"});
    p.add_echo("ECHO1", "", {"\x01REPLY: 2:250/1 00009999", "reply to nothing known"});
    b.packet(p);
    b.run();
    fx::Area a = b.read(3);
    ASSERT_EQ(a.messages.size(), 4u);
    EXPECT_EQ(a.messages[1].lines, (S{"late id"}));
    EXPECT_EQ(a.messages[2].lines, (S{"a reply"}));
    EXPECT_EQ(a.messages[2].reply_to, 1u);
    EXPECT_EQ(a.messages[3].reply_to, 0u);
    // Seed block, the orphan block, then one block for each of the others.
    EXPECT_EQ(a.blocks.size(), 5u);
    EXPECT_EQ(fx::dump_block(a.blocks[1]), fx::dump_block(fx::make_block("orphan line")));
    EXPECT_EQ(a.headers[1].first_block, 3u);
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 0x1111, 1}, {im::kHub, 0x1111, 2}, {im::kHub, 0xBBBB, 3}}));
    EXPECT_EQ(b.log().at(1), summary(3, "ECHO1", 3, 1, 4));
}

TEST(ImportMessage, TextFilters) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000001",
               {"\x01PID: Other 1.0", "Hello @X1Fworld", "@@X12X34gone", "keep @x12 lower", "@X1",
                "ends in star*", "ends in bar|", "mid * star", "SEEN-BY: 250/1 before the tear line", "",
                "--- Tear", " * Origin: Somewhere (2:250/1)", "SEEN-BY: 250/1 2", "\x01PATH: 250/1"});
    b.packet(p);
    b.run();
    EXPECT_EQ(texts(b.new_messages(3)),
              (std::vector<S>{{"Hello world", "gone", "keep @x12 lower", "", "ends in star+", "ends in bar!",
                               "mid * star", "SEEN-BY: 250/1 before the tear line", "", "--- Tear",
                               " * Origin: Somewhere (2:250/1)"}}));
}

TEST(ImportMessage, Wrapping) {
    Board b;
    b.seed();
    const std::string l78(78, 'a');
    const std::string words = std::string(70, 'b') + " " + std::string(20, 'c');  // blank at 70
    const std::string comma = std::string(78, 'd') + "," + std::string(5, 'e');   // break at 78: 79 + 5
    const std::string solid(200, 'f');                                             // no break point
    const std::string star = std::string(70, 'g') + "* " + std::string(20, 'h');
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {l78, words, comma, solid, star});
    b.packet(p);
    b.run();
    EXPECT_EQ(texts(b.new_messages(3)),
              (std::vector<S>{{l78, std::string(70, 'b') + " ", std::string(20, 'c'), std::string(78, 'd') + ",",
                               std::string(5, 'e'), std::string(78, 'f'), std::string(78, 'f'), std::string(44, 'f'),
                               std::string(70, 'g') + "* ", std::string(20, 'h')}}));
}

TEST(ImportMessage, HeaderFields) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"x"})
        .attribute(0x0002)  // Crash only: still private
        .from_name("JOHN   SMITH-" + std::string(40, 'X'))
        .to_name("mary o'neil")
        .subj(std::string(60, 's'))
        .date("Tue 05 Jul 94 19:08");
    p.add_echo("ECHO1", "", {"\x01MSGID: 2:250/1 00000002"}).date("");  // control lines only
    b.packet(p);
    b.run();
    fx::Area a = b.read(3);
    ASSERT_EQ(a.headers.size(), 3u);
    fx::BaseMessage want = imported({"x"}, ("John Smith-" + std::string(40, 'x')).substr(0, 40), "Mary O'neil",
                                    std::string(50, 's'));
    want.private_flag = 'Y';
    want.time = "19:08:00";
    want.number = 2;
    EXPECT_EQ(fx::dump_message(a.messages[1]), fx::dump_message(want));
    EXPECT_EQ(a.headers[1].from_len, 40);
    // No text line: no block; last_block is one less than first_block.
    EXPECT_EQ(a.headers[2].first_block, 3u);
    EXPECT_EQ(a.headers[2].last_block, 2u);
    EXPECT_EQ(std::string(a.headers[2].date.begin(), a.headers[2].date.end()), "01-00-00");
    EXPECT_EQ(std::string(a.headers[2].time.begin(), a.headers[2].time.end()), "00:00:00");
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 2, 3}}));
}

TEST(ImportMessage, HighPointerRule) {
    Board b;
    b.area(3, {im::local("one"), im::local("two")});
    b.area(4, {im::local("one"), im::local("two")});
    b.cfg.area("ECHO2", 4);
    // Area 3 current (2), area 4 lagging (1).
    fx::write_pointers(b.dir.path(), {.serial = im::kNow + 100, .high = {0, 0, 2, 1}});
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"a"});
    p.add_echo("ECHO2", "", {"b"});
    p.add_echo("ECHO1", "", {"c"});
    b.packet(p);
    b.run();
    // A serial ahead of the clock stays.
    EXPECT_EQ(b.pointers(), (fx::PointersFile{.serial = im::kNow + 100, .high = {0, 0, 4, 1}}));
}

// A message filed by one packet is a duplicate in a later packet of the same
// run (its link record went to the file at the switch), and the high pointer
// that was current stays current from packet to packet.
TEST(ImportMessage, LaterPacketOfTheSameRun) {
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
    EXPECT_EQ(im::first_lines(b.new_messages(3)), (S{"once", "new"}));
    EXPECT_EQ(b.pointers(), (fx::PointersFile{.serial = im::kNow + 5, .high = {1, 1, 3}}));
    // The second save merges the file's record with the new one by serial.
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 0xBEEF, 3}, {im::kHub, 0xCAFE, 2}}));
    EXPECT_TRUE(b.inbound_files().empty());
}

}  // namespace
