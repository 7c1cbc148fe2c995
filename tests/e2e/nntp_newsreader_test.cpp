// A sysop's newsreader on velto-nntpd: reads an echo and the netmail, answers
// both, and the next VeltoOut round sends the answers with their REPLY and
// MSGID lines; suck's rpost posts through it too.
#include <sys/stat.h>

#include "nntp_board.h"
#include "platform/users.h"

namespace {

using ex::hex8;

// An echo with a message from another board (its MSGID in the link file,
// a code-page byte, an origin line) and the netmail with one for the sysop.
void seed(const nn::Board& b) {
    // Byte 0x82 is an accented e in code page 437, and the reader must get it as UTF-8. The line
    // that starts with a dot has to survive NNTP's dot doubling, and the Origin line names the
    // sender's node, 2:250/7.
    fx::BaseMessage echo = fx::imported_message(
        "Dora Far", "All", "Winter meeting",
        {"Shall we meet at the caf\x82?", ".dot first", "--- GoldenTear 1.0", " * Origin: Harbour (2:250/7)"});
    echo.date = "12-18-26";
    echo.time = "10:00:00";
    b.area(3, {echo});
    // Gives the message the MSGID 2:250/7 6A100001, which the server shows as
    // <2.250.7.0.6a100001@fidonet> and which the answer must later carry in its REPLY line.
    fx::write_file(b.msgbase() + "/3.LNK", fx::link_file({{"2:250/7", 0x6A100001, 1}}));
    // Addressed to the sysop by name and linked to the hub's address, 2:250/0, where the answer
    // has to go.
    fx::BaseMessage net = fx::imported_message("Bob Hub", nn::kSysop, "Your node", {"Welcome aboard."});
    b.area(1, {net});
    fx::write_file(b.msgbase() + "/1.LNK", fx::link_file({{"2:250/0", 0x6A200001, 1}}));
}

// The printed lines are the result, compared as a whole by the test. Message ids are cut from the
// articles received (the 12 characters of "Message-ID: " dropped) and put into References, as a
// newsreader would do. This is a raw string, so its backslash escapes are Python's and not C++'s.
constexpr const char* kReadAndAnswer = R"PY(
import nntplib, io, sys
s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]), readermode=True)
print('groups before login:', sorted(g.group for g in s.list()[1]))
try:
    s.group('netmail')
except nntplib.NNTPTemporaryError as e:
    print('netmail refused:', e.response)
s.login('Ann Keeper', 'lighthouse')
print('logged in')
print('groups after login:', sorted(g.group for g in s.list()[1]))
resp, count, first, last, name = s.group('echo1')
print(resp)
_, ov = s.over((first, last))
for n, o in ov:
    print(n, o['subject'], '|', o['from'], '|', o['date'], '|', o['message-id'], '|', o[':lines'])
_, art = s.article(1)
for l in art.lines:
    print(l.decode('utf-8'))
mid = [l for l in art.lines if l.startswith(b'Message-ID: ')][0][12:].decode()
print('by id:', s.stat(mid)[0])
print(s.post(io.BytesIO(('Newsgroups: echo1\r\nFrom: x@y\r\nSubject: Re: Winter meeting\r\n'
    'References: %s\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n'
    'Yes, at the caf\u00e9.\r\n.A line with a dot\r\n' % mid).encode())))
s.group('netmail')
_, art = s.article(1)
print([l.decode() for l in art.lines if l.startswith((b'Subject', b'From', b'X-FTN-To'))])
# A follow-up as a newsreader writes it: no FTN address, only References.
net_mid = [l for l in art.lines if l.startswith(b'Message-ID: ')][0][12:]
print(s.post(io.BytesIO(b'Newsgroups: netmail\r\nSubject: Re: Your node\r\n'
    b'References: ' + net_mid + b'\r\n\r\nThanks, Bob.\r\n')))
resp, count, first, last, name = s.group('echo1')
_, ov = s.over((last, last))
print('reply:', ov[0][1]['references'] == mid, ov[0][1]['message-id'])
s.quit()
)PY";

