// A whole FidoNet node on loopback, every piece real software: the hub is
// binkd and crashmail (its mail for the board loose, or packed with zip),
// the board is made by `VeltoLink new-board` and runs binkd and the round of
// examples/binkd/mail-round.sh (VeltoLink in, VeltoIn, VeltoOut, VeltoLink
// out). Around them: the board's point 2:250/101.1 and the hub's other node
// 2:250/5, each with its own binkd.
//
// Each flow is followed to where the mail ends: echomail both ways, netmail
// for a user, for the sysop (read with velto-dump), in transit for the point
// and for another node, netmail out through the hub, a file attach each way,
// and a reply arriving at the hub with its REPLY line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "binkd_peer.h"
#include "common/address.h"
#include "common/le.h"
#include "common/packet.h"
#include "common/stored_msg.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};
constexpr int kEcho = 3;  // VELTO.TEST: the first area after NETMAIL and TRASH
const peer::FtnAddr kHub{2, 250, 1, 0}, kBoard{2, 250, 101, 0}, kPoint{2, 250, 101, 1}, kFive{2, 250, 5, 0};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Everything that arrived in a mailer's inbound as text: loose files as they
// are, archives unpacked with unzip.
std::string arrived(const std::string& dir, int* archives = nullptr) {
    std::string all;
    if (archives) *archives = 0;
    for (const std::string& n : fx::list_dir(dir)) {
        fx::Bytes b = fx::read_file(dir + "/" + n);
        if (b.size() >= 2 && b[0] == 'P' && b[1] == 'K') {
            if (archives) ++*archives;
            all += fx::run_tool({peer::find_tool("unzip"), "-p", dir + "/" + n}, dir).out;
        } else {
            all.append(b.begin(), b.end());
        }
    }
    return all;
}

// The *.msg files of a crashmail message area, as one text.
std::string msg_area(const std::string& dir) {
    std::string all;
    for (const std::string& n : fx::list_dir(dir))
        if (lower(n).size() > 4 && lower(n).substr(n.size() - 4) == ".msg") {
            fx::Bytes b = fx::read_file(dir + "/" + n);
            all.append(b.begin(), b.end());
            all += '\n';
        }
    return all;
}

bool has_line(const fx::BaseMessage& m, const std::string& line) {
    return std::find(m.lines.begin(), m.lines.end(), line) != m.lines.end();
}

const fx::BaseMessage* find_subject(const std::vector<fx::BaseMessage>& ms, const std::string& subject) {
    for (const fx::BaseMessage& m : ms)
        if (m.subject == subject) return &m;
    return nullptr;
}

// Appends a message entered on the board, as the board software does.
std::uint32_t enter_message(const std::string& msgbase, int area, fx::BaseMessage m) {
    fx::Area a = fx::read_area(msgbase, area);
    m.number = a.headers.empty() ? 1 : a.headers.back().msg_number + 1;
    std::uint32_t first = static_cast<std::uint32_t>(a.blocks.size()) + 1;
    for (const auto& l : m.lines) a.blocks.push_back(fx::make_block(l));
    a.headers.push_back(fx::make_header(m, first, static_cast<std::uint32_t>(a.blocks.size())));
    fx::write_area_raw(msgbase, area, a.headers, a.blocks);
    return m.number;
}

// A stored message as a sysop's editor writes one into the mailer directory.
void write_stored(const std::string& path, const std::string& from, const std::string& to, const NetAddress& dest,
                  const std::string& subject, std::uint16_t attribute, const std::string& text) {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, from.c_str());
    set_stored_text(h.toUserName, to.c_str());
    set_stored_text(h.subject, subject.c_str());
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = static_cast<std::uint16_t>(dest.net);
    h.destNode = static_cast<std::uint16_t>(dest.node);
    h.origNet = 250;
    h.origNode = 101;
    h.attribute = attribute;
    fx::Bytes b = fx::stored_message_bytes(h, text);
    fx::write_file(path, b);
}

