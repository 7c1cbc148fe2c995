// What VeltoOut writes for each kind of message: echomail and netmail in the
// packet, the addressing lines, rejections, the text rules, and messages of
// a message base that other programs wrote badly.
#include "export_board.h"

#include <cstring>

namespace {

using ex::Board;
using ex::hex8;

fx::BaseMessage msg(const std::string& from, const std::string& to, std::vector<std::string> lines,
                    std::uint32_t number = 0) {
    fx::BaseMessage m = fx::local_message(from, to, "Subj", std::move(lines));
    m.number = number;
    return m;
}

// A netmail's packed text of the standard board: MSGID, the given kludges,
// PID, body, tear line and origin (no area line, SEEN-BY or PATH).
std::string net_text(std::uint32_t serial, const std::string& kludges, const std::vector<std::string>& body) {
    std::string t = "\x01MSGID: 2:250/6 " + hex8(serial) + "\r" + kludges + "\x01PID: Velto v1.72\r";
    for (const auto& l : body) t += l + "\r";
    return t + "--- Velto v1.72\r * Origin: Velto Test Board (2:250/6)\r";
}

fx::Message packed(const fx::Addr& dest, const std::string& from, const std::string& to, const std::string& text,
                   std::uint16_t attribute = 1) {
    fx::Message m = fx::make_message("2:250/6", dest);
    m.fixed.attribute = attribute;
    m.from_name(from).to_name(to).subj("Subj").date("10 Jul 94  19:08:39").raw_text(text);
    return m;
}

std::string packet_of(const std::vector<fx::Message>& ms) {
    fx::Packet p = ex::board_packet();
    for (const auto& m : ms) p.add(m);
    return ex::str(p.bytes());
}

TEST(ExportPack, NetmailDestinations) {
    struct Case {
        const char* what;
        fx::BaseMessage in;
        fx::Addr dest;
        std::string to;
        std::string kludges;
        std::vector<std::string> body;
    };
    std::vector<Case> cases = {
        {"address in the name, a point", msg("Ann Lee", "John Smith 2:250/101.3", {"Hi"}), "2:250/101.3",
         "John Smith", "\x01TOPT 3\r", {"Hi"}},
        {"other zone, name re-cased", msg("Ann Lee", "jOHN sMITH 1:2/3", {"Hi"}), "1:2/3", "John Smith",
         "\x01INTL 1:2/3 2:250/6\r", {"Hi"}},
        {"To line after an empty line", msg("Ann Lee", "Sysop", {"", "to: 1:2/3 please", "Hi", "", "Bye"}),
         "1:2/3", "Sysop", "\x01INTL 1:2/3 2:250/6\r", {"Hi", "", "Bye"}},
        {"name without address keeps its spelling", msg("Ann Lee", "jOHN sMITH", {"To: 2:251/7", "Hi"}),
         "2:251/7", "jOHN sMITH", "", {"Hi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.area(1, {c.in});
        b.run();
        EXPECT_EQ(ex::str(b.packet()), packet_of({packed(c.dest, "Ann Lee", c.to, net_text(ex::kNow, c.kludges, c.body))}));
    }
}

TEST(ExportPack, NetmailWithoutUsableDestinationIsRejected) {
    struct Case {
        const char* what;
        fx::BaseMessage in;
        std::string shown_to;
    };
    std::vector<Case> cases = {
        {"first line is not To", msg("Ann Lee", "Sysop", {"Hello", "To: 1:2/3"}), "Sysop"},
        {"To without a zone", msg("Ann Lee", "Sysop", {"To: 250/101"}), "Sysop"},
        {"a single block, no address", msg("Ann Lee", "Sysop", {"To: 1:2/3"}), "Sysop"},
        {"no text at all", msg("Ann Lee", "Sysop", {}), "Sysop"},
        {"address without node", msg("ANN LEE 2:250/6", "joe 2:250", {"x", "y"}), "Joe"},
        {"forty colons", msg("Ann Lee", std::string(40, ':'), {"x", "y"}), std::string(40, ':')},
        {"only empty lines", msg("Ann Lee", "Sysop", {"", "", ""}), "Sysop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        // An echomail message after it shows the serial it did not use.
        b.area(1, {c.in});
        b.area(3, {msg("Ann Lee", "All", {"Echo"})});
        b.run();
        const std::string from = c.in.from;
        EXPECT_NE(b.log().find(" !!! Rejecting message #1 in NETMAIL ('" + from + "' to '" + c.shown_to + "').\n\n"),
                  std::string::npos)
            << b.log();
        EXPECT_EQ(ex::str(b.packet()), packet_of({ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, {"Echo"}))}));
        EXPECT_EQ(b.log().find("Base#:   1"), std::string::npos);  // not counted
        auto p = b.pointers();
        ASSERT_TRUE(p);
        EXPECT_EQ(fx::high_of(*p, 1), 1u);  // passed over for good
    }
}

TEST(ExportPack, EchomailAttributesAndNames) {
    Board b;
    fx::BaseMessage priv = msg("ANN LEE 2:250/6", "Dr:Who", {"One"});
    priv.private_flag = 'y';
    fx::BaseMessage pub = msg("Ann Lee", "bob JONES 2:250/7", {"Two"});
    const std::string long_name(40, 'x');
    fx::BaseMessage longer = msg(long_name, long_name, {"Three"});
    b.area(3, {priv, pub, longer});
    b.run();
    EXPECT_EQ(ex::str(b.packet()),
              packet_of({ex::echo_msg("Ann Lee", "D", "Subj", ex::echo_text("ECHO1", ex::kNow, {"One"}), 1),
                         ex::echo_msg("Ann Lee", "Bob Jones", "Subj", ex::echo_text("ECHO1", ex::kNow + 1, {"Two"})),
                         // Names are cut to the 35 characters that tossers accept.
                         ex::echo_msg(std::string(35, 'x'), std::string(35, 'x'), "Subj",
                                      ex::echo_text("ECHO1", ex::kNow + 2, {"Three"}))}));
}

TEST(ExportPack, PointAddressesGiveTheirLines) {
    struct Case {
        const char* what;
        const char* bbs;
        const char* hub;
        int area;
        fx::BaseMessage in;
        std::string text;
        fx::Addr dest;
    };
    std::vector<Case> cases = {
        {"board is a point", "2:250/6.5", "2:250/6", 3, msg("Ann Lee", "All", {"Hi"}),
         "AREA:ECHO1\r\x01MSGID: 2:250/6.5 " + hex8(ex::kNow) +
             "\r\x01" "FMPT 5\r\x01PID: Velto v1.72\rHi\r--- Velto v1.72\r * Origin: Velto Test Board (2:250/6.5)\r"
             "SEEN-BY: 250/6\r\x01PATH: 250/6\r",
         "2:250/6"},
        {"hub is a point (echomail)", "2:250/6", "2:250/0.2", 3, msg("Ann Lee", "All", {"Hi"}),
         "AREA:ECHO1\r\x01MSGID: 2:250/6 " + hex8(ex::kNow) +
             "\r\x01TOPT 2\r\x01PID: Velto v1.72\rHi\r--- Velto v1.72\r * Origin: Velto Test Board (2:250/6)\r"
             "SEEN-BY: 250/6\r\x01PATH: 250/6\r",
         "2:250/0"},
        {"hub is a point (netmail to a node)", "2:250/6", "2:250/0.2", 1, msg("Ann Lee", "Bob 2:250/7", {"Hi"}),
         "\x01MSGID: 2:250/6 " + hex8(ex::kNow) +
             "\r\x01TOPT 0\r\x01PID: Velto v1.72\rHi\r--- Velto v1.72\r * Origin: Velto Test Board (2:250/6)\r",
         "2:250/7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.cfg.set("BBSAddress", c.bbs).set("HUBAddress", c.hub);
        b.area(c.area, {c.in});
        b.run();
        fx::Packet p = ex::board_packet(c.bbs, c.hub);
        std::string to = c.area == 1 ? "Bob" : "All";
        p.add(packed(c.dest, "Ann Lee", to, c.text, c.area == 1 ? 1 : 0));
        std::vector<std::string> files = b.outbound_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ex::str(fx::read_file(b.outbound() + "/" + files[0])), ex::str(p.bytes()));
    }
}

TEST(ExportPack, OldTearLinesEndTheText) {
    Board b;
    b.area(3, {msg("Ann Lee", "All", {"One", "---dashes and a letter stay", "--- Other 1.0", "lost", " * Origin: x"}),
               msg("Ann Lee", "All", {"Two", "___ Old 2.0", "lost"})});
    b.run();
    EXPECT_EQ(ex::str(b.packet()),
              packet_of({ex::echo_msg("Ann Lee", "All", "Subj",
                                      ex::echo_text("ECHO1", ex::kNow, {"One", "---dashes and a letter stay"})),
                         ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + 1, {"Two"}))}));
}

