// The packet walk: which packets are taken, the verdict on each, and packets
// that are wrong: bad passwords, cut off, unreadable, hostile, or a message
// base that cannot be written.
#include <algorithm>
#include <cstring>

#include "import_board.h"
#include "platform/platform.h"

namespace {

using im::Board;
using S = std::vector<std::string>;

// A run that finds nothing to import logs one line, writes no pointers file and returns 1. A
// packet that is not for the board counts as nothing, and no log line names it.
TEST(ImportPacket, NoMailForTheBoard) {
    Board b;
    b.seed();
    b.run();
    EXPECT_EQ(b.log(), (S{im::normal("No mail to process ... exiting.")}));
    EXPECT_FALSE(b.pointers().has_value());

    // Packets for another node, or whose zone stands only at the FTS-0001
    // place, are left where they are without a word.
    fx::Packet other(im::kHub, fx::Addr(2, 250, 7));
    other.add_echo("ECHO1", "", {"x"});
    b.packet(other, "OTHER.PKT");
    // Taken from a packet that would be accepted; only the destination zone is cleared, so that
    // alone is why it is passed over.
    fx::Packet qzone = Board::hub_packet();
    qzone.header().destZone = 0;
    qzone.add_echo("ECHO1", "", {"x"});
    b.packet(qzone, "QZONE.PKT");
    // Nine bytes, far fewer than the 58 of a packet header, so there is no address to read.
    fx::write_text(b.inbound() + "/SHORT.PKT", "too short");
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    // The log is added to from run to run: one line comes from the first run and one from the
    // second.
    EXPECT_EQ(b.log(), (S{im::normal("No mail to process ... exiting."), im::normal("No mail to process ... exiting.")}));
    EXPECT_EQ(b.inbound_files(), (S{"OTHER.PKT", "QZONE.PKT", "SHORT.PKT"}));
    EXPECT_TRUE(b.new_messages(3).empty());
}

// A packet without messages is complete as long as it has its end word: 58 bytes of header and 2
// of end word. It is deleted like any other that went well.
TEST(ImportPacket, EmptyPacket) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();  // header and end word: 60 bytes
    b.packet(p);
    b.run();
    EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), 60), im::kDeleted, ""}));
    EXPECT_TRUE(b.inbound_files().empty());
    EXPECT_FALSE(b.pointers().has_value());  // no area received mail
}

// A packet for a point below the board's own node is taken as the board's mail. The log gives its
// name in upper case though the file was written as point.pkt.
TEST(ImportPacket, PacketForAPointOfTheBoard) {
    Board b;
    b.seed();
    fx::Packet p(fx::Addr(2, 250, 1, 9), fx::Addr(2, 250, 6, 3));
    p.add_echo("ECHO1", "", {"x"});
    b.packet(p, "point.pkt");
    b.run();
    EXPECT_EQ(b.log().at(0), im::importing("INBOUND\\POINT.PKT", p.bytes().size(), "2:250/1.9 for 2:250/6.3"));
    EXPECT_EQ(b.new_messages(3).size(), 1u);
    EXPECT_TRUE(b.inbound_files().empty());
}

