// Which area each message of a packet lands in, in which order, and the
// files, pointers and log lines of a plain import.
#include "import_board.h"

namespace {

using im::Board;
using im::imported;

// Gives one entry per message, in the order read. A message without lines becomes "<no text>", so
// it still counts and can't be confused with one whose first line is empty.
std::vector<std::string> first_lines(const std::vector<fx::BaseMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.lines.empty() ? "<no text>" : m.lines[0]);
    return out;
}

// The expected .MES and .TX files are built from the seeded message plus the imported one and
// compared as whole byte strings, so a difference in a header field or in padding fails too, not
// just one in the text.
TEST(ImportRoute, EchoNetmailAndTrashByteForByte) {
    Board b;
    b.seed();
    // Area 3's pointer is current, those of areas 1 and 2 lag behind.
    fx::write_pointers(b.dir.path(), {.serial = 5, .high = {0, 0, 1}});
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 0000ABCD", {"Hello", "World"});
    p.add_echo("UNKNOWN", "2:250/1 0000ABCE", {"To the trash"});
    p.add_netmail(im::kHub, im::kBoard, {"Private words"}).to_name("Ann Lee");
    b.packet(p);
    const std::size_t size = p.bytes().size();

    // A run that files all its mail is expected to end with exit code 1 here, not 0.
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    fx::AreaFiles echo = fx::build_area({im::local("Seed 3"), imported({"Hello", "World"})});
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 3, "MES")), echo.mes);
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 3, "TX")), echo.tx);
    // Mail with an unknown tag keeps its AREA line and its MSGID as visible text, with the control
    // byte 0x01 turned into '#'.
    fx::AreaFiles trash =
        fx::build_area({im::local("Seed 2"), imported({"AREA:UNKNOWN", "#MSGID: 2:250/1 0000ABCE", "To the trash"})});
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 2, "MES")), trash.mes);
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 2, "TX")), trash.tx);
    fx::AreaFiles net = fx::build_area({im::local("Seed 1"), imported({"Private words"}, "Sysop", "Ann Lee")});
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 1, "MES")), net.mes);
    EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 1, "TX")), net.tx);

    // The record holds the sender's address, the serial read as hex from the MSGID, and message
    // number 2, since the seeded message is 1.
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 0xABCD, 2}}));
    EXPECT_TRUE(b.links(2).empty());  // the trash area records no MSGIDs

    // The serial is raised to the clock; only the current pointer moves.
    EXPECT_EQ(b.pointers(), (fx::PointersFile{.serial = im::kNow, .high = {0, 0, 2}}));
    // The summary lines run by area number, though the packet held ECHO1, the unknown tag and then
    // netmail.
    EXPECT_EQ(b.log(), (std::vector<std::string>{
                           im::importing(b.pkt(), size),
                           im::normal("Base#:   1 Areatag: NETMAIL  Messages:   1 Dupes:   0 HiMsg:      2"),
                           im::normal("Base#:   2 Areatag: TRASH    Messages:   1 Dupes:   0 HiMsg:      2"),
                           im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                           im::kDeleted,
                           "",
                       }));
    EXPECT_TRUE(b.inbound_files().empty());
}

// The tag is compared without regard to case, but the word AREA: must be upper case and a blank
// before the tag spoils the match. Within each area the messages keep their packet order.
TEST(ImportRoute, TagRulesAndPacketOrder) {
    Board b;
    b.seed();
    b.cfg.area("ECHO2", 4);
    b.area(4, {im::local("Seed 4")});
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"e1 first"});
    p.add_echo("echo2", "", {"lower-case tag"});
    p.add_echo(" ECHO1", "", {"blank after the colon"});
    fx::Message lower = fx::make_message(im::kHub, im::kBoard);
    // Without an upper-case AREA: this is no echomail, so it is filed as netmail in area 1 with
    // that line still in its text.
    p.add(lower.raw_text("area:ECHO1\rlower-case area line\r"));
    p.add_echo("", "", {"empty tag"});
    fx::Message only = fx::make_message(im::kHub, im::kBoard);
    p.add(only.raw_text("AREA:ECHO2"));  // the area line and the NUL: skipped
    p.add_netmail(im::kHub, im::kBoard, {"netmail between"}).to_name("Ann");
    p.add_echo("ECHO1", "", {"e1 second"});
    b.packet(p);
    b.run();
    EXPECT_EQ(first_lines(b.new_messages(3)), (std::vector<std::string>{"e1 first", "e1 second"}));
    EXPECT_EQ(first_lines(b.new_messages(4)), (std::vector<std::string>{"lower-case tag"}));
    // Both the tag with a leading blank and the empty tag match no area and end in the trash.
    EXPECT_EQ(first_lines(b.new_messages(2)), (std::vector<std::string>{"AREA: ECHO1", "AREA:"}));
    EXPECT_EQ(first_lines(b.new_messages(1)), (std::vector<std::string>{"area:ECHO1", "netmail between"}));
}