TEST(ExportPack, TextEndsWhereItsFileEnds) {
    // A text file may end in a part block (a torn append): its text is still
    // sent when it has some, an empty one ends the text.
    struct Case {
        std::vector<std::uint8_t> tail;
        std::vector<std::string> body;
    };
    const Case cases[] = {
        {{5, 't', 'h', 'r', 'e', 'e'}, {"one", "two", "three"}},
        {{0, 'x'}, {"one", "two"}},
    };
    for (const Case& c : cases) {
        Board b;
        fx::write_area_raw(b.msgbase(), 3, {fx::make_header(msg("Ann Lee", "All", {}, 1), 1, 3)},
                           {fx::make_block("one"), fx::make_block("two")});
        fx::Bytes tx = fx::read_file(b.msgbase() + "/3.TX");
        tx.insert(tx.end(), c.tail.begin(), c.tail.end());
        fx::write_file(b.msgbase() + "/3.TX", tx);
        b.run();
        EXPECT_EQ(ex::str(b.packet()),
                  packet_of({ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, c.body))}));
    }
    // Texts longer than one read of the file takes, one after another.
    std::vector<std::string> lines;
    for (int i = 0; i < 150; ++i) lines.push_back("Line " + std::to_string(i));
    Board b;
    b.area(3, {msg("Ann Lee", "All", lines), msg("Ann Lee", "All", {"after"})});
    b.run();
    EXPECT_EQ(ex::str(b.packet()),
              packet_of({ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, lines)),
                         ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + 1, {"after"}))}));
}