TEST(ImportPacket, EachPacketIsJudgedOnItsOwn) {
    Board b;
    b.seed();
    // A: held by another process; B: a bad message header; C: fine.
    fx::Packet a = Board::hub_packet();
    a.add_echo("ECHO1", "", {"from A"});
    b.packet(a, "A.PKT");
    fx::Packet bad = Board::hub_packet();
    bad.add_echo("ECHO1", "", {"from B"});
    // A message type of 9, low byte first, where a type of 2 would start a message. The good
    // message before it must still be filed.
    bad.add_raw(fx::Bytes{9, 0, 0, 0, 'x', 0});
    b.packet(bad, "B.PKT");
    fx::Packet c = Board::hub_packet();
    c.add_echo("ECHO1", "", {"from C"});
    b.packet(c, "C.PKT");
    platform::FileError err{};
    // The file has to stay open until the run is over, since this is what makes the program's own
    // attempt to open A.PKT fail. Closed earlier, A would be imported and the numbers below would
    // shift.
    std::FILE* hold = platform::open_file(b.inbound() + "/A.PKT", "rb+", &err);
    ASSERT_NE(hold, nullptr);
    fx::RunResult r = b.run();
    std::fclose(hold);
    // The waiting for the file is told on the screen only; the exact log below has no such line.
    EXPECT_NE(r.out.find("Network delay"), std::string::npos);
    // One packet has no effect on the verdict on the next: A is skipped, B is renamed after its
    // good message went in, C is deleted. C's message gets number 3, right after the one from B.
    EXPECT_EQ(b.log(), (S{im::error("Error opening INBOUND\\A.PKT ... skipping to the next PKT."),
                          im::importing("INBOUND\\B.PKT", bad.bytes().size()),
                          im::error("Invalid message header; Version 9 not supported"),
                          // The words after the bad ones are no message: nothing
                          // of them is filed or handed to the mailer.
                          im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                          im::error("INBOUND\\B.PKT holds invalid message headers: its good mail has been imported "
                                    "and it is renamed to INBOUND\\B.PKT.BAD."),
                          "", im::importing("INBOUND\\C.PKT", c.bytes().size()),
                          im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      3"),
                          im::kDeleted, ""}));
    // A keeps its name and can be taken by a later run, while B now ends in .BAD.
    EXPECT_EQ(b.inbound_files(), (S{"A.PKT", "B.PKT.BAD"}));
    EXPECT_TRUE(b.mailer_files().empty());
}

TEST(ImportPacket, PacketPassword) {
    Board b;
    b.seed();
    // The comparison ignores case, so SECRET in the first packet fits. A packet without a password
    // is refused just like one with a wrong password.
    b.cfg.set("PktPassword", "Secret");
    fx::Packet good = Board::hub_packet();
    good.password("SECRET").add_echo("ECHO1", "", {"with the password"});
    b.packet(good, "1.PKT");
    fx::Packet wrong = Board::hub_packet();
    wrong.password("Wrong").add_echo("ECHO1", "", {"wrong password"});
    b.packet(wrong, "2.PKT");
    fx::Packet none = Board::hub_packet();
    none.add_echo("ECHO1", "", {"no password"});
    b.packet(none, "3.PKT");
    fx::Packet longer = Board::hub_packet();
    longer.password("Secret").add_echo("ECHO1", "", {"junk after the NUL"});
    // The password takes six bytes and byte 6 is its NUL, so this changes only what follows. The
    // packet is refused all the same: the bytes after the NUL count too.
    longer.header().password[7] = 'x';
    b.packet(longer, "4.PKT");
    fx::RunResult r = b.run();
    // A refused packet gets a single error line and no line about importing, so nothing of it
    // reaches the message base.
    EXPECT_EQ(b.log(), (S{im::importing("INBOUND\\1.PKT", good.bytes().size()),
                          im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                          im::kDeleted, "",
                          im::error("Packet INBOUND\\2.PKT from 2:250/1.0 has a wrong password ... left in place."),
                          im::error("Packet INBOUND\\3.PKT from 2:250/1.0 has a wrong password ... left in place."),
                          im::error("Packet INBOUND\\4.PKT from 2:250/1.0 has a wrong password ... left in place.")}));
    EXPECT_EQ(b.inbound_files(), (S{"2.PKT", "3.PKT", "4.PKT"}));
    // No password, configured or received, may show in the log or on the screen. The search heeds
    // case, so the log's own words "wrong password" do not match "Wrong", and "ecret" also finds
    // the word with a small first letter.
    for (const char* secret : {"Secret", "SECRET", "Wrong", "ecret"}) {
        EXPECT_EQ(fx::read_text(b.dir / "VELTO.LOG").find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
}

TEST(ImportPacket, CutOffPacketIsImportedAndKept) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000001", {"whole"});
    p.add_echo("ECHO1", "2:250/1 00000002", {"cut off", "here"});
    fx::Bytes bytes = p.bytes();
    // The second message now ends in "he", without its CR and NUL, so the end of the file comes in
    // the middle of its text.
    bytes.resize(bytes.size() - 2 - 4);  // the end word, the NUL, "re\r"
    fx::write_file(b.inbound() + "/00000001.PKT", bytes);
    b.run();
    // Only the whole message is counted. The missing end word is an error, which keeps the packet
    // for a later run.
    EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), bytes.size()),
                          im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                          im::error(b.pkt() + " ends before its end word: the packet is incomplete and is kept."),
                          im::error("An error has been found in " + b.pkt() + "."), ""}));
    // The message cut off is not filed: it comes whole with the rest.
    std::vector<fx::BaseMessage> got = b.new_messages(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lines, (S{"whole"}));
    EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT"}));

    // A packet of its header alone has no end word either.
    Board c;
    c.seed();
    // These are the 58 bytes of EmptyPacket without the 2 of the end word, and that alone turns a
    // deleted packet into a kept one.
    fx::write_file(c.inbound() + "/00000001.PKT", fx::header_bytes(Board::hub_packet().header()));
    c.run();
    EXPECT_EQ(c.inbound_files(), (S{"00000001.PKT"}));
}

