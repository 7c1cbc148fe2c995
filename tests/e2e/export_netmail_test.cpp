// Netmail for this board's own node or its points: written as stored
// messages (<n>.MSG) in the mailer's directory instead of into the packet.
#include "export_board.h"

namespace {

using ex::Board;
using ex::hex8;

fx::BaseMessage net(const std::string& to, std::vector<std::string> lines) {
    return fx::local_message("Ann Lee", to, "About the meeting", std::move(lines));
}

void put_text(fx::Bytes& b, const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b.push_back(i < s.size() && i < width - 1 ? static_cast<std::uint8_t>(s[i]) : 0);
}

// The 190-byte header of a stored message from the standard board.
fx::Bytes stored_header(const std::string& from, const std::string& to, const std::string& subject,
                        const fx::Addr& dest, const fx::Addr& orig = "2:250/6") {
    fx::Bytes b;
    put_text(b, from, 36);
    put_text(b, to, 36);
    put_text(b, subject, 72);
    put_text(b, "10 Jul 94  19:08:39", 20);
    fx::put16(b, 0);  // timesRead
    fx::put16(b, static_cast<std::uint16_t>(dest.node));
    fx::put16(b, static_cast<std::uint16_t>(orig.node));
    fx::put16(b, 0);  // cost
    fx::put16(b, static_cast<std::uint16_t>(orig.net));
    fx::put16(b, static_cast<std::uint16_t>(dest.net));
    b.insert(b.end(), 8, 0);
    fx::put16(b, 0);       // replyTo
    fx::put16(b, 0x0181);  // Private, KillSent, Local
    fx::put16(b, 0);       // nextReply
    return b;
}

fx::Bytes text_bytes(const std::string& s) { return fx::Bytes(s.begin(), s.end()); }

TEST(ExportNetmail, PointOfTheBoardGetsAStoredMessage) {
    Board b;
    // Existing 1..3.MSG of the mailer are never overwritten.
    for (int i = 1; i <= 3; ++i) fx::write_text(b.mailer() + "/" + std::to_string(i) + ".MSG", "old");
    b.area(1, {net("joe POINT 2:250/6.5", {"Hello Joe,", "", "the \x01meeting", "--- Other 1.0", "lost"}),
               net("Sysop", {"To: 2:250/6", "Second"})});
    b.area(3, {net("All", {"Echo"})});
    b.run();

    EXPECT_EQ(fx::list_dir(b.mailer()), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "4.MSG", "5.MSG"}));
    EXPECT_EQ(fx::read_text(b.mailer() + "/1.MSG"), "old");
    // Empty lines are not copied; the 0x01 is a line break; the old tear
    // line and everything after it are dropped.
    fx::Bytes first = ex::cat({stored_header("Ann Lee", "Joe Point", "About the meeting", "2:250/6.5"),
                               text_bytes(std::string("\x01INTL 2:250/6 2:250/6\r\x01TOPT 5\r\x01MSGID: 2:250/6 ") +
                                          hex8(ex::kNow) +
                                          "\r\x01PID: Velto v1.72\rHello Joe,\rthe \rmeeting\r--- Velto v1.72\r"
                                          " * Origin: Velto Test Board (2:250/6)\r"),
                               fx::Bytes{0, 0}});
    EXPECT_EQ(ex::str(fx::read_file(b.mailer() + "/4.MSG")), ex::str(first));
    fx::Bytes second = ex::cat({stored_header("Ann Lee", "Sysop", "About the meeting", "2:250/6"),
                                text_bytes(std::string("\x01INTL 2:250/6 2:250/6\r\x01MSGID: 2:250/6 ") +
                                           hex8(ex::kNow + 1) +
                                           "\r\x01PID: Velto v1.72\rSecond\r--- Velto v1.72\r"
                                           " * Origin: Velto Test Board (2:250/6)\r"),
                                fx::Bytes{0, 0}});
    EXPECT_EQ(ex::str(fx::read_file(b.mailer() + "/5.MSG")), ex::str(second));

    // Each stored message took a serial of its own; the echomail message the next.
    fx::Packet want = ex::board_packet();
    want.add(ex::echo_msg("Ann Lee", "All", "About the meeting", ex::echo_text("ECHO1", ex::kNow + 2, {"Echo"})));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    const std::string log = b.log();
    EXPECT_NE(log.find("  +  Outputing netmail for Joe Point (2:250/6.5) to MAILER\\4.MSG\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  +  Base#:   1 Tag: NETMAIL  Export:   2 Last:      2 Hi:      2\n"), std::string::npos);
    // Stored messages get no link record.
    EXPECT_EQ(b.links(1), fx::Bytes{});
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->serial, ex::kNow + 3);
}

