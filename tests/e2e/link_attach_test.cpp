// Attached files on their way out of the board: VeltoLink in, VeltoIn and
// VeltoLink out run on a temporary board. A netmail from outside carries only
// the file received for it, once; one written on the board carries files of
// the attach directory and of LocalAttachPath; everything else asked for is
// refused with a line and the message goes on without it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/packet.h"
#include "common/stored_msg.h"
#include "fixture/run.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint16_t kLocalAttach = kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal;

std::string real(const std::string& p) { return std::filesystem::canonical(p).string(); }

// A stored message for the hub's sysop, or from outside for the board's point.
void write_stored(const std::string& path, const std::string& subject, std::uint16_t attribute, bool to_point = false) {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Ann Keeper");
    set_stored_text(h.toUserName, "Hub Sysop");
    set_stored_text(h.subject, subject.c_str());
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = 250;
    h.destNode = to_point ? 101 : 1;
    h.origNet = 250;
    h.origNode = 101;
    h.attribute = attribute;
    const std::string text = to_point ? "\x01INTL 2:250/101 2:250/5\r\x01TOPT 1\rPat, see the subject.\r"
                                      : "\x01INTL 2:250/1 2:250/101\rHub, see the subject.\r";
    fx::Bytes b = fx::stored_message_bytes(h, text);
    fx::write_file(path, b);
}

// The log lines that hold what, level tag and all.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    for (std::size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1)
        if (text.find(what, a) < b) out.push_back(text.substr(a, b - a));
    return out;
}

class LinkAttach : public ::testing::Test {
protected:
    void SetUp() override {
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "outb");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        fx::make_dirs(tmp_ / "share");
        fx::write_text(tmp_ / "share/doc.txt", "a document to share\n");
        fx::write_text(tmp_ / "share/other.txt", "another one\n");
        fx::write_text(board_ + "/FILES/sysop.txt", "the sysop's own file\n");
        fx::write_text(board_ + "/FILES/out.txt", "the board's file for the hub\n");
    }
    void configure(const std::string& attach_path) {
        std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
        std::size_t at = cfg.find("AttachPath    = FILES");
        ASSERT_NE(at, std::string::npos);
        cfg.replace(at, 21, "AttachPath    = " + attach_path);
        cfg.insert(cfg.find("[Areas]"), "LocalAttachPath = " + tmp_ / "nowhere" + " " + tmp_ / "share" + "\n");
        fx::write_text(board_ + "/VELTO.CFG", cfg);
    }
    int run(const std::string& program, const std::vector<std::string>& args = {}, Env env = {}) {
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", "1797940000");
        return fx::run_program(program, board_, args, env).exit_code;
    }
    void round() {
        run("VeltoLink", {"in"});
        run("VeltoIn");
    }
    // A flow file's lines after its first, the packet (checked to be one of ours).
    std::string files_of(const std::string& flow) {
        std::string t = fx::read_text(tmp_ / ("outb/" + flow));
        std::size_t nl = t.find('\n');
        EXPECT_EQ(t.rfind("^" + real(tmp_ / "outb/velto") + "/", 0), 0u) << t;
        EXPECT_EQ(t.substr(0, nl).substr(t.substr(0, nl).size() - 4), ".pkt") << t;
        return nl == std::string::npos ? t : t.substr(nl + 1);
    }
    std::string log() { return fx::read_text(board_ + "/VELTO.LOG"); }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
};

// A netmail from the hub for the point or another node, with an attach.
void add_transit(fx::Packet& p, bool to_point, const std::string& subject) {
    std::vector<std::string> lines = {to_point ? "\x01INTL 2:250/101 2:250/5" : "\x01INTL 2:250/7 2:250/5"};
    if (to_point) lines.push_back("\x01TOPT 1");
    lines.push_back("The file is attached.");
    p.add_netmail("2:250/5", to_point ? "2:250/101" : "2:250/7", lines)
        .to_name(to_point ? "Pat Point" : "Sam Seven")
        .from_name("Eve Five")
        .subj(subject)
        .attribute(kAttrPrivate | kAttrFileAttached);
}

