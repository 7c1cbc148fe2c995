// VeltoIn over every I/O point of a small round: the call failing (a full
// disk, an I/O error), a stop signal coming there, or the process ending
// there (a kill) with the board software appending a message of its own
// before the rerun. A clean rerun then leaves every message of the round
// exactly once in the base or in the mailer's directory, the files whole,
// each link record on its own message, nothing of ours behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "import_round.h"

namespace {

using round_fx::RoundBoard;
using S = std::vector<std::string>;

std::vector<round_fx::Point> round_points() {
    RoundBoard probe;
    probe.packet(round_fx::round_packet());
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}});
    round_fx::expect_round_complete(probe);
    return round_fx::points_of(trace);
}

// A message the board software enters in area n, as it does: its blocks
// after the text file's last whole block, its header after the last one.
fx::BaseMessage append_local(const im::Board& b, int n, const std::string& line) {
    const std::string mes = b.msgbase() + "/" + std::to_string(n) + ".MES";
    const std::string tx = b.msgbase() + "/" + std::to_string(n) + ".TX";
    fx::Bytes m = fx::read_file(mes), t = fx::read_file(tx);
    std::vector<MessageHeader> hs = fx::decode_headers(m);
    fx::BaseMessage msg = fx::local_message("Local Writer", "All", "Entered meanwhile", {line});
    msg.number = hs.empty() ? 1 : hs.back().msg_number + 1;
    const std::uint32_t first = static_cast<std::uint32_t>(t.size() / 128 + 1);
    t.resize(t.size() / 128 * 128);
    TextBlock block = fx::make_block(line);
    std::uint8_t raw[128];
    encode_text_block(block, std::span<std::uint8_t, 128>(raw));
    t.insert(t.end(), raw, raw + 128);
    m.resize(m.size() / 256 * 256);
    std::uint8_t h[256];
    encode_message_header(fx::make_header(msg, first, first), std::span<std::uint8_t, 256>(h));
    m.insert(m.end(), h, h + 256);
    fx::write_file(tx, t);
    fx::write_file(mes, m);
    return msg;
}

TEST(ImportFaults, EveryPointFailingOrSignalledThenARerunLeavesEachMessageOnce) {
    round_fx::FastBoards fast;
    const std::vector<round_fx::Point> points = round_points();
    ASSERT_GT(points.size(), 20u);
    for (const char* action : {"enospc", "eio", "term"}) {
        for (const round_fx::Point& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            RoundBoard b;
            b.packet(round_fx::round_packet());
            fx::RunResult r = b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}});
            EXPECT_EQ(r.exit_code, 1) << r.err;
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.err;
            round_fx::expect_round_complete(b);
        }
    }
}