TEST(ExportPack, ControlBytesBreakLinesWhileTheBudgetLasts) {
    // Each 0x01 turned into a line break costs one block of the budget
    // (last_block - first_block), so the text ends earlier.
    Board b;
    b.area(3, {msg("Ann Lee", "All", {"A\x01" "B\x01" "C", "D", "E"}),   // budget 2
               msg("Ann Lee", "All", {"F\x01G", "H"}),                  // budget 1
               msg("Ann Lee", "All", {"I\x01J\x01K"})});                // budget 0
    b.run();
    EXPECT_EQ(ex::str(b.packet()),
              packet_of({ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, {"A\rB\x01" "C", "D"})),
                         ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + 1, {"F\rG"})),
                         ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + 2, {"I\x01J\x01K"}))}));
}

TEST(ExportPack, ControlBytesSpendTheHeadersBudgetWhileOnlyItsOwnBlocksAreRead) {
    // The board counts each 0x01 break in last_block, so a range may reach
    // past the message's own blocks: the budget is the header's, the reading
    // stops at the next message's first block and at the end of the file.
    struct Case {
        const char* what;
        std::vector<std::string> blocks;  // the message's own
        std::uint32_t range;              // last_block - first_block + 1
        bool next_message;                // a message after it, its text right behind
        std::vector<std::string> body;
        bool cut_line;  // the range claims blocks the text does not have
    } cases[] = {
        {"range 3, the next message's text in the third block",
         {"One\x01Two", "Three"},
         3,
         true,
         {"One", "Two", "Three"},
         false},
        {"range 4, two breaks in one block",
         {"A\x01"
          "B\x01"
          "C",
          "D"},
         4,
         false,
         {"A", "B", "C", "D"},
         false},
        {"range past the end of the text file", {"E", "F"}, 5, false, {"E", "F"}, true},
        {"range into the next message without breaks", {"G", "H"}, 3, true, {"G", "H"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        std::vector<TextBlock> blocks;
        for (const std::string& t : c.blocks) blocks.push_back(fx::make_block(t));
        std::vector<MessageHeader> hs = {fx::make_header(msg("Ann Lee", "All", {}, 1), 1, c.range)};
        if (c.next_message) {
            blocks.push_back(fx::make_block("next text"));
            const auto at = static_cast<std::uint32_t>(blocks.size());
            hs.push_back(fx::make_header(msg("Ann Lee", "All", {}, 2), at, at));
        }
        fx::write_area_raw(b.msgbase(), 3, hs, blocks);
        b.run();
        std::vector<fx::Message> want = {
            ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, c.body))};
        if (c.next_message)
            want.push_back(ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + 1, {"next text"})));
        EXPECT_EQ(ex::str(b.packet()), packet_of(want));
        EXPECT_EQ(b.log().find("its own text ends at block") != std::string::npos, c.cut_line) << b.log();
    }
}