class Node : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        binkd_ = peer::find_tool("binkd");
        crashmail_ = peer::find_tool("crashmail");
        crashwrite_ = peer::find_tool("crashwrite");
        if (binkd_.empty() || crashmail_.empty() || crashwrite_.empty() || peer::find_tool("zip").empty() ||
            peer::find_tool("unzip").empty())
            GTEST_SKIP() << "needs binkd, crashmail (with crashwrite), zip and unzip (apt-get install binkd crashmail "
                            "zip unzip)";
    }

    // crashmail at the hub: binkd's inbound and outbound are its own; mail
    // for the board packed with zip when zip is set.
    std::string hub_prefs(bool zip) {
        const std::string h = tmp_ / "hub";
        for (const char* d : {"/in", "/tmp", "/pk", "/net", "/echo", "/bad", "/cw"}) fx::make_dirs(h + d);
        std::string c;
        c += "SYSOP \"Hub Sysop\"\nLOGFILE \"" + h + "/crashmail.log\"\nLOGLEVEL 3\n";
        c += "DUPEFILE \"" + h + "/dupes\" 200\nSTATSFILE \"" + h + "/stats\"\nDEFAULTZONE 2\n";
        c += "INBOUND \"" + h + "/in\"\nOUTBOUND \"" + tmp_ / "binkd-hub/outbound" + "\"\n";
        c += "TEMPDIR \"" + h + "/tmp\"\nCREATEPKTDIR \"" + h + "/tmp\"\nPACKETDIR \"" + h + "/pk\"\n";
        c += "ALLOWKILLSENT\nFILEATTACH \"*\"\n";
        c += "PACKER \"ZIP\" \"/usr/bin/zip -j %a %f\" \"/usr/bin/unzip -j %a\" \"PK\"\n";
        c += "AKA 2:250/1.0\nDOMAIN \"FidoNet\"\n";
        c += std::string("NODE 2:250/101.0 \"") + (zip ? "ZIP" : "") + "\" \"LOOPPW\" PACKNETMAIL\n";
        c += "NODE 2:250/5.0 \"\" \"\" PACKNETMAIL\n";
        c += "ROUTE \"2:250/101.*\" \"2:250/101.0\" 2:250/1.0\n";
        c += "ROUTE \"2:250/5.*\" \"2:250/5.0\" 2:250/1.0\n";
        c += "NETMAIL \"NETMAIL\" 2:250/1.0 MSG \"" + h + "/net\"\n";
        c += "AREA \"BAD\" 2:250/1.0 MSG \"" + h + "/bad\"\n";
        c += "AREA \"VELTO.TEST\" 2:250/1.0 MSG \"" + h + "/echo\"\nEXPORT 2:250/101.0 2:250/5.0\n";
        std::string path = h + "/crashmail.prefs";
        fx::write_text(path, c);
        return path;
    }

    // One message written at the hub (as node 2:250/5 or the hub's sysop).
    void hub_writes(const std::vector<std::string>& args, const std::string& text) {
        fx::write_text(tmp_ / "hub/text.txt", text);
        std::vector<std::string> argv{crashwrite_, "DIR", tmp_ / "hub/cw"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("TEXT");
        argv.push_back(tmp_ / "hub/text.txt");
        fx::RunResult r = fx::run_tool(argv, tmp_.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }

    fx::RunResult round() {
        return fx::run_tool({"/bin/sh", std::string(VELTO_SOURCE_DIR) + "/examples/binkd/mail-round.sh"}, tmp_.path(),
                         {{"BOARD", board_}, {"BIN", VELTO_BIN_DIR}, {"VELTO_ROUND_CONFIG", "/dev/null"},
                          {"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}});
    }

    std::string board_log() { return fx::read_text(board_ + "/VELTO.LOG"); }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
    std::string binkd_, crashmail_, crashwrite_;
};

TEST_P(Node, EveryMailFlowReachesItsEnd) {
    const bool zip = GetParam();
    const std::string prefs = hub_prefs(zip);

    // --- the board, as a sysop starts one
    fx::RunResult made = fx::run_program(
        "VeltoLink", tmp_.path(),
        {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "Ann Keeper", "--origin",
         "Node test board", "--password", "LOOPPW", "--binkd-outbound", tmp_ / "binkd-board/outbound", "--area",
         "VELTO.TEST"},
        kEnv);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    if (zip) {
        std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
        std::size_t at = cfg.find("Bundle        = None");
        ASSERT_NE(at, std::string::npos) << cfg;
        cfg.replace(at, 20, "Bundle        = ZIP");
        fx::write_text(board_ + "/VELTO.CFG", cfg);
    }

    const int hub_port = peer::free_port(), board_port = peer::free_port();
    peer::BinkdNode hub(binkd_, tmp_ / "binkd-hub", kHub, tmp_ / "hub/in", hub_port);
    peer::BinkdNode board(binkd_, tmp_ / "binkd-board", kBoard, board_ + "/INBOUND", board_port);
    peer::BinkdNode point(binkd_, tmp_ / "binkd-point", kPoint, tmp_ / "point-in", peer::free_port());
    peer::BinkdNode five(binkd_, tmp_ / "binkd-five", kFive, tmp_ / "five-in", peer::free_port());
    hub.link(kBoard, 0, "boardpw");
    hub.link(kFive, 0, "fivepw");
    board.link(kHub, hub_port, "boardpw");
    board.link(kPoint, 0, "pointpw");
    point.link(kBoard, board_port, "pointpw");
    five.link(kHub, hub_port, "fivepw");
    ASSERT_TRUE(hub.start_server()) << hub.log_text();
    ASSERT_TRUE(board.start_server()) << board.log_text();

    // --- hub -> board: echomail, netmail for a user, the sysop, the point, a file attach
    hub_writes({"FROMNAME", "Eve Five", "FROMADDR", "2:250/5", "TOADDR", "2:250/1", "SUBJECT", "Echo from five",
                "AREA", "VELTO.TEST", "ORIGIN", "Node five"},
               "Hello from node five.\n");
    hub_writes({"FROMNAME", "Eve Five", "FROMADDR", "2:250/5", "TONAME", "Una User", "TOADDR", "2:250/101",
                "SUBJECT", "For a user"},
               "Una, this is for you.\n");
    hub_writes({"FROMNAME", "Eve Five", "FROMADDR", "2:250/5", "TONAME", "Ann Keeper", "TOADDR", "2:250/101",
                "SUBJECT", "For the sysop"},
               "Ann, a word for the sysop.\n");
    hub_writes({"FROMNAME", "Eve Five", "FROMADDR", "2:250/5", "TONAME", "Pat Point", "TOADDR", "2:250/101.1",
                "SUBJECT", "For the point"},
               "Pat, this one travels on to you.\n");
    fx::write_text(tmp_ / "hub/in/report.txt", "The hub's report.\n");
    hub_writes({"FROMNAME", "Hub Sysop", "FROMADDR", "2:250/1", "TONAME", "Una User", "TOADDR", "2:250/101",
                "SUBJECT", "report.txt", "FILEATTACH"},
               "Una, the report is attached.\n");
    fx::RunResult toss =
        fx::run_tool({crashmail_, "SETTINGS", prefs, "TOSSDIR", tmp_ / "hub/cw", "NOSECURITY"}, tmp_.path());
    ASSERT_EQ(toss.exit_code, 0) << toss.out;

    fx::RunResult session = board.poll_once(kHub);
    ASSERT_EQ(session.exit_code, 0) << session.out << board.log_text();
    int archives = 0;
    arrived(board_ + "/INBOUND", &archives);
    EXPECT_EQ(archives > 0, zip) << fx::list_dir(board_ + "/INBOUND").size();
    ASSERT_TRUE(fx::file_exists(board_ + "/INBOUND/report.txt")) << board.log_text();

    fx::RunResult r = round();
    ASSERT_EQ(r.exit_code, 0) << r.out << board_log();
    EXPECT_TRUE(fx::list_dir(board_ + "/INBOUND").empty()) << board_log();

    fx::Area echo = fx::read_area(board_ + "/MSGBASE", kEcho);
    const fx::BaseMessage* from_five = find_subject(echo.messages, "Echo from five");
    ASSERT_NE(from_five, nullptr) << fx::dump_messages(echo.messages) << board_log();
    EXPECT_TRUE(has_line(*from_five, "Hello from node five.")) << fx::dump_message(*from_five);
    EXPECT_EQ(from_five->export_flag, 'N');

    fx::Area net = fx::read_area(board_ + "/MSGBASE", 1);
    const fx::BaseMessage* for_user = find_subject(net.messages, "For a user");
    ASSERT_NE(for_user, nullptr) << fx::dump_messages(net.messages) << board_log();
    EXPECT_EQ(for_user->to, "Una User");
    EXPECT_TRUE(has_line(*for_user, "Una, this is for you.")) << fx::dump_message(*for_user);
    // The attach: its message filed for the user, its file in AttachPath.
    bool attach_msg = false;
    for (const fx::BaseMessage& m : net.messages) attach_msg = attach_msg || has_line(m, "Una, the report is attached.");
    EXPECT_TRUE(attach_msg) << fx::dump_messages(net.messages);
    EXPECT_EQ(fx::read_text(board_ + "/FILES/report.txt"), "The hub's report.\n") << board_log();

    // For the sysop: stays in MAILER, readable with velto-dump.
    std::string sysop_msg;
    for (const std::string& n : fx::list_dir(board_ + "/MAILER")) {
        fx::RunResult d = fx::run_tool({std::string(VELTO_BIN_DIR) + "/tools/velto-dump", "msg", board_ + "/MAILER/" + n},
                                   board_);
        if (contains(d.out, "Ann Keeper") && contains(d.out, "For the sysop")) sysop_msg = d.out;
    }
    EXPECT_TRUE(contains(sysop_msg, "Ann, a word for the sysop.")) << sysop_msg << board_log();

    // In transit for the point: the point calls the board and gets it.
    session = point.poll_once(kBoard);
    ASSERT_EQ(session.exit_code, 0) << session.out << point.log_text();
    int point_archives = 0;
    std::string at_point = arrived(tmp_ / "point-in", &point_archives);
    EXPECT_TRUE(contains(at_point, "Pat, this one travels on to you.")) << point.log_text() << board_log();
    EXPECT_TRUE(contains(at_point, "Pat Point"));
    EXPECT_EQ(point_archives > 0, zip);

    // --- board -> hub: a reply in the echo, netmail through the hub, an
    // attach, and the point's netmail for node 5 in transit.
    fx::BaseMessage reply = fx::local_message("Una User", "Eve Five", "Re: Echo from five",
                                              {"Eve, greetings back from the board."}, from_five->number);
    enter_message(board_ + "/MSGBASE", kEcho, reply);
    fx::BaseMessage out_net = fx::local_message("Una User", "Eve Five 2:250/5", "Netmail to five",
                                                {"Eve, this goes through the hub."});
    enter_message(board_ + "/MSGBASE", 1, out_net);
    fx::write_text(board_ + "/FILES/outgoing.txt", "The board's file for the hub.\n");
    write_stored(board_ + "/MAILER/50.MSG", "Ann Keeper", "Hub Sysop", NetAddress{2, 250, 1, 0}, "FILES\\OUTGOING.TXT",
                 kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal,
                 "\x01INTL 2:250/1 2:250/101\rHub, the file is attached.\r");

    fx::Packet from_point("2:250/101.1", "2:250/101");
    from_point.password("LOOPPW");
    from_point.add_netmail("2:250/101.1", "2:250/5",
                           {"\x01INTL 2:250/5 2:250/101", "\x01" "FMPT 1", "\x01MSGID: 2:250/101.1 6A200001",
                            "Eve, the point says hello."})
        .from_name("Pat Point")
        .to_name("Eve Five")
        .subj("From the point")
        .attribute(kAttrPrivate);
    fx::make_dirs(point.outbound());
    from_point.write(point.outbound() + "/6a200001.pkt");
    fx::write_text(point.outbound() + "/00fa0065.flo", "^" + point.outbound() + "/6a200001.pkt\n");
    session = point.poll_once(kBoard);
    ASSERT_EQ(session.exit_code, 0) << session.out << point.log_text();
    ASSERT_TRUE(fx::file_exists(board_ + "/INBOUND/6a200001.pkt")) << point.log_text() << board.log_text();

    r = round();
    ASSERT_EQ(r.exit_code, 0) << r.out << board_log();
    EXPECT_TRUE(fx::list_dir(board_ + "/OUTBOUND").empty()) << board_log();
    // Sent netmail is gone from MAILER (KillSent); the sysop's stays.
    EXPECT_FALSE(fx::file_exists(board_ + "/MAILER/50.MSG")) << board_log();
    EXPECT_TRUE(fx::file_exists(board_ + "/FILES/outgoing.txt"));

    // The hub's flow file lists the mail (a bundle, or loose packets) and the attached file.
    const std::string flow = fx::read_text(board.outbound() + "/00fa0001.flo");
    EXPECT_EQ(std::regex_search(flow, std::regex("/[0-9a-f]{8}\\.(su|mo|tu|we|th|fr|sa)[0-9a-z]\n")), zip) << flow;
    EXPECT_EQ(contains(flow, ".pkt\n"), !zip) << flow;
    EXPECT_TRUE(contains(flow, "/FILES/outgoing.txt\n")) << flow;

    session = board.poll_once(kHub);
    ASSERT_EQ(session.exit_code, 0) << session.out << board.log_text();
    EXPECT_EQ(fx::read_text(tmp_ / "hub/in/outgoing.txt"), "The board's file for the hub.\n") << hub.log_text();
    toss = fx::run_tool({crashmail_, "SETTINGS", prefs, "TOSS"}, tmp_.path());
    ASSERT_EQ(toss.exit_code, 0) << toss.out;

    // The reply, with a REPLY line that names node 5's message (its address
    // and serial; the serial's case as the board keeps it).
    std::string hub_echo = msg_area(tmp_ / "hub/echo");
    ASSERT_TRUE(contains(hub_echo, "Eve, greetings back from the board.")) << hub_echo << toss.out;
    std::size_t at = hub_echo.find("\x01MSGID: 2:250/5");
    ASSERT_NE(at, std::string::npos) << hub_echo;
    std::string line = hub_echo.substr(at, hub_echo.find('\r', at) - at);
    std::string serial = lower(line.substr(line.rfind(' ') + 1));
    at = hub_echo.find("\x01REPLY: 2:250/5");
    ASSERT_NE(at, std::string::npos) << hub_echo;
    line = hub_echo.substr(at, hub_echo.find('\r', at) - at);
    EXPECT_EQ(lower(line.substr(line.rfind(' ') + 1)), serial) << line;

    // The attach arrived with its message for the hub's sysop.
    std::string hub_net = msg_area(tmp_ / "hub/net");
    EXPECT_TRUE(contains(hub_net, "Hub, the file is attached.")) << hub_net << toss.out;
    // (the subject names the file as binkd sends it, by its name on disk)
    EXPECT_TRUE(contains(hub_net, "outgoing.txt")) << hub_net;

    // Node 5 calls the hub: the netmail through the hub and the point's
    // netmail in transit both arrive.
    session = five.poll_once(kHub);
    ASSERT_EQ(session.exit_code, 0) << session.out << five.log_text();
    std::string at_five = arrived(tmp_ / "five-in");
    EXPECT_TRUE(contains(at_five, "Eve, this goes through the hub.")) << five.log_text() << toss.out;
    EXPECT_TRUE(contains(at_five, "Eve, the point says hello.")) << five.log_text() << board_log();
    EXPECT_TRUE(contains(at_five, "Eve, greetings back from the board.")) << five.log_text();

    hub.stop();
    board.stop();
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Rounds with mail both ways, each step of the board killed at some point of
// its run, and binkd killed in its sessions (the board's call of the hub,
// the point's call of the board): every message arrives exactly once where
// it should, and no mail stays behind a flag that binkd left.
TEST_P(Node, KilledStepsAndSessionsOverSeveralRoundsDeliverEachMessageOnce) {
    const bool zip = GetParam();
    const std::string prefs = hub_prefs(zip);
    fx::RunResult made = fx::run_program(
        "VeltoLink", tmp_.path(),
        {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1", "--sysop", "Ann Keeper", "--password",
         "LOOPPW", "--binkd-outbound", tmp_ / "binkd-board/outbound"},
        kEnv);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // binkd runs on this host: its stale flags may go.
    std::string cfg = fx::read_text(board_ + "/VELTO.CFG") + "StaleBinkdFlags = Remove\n";
    if (zip) cfg.replace(cfg.find("Bundle        = None"), 20, "Bundle        = ZIP");
    fx::write_text(board_ + "/VELTO.CFG", cfg);

    const int hub_port = peer::free_port(), board_port = peer::free_port();
    peer::BinkdNode hub(binkd_, tmp_ / "binkd-hub", kHub, tmp_ / "hub/in", hub_port);
    peer::BinkdNode board(binkd_, tmp_ / "binkd-board", kBoard, board_ + "/INBOUND", board_port);
    peer::BinkdNode point(binkd_, tmp_ / "binkd-point", kPoint, tmp_ / "point-in", peer::free_port());
    // No dupes after a broken session: a file is taken as received only once.
    hub.link(kBoard, 0, "boardpw", "-nd");
    board.link(kHub, hub_port, "boardpw", "-nd");
    board.link(kPoint, 0, "pointpw", "-nd");
    point.link(kBoard, board_port, "pointpw", "-nd");
    ASSERT_TRUE(hub.start_server()) << hub.log_text();
    ASSERT_TRUE(board.start_server()) << board.log_text();

    const char* steps[][2] = {{"VeltoLink", "in"}, {"VeltoIn", ""}, {"VeltoOut", ""}, {"VeltoLink", "out"}};
    auto run_step = [&](int s, const std::vector<std::pair<std::string, std::string>>& extra) {
        auto env = kEnv;
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> args;
        if (*steps[s][1]) args.push_back(steps[s][1]);
        return fx::run_program(steps[s][0], board_, args, env);
    };
    // The point's own tosser takes what arrived after each session, so that
    // the next files of the same names are not taken for it.
    int taken = 0;
    auto point_tosses = [&] {
        fx::make_dirs(tmp_ / "point-got");
        for (const std::string& n : fx::list_dir(tmp_ / "point-in"))
            std::filesystem::rename(tmp_ / ("point-in/" + n), tmp_ / ("point-got/" + std::to_string(taken++) + "-" + n));
    };
    auto toss = [&] {
        fx::RunResult t = fx::run_tool({crashmail_, "SETTINGS", prefs, "TOSS"}, tmp_.path());
        EXPECT_EQ(t.exit_code, 0) << t.out;
    };

    const int kRounds = 8;
    std::vector<std::string> to_user, to_point_via, to_hub, to_point;
    for (int i = 0; i < kRounds + 2; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const bool soak = i < kRounds;  // the last two rounds run clean and carry what is left
        if (soak) {
            const std::string n = std::to_string(i);
            // Names repeat from round to round (the fixed clock, crashwrite's
            // seconds); binkd's no-dupes mode skips a file of a name, size and
            // time it had already: each round's texts differ in length.
            const std::string pad(static_cast<std::size_t>(i), '.');
            to_user.push_back("#h2b-" + n + "#");
            to_point_via.push_back("#h2p-" + n + "#");
            to_hub.push_back("#b2h-" + n + "#");
            to_point.push_back("#b2p-" + n + "#");
            // crashwrite's MSGIDs count seconds: rounds within one would be dupes.
            hub_writes({"FROMNAME", "Hub Sysop", "FROMADDR", "2:250/1", "TONAME", "Una User", "TOADDR", "2:250/101",
                        "SUBJECT", "Round " + n, "NOMSGID"},
                       "Una, " + to_user.back() + pad + "\n");
            hub_writes({"FROMNAME", "Hub Sysop", "FROMADDR", "2:250/1", "TONAME", "Pat Point", "TOADDR",
                        "2:250/101.1", "SUBJECT", "Round " + n, "NOMSGID"},
                       "Pat, " + to_point_via.back() + pad + "\n");
            fx::RunResult t =
                fx::run_tool({crashmail_, "SETTINGS", prefs, "TOSSDIR", tmp_ / "hub/cw", "NOSECURITY"}, tmp_.path());
            ASSERT_EQ(t.exit_code, 0) << t.out;
            write_stored(board_ + "/MAILER/" + std::to_string(100 + 2 * i) + ".MSG", "Ann Keeper", "Hub Sysop",
                         NetAddress{2, 250, 1, 0}, "Round " + n, kAttrPrivate | kAttrKillSent | kAttrLocal,
                         "\x01INTL 2:250/1 2:250/101\rHub, " + to_hub.back() + pad + "\r");
            write_stored(board_ + "/MAILER/" + std::to_string(101 + 2 * i) + ".MSG", "Ann Keeper", "Pat Point",
                         NetAddress{2, 250, 101, 0}, "Round " + n, kAttrPrivate | kAttrLocal,
                         "\x01INTL 2:250/101 2:250/101\r\x01TOPT 1\rPat, " + to_point.back() + pad + "\r");
        }
        // The board fetches the hub's mail; in some rounds binkd dies in the call.
        if (soak && i % 3 == 1) board.poll_killed(kHub, 40 + 25 * i);
        board.poll_once(kHub);
        // The round's steps, one of them killed somewhere in its run, then all again.
        if (soak) run_step(i % 4, {{"VELTO_FAULT_AT", std::to_string(4 + 7 * i)}, {"VELTO_FAULT", "exit"}});
        for (int s = 0; s < 4; ++s) run_step(s, {});
        // The point calls in; the board sends to the hub.
        if (soak && i % 3 == 2) {
            point.poll_killed(kBoard, 30 + 20 * i);
            // The point's own binkd clears the flags its killed call left
            // (kill-old-bsy); the board's are VeltoLink's business.
            for (const std::string& n : fx::list_dir(point.outbound()))
                if (n.ends_with(".bsy") || n.ends_with(".csy")) std::filesystem::remove(point.outbound() + "/" + n);
        }
        point_tosses();
        point.poll_once(kBoard);
        point_tosses();
        if (soak && i % 3 == 0) board.poll_killed(kHub, 50 + 10 * i);
        board.poll_once(kHub);
        toss();
    }

    const std::string net = fx::dump_messages(fx::read_area(board_ + "/MSGBASE", 1).messages);
    const std::string at_point = arrived(tmp_ / "point-got");
    const std::string at_hub = msg_area(tmp_ / "hub/net");
    for (const std::string& m : to_user) EXPECT_EQ(count_of(net, m), 1u) << m << "\n" << board_log();
    for (const std::string& m : to_point_via) EXPECT_EQ(count_of(at_point, m), 1u) << m << "\n" << board_log();
    for (const std::string& m : to_point) EXPECT_EQ(count_of(at_point, m), 1u) << m << "\n" << board_log();
    for (const std::string& m : to_hub) EXPECT_EQ(count_of(at_hub, m), 1u) << m << "\n" << board_log();
    // Nothing waits: no flag, nothing in the spool, every flow line sent.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(board.outbound(), ec)) {
        if (e.is_directory()) continue;
        const std::string n = e.path().string();
        EXPECT_EQ(n.find(".bsy"), std::string::npos) << n;
        EXPECT_EQ(n.find(".csy"), std::string::npos) << n;
        EXPECT_EQ(n.find("/velto/"), std::string::npos) << n << " was never sent";
    }
    hub.stop();
    board.stop();
}

INSTANTIATE_TEST_SUITE_P(HubSends, Node, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ZipBundles" : "LoosePackets"; });

}  // namespace
