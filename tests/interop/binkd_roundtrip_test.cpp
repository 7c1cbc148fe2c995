// A real mailer in the loop: two boards on this machine, A (2:250/101) and
// its hub B (2:250/1), each with its own VELTO.CFG, and binkd on loopback
// between them. A's VeltoOut packet goes through the batch step
// examples/binkd/velto-to-binkd.sh into binkd's outbound, binkd carries it
// to B's inbound, B's VeltoIn files it; B's reply goes back the same way and
// is linked to A's original by its REPLY line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "binkd_peer.h"
#include "common/link_record.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};
constexpr int kEcho = 3;

struct Board {
    std::string dir;
    std::string address;
    std::string hub;
    std::string sysop;

    std::string operator/(const std::string& rel) const { return dir + "/" + rel; }
};

// A board as a sysop sets one up: one VELTO.CFG for both programs, every area
// holding at least the message it was opened with.
void make_board(const Board& b, const std::string& origin, const std::vector<fx::BaseMessage>& echo,
                std::uint32_t echo_high) {
    for (const char* d : {"MSGBASE", "INBOUND", "OUTBOUND", "MAILER", "FILES"}) fx::make_dirs(b / d);
    fx::BoardConfig c;
    c.set("LogFile", "VELTO.LOG")
        .set("MsgBasePath", "MSGBASE")
        .set("OutboundPath", "OUTBOUND")
        .set("InboundPath", "INBOUND")
        .set("MailerOutPath", "MAILER")
        .set("AttachPath", "FILES")
        .set("SysopName", b.sysop)
        .set("BBSAddress", b.address)
        .set("OriginLine", origin)
        .set("HUBAddress", b.hub)
        .set("PktPassword", "LOOPPW")
        .area("NETMAIL", 1)
        .area("TRASH", 2)
        .area("VELTO.TEST", kEcho);
    c.write(b.dir);
    fx::write_area(b / "MSGBASE", 1,
                   {fx::imported_message("Area Keeper", "All", "Netmail area opened", {"Opened."})});
    fx::write_area(b / "MSGBASE", 2, {fx::imported_message("Area Keeper", "All", "Trash area opened", {"Opened."})});
    fx::write_area(b / "MSGBASE", kEcho, echo);
    fx::write_pointers(b.dir, fx::PointersFile{0, {1, 1, echo_high}});
}

// Appends a message entered on the board, as the board software does.
void enter_message(const Board& b, int area, fx::BaseMessage m) {
    fx::Area a = fx::read_area(b / "MSGBASE", area);
    m.number = a.headers.empty() ? 1 : a.headers.back().msg_number + 1;
    std::uint32_t first = static_cast<std::uint32_t>(a.blocks.size()) + 1;
    for (const auto& l : m.lines) a.blocks.push_back(fx::make_block(l));
    a.headers.push_back(fx::make_header(m, first, static_cast<std::uint32_t>(a.blocks.size())));
    fx::write_area_raw(b / "MSGBASE", area, a.headers, a.blocks);
}

std::vector<std::string> packets_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : fx::list_dir(dir)) {
        std::string low = n;
        std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
        if (low.size() > 4 && low.compare(low.size() - 4, 4, ".pkt") == 0) out.push_back(n);
    }
    return out;
}
// The same for binkd's outbound spool: a directory per destination.
std::vector<std::string> spooled_packets(const std::string& spool) {
    std::vector<std::string> out;
    for (const auto& d : fx::list_dir(spool))
        for (const std::string& n : packets_in(spool + "/" + d)) out.push_back(d + "/" + n);
    return out;
}

std::vector<LinkRecord> links_of(const Board& b, int area) {
    return fx::read_links(fx::read_file(b / ("MSGBASE/" + std::to_string(area) + ".LNK")));
}

bool has_line(const fx::BaseMessage& m, const std::string& line) {
    return std::find(m.lines.begin(), m.lines.end(), line) != m.lines.end();
}

std::string script() { return std::string(VELTO_SOURCE_DIR) + "/examples/binkd/velto-to-binkd.sh"; }

}  // namespace

