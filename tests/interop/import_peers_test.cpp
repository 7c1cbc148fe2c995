// VeltoIn on packets that real FidoNet software wrote: crashwrite's echomail
// (with and without MSGID), netmail with INTL/FMPT/TOPT and a file attach,
// and the packet that crashmail's SCAN makes from *.MSG areas. What lands in
// the message base, the link files and the mailer's directory is checked
// against what the peer's packet holds.
//
// The peers stamp their packets with the real clock (dates, MSGID serials,
// Via lines), so expectations that depend on it are read back from the
// packet the peer wrote; everything else is spelled out here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/import_board.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "fixture/run.h"
#include "kit/util.h"
#include "binkd_peer.h"

namespace {

using S = std::vector<std::string>;

// Outside tools are found and run through the interop tests' shared runner.
using peer::find_tool;

// ------------------------------------------------------- reading a packet

// One packed message as the peer wrote it.
struct PeerMessage {
    std::uint16_t words[7] = {};  // msgType, origNode, destNode, origNet, destNet, attribute, cost
    std::string date, to, from, subject;
    std::string text;  // up to its NUL
    std::uint16_t attribute() const { return words[5]; }
};

std::uint16_t le16(const fx::Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::string cstr(const fx::Bytes& b, std::size_t& at) {
    std::string s;
    while (at < b.size() && b[at] != 0) s += static_cast<char>(b[at++]);
    ++at;
    return s;
}

std::vector<PeerMessage> read_peer_packet(const fx::Bytes& b) {
    std::vector<PeerMessage> out;
    std::size_t at = 58;
    while (at + 14 <= b.size() && le16(b, at) == 2) {
        PeerMessage m;
        for (int i = 0; i < 7; ++i) m.words[i] = le16(b, at + 2 * i);
        at += 14;
        m.date = cstr(b, at);
        m.to = cstr(b, at);
        m.from = cstr(b, at);
        m.subject = cstr(b, at);
        m.text = cstr(b, at);
        out.push_back(std::move(m));
    }
    return out;
}

// The lines of a text (CR ends a line), each without its CR.
S text_lines(const std::string& text) { return fx::split_lines(text, '\r'); }

// The first line that starts with the prefix, "" when none does.
std::string line_starting(const std::string& text, const std::string& prefix) {
    for (const std::string& l : text_lines(text))
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

// The serial of the MSGID line, 0 when there is none.
std::uint32_t msgid_serial(const std::string& text) {
    std::string l = line_starting(text, "\x01MSGID: ");
    std::size_t blank = l.rfind(' ');
    return blank == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(l.c_str() + blank + 1, nullptr, 16));
}

// "22 Dec 26  13:02:53" as the message base keeps it: 12-22-26, 13:02:53.
void set_base_date(fx::BaseMessage& m, const std::string& packet_date) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int day = 0, year = 0, h = 0, mi = 0, sec = 0;
    char mon[8] = {};
    ASSERT_EQ(std::sscanf(packet_date.c_str(), "%d %3s %d %d:%d:%d", &day, mon, &year, &h, &mi, &sec), 6)
        << packet_date;
    int month = 1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, months[i]) == 0) month = i + 1;
    char d[40], t[40];  // room for any int, so the compiler sees no truncation
    std::snprintf(d, sizeof d, "%02d-%02d-%02d", month, day % 100, year % 100);
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", h, mi, sec);
    m.date = d;
    m.time = t;
}