TEST(ImportPacket, FailedWritesKeepThePacket) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000001", {"short"});
    // Thirty lines of 14 characters are 420 bytes of text and need at least four blocks of 128.
    // Two are in use and the limit is four, so the write fails partway.
    std::vector<std::string> many(30, "a line of text");
    p.add_echo("ECHO1", "2:250/1 00000002", many);
    p.add_echo("ECHO1", "2:250/1 00000003", {"after the failure"});
    b.packet(p);
    // 3.TX holds its seed block and the first message's; the second's blocks
    // run into the limit.
    b.run_with_file_limit(4 * 128);
    std::vector<std::string> log = b.log();
    // After the failed write the area takes nothing more in this run: the third message would be
    // small enough, but only the first is counted, and the write error is logged once.
    EXPECT_EQ(log, (S{im::importing(b.pkt(), p.bytes().size()),
                      im::error("Write error on MSGBASE\\3.TX: the message base was not updated."),
                      im::normal("Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2"),
                      im::error("An error has been found in " + b.pkt() + "."), ""}));
    fx::Area a = b.read(3);
    ASSERT_EQ(a.headers.size(), 2u);
    EXPECT_EQ(a.messages[1].lines, (S{"short"}));
    // Only the first message has a link record. That is what lets the next run drop it as a
    // duplicate and still take in the other two.
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 1, 2}}));
    EXPECT_EQ(b.pointers()->high.size(), 3u);

    // The next run files what is missing, and drops what went in as a dupe.
    b.run();
    a = b.read(3);
    // The seed message, the one from the first run and the two that were missing.
    ASSERT_EQ(a.messages.size(), 4u);
    EXPECT_EQ(a.messages[2].lines, many);
    EXPECT_EQ(a.messages[3].lines, (S{"after the failure"}));
    EXPECT_TRUE(b.inbound_files().empty());
    // Blocks count from 1, so the last block of a header may equal the number of blocks but not
    // pass it. What the failed write left behind must not upset this.
    for (const MessageHeader& h : a.headers) EXPECT_LE(h.last_block, a.blocks.size());
}