TEST(NntpNewsreader, ReadsEchoAndNetmailAndTheRoundSendsTheAnswers) {
    if (!nn::have(nn::kPython)) GTEST_SKIP() << "python3 is not installed";
    nn::Board b;
    // The board must be filled before the server starts, so that the first listing already shows
    // its messages.
    seed(b);
    nn::Server server(b);
    // Port 0 means that the server reported no address in time; its log then tells why.
    ASSERT_NE(server.port(), 0) << server.log();
    fx::RunResult r = nn::python(b, server, kReadAndAnswer);
    ASSERT_EQ(r.exit_code, 0) << r.out << server.log();
    EXPECT_EQ(r.out,
              "groups before login: ['echo1']\n"
              "netmail refused: 411 No such newsgroup\n"
              "logged in\n"
              "groups after login: ['echo1', 'netmail']\n"
              "211 1 1 1 echo1\n"
              "1 Winter meeting | Dora Far <Dora_Far@f7.n250.z2.fidonet> | Fri, 18 Dec 2026 10:00:00 -0000 | "
              "<2.250.7.0.6a100001@fidonet> | 4\n"
              "Path: velto!not-for-mail\n"
              "From: Dora Far <Dora_Far@f7.n250.z2.fidonet>\n"
              "Newsgroups: echo1\n"
              "Subject: Winter meeting\n"
              "Date: Fri, 18 Dec 2026 10:00:00 -0000\n"
              "Message-ID: <2.250.7.0.6a100001@fidonet>\n"
              "X-FTN-To: All\n"
              "X-FTN-Area: ECHO1\n"
              "X-FTN-MSGID: 2:250/7 6A100001\n"
              "X-FTN-CHRS: CP437 2\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=UTF-8\n"
              "Content-Transfer-Encoding: 8bit\n"
              "Lines: 4\n"
              "\n"
              "Shall we meet at the caf\u00e9?\n"
              ".dot first\n"
              "--- GoldenTear 1.0\n"
              " * Origin: Harbour (2:250/7)\n"
              "by id: 223 1 <2.250.7.0.6a100001@fidonet>\n"
              "240 Article received as #2 in ECHO1\n"
              "['From: Bob Hub <Bob_Hub@f0.n250.z2.fidonet>', 'Subject: Your node', 'X-FTN-To: Ann Keeper']\n"
              "240 Article received as #2 in NETMAIL\n"
              "reply: True <3.2@2.250.6.0.velto>\n");

    // The next round: the netmail (area 1) first, then the echo's answer with
    // the REPLY of the message it answers.
    ASSERT_EQ(b.run().exit_code, 1) << b.log();
    // The expected packet is built by hand and compared byte for byte. The post gave no address,
    // so 2:250/0 and the REPLY serial 6A200001 must have been found through its References.
    fx::Message net = fx::make_message("2:250/6", "2:250/0");
    net.fixed.attribute = 1;
    net.from_name(nn::kSysop).to_name("Bob Hub").subj("Re: Your node").date("23 Jul 94  19:08:39");
    // The serial of the MSGID is the fixed clock's time. The second message of the same round
    // takes the next number, kNow + 1, so that two messages of one second still differ.
    net.raw_text("\x01MSGID: 2:250/6 " + hex8(ex::kNow) +
                 "\r\x01REPLY: 2:250/0 6A200001\r\x01PID: Velto v1.72\r"
                 "Thanks, Bob.\r--- Velto v1.72\r"
                 " * Origin: Velto Test Board (2:250/6)\r");
    // The post said From: x@y, yet the message leaves under the sysop's name, because the login
    // decides who wrote it. The accented e is byte 0x82 again, and the line with a dot has a
    // single dot.
    fx::Message echo =
        ex::echo_msg(nn::kSysop, "All", "Re: Winter meeting",
                     "AREA:ECHO1\r\x01MSGID: 2:250/6 " + hex8(ex::kNow + 1) +
                         "\r\x01REPLY: 2:250/7 6A100001\r"
                         "\x01PID: Velto v1.72\rYes, at the caf\x82.\r.A line with a dot\r--- Velto v1.72\r"
                         " * Origin: Velto Test Board (2:250/6)\rSEEN-BY: 250/6\r\x01PATH: 250/6\r");
    echo.date("23 Jul 94  19:08:39");
    fx::Packet p = ex::board_packet();
    // The order of these two calls is part of the check: the netmail precedes the echo message in
    // the packet.
    p.add(net);
    p.add(echo);
    EXPECT_EQ(ex::str(b.packet()), ex::str(p.bytes()));
}

