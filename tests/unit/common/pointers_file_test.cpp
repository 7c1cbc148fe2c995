// POINTERS.IDX: loading, the serial rule, the atomic save and the files that
// must stop the run.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/tracked.h"
#include "fixture/unit_test.h"
#include "kit/msgbase_fixture.h"
#include "fixture/scoped.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Takes the high-pointer file through its byte layout, a load, edits in memory and a save, then
// through the cases where the program must exit. The fixture's tests run with their temporary
// directory as the current folder, because load_high_pointers and save_high_pointers take no path.
// The serial at the front of the file is weighed against a fixed clock, so the expected numbers
// are exact. Saving takes the loaded table away from the caller; a test that does not save
// releases it itself. Cases that end the program run in a child process, and the parent then
// checks what is left on disk.
constexpr std::uint32_t kNow = 1700000000;

// Hand-built bytes with a distinct value in every field; a torn tail (the
// last 3 bytes) is no entry.
TEST(PointersRecord, GoldenBytes) {
    // Numbers are stored low byte first: 04 03 02 01 is the serial 0x01020304. The last entry is
    // made of bytes above 0x7F, which would come out wrong if a byte were sign-extended while
    // being put together.
    const std::vector<std::uint8_t> golden = {0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11,
                                              0x24, 0x23, 0x22, 0x21, 0xF4, 0xF3, 0xF2, 0xF1};
    const PointersFile want{0x01020304, {0x11121314, 0x21222324, 0xF1F2F3F4}};
    EXPECT_EQ(decode_pointers(golden), want);
    // Filled with 0xEE so that a byte the encoder skips shows up as a difference.
    std::vector<std::uint8_t> out(golden.size(), 0xEE);
    encode_pointers(want, out);
    EXPECT_EQ(out, golden);

    // 19 bytes are 4 for the serial and 15 for entries: three whole entries with 3 bytes over.
    std::vector<std::uint8_t> torn = golden;
    torn.insert(torn.end(), {0x31, 0x32, 0x33});
    EXPECT_EQ(decode_pointers(torn), want);
    EXPECT_EQ(decode_pointers(std::span<const std::uint8_t>(golden.data(), 4)), (PointersFile{0x01020304, {}}));
}

std::time_t fixed_now() { return kNow; }
void no_wait() {}

class PointersTest : public fx::UnitTest {
protected:
    PointersTest() : UnitTest("VeltoOut") {}
    void SetUp() override {
        // The base set-up goes first, so the clock and log set after it are the ones in force
        // during the test.
        UnitTest::SetUp();
        platform::set_clock({fixed_now, no_wait});
        open_log();
    }
    fx::Bytes pointers_bytes() { return fx::read_file(dir_ / "POINTERS.IDX"); }

    fx::ScopedCwd cwd_{dir_.path()};  // POINTERS.IDX is found in the current folder
};

TEST_F(PointersTest, FirstRunWithAreasThreeAndSeven) {
    HighPointers t = load_high_pointers(7);
    ASSERT_NE(t.high, nullptr);
    EXPECT_EQ(t.count, 7);
    // The table is indexed by area number and has room past count: with count 7, indexes 0 to 9
    // must be readable and zero. Index 0 belongs to no area.
    for (int n = 0; n < 7 + 3; ++n) EXPECT_EQ(t.high[n], 0u) << n;
    EXPECT_EQ(msgid_serial_now(), kNow);
    t.high[3] = 12;
    t.high[7] = 0x01020304;
    save_high_pointers(t);
    // The save clears the caller's pointer, so t must be loaded again before its entries are used.
    EXPECT_EQ(t.high, nullptr);

    fx::Bytes want;
    fx::put32(want, kNow);
    // Slot 0 is not written, so area n lies at byte 4 * n: the 12 of area 3 starts at byte 12, and
    // area 7 ends the file at 4 + 7 * 4 = 32.
    for (std::uint32_t v : {0u, 0u, 12u, 0u, 0u, 0u, 0x01020304u}) fx::put32(want, v);
    EXPECT_EQ(pointers_bytes(), want);  // 32 bytes, the serial first
    EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"POINTERS.IDX", "TEST.LOG"}));
}