TEST(ExportPack, DatesInEveryFormTheBaseHolds) {
    struct Case {
        std::string date, time, want;
    };
    std::vector<Case> cases = {
        {"07-10-94", "19:08:39", "10 Jul 94  19:08:39"},
        {"07/10/94", "19:08:39", "10 Jul 94  19:08:39"},
        {"07.10.94", "01:02:03", "10 Jul 94  01:02:03"},
        {"", "", "01 Jan 01  00:00:00"},
        {"12-31-99", "23:59", "31 Dec 99  23:59:00"},
    };
    Board b;
    std::vector<fx::BaseMessage> ms;
    for (const auto& c : cases) {
        fx::BaseMessage m = msg("Ann Lee", "All", {"x"});
        m.date = c.date;
        m.time = c.time;
        ms.push_back(m);
    }
    b.area(3, ms);
    b.run();
    std::vector<fx::Message> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fx::Message m = ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow + static_cast<std::uint32_t>(i), {"x"}));
        m.date(cases[i].want);
        want.push_back(m);
    }
    EXPECT_EQ(ex::str(b.packet()), packet_of(want));
}

// Headers no board should write: each message is still sent or rejected,
// nothing crashes, hangs or reads past a field.
TEST(ExportPack, OnlyAMessagesOwnBlocksAreSent) {
    // Six blocks; each header claims a range, what it owns is in the comment.
    const std::vector<TextBlock> blocks = {fx::make_block("a1"), fx::make_block("a2"), fx::make_block("secret"),
                                           fx::make_block("b1"), fx::make_block("c1"), fx::make_block("d1")};
    struct Row {
        std::uint32_t first, last;
        char export_flag;
        const char* line;  // the log line about it, if any
    };
    const std::vector<Row> rows = {
        // 1..2, reaching into the private message after it
        {1, 0xFFFF, 'Y', "Message #1 in ECHO1 claims text blocks 1 to 65535; its own text ends at block 2: cut there."},
        {3, 3, 'N', nullptr},  // private, sent before: never again, not even as part of another
        {3, 4, 'Y', "Message #3 in ECHO1 claims text blocks 3 to 4, where another message's text starts ... not sent."},
        {5, 3, 'Y', "Message #4 in ECHO1 claims text blocks 5 to 3, which run backwards ... not sent."},
        {5, 5, 'Y', nullptr},
        // 4..4: block 5 is where the message before it starts
        {4, 6, 'Y', "Message #6 in ECHO1 claims text blocks 4 to 6; its own text ends at block 4: cut there."},
        {6, 9, 'Y', "Message #7 in ECHO1 claims text blocks 6 to 9; its own text ends at block 6: cut there."},
        {7, 8, 'Y', "Message #8 in ECHO1 claims text blocks 7 to 8, past the end of its text file ... not sent."},
    };
    Board b;
    std::vector<MessageHeader> hs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        fx::BaseMessage m = msg("Ann Lee", "All", {}, static_cast<std::uint32_t>(i + 1));
        m.export_flag = rows[i].export_flag;
        m.private_flag = rows[i].export_flag == 'N' ? 'Y' : 'N';
        hs.push_back(fx::make_header(m, rows[i].first, rows[i].last));
    }
    fx::write_area_raw(b.msgbase(), 3, hs, blocks);
    b.run();
    const std::string log = b.log();
    for (const Row& r : rows) {
        if (r.line) {
            EXPECT_NE(log.find(r.line), std::string::npos) << r.line;
        }
    }
    EXPECT_EQ(log.find("secret"), std::string::npos);
    auto echo = [](std::uint32_t serial, const std::vector<std::string>& body) {
        return ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", serial, body));
    };
    EXPECT_EQ(ex::str(b.packet()), packet_of({echo(ex::kNow, {"a1", "a2"}), echo(ex::kNow + 1, {"c1"}),
                                              echo(ex::kNow + 2, {"b1"}), echo(ex::kNow + 3, {"d1"})}));
    EXPECT_EQ(fx::high_of(*b.pointers(), 3), 8u);
}

