// VeltoLink killed at every file change of a run, then run again as the
// next round does: the end is the same as after one clean run. Nothing is
// lost, nothing unpacked or handed to binkd twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/stored_msg.h"
#include "kit/packet_builder.h"
#include "fixture/run.h"
#include "kit/util.h"
#include "zip_maker.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
const Env kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "1797940000"}};

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The board's state that matters: every file with its bytes, except the log.
std::vector<std::pair<std::string, fx::Bytes>> state_of(const std::string& dir) {
    std::vector<std::pair<std::string, fx::Bytes>> out;
    for (const std::string& f : files_under(dir))
        if (f != "VELTO.LOG") out.emplace_back(f, fx::read_file(dir + "/" + f));
    return out;
}
// The same as names and sizes, to show when two differ.
std::string names_of(const std::vector<std::pair<std::string, fx::Bytes>>& st) {
    std::string s;
    for (const auto& [n, b] : st) s += n + " (" + std::to_string(b.size()) + ")\n";
    return s;
}

fx::Bytes stored(const std::string& to, int node, std::uint16_t attribute) {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Eli Stone");
    set_stored_text(h.toUserName, to.c_str());
    set_stored_text(h.subject, "Parcel");
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = 251;
    h.destNode = static_cast<std::uint16_t>(node);
    h.origNet = 250;
    h.origNode = 9;
    h.attribute = attribute;
    std::string text = "\x01INTL 2:251/" + std::to_string(node) + " 2:250/9\rOn its way.\r";
    fx::Bytes b = fx::stored_message_bytes(h, text);
    return b;
}

class LinkCrash : public ::testing::Test {
protected:
    // A new board with mail both ways: a bundle received, a packet and two
    // stored messages to send.
    void make_board() {
        std::filesystem::remove_all(board_);
        std::filesystem::remove_all(tmp_ / "outb");
        fx::RunResult r = fx::run_program("VeltoLink", tmp_.path(),
                                          {"new-board", board_, "--address", "2:250/101", "--hub", "2:250/1",
                                           "--sysop", "Ann Keeper", "--binkd-outbound", tmp_ / "outb"},
                                          kEnv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        fx::Packet a("2:250/1", "2:250/101"), b("2:250/1", "2:250/101");
        a.add_echo("VELTO.TEST", "2:250/1 00000001", {"one"});
        b.add_echo("VELTO.TEST", "2:250/1 00000002", {"two"});
        fx::write_file(board_ + "/INBOUND/00fa0001.su0", zipfx::zip({{"a.pkt", a.bytes()}, {"b.pkt", b.bytes()}}));
        fx::write_file(board_ + "/OUTBOUND/00000064.PKT", zipfx::bytes_of("veltoout packet"));
        fx::write_file(board_ + "/MAILER/2.MSG", stored("Kim Route", 3, kAttrPrivate | kAttrKillSent | kAttrInTransit));
        fx::write_file(board_ + "/MAILER/3.MSG", stored("Lee Keep", 4, kAttrPrivate));
    }
    // VeltoLink in and out, the first one run killed at point `at` (0: never),
    // or that point failing with `fault` (of the kinds `ops`).
    fx::RunResult round(const char* step, unsigned long at, const char* fault = "exit", const char* ops = nullptr) {
        Env env = kEnv;
        if (at) {
            env.emplace_back("VELTO_FAULT_AT", std::to_string(at));
            env.emplace_back("VELTO_FAULT", fault);
            if (ops) env.emplace_back("VELTO_FAULT_OPS", ops);
        }
        return fx::run_program("VeltoLink", board_, {step}, env);
    }
    unsigned long points_of(const char* step, const char* ops = nullptr) {
        make_board();
        if (std::string(step) == "out") round("in", 0);
        Env env = kEnv;
        if (ops) env.emplace_back("VELTO_FAULT_OPS", ops);
        env.emplace_back("VELTO_FAULT_LOG", tmp_ / "points");
        std::filesystem::remove(tmp_ / "points");
        fx::run_program("VeltoLink", board_, {step}, env);
        std::string t = fx::read_text(tmp_ / "points");
        return static_cast<unsigned long>(std::count(t.begin(), t.end(), '\n'));
    }

    fx::TempDir tmp_;
    std::string board_ = tmp_ / "board";
};

TEST_F(LinkCrash, KilledAnywhereTheNextRunEndsAsACleanOne) {
    for (const char* step : {"in", "out"}) {
        const unsigned long points = points_of(step);
        ASSERT_GT(points, 5u) << step;
        make_board();
        if (std::string(step) == "out") round("in", 0);
        round(step, 0);
        const auto clean = state_of(board_);
        const auto clean_outb = state_of(tmp_ / "outb");
        for (unsigned long at = 1; at <= points; ++at) {
            make_board();
            if (std::string(step) == "out") round("in", 0);
            round(step, at);
            round(step, 0);
            const auto got = state_of(board_);
            EXPECT_TRUE(got == clean) << step << " killed at " << at << ":\n"
                                      << names_of(got) << "instead of\n" << names_of(clean);
            // binkd's outbound: the flow files exactly as after a clean run;
            // a spool file made before the kill but never listed may stay.
            auto outb = state_of(tmp_ / "outb");
            for (const auto& f : clean_outb) {
                if (f.first.find("velto/") == 0) continue;
                auto it = std::find_if(outb.begin(), outb.end(), [&](const auto& o) { return o.first == f.first; });
                ASSERT_NE(it, outb.end()) << f.first << ", " << step << " killed at " << at;
                std::string got(it->second.begin(), it->second.end()), want(f.second.begin(), f.second.end());
                // The spool names count on from the clock: compare the number of lines.
                EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(want.begin(), want.end(), '\n'))
                    << f.first << ", " << step << " killed at " << at << "\n" << got;
                for (std::size_t a = 0, b; (b = got.find('\n', a)) != std::string::npos; a = b + 1)
                    EXPECT_TRUE(fx::file_exists(got.substr(a + 1, b - a - 1))) << got.substr(a, b - a);
            }
        }
    }
}