// A stored message as the importer hands it over: the packed message's
// fields and text, the addresses it was routed by, KillSent and InTransit.
fx::Bytes stored_bytes(const PeerMessage& m, const std::string& subject, int dest_net, int dest_node, int orig_net,
                       int orig_node) {
    fx::Bytes b;
    auto field = [&](const std::string& s, std::size_t width) {
        std::string t = s.substr(0, width - 1);
        b.insert(b.end(), t.begin(), t.end());
        b.insert(b.end(), width - t.size(), 0);
    };
    field(m.from, 36);
    field(m.to, 36);
    field(subject, 72);
    field(m.date, 20);
    for (int w : {0, dest_node, orig_node, 0, orig_net, dest_net}) fx::put16(b, static_cast<std::uint16_t>(w));
    b.insert(b.end(), 8, 0);
    fx::put16(b, 0);
    fx::put16(b, static_cast<std::uint16_t>(m.attribute() | 0x00A0));
    fx::put16(b, 0);
    b.insert(b.end(), m.text.begin(), m.text.end());
    b.push_back(0);
    return b;
}

// ------------------------------------------------------------------ board

// The standard importer board (2:250/6, sysop "Joe Sysop", NETMAIL 1,
// TRASH 2, ECHO1 3), each area holding one local message.
struct Board : im::Board {
    Board() { seed(); }
    // The log's message lines, level tag included.
    S log() const {
        S out;
        for (const std::string& l : im::Board::log())
            if (l.rfind("  +  ", 0) == 0 || l.rfind(" !!! ", 0) == 0) out.push_back(l);
        return out;
    }
};

fx::BaseMessage expected(const PeerMessage& m, const std::string& from, S lines, char private_flag = 'N') {
    fx::BaseMessage e = fx::imported_message(from, m.to, m.subject, std::move(lines));
    e.private_flag = private_flag;
    set_base_date(e, m.date);
    return e;
}

// The messages numbered on from the area's seed (message 1).
std::vector<fx::BaseMessage> numbered(std::vector<fx::BaseMessage> ms) {
    for (std::size_t i = 0; i < ms.size(); ++i) ms[i].number = static_cast<std::uint32_t>(i + 2);
    return ms;
}

// ------------------------------------------------------------- crashwrite

class Crashwrite : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = find_tool("crashwrite");
        if (tool_.empty()) GTEST_SKIP() << "crashwrite is not installed (Debian package crashmail)";
    }

    // Writes one message with crashwrite and puts its packet into the board's
    // inbound directory under the given name; returns the packet's bytes.
    fx::Bytes write(const Board& b, const std::string& name, const std::vector<std::string>& args,
                    const std::string& text = "") {
        fx::TempDir work;
        std::vector<std::string> argv{tool_, "DIR", work.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!text.empty()) {
            fx::write_text(work / "text.txt", text);
            argv.push_back("TEXT");
            argv.push_back(work / "text.txt");
        }
        fx::RunResult r = fx::run_tool(argv, work.path());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        for (const std::string& f : fx::list_dir(work.path())) {
            if (f.size() > 4 && f.substr(f.size() - 4) == ".pkt") {
                fx::Bytes bytes = fx::read_file(work / f);
                fx::write_file(b.inbound() + "/" + name, bytes);
                return bytes;
            }
        }
        ADD_FAILURE() << "crashwrite wrote no packet: " << r.out;
        return {};
    }

    std::string tool_;
};