// The file has ten entries, but the highest area asked for is 7. Entries 8 to 10 are dropped at
// the load, so the save shrinks the file from 4 + 40 = 44 bytes to 4 + 28 = 32.
TEST_F(PointersTest, LongerFileIsReadUpToTheHighestAreaAndSavedShorter) {
    fx::PointersFile old{.serial = kNow + 100, .high = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    fx::write_pointers(dir_.path(), old);
    ASSERT_EQ(pointers_bytes().size(), 44u);
    debug_mode = 1;
    HighPointers t = load_high_pointers(7);
    EXPECT_EQ(t.count, 7);
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(t.high[n], static_cast<std::uint32_t>(n));
    EXPECT_EQ(t.high[8], 0u);  // never read from the file
    EXPECT_EQ(t.high[9], 0u);
    EXPECT_EQ(msgid_serial_now(), kNow + 100);  // ahead of the clock: kept
    t.high[5] = 0xAABBCCDD;
    save_high_pointers(t);

    fx::Bytes b = pointers_bytes();
    ASSERT_EQ(b.size(), 32u);
    // Area 5 starts at byte 4 * 5 = 20, low byte first.
    EXPECT_EQ(fx::Bytes(b.begin() + 20, b.begin() + 24), (fx::Bytes{0xDD, 0xCC, 0xBB, 0xAA}));  // area 5
    auto p = fx::read_pointers(dir_.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (fx::PointersFile{.serial = kNow + 100, .high = {1, 2, 3, 4, 0xAABBCCDD, 6, 7}}));

    std::string log = log_text();
    std::size_t a = log.find(" +  POINTERS.IDX contains 10 high pointers.\n");
    std::size_t c = log.find(" +  Pointers loaded: 10 ... total: 7.\n");
    std::size_t s = log.find(" +  Saving 7 high pointers.\n");
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_NE(c, std::string::npos) << log;
    EXPECT_NE(s, std::string::npos) << log;
    EXPECT_LT(a, c);
}

// The serial in use is the larger of the stored one and the clock: kNow - 3600 is raised to kNow,
// while kNow + 1 stays. 0xFFFFFFF0 stays too; a signed comparison would take it for -16 and raise
// it.
TEST_F(PointersTest, SerialBehindTheClockIsRaised) {
    struct Case {
        std::uint32_t stored, want;
    } cases[] = {{kNow - 3600, kNow}, {kNow, kNow}, {kNow + 1, kNow + 1}, {0xFFFFFFF0u, 0xFFFFFFF0u}};
    for (const Case& c : cases) {
        // Clears what the previous case left in the module, so each serial is judged by the clock
        // and this file alone.
        reset_pointers_state();
        fx::write_pointers(dir_.path(), {.serial = c.stored, .high = {9}});
        HighPointers t = load_high_pointers(1);
        EXPECT_EQ(msgid_serial_now(), c.want) << c.stored;
        EXPECT_EQ(t.high[1], 9u);
        save_high_pointers(t);
    }
}

TEST_F(PointersTest, ShortFilesLeaveTheMissingAreasAtZero) {
    struct Case {
        fx::Bytes bytes;
        std::vector<std::uint32_t> want;  // areas 1..3
    } cases[] = {
        {{1, 0, 0, 0}, {0, 0, 0}},
        {{1, 0, 0, 0, 5, 0, 0, 0}, {5, 0, 0}},
        {{1, 0, 0, 0, 5, 0, 0, 0, 6, 0}, {5, 0, 0}},  // a part entry is not an entry
    };
    for (const Case& c : cases) {
        fx::write_file(dir_ / "POINTERS.IDX", c.bytes);
        HighPointers t = load_high_pointers(3);
        EXPECT_EQ((std::vector<std::uint32_t>{t.high[1], t.high[2], t.high[3]}), c.want);
        // Nothing is saved here, so the table has to be released by hand.
        free_tracked(t.high);
    }
}

TEST_F(PointersTest, FailedSaveLeavesTheOldFileAndEndsTheRun) {
    fx::PointersFile old{.serial = 77, .high = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    fx::write_pointers(dir_.path(), old);
    fx::Bytes before = pointers_bytes();
    // The save fails in the child: by a disk that refuses the new file's
    // bytes (room for the console line, not for 1000 areas), or by no file
    // handle left for the temporary file.
    for (bool disk_full : {true, false}) {
        // The save must end the process, hence the child. Both limits are set after the load, so
        // they hit the save alone: 1000 areas need 4004 bytes, more than the 1000 allowed. Both
        // failures must give the same message and exit code.
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the console line, for the matcher
                HighPointers t = load_high_pointers(1000);
                t.high[1] = 1000;
                std::optional<fx::ScopedFileSizeLimit> full;
                std::optional<fx::ScopedNoMoreFiles> no_files;
                if (disk_full) full.emplace(1000);
                else no_files.emplace();
                save_high_pointers(t);
                std::_Exit(0);  // not reached
            },
            ::testing::ExitedWithCode(1), "VeltoOut: POINTERS.IDX: No such file\n");
        // Byte for byte the old file: a save that wrote into it directly would have cut or changed
        // it before failing.
        EXPECT_EQ(pointers_bytes(), before);
        EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"POINTERS.IDX", "TEST.LOG"}));  // no temp left
    }
}

