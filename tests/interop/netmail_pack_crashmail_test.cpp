// Stored netmail on its way to binkd through a packer. crashmail packs the
// *.msg files of a netmail area into packets and lists them in binkd's
// outbound; it takes only lower-case *.msg names, so the board runs with
// VELTO_CREATE_CASE=lower. crashmail never exports the first message of a
// *.msg area (1.msg holds its high-water mark), so the mailer directory keeps
// an empty 1.msg that the programs step over.
//
// The path shown here: VeltoOut stores a netmail for the board's point as
// MAILER/2.msg, crashmail packs it for the point, and the point's binkd
// fetches it from the board's binkd.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "binkd_peer.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<std::string> with_ext(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& n : fx::list_dir(dir))
        if (lower(n).size() > ext.size() && lower(n).compare(n.size() - ext.size(), ext.size(), ext) == 0) out.push_back(n);
    return out;
}

bool contains(const fx::Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The board 2:250/101 with one local netmail, addressed to its point.
struct PointBoard {
    fx::TempDir tmp;
    std::string board = tmp / "board";

    PointBoard() {
        fx::BoardConfig c = fx::exporter_config(board);
        c.set("BBSAddress", "2:250/101").set("HUBAddress", "2:250/1");
        c.areas.clear();
        c.area("NETMAIL", 1).area("TRASH", 2);
        c.write(board);
        fx::BaseMessage m;
        m.from = "Ann Keeper";
        m.to = "Pat Point 2:250/101.1";
        m.subject = "Your point setup";
        m.lines = {"Pat,", "your netmail waits at the board.", "Ann"};
        fx::write_area(board + "/MSGBASE", 1, {fx::imported_message("Area Keeper", "All", "Opened", {"Opened."}), m});
        fx::write_area(board + "/MSGBASE", 2, {fx::imported_message("Area Keeper", "All", "Opened", {"Opened."})});
        fx::write_pointers(board, fx::PointersFile{0, {1, 1}});
        // crashmail's high-water slot, stepped over by the programs.
        fx::write_text(board + "/MAILER/1.msg", "");
    }

    // crashmail's settings: the board's MAILER as its netmail area, binkd's
    // outbound as its own.
    std::string crashmail_config(const std::string& bso) const {
        std::string d = tmp.path();
        for (const char* s : {"/cm-in", "/cm-tmp", "/cm-packets"}) fx::make_dirs(d + s);
        std::string c;
        c += "SYSOP \"Ann Keeper\"\n";
        c += "LOGFILE \"" + d + "/crashmail.log\"\nLOGLEVEL 3\n";
        c += "DUPEFILE \"" + d + "/crashmail.dupes\" 200\nSTATSFILE \"" + d + "/crashmail.stats\"\n";
        c += "DEFAULTZONE 2\n";
        c += "INBOUND \"" + d + "/cm-in\"\nOUTBOUND \"" + bso + "\"\n";
        c += "TEMPDIR \"" + d + "/cm-tmp\"\nCREATEPKTDIR \"" + d + "/cm-tmp\"\nPACKETDIR \"" + d + "/cm-packets\"\n";
        c += "ALLOWKILLSENT\n";
        c += "AKA 2:250/101.0\nDOMAIN \"FidoNet\"\n";
        c += "NODE 2:250/101.1 \"\" \"\" PACKNETMAIL\n";
        c += "NODE 2:250/1.0 \"\" \"\" PACKNETMAIL\n";
        c += "ROUTE \"2:250/101.*\" \"2:250/101.*\" 2:250/101.0\n";
        c += "ROUTE \"*:*/*.*\" \"2:250/1.0\" 2:250/101.0\n";
        c += "NETMAIL \"NETMAIL\" 2:250/101.0 MSG \"" + board + "/MAILER\"\n";
        std::string path = d + "/crashmail.prefs";
        fx::write_text(path, c);
        return path;
    }
};

}  // namespace

