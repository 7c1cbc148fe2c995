// The run journal in-process: whoever removes stale temporaries completes a
// committed run first, and a replay puts each kind of entry in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/journal.h"
#include "common/run.h"
#include "common/tracked.h"
#include "fixture/scoped.h"
#include "fixture/state_reset.h"
#include "kit/util.h"

namespace {

TEST(RunJournal, StaleTemporariesAreRemovedOnlyAfterACommittedRunIsCompleted) {
    fx::reset_all_state();
    fx::TempDir d;
    fx::ScopedCwd cwd(d.path());
    fx::make_dirs(d / "OUT");
    // A committed run: the pointers file and a packet still under their
    // temporary names; the packet's name was taken meanwhile, and one
    // packet was linked before the stop (only its temporary name is left).
    fx::write_text(d / "VT00000001.TMP", "pointers");
    fx::write_text(d / "OUT/VT00000002.TMP", "packet");
    fx::write_text(d / "OUT/00000006.PKT", "someone else's");
    fx::write_text(d / "OUT/VT00000003.TMP", "linked");
    ASSERT_EQ(::link((d / "OUT/VT00000003.TMP").c_str(), (d / "OUT/00002006.PKT").c_str()), 0);
    fx::write_text(d / "OUT/VT00000009.TMP", "stale, of no journal");
    fx::write_text(d / "VELTO.JNL",
                   "VELTO JOURNAL 1\n"
                   "R\tVT00000001.TMP\tPOINTERS.IDX\n"
                   "P\tOUT/VT00000002.TMP\tOUT/00000006.PKT\n"
                   "P\tOUT/VT00000003.TMP\tOUT/00002006.PKT\n"
                   "END 3\n");
    remove_stale_temporaries_in({"", "OUT/"});
    EXPECT_EQ(fx::read_text(d / "POINTERS.IDX"), "pointers");
    EXPECT_EQ(fx::read_text(d / "OUT/00000006.PKT"), "someone else's");
    EXPECT_EQ(fx::read_text(d / "OUT/00001006.PKT"), "packet");
    EXPECT_EQ(fx::read_text(d / "OUT/00002006.PKT"), "linked");
    EXPECT_EQ(fx::list_dir(d / "OUT"), (std::vector<std::string>{"00000006.PKT", "00001006.PKT", "00002006.PKT"}));
    EXPECT_FALSE(fx::file_exists(d / "VELTO.JNL"));
    fx::reset_all_state();
}

// A run that ends normally with a temporary still its own removes it at exit,
// even when the platform's tables were first used after the exit handler was
// set up (they must outlive it).
TEST(RunJournal, TemporariesLeftAtANormalExitAreRemoved) {
    fx::TempDir d;
    fx::make_dirs(d / "out");
    EXPECT_EXIT(
        {
            fx::ScopedCwd cwd(d.path());
            begin_board_run();
            std::string temp;
            std::FILE* f = open_temp_tracked("OUT\\X.LNK", temp);
            if (!f || std::fputs("half", f) < 0 || std::fflush(f) != 0) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fx::list_dir(d.path()), (std::vector<std::string>{"VELTO.LCK", "out"}));
    EXPECT_TRUE(fx::list_dir(d / "out").empty());
}

}  // namespace