TEST(ExportNetmail, BoardThatIsAPointWritesFmptAndAPointMsgid) {
    Board b;
    b.cfg.set("BBSAddress", "2:250/6.2");
    b.area(1, {net("Joe 2:250/6", {"Hi"})});
    b.run();
    fx::Bytes want = ex::cat({stored_header("Ann Lee", "Joe", "About the meeting", "2:250/6"),
                              text_bytes(std::string("\x01INTL 2:250/6 2:250/6\r\x01" "FMPT 2\r\x01MSGID: 2:250/6.2 ") +
                                         hex8(ex::kNow) +
                                         "\r\x01PID: Velto v1.72\rHi\r--- Velto v1.72\r"
                                         " * Origin: Velto Test Board (2:250/6.2)\r"),
                              fx::Bytes{0, 0}});
    EXPECT_EQ(ex::str(fx::read_file(b.mailer() + "/1.MSG")), ex::str(want));
}

TEST(ExportNetmail, LongNamesAreCutTo35InTheStoredHeader) {
    Board b;
    fx::BaseMessage m = net(std::string(40, 'x'), {"To: 2:250/6", "Hi"});
    m.from = std::string(40, 'y');
    b.area(1, {m});
    b.run();
    fx::Bytes got = fx::read_file(b.mailer() + "/1.MSG");
    ASSERT_GE(got.size(), 190u);
    fx::Bytes head(got.begin(), got.begin() + 190);
    EXPECT_EQ(head, stored_header(std::string(35, 'y'), std::string(35, 'x'),
                                  "About the meeting", "2:250/6"));
}

// A stored message that cannot be written is not counted and not passed:
// the area's pointer stays below it, and the next run sends it.
TEST(ExportNetmail, MessageThatCannotBeStoredWaitsForTheNextRun) {
    Board b;
    b.cfg.set("MailerOutPath", "NOMAILER");
    fx::BaseMessage before = net("Bob 1:2/3", {"To the hub"});
    b.area(1, {before, net("Joe 2:250/6.5", {"Stored"}), net("Bob 1:2/3", {"After"})});
    b.area(3, {net("All", {"Echo"})});
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    const std::string log = b.log();
    EXPECT_NE(log.find(" !!! Can't open output file: NOMAILER\\1.MSG ... Ignoring message.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  +  Base#:   1 Tag: NETMAIL  Export:   1 Last:      1 Hi:      3\n"), std::string::npos) << log;
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(fx::high_of(*p, 1), 1u);
    EXPECT_EQ(fx::high_of(*p, 3), 1u);  // other areas go on as usual

    // The mailer's directory is back: the stored message and the rest go out.
    fx::make_dirs(b.dir / "NOMAILER");
    b.run();
    EXPECT_EQ(fx::list_dir(b.dir / "NOMAILER"), std::vector<std::string>{"1.MSG"});
    p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(fx::high_of(*p, 1), 3u);
    EXPECT_NE(b.log().find("  +  Base#:   1 Tag: NETMAIL  Export:   2 Last:      3 Hi:      3\n"), std::string::npos);
}

}  // namespace