TEST(NntpNewsreader, RpostPostsAfterAuthinfo) {
    if (!nn::have(nn::kRpost)) GTEST_SKIP() << "rpost (suck) is not installed";
    nn::Board b;
    seed(b);
    nn::Server server(b);
    ASSERT_NE(server.port(), 0) << server.log();
    fx::RunOptions o;
    // The From address is a decoy: the stored message must carry the name of the user who logged
    // in.
    o.stdin_text = "Newsgroups: echo1\nFrom: ann@example\nSubject: Hello from rpost\n\nPosted by rpost.\n";
    o.merge_err = true;
    fx::RunResult r = fx::run_command(
        {nn::kRpost, "127.0.0.1", "-N", std::to_string(server.port()), "-U", nn::kSysop, "-P", nn::kPassword, "-M"},
        b.dir.path(), o);
    ASSERT_EQ(r.exit_code, 0) << r.out << server.log();
    fx::Area area = fx::read_area(b.msgbase(), 3);
    // Fatal, because the lines after it read the second message and would run past the end of a
    // shorter area.
    ASSERT_EQ(area.messages.size(), 2u);
    EXPECT_EQ(area.messages[1].subject, "Hello from rpost");
    EXPECT_EQ(area.messages[1].from, nn::kSysop);
    EXPECT_EQ(area.messages[1].lines, std::vector<std::string>{"Posted by rpost."});
    EXPECT_EQ(area.messages[1].export_flag, 'Y');

    // A wrong password is refused, and nothing is posted.
    r = fx::run_command(
        {nn::kRpost, "127.0.0.1", "-N", std::to_string(server.port()), "-U", nn::kSysop, "-P", "wrong", "-M"},
        b.dir.path(), o);
    // The same article is sent again, so the unchanged count below shows that the refusal came
    // before anything was stored.
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(fx::read_area(b.msgbase(), 3).messages.size(), 2u);
}

}  // namespace

namespace {

// VeltoLink news-password: the password from standard input, VELTO.CFG
// rewritten with its hash only (and its mode kept), and the server takes it.
TEST(NntpNewsreader, NewsPasswordCommandSetsWhatTheServerChecks) {
    nn::Board b;
    seed(b);
    // The board is made with a password. It is taken out and the file written again, so that the
    // line found later can come from the command alone.
    b.cfg.remove("NewsPassword");
    b.cfg.write(b.dir.path());
    // Set before the command runs: a rewrite that made a new file with default rights would open
    // the hash to other users.
    ASSERT_EQ(::chmod((b.dir / "VELTO.CFG").c_str(), 0600), 0);
    const std::string before = fx::read_text(b.dir / "VELTO.CFG");
    fx::RunResult r = fx::run_program("VeltoLink", b.dir.path(), {"news-password"}, {}, "two words\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string after = fx::read_text(b.dir / "VELTO.CFG");
    EXPECT_EQ(after.find("two words"), std::string::npos);
    // The dollar sign is how a crypt hash starts, so a password stored as plain text would not
    // match.
    const std::size_t at = after.find("NewsPassword = $");
    ASSERT_NE(at, std::string::npos) << after;
    // Cutting the new line out must give back the old file exactly. With "A\nNewsPassword =
    // $x\nB\n", at is 2, and the parts "A\n" and "B\n" join to what was there before.
    EXPECT_EQ(after.substr(0, at) + after.substr(after.find('\n', at) + 1), before);
    EXPECT_EQ(platform::permissions_of(b.dir / "VELTO.CFG") & 0777, 0600);

    // The server is run directly and not through Board::inetd, which writes VELTO.CFG again from
    // b.cfg and would wipe out the hash just stored.
    fx::RunOptions o;
    o.stdin_text = "AUTHINFO USER Ann Keeper\r\nAUTHINFO PASS two words\r\nGROUP netmail\r\n";
    r = fx::run_command({fx::bin_path("velto-nntpd"), "--inetd"}, b.dir.path(), o);
    EXPECT_EQ(r.out,
              "200 velto-nntpd ready (posting after AUTHINFO)\r\n381 Password required\r\n"
              "281 Authentication accepted\r\n211 1 1 1 netmail\r\n")
        << r.err;
    // Never from the command line, and never empty.
    r = fx::run_program("VeltoLink", b.dir.path(), {"news-password", "two words"});
    EXPECT_EQ(r.exit_code, 2);
    r = fx::run_program("VeltoLink", b.dir.path(), {"news-password"}, {}, "\n");
    EXPECT_EQ(r.exit_code, 1);
    // Neither refused call may have touched the password already set.
    EXPECT_EQ(fx::read_text(b.dir / "VELTO.CFG"), after);
}

}  // namespace