TEST(NetmailPack, CrashmailPacksLowerCaseStoredNetmailAndBinkdDeliversItToThePoint) {
    const std::string crashmail = peer::find_tool("crashmail");
    const std::string binkd = peer::find_tool("binkd");
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail)";
    if (binkd.empty()) GTEST_SKIP() << "binkd is not installed (apt-get install binkd)";

    PointBoard pb;
    std::vector<std::pair<std::string, std::string>> env = kEnv;
    env.emplace_back("VELTO_CREATE_CASE", "lower");
    fx::RunResult out = fx::run_program("VeltoOut", pb.board, {}, env);
    ASSERT_EQ(out.exit_code, 1) << out.out << out.err;
    // The log names the file as the program spells it; the disk has it in lower case.
    EXPECT_NE(out.out.find("to MAILER\\2.MSG"), std::string::npos) << out.out;
    ASSERT_EQ(with_ext(pb.board + "/MAILER", ".msg"), (std::vector<std::string>{"1.msg", "2.msg"})) << out.out;

    const int port = peer::free_port();
    const peer::FtnAddr board{2, 250, 101, 0}, point{2, 250, 101, 1};
    peer::BinkdNode board_mailer(binkd, pb.tmp / "binkd-board", board, pb.board + "/INBOUND", port);
    peer::BinkdNode point_mailer(binkd, pb.tmp / "binkd-point", point, pb.tmp / "point-inbound", peer::free_port());
    board_mailer.link(point, 0, "pointpw");
    point_mailer.link(board, port, "pointpw");

    fx::RunResult pack = fx::run_tool({crashmail, "SETTINGS", pb.crashmail_config(board_mailer.outbound()), "SCAN"}, pb.tmp.path());
    ASSERT_EQ(pack.exit_code, 0) << pack.out;
    EXPECT_NE(pack.out.find("1 message exported"), std::string::npos) << pack.out;
    // Packed and, being KillSent, removed from the mailer directory.
    EXPECT_EQ(with_ext(pb.board + "/MAILER", ".msg"), (std::vector<std::string>{"1.msg"})) << pack.out;
    ASSERT_TRUE(fx::file_exists(board_mailer.outbound() + "/00fa0065.pnt/00000001.flo")) << pack.out;

    ASSERT_TRUE(board_mailer.start_server()) << board_mailer.log_text();
    fx::RunResult session = point_mailer.poll_once(board);
    board_mailer.stop();
    ASSERT_EQ(session.exit_code, 0) << session.out << point_mailer.log_text();

    std::vector<std::string> got = with_ext(pb.tmp / "point-inbound", ".pkt");
    ASSERT_EQ(got.size(), 1u) << point_mailer.log_text() << board_mailer.log_text();
    fx::Bytes pkt = fx::read_file(pb.tmp / ("point-inbound/" + got[0]));
    ASSERT_GE(pkt.size(), 58u);
    // Addressed to the point (destPoint at offset 52), carrying our message.
    EXPECT_EQ(pkt[52] | (pkt[53] << 8), 1);
    EXPECT_TRUE(contains(pkt, "Pat Point"));
    EXPECT_TRUE(contains(pkt, "your netmail waits at the board."));
    EXPECT_TRUE(contains(pkt, "\x01MSGID: 2:250/101 "));
    EXPECT_TRUE(contains(pkt, "\x01TOPT 1\r"));
    EXPECT_TRUE(contains(pkt, "--- Velto v1.72\r"));
}

// Without the setting the stored message is 2.MSG, and crashmail passes it by:
// the reason for VELTO_CREATE_CASE=lower.
TEST(NetmailPack, UpperCaseStoredNetmailIsNotPackedByCrashmail) {
    const std::string crashmail = peer::find_tool("crashmail");
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail)";

    PointBoard pb;
    fx::RunResult out = fx::run_program("VeltoOut", pb.board, {}, kEnv);
    ASSERT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_TRUE(fx::file_exists(pb.board + "/MAILER/2.MSG")) << out.out;

    fx::make_dirs(pb.tmp / "bso");
    fx::RunResult pack = fx::run_tool({crashmail, "SETTINGS", pb.crashmail_config(pb.tmp / "bso"), "SCAN"}, pb.tmp.path());
    EXPECT_EQ(pack.exit_code, 0) << pack.out;
    EXPECT_NE(pack.out.find("No messages exported"), std::string::npos) << pack.out;
    EXPECT_TRUE(fx::file_exists(pb.board + "/MAILER/2.MSG"));
}

// Netmail that VeltoIn hands on in transit is stored in lower case too, but
// crashmail's scan takes only messages written on this system (the Local
// attribute), and VeltoIn's hand-over marks it InTransit: crashmail leaves it
// for a mailer that sends *.msg itself. This pins that gap so the sysop
// manual can state it.
TEST(NetmailPack, InTransitNetmailFromVeltoInIsStoredLowerCaseButNotPackedByCrashmail) {
    const std::string crashmail = peer::find_tool("crashmail");
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail)";
    PointBoard pb;
    fx::BoardConfig c = fx::importer_config(pb.board);
    c.set("BBSAddress", "2:250/101");
    c.areas.clear();
    c.area("NETMAIL", 1).area("TRASH", 2);
    c.write(pb.board);
    fx::write_area(pb.board + "/MSGBASE", 1, {fx::imported_message("Area Keeper", "All", "Opened", {"Opened."})});
    fx::Packet hub_packet("2:250/1", "2:250/101");
    hub_packet.add_netmail("2:250/9", "2:251/3",
                           {"\x01INTL 2:251/3 2:250/9", "\x01MSGID: 2:250/9 6A100051", "Kim, the parcel is on its way."})
        .from_name("Eli Stone").to_name("Kim Route").subj("Parcel").attribute(1);
    hub_packet.write(pb.board + "/INBOUND/6a1c0002.pkt");

    std::vector<std::pair<std::string, std::string>> env = kEnv;
    env.emplace_back("VELTO_CREATE_CASE", "lower");
    fx::RunResult in = fx::run_program("VeltoIn", pb.board, {}, env);
    ASSERT_EQ(in.exit_code, 1) << in.out << in.err;
    EXPECT_NE(in.out.find("Outputing netmail for Kim Route (2:251/3.0) to MAILER\\2.MSG"), std::string::npos) << in.out;
    ASSERT_TRUE(fx::file_exists(pb.board + "/MAILER/2.msg")) << in.out;
    EXPECT_FALSE(fx::file_exists(pb.board + "/MAILER/2.MSG"));

    fx::make_dirs(pb.tmp / "bso");
    fx::RunResult pack = fx::run_tool({crashmail, "SETTINGS", pb.crashmail_config(pb.tmp / "bso"), "SCAN"}, pb.tmp.path());
    EXPECT_EQ(pack.exit_code, 0) << pack.out;
    EXPECT_NE(pack.out.find("No messages exported"), std::string::npos) << pack.out;
    EXPECT_TRUE(fx::file_exists(pb.board + "/MAILER/2.msg"));
}