// Hostile and broken packets: never a crash or a hang, what can be read is
// filed, and every header in the base points at blocks that exist.
TEST(ImportPacket, BadInput) {
    // Each entry is a name for the failure messages and the bytes of a whole packet. Every one is
    // run on a fresh board, so none can hide or cause the failure of another.
    std::vector<std::pair<const char*, fx::Bytes>> packets;
    auto hub = [] { return Board::hub_packet(); };
    {
        fx::Packet p = hub();
        p.add_raw(std::string("\xff\xfe garbage after the header \x01\x02\x03", 30));
        packets.emplace_back("garbage", p.bytes());
    }
    {
        fx::Packet p = hub();
        // The fixed part of a packed message: type 2, from node 1 to node 6, both in net 250, then
        // two zero words. The date and the names should follow, but the 5,000 letters hold no NUL,
        // and without an end word the reader meets only the end of the file.
        p.add_raw(fx::Bytes{2, 0, 1, 0, 6, 0, 250, 0, 250, 0, 0, 0, 0, 0});
        p.add_raw(std::string(5000, 'N'));  // names without NUL to the end
        p.end_word(false);
        packets.emplace_back("names without NUL", p.bytes());
    }
    {
        fx::Packet p = hub();
        // One line of 1,048,576 characters with no place to break, then one of 300,000 blanks and
        // an x, which can be broken almost anywhere. The text is given raw because it brings its
        // own AREA line and CRs.
        std::string huge = "AREA:ECHO1\r" + std::string(1 << 20, 'Z') + "\r" + std::string(300000, ' ') + "x\r";
        fx::Message m = fx::make_message(im::kHub, im::kBoard);
        p.add(m.raw_text(huge));
        packets.emplace_back("a line of a megabyte", p.bytes());
    }
    {
        fx::Packet p = hub();
        p.add_echo("ECHO1", "", {"\x01MSGID:", "\x01MSGID: ", "\x01REPLY:", "\x01INTL", "\x01TOPT", "\x01" "FMPT x",
                                 "\x01MSGID: @@@ zz", "\x01", "text"});
        // Numbers out of range: 99999 does not fit in 16 bits, nor the twelve hex digits of the
        // serial in 32. The INTL line has one address where two belong.
        p.add_netmail(im::kHub, im::kBoard, {"\x01INTL 2:250/6", "\x01MSGID: 99999:99999/99999.99999 FFFFFFFFFFFF",
                                             "one address"});
        p.add_netmail(im::kHub, im::kBoard, {"\x01INTL", "no address"});
        packets.emplace_back("control lines without arguments", p.bytes());
    }
    {
        fx::Packet p = hub();
        // Type 0 comes first because its two bytes are the same as the end word, yet more data
        // follows it.
        for (std::uint16_t t : {std::uint16_t(0), std::uint16_t(1), std::uint16_t(0xFFFF), std::uint16_t(0x8000)}) {
            fx::Message m = fx::make_message(im::kHub, im::kBoard);
            m.fixed.msgType = t;
            p.add(m.raw_text("AREA:ECHO1\rtype garbage\r"));
        }
        packets.emplace_back("msgType garbage", p.bytes());
    }
    for (const auto& [what, bytes] : packets) {
        Board b;
        b.seed();
        fx::write_file(b.inbound() + "/00000001.PKT", bytes);
        fx::RunResult r = b.run();
        // The program must end by itself with its usual code. Whether a packet is deleted, kept or
        // renamed is not checked, as that differs from case to case.
        EXPECT_EQ(r.exit_code, 1) << what << r.err;
        for (int n = 1; n <= 3; ++n) {
            fx::Area a = b.read(n);
            EXPECT_TRUE(a.exists) << what;
            EXPECT_EQ(a.mes_tail + a.tx_tail, 0u) << what;
            // Holds for a message without text too, as its last block is one less than its first.
            for (const MessageHeader& h : a.headers) EXPECT_LE(h.last_block, a.blocks.size()) << what;
        }
    }
}

