// The import round with a big link file in ECHO2 (kept on disk behind its
// index, the new records appended): the call failing, a stop signal or a
// power cut at every I/O point, then a clean rerun leaves every message once
// and each link record once, on its own message.
#include <gtest/gtest.h>

#include "common/link_index.h"
#include "import_round.h"

namespace {

using round_fx::RoundBoard;

// ECHO2's link file: records of another node, all of serial 1, so that the
// hub's serial 2 sorts behind them.
struct BigLinksBoard : RoundBoard {
    BigLinksBoard() {
        std::vector<fx::Link> links;
        for (std::uint32_t i = 0; i < kLinkIndexMin + 300; ++i) links.push_back({{2, 250, 77}, 1, 1000 + i});
        fx::write_file(msgbase() + "/4.LNK", fx::link_file(links));
    }
};

std::vector<round_fx::Point> big_round_points() {
    BigLinksBoard probe;
    probe.packet(round_fx::round_packet());
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}});
    round_fx::expect_round_complete(probe);
    EXPECT_TRUE(fx::file_exists(probe.msgbase() + "/4.LIX"));
    return round_fx::points_of(trace);
}

TEST(ImportBigLinksFaults, EveryPointFailingSignalledOrCutThenARerunLeavesEachMessageOnce) {
    round_fx::FastBoards fast;
    const std::vector<round_fx::Point> points = big_round_points();
    ASSERT_GT(points.size(), 20u);
    for (const char* action : {"enospc", "eio", "term", "cut"}) {
        for (const round_fx::Point& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            BigLinksBoard b;
            b.packet(round_fx::round_packet());
            fx::RunResult r = b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}});
            EXPECT_EQ(r.exit_code, std::string(action) == "cut" ? 99 : 1) << r.err;
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.err;
            round_fx::expect_round_complete(b);
            // The old records stay, each once.
            EXPECT_EQ(fx::read_links(b.links(4)).size(), kLinkIndexMin + 300 + 1);
        }
    }
}

// A run killed at each sync of its progress file leaves areas whose link
// records the next start completes (appending them to the big file); a power
// cut at every point of that next run, then a clean run, still leaves every
// message once and each link record once, on its own message.
TEST(ImportBigLinksFaults, PowerCutWhileARunSettlesAKilledOneLosesNoLinkRecord) {
    round_fx::FastBoards fast;
    auto killed_at = [](BigLinksBoard& b, const std::string& point) {
        b.packet(round_fx::round_packet());
        EXPECT_EQ(b.run({{"VELTO_FAULT_AT", point}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    };
    for (const round_fx::Point& kill : big_round_points()) {
        if (kill.op != "sync" || kill.name.find(".VIP") == std::string::npos) continue;
        std::vector<round_fx::Point> points;
        {
            BigLinksBoard probe;
            killed_at(probe, kill.number);
            const std::string trace = probe.dir / "trace";
            probe.run({{"VELTO_FAULT_LOG", trace}});
            points = round_fx::points_of(trace);
        }
        for (const round_fx::Point& p : points) {
            SCOPED_TRACE("killed at " + kill.number + " " + kill.name + ", power cut at " + p.number + " " + p.op +
                         " " + p.name);
            BigLinksBoard b;
            killed_at(b, kill.number);
            EXPECT_EQ(b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", "cut"}}).exit_code, 99);
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.err;
            round_fx::expect_round_complete(b);
            EXPECT_EQ(fx::read_links(b.links(4)).size(), kLinkIndexMin + 300 + 1);
        }
    }
}

}  // namespace