TEST(ExportPack, BadlyWrittenMessageBase) {
    Board b;
    std::vector<MessageHeader> hs;
    std::vector<TextBlock> blocks = {fx::make_block("Line one"), fx::make_block("Line two")};
    fx::BaseMessage base = msg("Ann Lee", "All", {});
    auto header = [&](std::uint32_t number, std::uint32_t first, std::uint32_t last) {
        base.number = number;
        return fx::make_header(base, first, last);
    };
    MessageHeader lengths = header(1, 1, 2);  // length bytes over their widths
    lengths.from_len = 200;
    lengths.to_len = 41;
    lengths.subject_len = 255;
    lengths.from_name.fill('F');
    lengths.to_name.fill('T');
    lengths.subject.fill('S');
    hs.push_back(lengths);
    hs.push_back(header(2, 2, 1));          // first block after the last
    hs.push_back(header(3, 90, 95));        // beyond the end of the text file
    hs.push_back(header(4, 0, 1));          // block 0 does not exist
    MessageHeader garbage = header(5, 1, 1);  // dates of garbage, reply anywhere
    std::memcpy(garbage.date.data(), "\xff\x80-99999", 8);
    std::memcpy(garbage.time.data(), "-1:77:ab", 8);
    garbage.reply_to = 0xFFFFFFFFu;
    hs.push_back(garbage);
    fx::write_area_raw(b.msgbase(), 3, hs, blocks);
    // A part record at the end of the header file (a torn append).
    fx::Bytes mes = fx::read_file(b.msgbase() + "/3.MES");
    mes.resize(mes.size() + 100, 'Z');
    fx::write_file(b.msgbase() + "/3.MES", mes);
    // Netmail with a reversed block range and no address must not hang.
    fx::write_area_raw(b.msgbase(), 1, {fx::make_header(msg("Ann Lee", "Sysop", {}, 1), 5, 1)}, {fx::make_block("")});

    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(b.log().find("Message #1 in NETMAIL claims text blocks 5 to 1, which run backwards ... not sent."),
              std::string::npos);

    auto echo = [](std::uint32_t serial, const std::string& from, const std::string& to, const std::string& subj,
                   const std::vector<std::string>& body) {
        return ex::echo_msg(from, to, subj, ex::echo_text("ECHO1", serial, body));
    };
    // A range past the end of the text file is not sent; the other odd
    // ranges read nothing beyond their own blocks.
    EXPECT_NE(b.log().find("Message #3 in ECHO1 claims text blocks 90 to 95, past the end of its text file ... not sent."),
              std::string::npos);
    fx::Message g = echo(ex::kNow + 3, "Ann Lee", "All", "Subj", {"Line one"});
    g.date("01 Jan 01  00:77:00");
    EXPECT_EQ(ex::str(b.packet()),
              packet_of({echo(ex::kNow, std::string(35, 'F'), std::string(35, 'T'), std::string(50, 'S'),
                              {"Line one", "Line two"}),
                         echo(ex::kNow + 1, "Ann Lee", "All", "Subj", {}),
                         echo(ex::kNow + 2, "Ann Lee", "All", "Subj", {}), g}));
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(fx::high_of(*p, 3), 5u);
}

}  // namespace

namespace {

TEST(ExportPack, LongBoardAddressLeavesNoRoomForTheOriginLine) {
    // The address value as read is 70 characters: the origin line is cut to
    // nothing and the origin text is only the address.
    Board b;
    b.cfg.set("BBSAddress", "2:250/6 " + std::string(62, 'x'));
    b.area(3, {msg("Ann Lee", "All", {"Hi"})});
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    std::string text = ex::echo_text("ECHO1", ex::kNow, {"Hi"});
    const std::string full = " * Origin: Velto Test Board (2:250/6)\r";
    text.replace(text.find(full), full.size(), " * Origin:  (2:250/6)\r");
    EXPECT_EQ(ex::str(b.packet()), packet_of({ex::echo_msg("Ann Lee", "All", "Subj", text)}));
}

}  // namespace