TEST(ImportFaults, PowerCutAtEveryPointLosesOnlyWhatARerunBringsBackOnce) {
    round_fx::FastBoards fast;
    const std::vector<round_fx::Point> points = round_points();
    // What was not synced is undone: file data since its last sync,
    // directory entries since their directory's. The disk may also have
    // written some files' pages back before the cut, and lost the others':
    // the area files' kept while the progress file's are lost, and the
    // other way round.
    for (const char* kept : {"", ".MES,.TX", ".MES", ".VIP", ".LNK,.MID"}) {
        for (const round_fx::Point& p : points) {
            SCOPED_TRACE(std::string("power cut at ") + p.number + " " + p.op + " " + p.name + ", kept: " + kept);
            RoundBoard b;
            b.packet(round_fx::round_packet());
            fx::RunResult r =
                b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", "cut"}, {"VELTO_FAULT_CUT_KEEP", kept}});
            EXPECT_EQ(r.exit_code, 99);
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.err;
            round_fx::expect_round_complete(b);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(ImportFaults, BoardAppendsBetweenAStoppedRunAndTheRerunStayWhole) {
    round_fx::FastBoards fast;
    const std::vector<round_fx::Point> points = round_points();
    for (const round_fx::Point& p : points) {
        SCOPED_TRACE("killed at " + p.number + " " + p.op + " " + p.name);
        RoundBoard b;
        b.packet(round_fx::round_packet());
        fx::RunResult r = b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", "exit"}});
        EXPECT_EQ(r.exit_code, 99);
        const fx::BaseMessage local3 = append_local(b, 3, "local 3");
        const fx::BaseMessage local4 = append_local(b, 4, "local 4");
        fx::RunResult again = b.run();
        EXPECT_EQ(again.exit_code, 1) << again.err;
        // The board's messages stand where it put them, whole, with their
        // numbers; the round's messages are there once besides them.
        for (const auto& [n, local] : {std::pair{3, local3}, std::pair{4, local4}}) {
            int found = 0;
            for (const fx::BaseMessage& m : b.read(n).messages)
                if (m.lines == S{local.lines}) {
                    ++found;
                    EXPECT_EQ(m.number, local.number);
                    EXPECT_EQ(m.export_flag, 'Y');
                }
            EXPECT_EQ(found, 1) << "area " << n;
        }
        round_fx::expect_round_complete(b);
    }
}

// Every open for reading and every read of a round failing, or coming up
// short as if the file ended there: the run says so when it failed, nothing
// it could not read passes for missing (the board's own link record stays),
// and a clean rerun leaves each message once.
TEST(ImportFaults, EveryReadFailingOrCutShortThenARerunLeavesEachMessageOnce) {
    round_fx::FastBoards fast;
    RoundBoard probe;
    probe.packet(round_fx::round_packet());
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "read,open"}});
    round_fx::expect_round_complete(probe);
    const std::vector<round_fx::Point> points = round_fx::points_of(trace);
    ASSERT_GT(points.size(), 10u);
    const fx::Bytes seeded = fx::link_file({{{2, 250, 9}, 0x100, 1}});
    for (const char* action : {"eio", "short"}) {
        for (const round_fx::Point& p : points) {
            SCOPED_TRACE(std::string(action) + " at " + p.number + " " + p.op + " " + p.name);
            RoundBoard b;
            b.packet(round_fx::round_packet());
            fx::RunResult r =
                b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", action}, {"VELTO_FAULT_OPS", "read,open"}});
            // (A failed open is tried again, as when another node holds the file.)
            if (std::string(action) == "eio" && p.op == "read") {
                const std::string told = fx::read_text(b.dir / "VELTO.LOG") + r.out + r.err;
                EXPECT_NE(told.find(" !!! "), std::string::npos) << told;
            }
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.err;
            round_fx::expect_round_complete(b);
            const fx::Bytes links = b.links(3);
            bool kept = false;
            for (std::size_t at = 0; at + seeded.size() <= links.size(); at += seeded.size())
                kept = kept || std::equal(seeded.begin(), seeded.end(), links.begin() + static_cast<long>(at));
            EXPECT_TRUE(kept);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(ImportFaults, AnAreaWhoseStoppedImportCannotBeCheckedTakesNothingMoreUntilItCan) {
    round_fx::FastBoards fast;
    std::string kill_at;
    for (const round_fx::Point& p : round_points())
        if (p.op == "write" && p.name == "MSGBASE/4.MES") kill_at = p.number;
    ASSERT_FALSE(kill_at.empty());
    RoundBoard b;
    b.packet(round_fx::round_packet());
    EXPECT_EQ(b.run({{"VELTO_FAULT_AT", kill_at}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    // ECHO2's text file is away at the next start: what the stopped run put
    // into the area cannot be checked, so nothing more goes in.
    std::filesystem::rename(b.msgbase() + "/4.TX", b.msgbase() + "/4.TX.away");
    b.run();
    EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
    std::vector<std::string> log = b.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        im::error("Area# 4 (ECHO2): an import stopped earlier could not be checked ... skipping.")),
              log.end());
    std::filesystem::rename(b.msgbase() + "/4.TX.away", b.msgbase() + "/4.TX");
    b.run();
    round_fx::expect_round_complete(b);
}

}  // namespace