TEST(ImportRoute, AreaOnlyMessageLeavesNoTrace) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    fx::Message only = fx::make_message(im::kHub, im::kBoard);
    p.add(only.raw_text("AREA:ECHO1\r"));
    b.packet(p);
    b.run();
    EXPECT_TRUE(b.new_messages(3).empty());
    // No Base# line appears for ECHO1, because nothing was counted for it, and the packet is still
    // deleted.
    EXPECT_EQ(b.log(), (std::vector<std::string>{im::importing(b.pkt(), p.bytes().size()), im::kDeleted, ""}));
}

TEST(ImportRoute, MissingNetmailAndTrashRows) {
    Board b;
    b.cfg.areas.clear();
    b.cfg.area("ECHO1", 3);
    b.area(3, {im::local("Seed 3")});
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"nowhere"}).to_name("Ann");
    p.add_echo("UNKNOWN", "", {"nowhere either"});
    // Placed last, so that filing it shows the import went on after the two dropped messages.
    p.add_echo("ECHO1", "", {"here"});
    b.packet(p);
    b.run();
    EXPECT_EQ(first_lines(b.new_messages(3)), (std::vector<std::string>{"here"}));
    EXPECT_TRUE(b.inbound_files().empty());  // dropped mail is no error

    // Without a NETMAIL row netmail goes to the trash area.
    Board c;
    c.cfg.areas.clear();
    c.cfg.area("TRASH", 2);
    c.area(2, {im::local("Seed 2")});
    fx::Packet q = Board::hub_packet();
    // The literal is split because a hex escape takes in every hex digit that follows, and the F
    // of FMPT is one.
    q.add_netmail(im::kHub, im::kBoard, {"\x01" "FMPT 3", "to the trash"}).to_name("Joe Sysop");
    c.packet(q);
    c.run();
    // Netmail for this name goes to the mailer when a NETMAIL row exists; here it is filed in the
    // trash instead.
    EXPECT_EQ(c.new_messages(2).at(0).lines, (std::vector<std::string>{"#FMPT 3", "to the trash"}));
    EXPECT_TRUE(c.mailer_files().empty());
}

TEST(ImportRoute, AreaThatCannotBeOpenedKeepsThePacket) {
    Board b;
    b.area(3, {im::local("Seed 3")});
    // The seed must not be written for area 1, as one message would be enough to number from and
    // the open would succeed.
    b.area(1, {});  // an empty .MES: no message to number from
    fx::Packet p = Board::hub_packet();
    p.add_netmail(im::kHub, im::kBoard, {"for area 1"}).to_name("Ann");
    p.add_echo("ECHO1", "", {"for area 3"});
    b.packet(p);
    b.run();
    EXPECT_EQ(first_lines(b.new_messages(3)), (std::vector<std::string>{"for area 3"}));
    // The failure is logged for its own area only, area 3 is still filed, and the closing error
    // line stands where the deletion line would be.
    EXPECT_EQ(b.log(), (std::vector<std::string>{
                           im::importing(b.pkt(), p.bytes().size()),
                           im::error("Error opening area# 1 (NETMAIL) ... skipping."),
                           im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                           im::error("An error has been found in " + b.pkt() + "."),
                           "",
                       }));
    // The packet stays in the inbound directory, so the message for area 1 is not lost and a later
    // run can file it.
    EXPECT_EQ(b.inbound_files(), (std::vector<std::string>{"00000001.PKT"}));
}

}  // namespace