// The state with the names of the files the clock numbers left out (an open
// tried again waits, and the fixed clock moves on with it): each directory's
// files by their bytes.
std::vector<std::pair<std::string, fx::Bytes>> contents_of(const std::string& dir) {
    std::vector<std::pair<std::string, fx::Bytes>> out;
    for (auto& [name, bytes] : state_of(dir)) {
        const std::size_t slash = name.rfind('/');
        out.emplace_back(slash == std::string::npos ? "" : name.substr(0, slash), std::move(bytes));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every open for reading and every read failing, or coming up short as if
// the file ended there: the next run ends as a clean one, nothing half read
// handed on.
TEST_F(LinkCrash, AReadFailingAnywhereTheNextRunEndsAsACleanOne) {
    for (const char* step : {"in", "out"}) {
        const unsigned long points = points_of(step, "read,open");
        ASSERT_GT(points, 3u) << step;
        make_board();
        if (std::string(step) == "out") round("in", 0);
        round(step, 0);
        const auto clean = contents_of(board_);
        for (const char* fault : {"eio", "short"}) {
            for (unsigned long at = 1; at <= points; ++at) {
                make_board();
                if (std::string(step) == "out") round("in", 0);
                round(step, at, fault, "read,open");
                round(step, 0);
                EXPECT_TRUE(contents_of(board_) == clean) << step << " " << fault << " at " << at << ":\n"
                                                          << names_of(state_of(board_));
            }
        }
    }
}

// VeltoLink unpacks in a work directory of its own, so a file of our
// temporaries' pattern in the inbound was received like any other and goes
// to the attach directory; a netmail temporary in MailerOutPath may be named
// by VeltoIn's progress records: only VeltoIn settles those.
TEST_F(LinkCrash, StaleTemporariesOfMailerOutPathAreLeftToVeltoIn) {
    make_board();
    fx::write_text(board_ + "/INBOUND/VT0000ABCD.TMP", "received under a name like ours");
    fx::write_text(board_ + "/MAILER/VT0000ABCE.TMP", "netmail VeltoIn may still name");
    round("in", 0);
    EXPECT_FALSE(fx::file_exists(board_ + "/INBOUND/VT0000ABCD.TMP"));
    EXPECT_EQ(fx::read_text(board_ + "/FILES/VT0000ABCD.TMP"), "received under a name like ours");
    EXPECT_TRUE(fx::file_exists(board_ + "/MAILER/VT0000ABCE.TMP"));
}

}  // namespace