TEST(BinkdRoundTrip, PacketAndReplyTravelThroughBinkdBetweenTwoBoards) {
    const std::string binkd = peer::find_tool("binkd");
    if (binkd.empty()) GTEST_SKIP() << "binkd is not installed (apt-get install binkd): no mailer to test with";

    fx::TempDir tmp;
    Board a{tmp / "boardA", "2:250/101", "2:250/1", "Ann Keeper"};
    Board b{tmp / "boardB", "2:250/1", "2:250/101", "Ivy Lane"};
    const peer::FtnAddr addr_a{2, 250, 101, 0}, addr_b{2, 250, 1, 0};

    fx::BaseMessage hello;
    hello.from = "Ann Keeper";
    hello.to = "All";
    hello.subject = "Hello hub";
    hello.date = "12-22-26";
    hello.time = "08:00:00";
    hello.lines = {"Greetings from board A.", "Sent through binkd."};
    make_board(a, "Board A on loopback", {hello}, 0);
    fx::BaseMessage netmail;
    netmail.from = "Ann Keeper";
    netmail.to = "Bob Hub 2:250/1";
    netmail.subject = "Netmail over binkd";
    netmail.date = "12-22-26";
    netmail.time = "08:01:00";
    netmail.lines = {"Bob, this one is for you alone."};
    enter_message(a, 1, netmail);
    make_board(b, "Board B, the hub", {fx::imported_message("Ivy Lane", "All", "Echo opened", {"Welcome."})}, 1);

    const int port = peer::free_port();
    ASSERT_GT(port, 0);
    peer::BinkdNode mailer_a(binkd, tmp / "binkdA", addr_a, a / "INBOUND", peer::free_port());
    peer::BinkdNode mailer_b(binkd, tmp / "binkdB", addr_b, b / "INBOUND", port);
    mailer_a.link(addr_b, port, "sessionpw");
    mailer_b.link(addr_a, 0, "sessionpw");
    ASSERT_TRUE(mailer_b.start_server()) << "binkd did not listen on 127.0.0.1:" << port << "\n" << mailer_b.log_text();

    // --- A -> B
    fx::RunResult out_a = fx::run_program("VeltoOut", a.dir, {}, kEnv);
    ASSERT_EQ(out_a.exit_code, 1) << out_a.out << out_a.err;
    ASSERT_EQ(packets_in(a / "OUTBOUND").size(), 1u) << out_a.out;

    fx::RunResult step = fx::run_tool({"/bin/sh", script(), a / "OUTBOUND", mailer_a.outbound(), "2:250/1"}, a.dir);
    ASSERT_EQ(step.exit_code, 0) << step.out;
    EXPECT_TRUE(packets_in(a / "OUTBOUND").empty()) << step.out;
    EXPECT_TRUE(fx::file_exists(mailer_a.outbound() + "/00fa0001.flo")) << step.out;

    fx::RunResult session = mailer_a.poll_once(addr_b);
    ASSERT_EQ(session.exit_code, 0) << session.out << mailer_a.log_text();
    ASSERT_EQ(packets_in(b / "INBOUND").size(), 1u) << mailer_a.log_text() << mailer_b.log_text();
    // binkd sent the file and removed it from its spool (the ^ of the flow line).
    EXPECT_TRUE(spooled_packets(mailer_a.outbound() + "/velto").empty()) << mailer_a.log_text();

    fx::RunResult in_b = fx::run_program("VeltoIn", b.dir, {}, kEnv);
    ASSERT_EQ(in_b.exit_code, 1) << in_b.out << in_b.err;
    EXPECT_NE(in_b.out.find("All mail has been imported. The packet has been deleted."), std::string::npos) << in_b.out;
    EXPECT_TRUE(packets_in(b / "INBOUND").empty()) << in_b.out;

    fx::Area echo_b = fx::read_area(b / "MSGBASE", kEcho);
    ASSERT_EQ(echo_b.messages.size(), 2u) << in_b.out;
    const fx::BaseMessage& got = echo_b.messages.back();
    EXPECT_EQ(got.from, "Ann Keeper");
    EXPECT_EQ(got.subject, "Hello hub");
    EXPECT_EQ(got.export_flag, 'N');
    EXPECT_TRUE(has_line(got, "Greetings from board A.")) << fx::dump_message(got);
    EXPECT_TRUE(has_line(got, "Sent through binkd.")) << fx::dump_message(got);
    // B knows the message by A's MSGID now.
    std::vector<LinkRecord> links_b = links_of(b, kEcho);
    ASSERT_EQ(links_b.size(), 1u);
    EXPECT_EQ(links_b[0].origin, (NetAddress{2, 250, 101, 0}));
    EXPECT_EQ(links_b[0].msg_number, got.number);
    std::vector<LinkRecord> links_a = links_of(a, kEcho);
    ASSERT_EQ(links_a.size(), 1u);
    EXPECT_EQ(links_a[0].serial, links_b[0].serial);

    fx::Area net_b = fx::read_area(b / "MSGBASE", 1);
    ASSERT_EQ(net_b.messages.size(), 2u) << in_b.out;
    EXPECT_EQ(net_b.messages.back().to, "Bob Hub");
    EXPECT_TRUE(has_line(net_b.messages.back(), "Bob, this one is for you alone.")) << fx::dump_message(net_b.messages.back());

    // --- B -> A: the reply, entered on B, linked to the message it answers.
    fx::BaseMessage reply;
    reply.from = "Ivy Lane";
    reply.to = "Ann Keeper";
    reply.subject = "Re: Hello hub";
    reply.date = "12-22-26";
    reply.time = "09:30:00";
    reply.reply_to = got.number;
    reply.lines = {"Welcome aboard, Ann.", "Your mail arrived fine."};
    enter_message(b, kEcho, reply);

    fx::RunResult out_b = fx::run_program("VeltoOut", b.dir, {}, kEnv);
    ASSERT_EQ(out_b.exit_code, 1) << out_b.out << out_b.err;
    ASSERT_EQ(packets_in(b / "OUTBOUND").size(), 1u) << out_b.out;
    step = fx::run_tool({"/bin/sh", script(), b / "OUTBOUND", mailer_b.outbound(), "2:250/101"}, b.dir);
    ASSERT_EQ(step.exit_code, 0) << step.out;
    EXPECT_TRUE(fx::file_exists(mailer_b.outbound() + "/00fa0065.flo")) << step.out;

    // A calls its hub again and picks up what waits for it.
    session = mailer_a.poll_once(addr_b);
    ASSERT_EQ(session.exit_code, 0) << session.out << mailer_a.log_text();
    ASSERT_EQ(packets_in(a / "INBOUND").size(), 1u) << mailer_a.log_text() << mailer_b.log_text();

    fx::RunResult in_a = fx::run_program("VeltoIn", a.dir, {}, kEnv);
    ASSERT_EQ(in_a.exit_code, 1) << in_a.out << in_a.err;
    EXPECT_NE(in_a.out.find("All mail has been imported. The packet has been deleted."), std::string::npos) << in_a.out;
    fx::Area echo_a = fx::read_area(a / "MSGBASE", kEcho);
    ASSERT_EQ(echo_a.messages.size(), 2u) << in_a.out;
    const fx::BaseMessage& back = echo_a.messages.back();
    EXPECT_EQ(back.from, "Ivy Lane");
    EXPECT_EQ(back.subject, "Re: Hello hub");
    EXPECT_EQ(back.reply_to, echo_a.messages.front().number) << "the reply is not linked to A's original";
    EXPECT_TRUE(has_line(back, "Your mail arrived fine.")) << fx::dump_message(back);

    mailer_b.stop();
}