TEST_F(PointersTest, UnusableFilesEndTheRunBeforeAnythingIsWritten) {
    // An empty file counts as damaged, not as a first run. The last case makes a directory called
    // POINTERS.IDX, a name that exists but cannot be read as a file.
    struct Case {
        const char* name;
        void (*make)(const std::string& dir);
        const char* message;
    } cases[] = {
        {"2 bytes", [](const std::string& d) { fx::write_file(d + "/POINTERS.IDX", {1, 2}); },
         " !!! POINTERS.IDX is damaged (2 bytes, too short for its serial)... exiting.\n"},
        {"empty", [](const std::string& d) { fx::write_file(d + "/POINTERS.IDX", {}); },
         " !!! POINTERS.IDX is damaged (0 bytes, too short for its serial)... exiting.\n"},
        {"cannot be read", [](const std::string& d) { fx::make_dirs(d + "/POINTERS.IDX"); },
         " !!! POINTERS.IDX exists but cannot be read... exiting.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::TempDir d;
        c.make(d.path());
        std::vector<std::string> names_before = fx::list_dir(d.path());
        // Gives no bytes when the name is a directory, so the same comparison serves all three
        // cases.
        auto bytes_of = [&] {
            return std::filesystem::is_regular_file(d / "POINTERS.IDX") ? fx::read_file(d / "POINTERS.IDX") : fx::Bytes{};
        };
        fx::Bytes bytes_before = bytes_of();
        // The child inherits the current folder, so it is changed before the fork and changed back
        // before d goes away.
        ASSERT_EQ(chdir(d.path().c_str()), 0);
        // The message is looked for in RUN.LOG, not on the console, so the pattern is empty.
        // Should the load return, the child would go on to the save and _Exit(0), and the exit
        // code would give it away.
        EXPECT_EXIT(
            {
                std::FILE* log = std::fopen("RUN.LOG", "a");
                set_log_file(log);
                HighPointers t = load_high_pointers(3);
                save_high_pointers(t);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        std::string log = fx::read_text(d / "RUN.LOG");
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        std::vector<std::string> names_after = fx::list_dir(d.path());
        // The child made RUN.LOG after names_before was taken, so it is left out of the
        // comparison.
        names_after.erase(std::remove(names_after.begin(), names_after.end(), "RUN.LOG"), names_after.end());
        EXPECT_EQ(names_after, names_before);
        EXPECT_EQ(bytes_of(), bytes_before);
    }
}

}  // namespace