TEST_F(Crashwrite, EchomailWithAndWithoutMsgid) {
    Board b;
    // A text file as a sysop writes one: CR LF and LF line ends, code-page
    // bytes, a line too long for a block, an empty line, a trailing star.
    const std::string long_line = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "word ";
        return s;
    }();
    const std::string text = "Caf\x82 au lait \x84\r\n" + long_line + "\r\n\r\nlast star*\n";
    const fx::Bytes p1 = write(b, "00000001.PKT",
                               {"FROMNAME", "ann WRITER", "FROMADDR", "2:250/1", "TONAME", "All", "TOADDR", "2:250/6",
                                "SUBJECT", "Echo test", "AREA", "ECHO1", "ORIGIN", "Writer board"},
                               text);
    const fx::Bytes p2 = write(b, "00000002.PKT",
                               {"FROMNAME", "Bob Plain", "FROMADDR", "2:250/2", "TONAME", "All", "TOADDR", "2:250/6",
                                "SUBJECT", "No id", "AREA", "echo1", "NOMSGID"},
                               "Plain text\n");
    // An area the board does not carry: the trash area keeps it whole.
    const fx::Bytes p3 = write(b, "00000003.PKT",
                               {"FROMNAME", "Cy Stray", "FROMADDR", "2:250/3", "TOADDR", "2:250/6", "SUBJECT",
                                "Stray", "AREA", "NOT.HERE"},
                               "Lost echo\n");
    const std::vector<PeerMessage> m1 = read_peer_packet(p1), m2 = read_peer_packet(p2), m3 = read_peer_packet(p3);
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    ASSERT_EQ(m3.size(), 1u);
    const std::uint32_t serial = msgid_serial(m1[0].text);
    ASSERT_NE(serial, 0u) << "crashwrite wrote no MSGID";
    ASSERT_EQ(msgid_serial(m2[0].text), 0u);
    const std::string tear1 = line_starting(m1[0].text, "--- ");
    const std::string origin1 = line_starting(m1[0].text, " * Origin: ");
    ASSERT_FALSE(tear1.empty());
    ASSERT_EQ(origin1, " * Origin: Writer board (2:250/1.0)");

    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    // The long line breaks after the last blank within 78 characters.
    const S lines1{"Caf\x82 au lait \x84", long_line.substr(0, 75), long_line.substr(75, 24), "", "last star+",
                   tear1, origin1};
    const fx::BaseMessage e1 = expected(m1[0], "Ann Writer", lines1);
    const fx::BaseMessage e2 =
        expected(m2[0], "Bob Plain", {"Plain text", line_starting(m2[0].text, "--- "), line_starting(m2[0].text, " * Origin: ")});
    EXPECT_EQ(fx::dump_messages(b.new_messages(3)), fx::dump_messages(numbered({e1, e2})));
    // Only the message with a MSGID leaves a record.
    EXPECT_EQ(b.links(3), fx::link_file({{{2, 250, 1, 0}, serial, 2}}));

    S trash{"AREA:NOT.HERE"};
    for (const std::string& l : text_lines(m3[0].text.substr(m3[0].text.find('\r') + 1)))
        trash.push_back(l[0] == '\x01' ? "#" + l.substr(1) : l);
    EXPECT_EQ(fx::dump_messages(b.new_messages(2)), fx::dump_messages(numbered({expected(m3[0], "Cy Stray", trash)})));

    EXPECT_TRUE(fx::list_dir(b.inbound()).empty());
    const S log = b.log();
    ASSERT_EQ(log.size(), 9u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "  +  Importing INBOUND\\00000001.PKT (" + std::to_string(p1.size()) + ") from 2:250/1.0");
    EXPECT_EQ(log[1], "  +  Base#:   3 Areatag: ECHO1    Messages:   1 Dupes:   0 HiMsg:      2");
    EXPECT_EQ(log[2], "  +  All mail has been imported. The packet has been deleted.");
    EXPECT_EQ(log[7], "  +  Base#:   2 Areatag: TRASH    Messages:   1 Dupes:   0 HiMsg:      2");

    // The hub sends both again: the one with a MSGID is known, the other is not.
    fx::write_file(b.inbound() + "/00000004.PKT", p1);
    fx::write_file(b.inbound() + "/00000005.PKT", p2);
    b.run();
    EXPECT_EQ(fx::dump_messages(b.new_messages(3)), fx::dump_messages(numbered({e1, e2, e2})));
    const S again = b.log();
    EXPECT_EQ(again.at(10), "  +  Base#:   3 Areatag: ECHO1    Messages:   0 Dupes:   1 HiMsg:      3");
    EXPECT_TRUE(fx::list_dir(b.inbound()).empty());
}