// The batch step leaves the packet where it is while binkd holds the node,
// and hands it over on the next round; a packet for a point hub goes to the
// point's flow file; a packet it cannot list stays in OutboundPath.
TEST(BinkdRoundTrip, BatchStepWaitsForABusyNodeAndKnowsPoints) {
    fx::TempDir tmp;
    fx::make_dirs(tmp / "OUTBOUND");
    fx::make_dirs(tmp / "bso");
    fx::write_text(tmp / "OUTBOUND/00000064.PKT", "packet bytes");
    fx::write_text(tmp / "OUTBOUND/README.TXT", "not a packet");

    fx::write_text(tmp / "bso/00fa0001.bsy", "123");
    fx::RunResult r = fx::run_tool({"/bin/sh", script(), tmp / "OUTBOUND", tmp / "bso", "2:250/1"}, tmp.path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(fx::file_exists(tmp / "OUTBOUND/00000064.PKT")) << r.out;
    EXPECT_FALSE(fx::file_exists(tmp / "bso/00fa0001.flo"));

    std::remove((tmp / "bso/00fa0001.bsy").c_str());
    r = fx::run_tool({"/bin/sh", script(), tmp / "OUTBOUND", tmp / "bso", "2:250/1"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fx::file_exists(tmp / "OUTBOUND/00000064.PKT"));
    EXPECT_TRUE(fx::file_exists(tmp / "OUTBOUND/README.TXT"));
    EXPECT_FALSE(fx::file_exists(tmp / "bso/00fa0001.bsy"));
    std::string flo = fx::read_text(tmp / "bso/00fa0001.flo");
    ASSERT_EQ(flo.rfind("^", 0), 0u) << flo;
    std::string sent = flo.substr(1, flo.size() - 2);
    EXPECT_EQ(fx::read_text(sent), "packet bytes") << flo;

    fx::write_text(tmp / "OUTBOUND/00000065.pkt", "for a point");
    r = fx::run_tool({"/bin/sh", script(), tmp / "OUTBOUND", tmp / "bso", "2:250/1.7"}, tmp.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(fx::file_exists(tmp / "bso/00fa0001.pnt/00000007.flo")) << r.out;

    // A flow file that cannot be written: the packet comes back, nothing is lost.
    fx::write_text(tmp / "OUTBOUND/00000066.PKT", "kept");
    fx::make_dirs(tmp / "bso/00fa0002.flo");
    r = fx::run_tool({"/bin/sh", script(), tmp / "OUTBOUND", tmp / "bso", "2:250/2"}, tmp.path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(fx::read_text(tmp / "OUTBOUND/00000066.PKT"), "kept") << r.out;
    EXPECT_FALSE(fx::file_exists(tmp / "bso/00fa0002.bsy"));

    r = fx::run_tool({"/bin/sh", script(), tmp / "OUTBOUND", tmp / "bso", "250/1"}, tmp.path());
    EXPECT_EQ(r.exit_code, 2) << r.out;
}

// The mail round of examples/binkd on a copy of the sample board: VeltoIn,
// VeltoOut and the hand-over to binkd's outbound, silent and exit code 0 on
// a clean round; the round's error lines and exit code 1 when one went wrong.
TEST(BinkdRoundTrip, MailRoundScriptRunsTheRoundAndReportsOnlyErrors) {
    fx::TempDir tmp;
    const std::string board = tmp / "board";
    std::filesystem::copy(std::string(VELTO_SOURCE_DIR) + "/examples/board", board,
                          std::filesystem::copy_options::recursive);
    // The sample board wired to a binkd outbound of its own (binkd's, so there already).
    fx::make_dirs(tmp / "bso");
    fx::write_text(board + "/VELTO.CFG", fx::read_text(board + "/VELTO.CFG") + "BinkdOutbound = " + tmp / "bso" + "\n");
    const std::string round = std::string(VELTO_SOURCE_DIR) + "/examples/binkd/mail-round.sh";
    std::vector<std::pair<std::string, std::string>> env = kEnv;
    env.insert(env.end(), {{"BOARD", board}, {"BIN", VELTO_BIN_DIR}, {"VELTO_ROUND_CONFIG", "/dev/null"}});

    fx::RunResult r = fx::run_tool({"/bin/sh", round}, tmp.path(), env);
    EXPECT_EQ(r.exit_code, 0) << r.out << fx::read_text(board + "/VELTO.LOG");
    EXPECT_EQ(r.out, "");
    // Filed (only the packet for 2:250/102 is left), packed, handed over:
    // VeltoOut's packet and the netmail in transit for the hub, and the
    // netmail VeltoOut stored for the board's point.
    EXPECT_EQ(fx::list_dir(board + "/INBOUND"), (std::vector<std::string>{"6a1c0003.pkt"}));
    EXPECT_TRUE(packets_in(board + "/OUTBOUND").empty());
    EXPECT_EQ(spooled_packets(tmp / "bso/velto").size(), 3u);
    EXPECT_TRUE(fx::file_exists(tmp / "bso/00fa0001.flo"));
    EXPECT_TRUE(fx::file_exists(tmp / "bso/00fa0065.pnt/00000001.flo"));
    // The sysop's netmail stays in MAILER.
    EXPECT_TRUE(fx::file_exists(board + "/MAILER/1.MSG")) << fx::read_text(board + "/VELTO.LOG");

    // An area that cannot be opened: the packet is kept and the round says why.
    std::filesystem::copy_file(std::string(VELTO_SOURCE_DIR) + "/examples/board/INBOUND/6a1c0001.pkt",
                               board + "/INBOUND/6a1c0001.pkt");
    std::filesystem::remove(board + "/MSGBASE/3.TX");
    r = fx::run_tool({"/bin/sh", round}, tmp.path(), env);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(" !!! An error has been found in INBOUND\\6A1C0001.PKT."), std::string::npos) << r.out;
    EXPECT_TRUE(fx::file_exists(board + "/INBOUND/6a1c0001.pkt"));
}