TEST_F(LinkAttach, OnlyTheFileReceivedForAMessageOrTheBoardsOwnAreSent) {
    configure("FILES");
    fx::write_text(board_ + "/INBOUND/report.txt", "the report\n");
    fx::Packet hub("2:250/1", "2:250/101");
    add_transit(hub, true, "report.txt");                          // 1: received for it
    add_transit(hub, false, "REPORT.TXT");                         // 2: the same file once more
    add_transit(hub, true, "sysop.txt");                           // 3: in FILES, never received
    add_transit(hub, false, "..\\VELTO.CFG");                      // 4
    add_transit(hub, false, "/etc/passwd C:\\BBS\\POINTERS.IDX");  // 5
    add_transit(hub, true, "a.txt\n^VELTO.CFG");                   // 6: a line end in the name
    // 7: a file that came with netmail for a user of the board, whichever
    // comes first in the packet.
    fx::write_text(board_ + "/INBOUND/gift.zip", "for Una\n");
    add_transit(hub, true, "gift.zip");
    hub.add_netmail("2:250/5", "2:250/101", {"\x01INTL 2:250/101 2:250/5", "Una, a gift."})
        .to_name("Una User")
        .from_name("Eve Five")
        .subj("gift.zip")
        .attribute(kAttrPrivate | kAttrFileAttached);
    // 8: netmail for the sysop, which stays in MAILER; its file is the sysop's.
    fx::write_text(board_ + "/INBOUND/for-ann.txt", "for Ann\n");
    hub.add_netmail("2:250/5", "2:250/101", {"\x01INTL 2:250/101 2:250/5", "Ann, a file."})
        .to_name("Ann Keeper")
        .from_name("Eve Five")
        .subj("for-ann.txt")
        .attribute(kAttrPrivate | kAttrFileAttached);
    hub.write(board_ + "/INBOUND/0000a001.pkt");
    round();
    ASSERT_EQ(fx::list_dir(board_ + "/MAILER"),
              (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG", "7.MSG", "8.MSG"}))
        << log();

    // Written on the board.
    ASSERT_EQ(symlink("../VELTO.CFG", (board_ + "/FILES/cfg-link").c_str()), 0);
    ASSERT_EQ(symlink((tmp_ / "share/other.txt").c_str(), (board_ + "/FILES/other-link.txt").c_str()), 0);
    fx::make_dirs(tmp_ / "share/a\nb");
    fx::write_text(tmp_ / "share/a\nb/f.txt", "behind a line end\n");
    ASSERT_EQ(symlink((tmp_ / "share/a\nb/f.txt").c_str(), (board_ + "/FILES/f.txt").c_str()), 0);
    const std::vector<std::string> local = {
        "FILES\\OUT.TXT VELTO.CFG",       // 50: the first goes, the board's file not
        tmp_ / "share/doc.txt",           // 51: LocalAttachPath
        "/etc/passwd",                    // 52
        "/proc/self/environ",             // 53
        "POINTERS.IDX MAILER\\1.MSG",     // 54
        "FILES\\..\\VELTO.CFG ../x.txt",  // 55
        "FILES/cfg-link",                 // 56: a link to a board file
        "FILES/other-link.txt",           // 57: a link into LocalAttachPath
        "FILES\\OUT.TXT\n#VELTO.CFG",     // 58
        "FILES/f.txt",                    // 59: a link to a path with a line end
    };
    for (std::size_t i = 0; i < local.size(); ++i)
        write_stored(board_ + "/MAILER/" + std::to_string(50 + i) + ".MSG", local[i], kLocalAttach);

    EXPECT_EQ(run("VeltoLink", {"out"}), 1);  // refusals are error lines, once
    const std::string m = " !!! MAILER\\";
    EXPECT_EQ(
        lines_with(log(), "ttached file"),
        (std::vector<std::string>{
            "  +  Attached file '..\\VELTO.CFG' of netmail for Sam Seven names a place outside AttachPath ... "
            "taken as FILES\\VELTO.CFG.",
            "  +  Attached file '/etc/passwd' of netmail for Sam Seven names a place outside AttachPath ... "
            "taken as FILES\\passwd.",
            "  +  Attached file 'C:\\BBS\\POINTERS.IDX' of netmail for Sam Seven names a place outside AttachPath "
            "... taken as FILES\\POINTERS.IDX.",
            " !!! Attached file 'a.txt?^VELTO.CFG' of netmail for Pat Point is not a plain file name ... dropped "
            "from the subject.",
            m + "2.MSG: attached file FILES\\REPORT.TXT refused (sent with another message) ... sent without it.",
            m + "3.MSG: attached file FILES\\sysop.txt refused (not received for it) ... sent without it.",
            m + "4.MSG: attached file FILES\\VELTO.CFG refused (not received for it) ... sent without it.",
            m + "5.MSG: attached file FILES\\passwd refused (not received for it) ... sent without it.",
            m + "5.MSG: attached file FILES\\POINTERS.IDX refused (not received for it) ... sent without it.",
            m + "7.MSG: attached file FILES\\gift.zip refused (received for the board's users) ... sent "
                "without it.",
            m + "50.MSG: attached file VELTO.CFG refused (a file of the board) ... sent without it.",
            m + "52.MSG: attached file /etc/passwd refused (outside AttachPath and LocalAttachPath) ... sent "
                "without it.",
            m + "53.MSG: attached file /proc/self/environ refused (a system file) ... sent without it.",
            m + "54.MSG: attached file POINTERS.IDX refused (a file of the board) ... sent without it.",
            m + "54.MSG: attached file MAILER\\1.MSG refused (a file of the board) ... sent without it.",
            m + "55.MSG: attached file FILES\\..\\VELTO.CFG refused (a '..' in its path) ... sent without it.",
            m + "55.MSG: attached file ../x.txt refused (a '..' in its path) ... sent without it.",
            m + "56.MSG: attached file FILES/cfg-link refused (a file of the board) ... sent without it.",
            m + "58.MSG: attached file FILES\\OUT.TXT?#VELTO.CFG refused (a control byte in its name) ... "
                "sent without it.",
            m + "59.MSG: attached file FILES/f.txt refused (a name that cannot travel) ... sent without it.",
        }));

    // The received file goes once, with its message, and binkd removes it
    // once sent; the board's files are sent and kept.
    EXPECT_EQ(files_of("00fa0065.pnt/00000001.flo"), "^" + real(board_ + "/FILES/report.txt") + "\n");
    EXPECT_EQ(files_of("00fa0001.flo"), real(board_ + "/FILES/out.txt") + "\n" + real(tmp_ / "share/doc.txt") + "\n" +
                                            real(tmp_ / "share/other.txt") + "\n");
    // Every message went on, the refused ones without their files.
    EXPECT_EQ(fx::list_dir(board_ + "/MAILER"), std::vector<std::string>{"8.MSG"}) << log();
    const std::string ledger = fx::read_text(board_ + "/RECEIVED.LDG");
    // Arrived a second after the fixed time: the files were just written, so
    // VeltoLink in's wait for them to settle moved the fixed clock on.
    auto entry = [&](const std::string& name, const std::string& claim) {
        return name + " " + fingerprint(board_ + "/FILES/" + name) + " 1797940001 " + claim;
    };
    // The claimant's fingerprint is of 1.MSG, gone now (KillSent).
    const std::size_t cut = ledger.rfind(' ') + 1;
    EXPECT_EQ(ledger.substr(0, cut),
              "# VeltoLink: files received into AttachPath: name size:hash arrival message size:hash\n" +
                  entry("for-ann.txt", "+ -\n") + entry("gift.zip", "+ -\n") + entry("report.txt", "1.MSG "));
    EXPECT_TRUE(std::regex_match(ledger.substr(cut), std::regex("[0-9]+:[0-9a-f]{16}\n"))) << ledger;

    // The next round: nothing is asked twice, nothing refused again.
    const std::size_t logged = log().size();
    EXPECT_EQ(run("VeltoLink", {"out"}), 0);
    EXPECT_EQ(lines_with(log().substr(logged), "ttached file"), std::vector<std::string>{});
}

TEST_F(LinkAttach, WithoutAnAttachDirectoryNoBoardFileLeaves) {
    configure("");
    fx::Packet hub("2:250/1", "2:250/101");
    add_transit(hub, true, "VELTO.CFG POINTERS.IDX VELTO.LOG VELTO.LCK");
    hub.write(board_ + "/INBOUND/0000a001.pkt");
    round();
    ASSERT_EQ(fx::list_dir(board_ + "/MAILER"), (std::vector<std::string>{"1.MSG"})) << log();
    write_stored(board_ + "/MAILER/50.MSG", "VELTO.CFG POINTERS.IDX " + tmp_ / "share/doc.txt", kLocalAttach);

    EXPECT_EQ(run("VeltoLink", {"out"}), 1);
    const std::string m = " !!! MAILER\\";
    EXPECT_EQ(lines_with(log(), "attached file"),
              (std::vector<std::string>{
                  m + "1.MSG: attached file VELTO.CFG refused (AttachPath is empty) ... sent without it.",
                  m + "1.MSG: attached file POINTERS.IDX refused (AttachPath is empty) ... sent without it.",
                  m + "1.MSG: attached file VELTO.LOG refused (AttachPath is empty) ... sent without it.",
                  m + "1.MSG: attached file VELTO.LCK refused (AttachPath is empty) ... sent without it.",
                  m + "50.MSG: attached file VELTO.CFG refused (a file of the board) ... sent without it.",
                  m + "50.MSG: attached file POINTERS.IDX refused (a file of the board) ... sent without it.",
              }));
    EXPECT_EQ(files_of("00fa0065.pnt/00000001.flo"), "");
    EXPECT_EQ(files_of("00fa0001.flo"), real(tmp_ / "share/doc.txt") + "\n");
}

// Killed anywhere in VeltoLink in or out, then run again: the received file
// goes once, with the message it was received for, never with another.
TEST_F(LinkAttach, KilledAnywhereTheReceivedFileStillGoesOnceWithItsMessage) {
    constexpr std::uint16_t kFromOutside = kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrInTransit;
    configure("FILES");
    const std::string base = tmp_ / "base";
    std::filesystem::rename(board_, base);
    auto fresh = [&] {
        std::filesystem::remove_all(board_);
        std::filesystem::remove_all(tmp_ / "outb");
        fx::make_dirs(tmp_ / "outb");  // binkd's: VeltoLink never makes it
        std::filesystem::copy(base, board_, std::filesystem::copy_options::recursive);
        fx::write_text(board_ + "/INBOUND/report.txt", "the report\n");
        write_stored(board_ + "/MAILER/1.MSG", "FILES\\report.txt", kFromOutside, true);
        write_stored(board_ + "/MAILER/2.MSG", "FILES\\report.txt", kFromOutside);  // via the hub
    };
    for (const char* step : {"in", "out"}) {
        fresh();
        if (std::string(step) == "out") run("VeltoLink", {"in"});
        run("VeltoLink", {step}, {{"VELTO_FAULT_LOG", tmp_ / "points"}});
        const std::string points = fx::read_text(tmp_ / "points");
        std::filesystem::remove(tmp_ / "points");
        const long n = std::count(points.begin(), points.end(), '\n');
        ASSERT_GT(n, 3) << step;
        for (long at = 1; at <= n; ++at) {
            fresh();
            if (std::string(step) == "out") run("VeltoLink", {"in"});
            run("VeltoLink", {step}, {{"VELTO_FAULT_AT", std::to_string(at)}, {"VELTO_FAULT", "exit"}});
            if (std::string(step) == "in") run("VeltoLink", {"in"});
            run("VeltoLink", {"out"});
            EXPECT_EQ(files_of("00fa0065.pnt/00000001.flo"), "^" + real(board_ + "/FILES/report.txt") + "\n")
                << step << " killed at " << at << "\n"
                << log();
            EXPECT_EQ(files_of("00fa0001.flo"), "") << step << " killed at " << at;
            EXPECT_TRUE(fx::list_dir(board_ + "/MAILER").empty()) << step << " killed at " << at;
        }
    }
}

}  // namespace