TEST(ImportPacket, MegabyteLineIsKeptWhole) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    // The line has no break point, so it is cut at every 78 characters: 2,564 full lines and one
    // of 8. Joined again they must give the same 200,000 characters, with nothing added at the
    // cuts.
    const std::string solid(200000, 'Q');
    p.add_echo("ECHO1", "", {solid});
    b.packet(p);
    b.run();
    std::vector<fx::BaseMessage> got = b.new_messages(3);
    ASSERT_EQ(got.size(), 1u);
    std::string joined;
    for (const auto& l : got[0].lines) {
        EXPECT_LE(l.size(), 78u);
        joined += l;
    }
    EXPECT_EQ(joined, solid);
    EXPECT_TRUE(b.inbound_files().empty());
}

// No 16-bit limits: a packet of thousands of messages goes in whole, and an
// area may get more than the old link window of 2,048 records at once.
TEST(ImportPacket, LargePackets) {
    Board b;
    b.seed();
    b.cfg.area("ECHO2", 4).area("ECHO3", 5);
    b.area(4, {im::local("Seed 4")});
    b.area(5, {im::local("Seed 5")});
    fx::Packet p = Board::hub_packet();
    const char* tags[] = {"ECHO1", "ECHO2", "ECHO3"};
    // The areas take turns, so 5,000 messages split into 1,667, 1,667 and 1,666. The serials start
    // at 1 because a serial of 0 counts as no MSGID and would leave no link record.
    for (int i = 0; i < 5000; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "2:250/1 %08X", i + 1);
        p.add_echo(tags[i % 3], id, {"message " + std::to_string(i)});
    }
    b.packet(p);
    b.run();
    EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), p.bytes().size()),
                          im::normal("Base#:   3 Areatag: ECHO1    Messages: 1667 Dupes:   0 HiMsg:   1668"),
                          im::normal("Base#:   4 Areatag: ECHO2    Messages: 1667 Dupes:   0 HiMsg:   1668"),
                          im::normal("Base#:   5 Areatag: ECHO3    Messages: 1666 Dupes:   0 HiMsg:   1667"),
                          im::kDeleted, ""}));
    // 4997 is the last number below 5,000 that leaves 2 when divided by 3, so it closes the third
    // area.
    EXPECT_EQ(b.read(5).messages.back().lines, (S{"message 4997"}));
    // The size is in bytes, 18 for each link record. The seed message has no MSGID record here, so
    // only the 1,666 imported ones count.
    EXPECT_EQ(b.links(5).size(), 1666u * 18u);

    Board c;
    c.seed();
    fx::Packet q = Board::hub_packet();
    q.add_netmail(im::kHub, im::kBoard, {"netmail first"}).to_name("Ann");
    // All these messages are alike, but without a MSGID none is a duplicate of another. With the
    // netmail the packet holds 2,048 messages, and with the seed the area's highest number is
    // 2,048 as well.
    for (int i = 0; i < 2047; ++i) q.add_echo("ECHO1", "", {"x"});
    c.packet(q);
    c.run({{"VELTO_FREE_MEMORY", "1000000"}});
    EXPECT_EQ(c.log(), (S{im::importing(c.pkt(), q.bytes().size()),
                          im::normal("Base#:   1 Areatag: NETMAIL  Messages:   1 Dupes:   0 HiMsg:      2"),
                          im::normal("Base#:   3 Areatag: ECHO1    Messages: 2047 Dupes:   0 HiMsg:   2048"),
                          im::kDeleted, ""}));
    EXPECT_EQ(c.new_messages(3).size(), 2047u);
}

// Two received files whose names differ only in case are each imported once.
TEST(ImportPacket, NamesThatDifferOnlyInCase) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "", {"lower"});
    b.packet(p, "a.pkt");
    fx::Packet q = Board::hub_packet();
    q.add_echo("ECHO1", "", {"upper"});
    // The test needs a file system that keeps a.pkt and A.PKT apart.
    b.packet(q, "A.PKT");
    b.run();
    S got = im::first_lines(b.new_messages(3));
    // Sorted because the test does not fix which of the two packets is taken first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (S{"lower", "upper"}));
    EXPECT_TRUE(b.inbound_files().empty());
}

}  // namespace
