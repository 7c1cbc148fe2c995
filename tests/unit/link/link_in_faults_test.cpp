// VeltoLink in stopped at every file change of a round (killed, the disk
// full, the power cut), then VeltoLink out and VeltoLink in again as the
// next round runs them: every packet of every bundle is in the inbound
// exactly once, every received file in the attach directory once, nothing
// of ours left behind. Also with the attach directory on another file
// system, where a move is a copy.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "zip_maker.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const Env kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};

zipfx::Bytes netmail_packet(int point, const std::string& text) {
    fx::Packet p("2:250/1", "2:250/101");
    p.add_netmail("2:250/1", "2:250/101." + std::to_string(point),
                  {"\x01INTL 2:250/101 2:250/1", "\x01TOPT " + std::to_string(point), text});
    return p.bytes();
}
zipfx::Bytes echo_packet(const std::string& text) {
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("VELTO.TEST", "2:250/1 00000001", {text});
    return p.bytes();
}

// What a round leaves that matters: the inbound's packets by content (their
// names count on from the clock), every other file of the board by name and
// bytes, except the log.
struct Outcome {
    std::multiset<fx::Bytes> packets;
    std::map<std::string, fx::Bytes> files;
    bool operator==(const Outcome&) const = default;
};

// The ledger of received files without their arrival times and order (a
// file that waited for a rerun arrives later on the fixed clock).
fx::Bytes without_arrivals(const std::string& ledger) {
    std::vector<std::string> lines;
    for (std::size_t a = 0, b; (b = ledger.find('\n', a)) != std::string::npos; a = b + 1) {
        std::string line = ledger.substr(a, b - a);
        const std::size_t f2 = line.find(' ', line.find(' ') + 1), f3 = line.find(' ', f2 + 1);
        if (line[0] != '#' && f3 != std::string::npos) line.erase(f2, f3 - f2);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return fx::Bytes(out.begin(), out.end());
}

std::string show(const Outcome& o) {
    std::string s = std::to_string(o.packets.size()) + " packet(s) of";
    for (const auto& p : o.packets) s += " " + std::to_string(p.size());
    s += " bytes;";
    for (const auto& [n, b] : o.files) s += " " + n + " (" + std::to_string(b.size()) + ")";
    return s;
}

class LinkInFaults : public ::testing::Test {
protected:
    void TearDown() override {
        if (!elsewhere_.empty()) std::filesystem::remove_all(elsewhere_);
    }

    // A new board, its inbound holding two bundles (one named as bundles
    // are, with netmail for two points; one ZIP of packets under a name of
    // its own), a bundle holding a file besides its packet, and received
    // files (one named like our temporaries).
    void make_board(bool attach_elsewhere) {
        std::filesystem::remove_all(board_);
        std::filesystem::remove_all(tmp_ / "outb");
        fx::RunResult r = fx::new_board(tmp_.path(), board_, tmp_ / "outb", {}, kEnv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (attach_elsewhere) {
            if (elsewhere_.empty()) {
                char t[] = "/dev/shm/velto-attach-XXXXXX";
                ASSERT_NE(::mkdtemp(t), nullptr);
                elsewhere_ = t;
            }
            std::filesystem::remove_all(elsewhere_ + "/FILES");
            std::filesystem::create_directories(elsewhere_ + "/FILES");
            std::string cfg = fx::read_text(board_ + "/VELTO.CFG");
            const std::size_t at = cfg.find("AttachPath    = FILES");
            ASSERT_NE(at, std::string::npos);
            cfg.replace(at, 21, "AttachPath    = " + elsewhere_ + "/FILES");
            fx::write_text(board_ + "/VELTO.CFG", cfg);
        }
        const std::string in = board_ + "/INBOUND/";
        fx::write_file(in + "00fa0001.su0", zipfx::zip({{"a.pkt", netmail_packet(1, "for point one")},
                                                        {"b.pkt", netmail_packet(2, "for point two")},
                                                        {"c.pkt", echo_packet("echo in the bundle")}}));
        fx::write_file(in + "mail.zip", zipfx::zip({{"d.pkt", echo_packet("zip under its own name")}}));
        fx::write_file(in + "00fa0001.mo1",
                       zipfx::zip({{"e.pkt", echo_packet("beside a readme")}, {"readme.txt", zipfx::bytes_of("x")}}));
        fx::write_text(in + "report.txt", "a received report");
        fx::write_text(in + "VT0A1B2C3D.TMP", "received, named like a temporary");
    }
    std::string attach_dir() const { return elsewhere_.empty() ? board_ + "/FILES" : elsewhere_ + "/FILES"; }

    fx::RunResult run(const char* step, const Env& extra = {}) {
        Env env = kEnv;
        env.insert(env.end(), extra.begin(), extra.end());
        return fx::run_program("VeltoLink", board_, {step}, env);
    }

    Outcome outcome() {
        Outcome o;
        for (const auto& e : std::filesystem::recursive_directory_iterator(board_)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = std::filesystem::relative(e.path(), board_).string();
            if (rel == "VELTO.LOG") continue;
            if (rel.rfind("INBOUND/", 0) == 0 && rel.find('/', 8) == std::string::npos && rel.size() == 20 &&
                rel.substr(16) == ".PKT")
                o.packets.insert(fx::read_file(e.path().string()));
            else if (rel == "RECEIVED.LDG")
                o.files[rel] = without_arrivals(fx::read_text(e.path().string()));
            else
                o.files[rel] = fx::read_file(e.path().string());
        }
        if (!elsewhere_.empty())
            for (const std::string& n : fx::list_dir(attach_dir()))
                o.files["ELSEWHERE/" + n] = fx::read_file(attach_dir() + "/" + n);
        return o;
    }

    unsigned long points(bool attach_elsewhere) {
        make_board(attach_elsewhere);
        std::filesystem::remove(tmp_ / "points");
        run("in", {{"VELTO_FAULT_LOG", tmp_ / "points"}});
        const std::string t = fx::read_text(tmp_ / "points");
        return static_cast<unsigned long>(std::count(t.begin(), t.end(), '\n'));
    }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
    std::string elsewhere_;
};

TEST_F(LinkInFaults, StoppedAnywhereTheNextRoundEndsAsACleanOne) {
    for (bool attach_elsewhere : {false, true}) {
        const unsigned long n = points(attach_elsewhere);
        ASSERT_GT(n, 20u);
        make_board(attach_elsewhere);
        ASSERT_EQ(run("in").exit_code, 1);  // the bundle with a readme is set aside
        const Outcome clean = outcome();
        ASSERT_EQ(clean.packets.size(), 5u);
        ASSERT_EQ(clean.files.count(attach_elsewhere ? "ELSEWHERE/VT0A1B2C3D.TMP" : "FILES/VT0A1B2C3D.TMP"), 1u);
        for (const char* action : {"exit", "enospc", "cut"}) {
            for (unsigned long at = 1; at <= n; ++at) {
                SCOPED_TRACE(std::string(action) + " at " + std::to_string(at) +
                             (attach_elsewhere ? ", attach directory on another file system" : ""));
                make_board(attach_elsewhere);
                run("in", {{"VELTO_FAULT_AT", std::to_string(at)}, {"VELTO_FAULT", action}});
                // The next round: out first (its start must not take what in
                // left for its own next start), then in.
                run("out");
                run("in");
                const Outcome got = outcome();
                EXPECT_TRUE(got == clean) << show(got) << "\ninstead of\n" << show(clean);
            }
        }
    }
}

}  // namespace