TEST_F(Crashwrite, NetmailAndFileAttach) {
    Board b;
    // From a point in another zone to a point of the board: crashwrite puts
    // FMPT and TOPT before INTL, and the points stay. The message is for the
    // point, not for the board itself: handed to the mailer.
    const fx::Bytes p1 = write(b, "00000001.PKT",
                               {"FROMNAME", "Net Sender", "FROMADDR", "1:234/5.7", "TONAME", "Some User", "TOADDR",
                                "2:250/6.3", "PKTFROMADDR", "2:250/1", "PKTTOADDR", "2:250/6", "SUBJECT", "Hello"},
                               "To a point\n");
    // Through the board to another zone: handed to the mailer.
    const fx::Bytes p2 = write(b, "00000002.PKT",
                               {"FROMNAME", "Net Sender", "FROMADDR", "2:250/1", "TONAME", "Far User", "TOADDR",
                                "1:1/1", "PKTTOADDR", "2:250/6", "SUBJECT", "Onward"},
                               "Please pass on\n");
    // A file attach for the sysop: handed over, each file in the attach directory.
    const fx::Bytes p3 = write(b, "00000003.PKT",
                               {"FROMNAME", "Net Sender", "FROMADDR", "2:250/1", "TONAME", "joe sysop", "TOADDR",
                                "2:250/6", "SUBJECT", "NODELIST.Z52 ..\\..\\ETC\\PASSWD", "FILEATTACH", "NOMSGID"},
                               "Two files\n");
    // A file attach for a user of the board: filed, its subject as sent.
    const fx::Bytes p4 = write(b, "00000004.PKT",
                               {"FROMNAME", "Net Sender", "FROMADDR", "2:250/1", "TONAME", "Ann User", "TOADDR",
                                "2:250/6", "SUBJECT", "FILE.ZIP", "FILEATTACH"},
                               "One file\n");
    const PeerMessage n1 = read_peer_packet(p1).at(0), n2 = read_peer_packet(p2).at(0), n3 = read_peer_packet(p3).at(0),
                      n4 = read_peer_packet(p4).at(0);
    ASSERT_FALSE(line_starting(n1.text, "\x01INTL ").empty());
    ASSERT_FALSE(line_starting(n1.text, "\x01TOPT 3").empty());
    ASSERT_FALSE(line_starting(n2.text, "\x01INTL 1:1/1 2:250/1").empty());
    ASSERT_EQ(n3.attribute() & 0x0010, 0x0010);

    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    EXPECT_EQ(fx::dump_messages(b.new_messages(1)),
              fx::dump_messages(numbered({expected(n4, "Net Sender 2:250/1", {"One file"}, 'Y')})));
    EXPECT_EQ(b.links(1), fx::link_file({{{2, 250, 1, 0}, msgid_serial(n4.text), 2}}));

    EXPECT_EQ(fx::list_dir(b.mailer()), (S{"1.MSG", "2.MSG", "3.MSG"}));
    EXPECT_EQ(fx::read_file(b.mailer() + "/1.MSG"), stored_bytes(n1, n1.subject, 250, 6, 234, 5));
    EXPECT_EQ(fx::read_file(b.mailer() + "/2.MSG"), stored_bytes(n2, n2.subject, 1, 1, 250, 1));
    EXPECT_EQ(fx::read_file(b.mailer() + "/3.MSG"),
              stored_bytes(n3, "ATTACH\\NODELIST.Z52 ATTACH\\PASSWD", 250, 6, 250, 1));

    const S log = b.log();
    for (const char* line : {"  +  Outputing netmail for Some User (2:250/6.3) to MAILER\\1.MSG",
                             "  +  Outputing netmail for Far User (1:1/1.0) to MAILER\\2.MSG",
                             "  +  Outputing netmail for joe sysop (2:250/6.0) to MAILER\\3.MSG"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << ::testing::PrintToString(log);
    EXPECT_TRUE(fx::list_dir(b.inbound()).empty());
}

// -------------------------------------------------------- crashmail SCAN

// A stored message for crashmail's *.MSG areas: the 190-byte header and the
// text with its NUL; Local set, Sent not, so SCAN exports it.
fx::Bytes msg_file(const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& date, std::uint16_t attribute, const std::string& text) {
    fx::Bytes b;
    auto field = [&](const std::string& s, std::size_t width) {
        b.insert(b.end(), s.begin(), s.end());
        b.insert(b.end(), width - s.size(), 0);
    };
    field(from, 36);
    field(to, 36);
    field(subject, 72);
    field(date, 20);
    for (int w : {0, 6, 1, 0, 250, 250}) fx::put16(b, static_cast<std::uint16_t>(w));
    b.insert(b.end(), 8, 0);
    fx::put16(b, 0);
    fx::put16(b, attribute);
    fx::put16(b, 0);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

TEST(CrashmailScan, PacketFromMsgAreas) {
    const std::string crashmail = find_tool("crashmail");
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed (Debian package crashmail)";

    // The hub, 2:250/1: crashmail with an echo area and a netmail area in
    // *.MSG format, the board 2:250/6 as its downlink, no packer.
    fx::TempDir hub;
    for (const char* d : {"inb", "outb", "tmp", "pkt", "echo1", "netmail", "bad"}) fx::make_dirs(hub / d);
    const std::string h = hub.path();
    fx::write_text(hub / "crashmail.prefs",
                   "SYSOP \"Hub Sysop\"\n"
                   "LOGFILE \"" + h + "/crashmail.log\"\nLOGLEVEL 3\n"
                   "DUPEFILE \"" + h + "/dupes\" 200\nDUPEMODE KILL\n"
                   "INBOUND \"" + h + "/inb\"\nOUTBOUND \"" + h + "/outb\"\nTEMPDIR \"" + h + "/tmp\"\n"
                   "CREATEPKTDIR \"" + h + "/tmp\"\nPACKETDIR \"" + h + "/pkt\"\nSTATSFILE \"" + h + "/stats\"\n"
                   "AKA 2:250/1\n"
                   "NODE 2:250/6 \"\" \"\" PACKNETMAIL\n"
                   "ROUTE \"2:250/6.*\" \"2:250/6\" 2:250/1\n"
                   "NETMAIL \"NETMAIL\" 2:250/1 MSG \"" + h + "/netmail\"\n"
                   "AREA \"BAD\" 2:250/1 MSG \"" + h + "/bad\"\n"
                   "AREA \"ECHO1\" 2:250/1 MSG \"" + h + "/echo1\"\nEXPORT 2:250/6\n");
    const std::uint16_t kLocal = 0x0100, kPrivate = 0x0001;
    // Written on the hub: a message with MSGID, tear and origin; a reply to
    // the board's seed message, without tear or origin.
    fx::write_file(hub / "echo1/2.msg",
                   msg_file("Mary Scan", "All", "Scanned echo", "22 Dec 26  13:10:00", kLocal,
                            "\x01MSGID: 2:250/1 12345678\rFirst scanned line\rSecond one\r--- Hub editor\r"
                            " * Origin: The hub (2:250/1)\r"));
    fx::write_file(hub / "echo1/3.msg",
                   msg_file("Mary Scan", "Local User", "Re: Seed 3", "22 Dec 26  13:11:00", kLocal,
                            "\x01MSGID: 2:250/1 12345679\r\x01REPLY: 2:250/6 0000abcd\rAgreed.\r"));
    // Netmail for the sysop (handed to the mailer) and for a user (filed).
    fx::write_file(hub / "netmail/2.msg",
                   msg_file("Mary Scan", "Joe Sysop", "For the sysop", "22 Dec 26  13:12:00", kLocal | kPrivate,
                            "\x01INTL 2:250/6 2:250/1\rHello sysop\r"));
    fx::write_file(hub / "netmail/3.msg",
                   msg_file("Mary Scan", "Bob User", "For a user", "22 Dec 26  13:13:00", kLocal | kPrivate,
                            "\x01MSGID: 2:250/1 1234567a\rHello Bob\r"));

    fx::RunResult scan = fx::run_tool({crashmail, "SETTINGS", hub / "crashmail.prefs", "SCAN"}, h);
    ASSERT_EQ(scan.exit_code, 0) << scan.out;
    std::vector<std::string> pkts;
    for (const std::string& f : fx::list_dir(hub / "pkt"))
        if (f.size() > 4 && f.substr(f.size() - 4) == ".pkt") pkts.push_back(f);
    ASSERT_EQ(pkts.size(), 1u) << scan.out << fx::read_text(hub / "crashmail.log");
    const fx::Bytes packet = fx::read_file(hub / "pkt/" + pkts[0]);
    const std::vector<PeerMessage> sent = read_peer_packet(packet);
    ASSERT_EQ(sent.size(), 4u) << fx::read_text(hub / "crashmail.log");

    Board b;
    // The board's seed message in ECHO1 carries the MSGID the reply names.
    fx::write_file(b.msgbase() + "/3.LNK", fx::link_file({{{2, 250, 6, 0}, 0xABCD, 1}}));
    // crashmail's own name for it, in lower case: found all the same.
    fx::write_file(b.inbound() + "/" + pkts[0], packet);
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

    auto by_subject = [&](const std::string& s) -> const PeerMessage& {
        for (const PeerMessage& m : sent)
            if (m.subject == s) return m;
        ADD_FAILURE() << "crashmail did not send " << s;
        return sent[0];
    };
    const PeerMessage& echo = by_subject("Scanned echo");
    const PeerMessage& reply = by_subject("Re: Seed 3");
    const PeerMessage& sysop = by_subject("For the sysop");
    const PeerMessage& user = by_subject("For a user");
    ASSERT_FALSE(line_starting(echo.text, "SEEN-BY: ").empty());
    ASSERT_FALSE(line_starting(echo.text, "\x01PATH: ").empty());

    // SEEN-BY after the origin line and PATH are dropped; a SEEN-BY with no
    // tear or origin line before it is text.
    fx::BaseMessage e_echo = expected(echo, "Mary Scan",
                                      {"First scanned line", "Second one", "--- Hub editor", " * Origin: The hub (2:250/1)"});
    fx::BaseMessage e_reply = expected(reply, "Mary Scan", {"Agreed.", line_starting(reply.text, "SEEN-BY: ")});
    e_reply.reply_to = 1;
    // In the order crashmail packed them.
    std::vector<fx::BaseMessage> want_echo{e_echo, e_reply};
    if (&reply < &echo) std::swap(want_echo[0], want_echo[1]);
    EXPECT_EQ(fx::dump_messages(b.new_messages(3)), fx::dump_messages(numbered(want_echo)));

    // Netmail from the hub's node: its address joins the sender's name.
    EXPECT_EQ(fx::dump_messages(b.new_messages(1)),
              fx::dump_messages(numbered({expected(user, "Mary Scan 2:250/1", {"Hello Bob"}, 'Y')})));
    EXPECT_EQ(b.links(1), fx::link_file({{{2, 250, 1, 0}, 0x1234567A, 2}}));

    EXPECT_EQ(fx::list_dir(b.mailer()), (S{"1.MSG"}));
    EXPECT_EQ(fx::read_file(b.mailer() + "/1.MSG"), stored_bytes(sysop, sysop.subject, 250, 6, 250, 1));

    const S log = b.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "  +  Importing INBOUND\\" + [&] {
                  std::string u = pkts[0];
                  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return u;
              }() + " (" + std::to_string(packet.size()) + ") from 2:250/1.0");
    EXPECT_EQ(log.back(), "  +  All mail has been imported. The packet has been deleted.");
    EXPECT_TRUE(fx::list_dir(b.inbound()).empty());
}

}  // namespace
