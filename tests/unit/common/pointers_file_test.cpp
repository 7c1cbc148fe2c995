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

// The clock reading every test here runs at; stored serials are chosen as offsets from it, so it
// decides which of them get raised.
constexpr std::uint32_t kNow = 1700000000;

// Hand-built bytes with a distinct value in every field; a torn tail (the
// last 3 bytes) is no entry.
TEST(PointersRecord, GoldenBytes) {
    // Four little-endian 32-bit words, the serial and then the pointers from area 1 on: 04 03 02
    // 01 reads as 0x01020304. The last word has its top bit set, so a decoder that sign-extends
    // bytes would be caught.
    const std::vector<std::uint8_t> golden = {0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11,
                                              0x24, 0x23, 0x22, 0x21, 0xF4, 0xF3, 0xF2, 0xF1};
    const PointersFile want{0x01020304, {0x11121314, 0x21222324, 0xF1F2F3F4}};
    EXPECT_EQ(decode_pointers(golden), want);
    // Filled with 0xEE, a value golden does not contain, so a byte that encode_pointers leaves
    // unwritten shows up in the comparison.
    std::vector<std::uint8_t> out(golden.size(), 0xEE);
    encode_pointers(want, out);
    EXPECT_EQ(out, golden);

    std::vector<std::uint8_t> torn = golden;
    torn.insert(torn.end(), {0x31, 0x32, 0x33});
    EXPECT_EQ(decode_pointers(torn), want);
    // Four bytes are the smallest usable file: a serial and an empty list of pointers.
    EXPECT_EQ(decode_pointers(std::span<const std::uint8_t>(golden.data(), 4)), (PointersFile{0x01020304, {}}));
}

std::time_t fixed_now() { return kNow; }
// Returns at once; with fixed_now giving the same second on each call, time stands still for the
// whole test.
void no_wait() {}

class PointersTest : public fx::UnitTest {
protected:
    PointersTest() : UnitTest("VeltoOut") {}
    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({fixed_now, no_wait});
        open_log();
    }
    fx::Bytes pointers_bytes() { return fx::read_file(dir_ / "POINTERS.IDX"); }
    // The LOG_ERROR lines written since offset at.
    std::string error_lines(std::size_t at) {
        // at has to be an offset taken from this same log earlier, since substr throws when it
        // lies past the end.
        std::string lines, log = log_text().substr(at);
        for (std::size_t i = 0, end; i < log.size(); i = end + 1) {
            end = log.find('\n', i);
            // A last line without a line feed ends at the end of the log; the substr below then
            // asks for one character too many, which it clamps.
            if (end == std::string::npos) end = log.size();
            if (log.compare(i, 5, " !!! ") == 0) lines += log.substr(i, end + 1 - i);
        }
        return lines;
    }

    // dir_ comes from the base class, so it is constructed before this member uses its path and is
    // still there when this member is destroyed.
    fx::ScopedCwd cwd_{dir_.path()};  // POINTERS.IDX is found in the current folder
};

// With no POINTERS.IDX in the folder, load succeeds with a zeroed table and a serial taken from
// the clock.
TEST_F(PointersTest, FirstRunWithAreasThreeAndSeven) {
    HighPointers t;
    ASSERT_EQ(t.load(7), PointersLoad::loaded);
    ASSERT_TRUE(t.loaded());
    EXPECT_EQ(t.count(), 7);
    // The range goes beyond the areas on both sides: index 0, which is no area, and 8 and 9, above
    // the highest one, must read as 0 too.
    for (int n = 0; n < 7 + 3; ++n) EXPECT_EQ(t[n], 0u) << n;
    // The file saved below is still expected to hold kNow, so asking for the serial here must not
    // change what gets stored.
    EXPECT_EQ(t.serial().next(), kNow);
    t[3] = 12;
    t[7] = 0x01020304;
    ASSERT_EQ(t.save(), PointersSave::saved);
    // A successful save gives the table up; after a failed one it stays loaded, as
    // FailedSaveLeavesTheOldFile checks.
    EXPECT_FALSE(t.loaded());

    fx::Bytes want;
    fx::put32(want, kNow);
    // Area n sits at byte 4 * n because the serial fills the first word: area 3 at 12, area 7 at
    // 28, which makes 4 + 7 * 4 = 32 bytes.
    for (std::uint32_t v : {0u, 0u, 12u, 0u, 0u, 0u, 0x01020304u}) fx::put32(want, v);
    EXPECT_EQ(pointers_bytes(), want);  // 32 bytes, the serial first
    EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"POINTERS.IDX", "TEST.LOG"}));
}

TEST_F(PointersTest, LongerFileIsReadUpToTheHighestAreaAndSavedShorter) {
    fx::PointersFile old{.serial = kNow + 100, .high = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    fx::write_pointers(dir_.path(), old);
    ASSERT_EQ(pointers_bytes().size(), 44u);
    debug_mode = 1;
    HighPointers t;
    ASSERT_EQ(t.load(7), PointersLoad::loaded);
    EXPECT_EQ(t.count(), 7);
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(t[n], static_cast<std::uint32_t>(n));
    EXPECT_EQ(t[8], 0u);  // never read from the file
    EXPECT_EQ(t[9], 0u);
    EXPECT_EQ(t.serial().next(), kNow + 100);  // ahead of the clock: kept
    t[5] = 0xAABBCCDD;
    ASSERT_EQ(t.save(), PointersSave::saved);

    fx::Bytes b = pointers_bytes();
    ASSERT_EQ(b.size(), 32u);
    // Area 5 starts at byte 4 * 5 = 20, lowest byte first.
    EXPECT_EQ(fx::Bytes(b.begin() + 20, b.begin() + 24), (fx::Bytes{0xDD, 0xCC, 0xBB, 0xAA}));  // area 5
    auto p = fx::read_pointers(dir_.path());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (fx::PointersFile{.serial = kNow + 100, .high = {1, 2, 3, 4, 0xAABBCCDD, 6, 7}}));

    std::string log = log_text();
    std::size_t a = log.find(" +  POINTERS.IDX contains 10 high pointers.\n");
    // The first figure counts the entries in the file, the second the areas asked for, so 10 and 7
    // differ here.
    std::size_t c = log.find(" +  Pointers loaded: 10 ... total: 7.\n");
    std::size_t s = log.find(" +  Saving 7 high pointers.\n");
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_NE(c, std::string::npos) << log;
    EXPECT_NE(s, std::string::npos) << log;
    EXPECT_LT(a, c);
}

TEST_F(PointersTest, SerialBehindTheClockIsRaised) {
    struct Case {
        std::uint32_t stored, want;
    } cases[] = {{kNow - 3600, kNow}, {kNow, kNow}, {kNow + 1, kNow + 1}, {0xFFFFFFF0u, 0xFFFFFFF0u}};
    for (const Case& c : cases) {
        fx::write_pointers(dir_.path(), {.serial = c.stored, .high = {9}});
        HighPointers t;
        ASSERT_EQ(t.load(1), PointersLoad::loaded);
        EXPECT_EQ(t.serial().next(), c.want) << c.stored;
        EXPECT_EQ(t[1], 9u);
        ASSERT_EQ(t.save(), PointersSave::saved);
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
    // The serial of 1 in these files is far behind the clock, but only the pointers matter here.
    // In the 10-byte file, area 1 is whole and two bytes remain, so area 2 reads 0 and not 6.
    for (const Case& c : cases) {
        fx::write_file(dir_ / "POINTERS.IDX", c.bytes);
        HighPointers t;
        ASSERT_EQ(t.load(3), PointersLoad::loaded);
        EXPECT_EQ((std::vector<std::uint32_t>{t[1], t[2], t[3]}), c.want);
    }
}

// A save that fails leaves the old file, no temporary and the table loaded;
// the driver ends the run on the result.
TEST_F(PointersTest, FailedSaveLeavesTheOldFile) {
    fx::PointersFile old{.serial = 77, .high = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    fx::write_pointers(dir_.path(), old);
    fx::Bytes before = pointers_bytes();
    // By a disk that refuses the new file's bytes (room for the log line,
    // not for 1000 areas), or by no file handle left for the temporary file.
    for (bool disk_full : {true, false}) {
        SCOPED_TRACE(disk_full ? "disk full" : "no file handle");
        // Taken anew on each turn, so that the error line of the first failure is not counted
        // again in the second.
        const std::size_t log_at = log_text().size();
        HighPointers t;
        // 1000 areas need 4 + 4 * 1000 = 4004 bytes, well over the 1000-byte limit set below.
        ASSERT_EQ(t.load(1000), PointersLoad::loaded);
        t[1] = 1000;
        PointersSave r;
        {
            // Only one of the two limits is set per turn. Both end with this block, before the
            // checks below open files and read the log again; r is declared outside so that the
            // result outlives them.
            std::optional<fx::ScopedFileSizeLimit> full;
            std::optional<fx::ScopedNoMoreFiles> no_files;
            if (disk_full)
                full.emplace(1000);
            else
                no_files.emplace();
            r = t.save();
        }
        EXPECT_EQ(r, PointersSave::not_written);
        EXPECT_TRUE(t.loaded());
        EXPECT_EQ(error_lines(log_at), " !!! POINTERS.IDX: No such file\n");
        EXPECT_EQ(pointers_bytes(), before);
        EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"POINTERS.IDX", "TEST.LOG"}));  // no temp left
    }
}

// A file that is there but gives no serial is no first run: nothing is
// loaded, the line says why, and nothing is written.
TEST_F(PointersTest, UnusableFilesAreNoFirstRun) {
    struct Case {
        const char* name;
        // Puts the unusable POINTERS.IDX into dir; the lambdas capture nothing, so they convert to
        // this plain function pointer.
        void (*make)(const std::string& dir);
        PointersLoad result;
        const char* message;
    } cases[] = {
        {"2 bytes", [](const std::string& d) { fx::write_file(d + "/POINTERS.IDX", {1, 2}); }, PointersLoad::damaged,
         " !!! POINTERS.IDX is damaged (2 bytes, too short for its serial)... exiting.\n"},
        {"empty", [](const std::string& d) { fx::write_file(d + "/POINTERS.IDX", {}); }, PointersLoad::damaged,
         " !!! POINTERS.IDX is damaged (0 bytes, too short for its serial)... exiting.\n"},
        {"cannot be read", [](const std::string& d) { fx::make_dirs(d + "/POINTERS.IDX"); }, PointersLoad::unreadable,
         " !!! POINTERS.IDX exists but cannot be read... exiting.\n"},
        {"read fails",
         [](const std::string& d) {
             // A well-formed file of 16 bytes, so the only thing that can make this load fail is
             // the injected fault.
             fx::write_pointers(d, {.serial = 5, .high = {1, 2, 3}});
             platform::IoFault read_fault;
             read_fault.at = 1;
             // ops is a set of bits, one for each IoOp; only the bit for read is set, so the fault
             // does not cover other operations.
             read_fault.ops = 1u << static_cast<unsigned>(platform::IoOp::read);
             platform::set_io_fault(read_fault);
         },
         PointersLoad::read_failed, " !!! POINTERS.IDX exists but cannot be read (Input/output error) ... exiting.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, because one case leaves a folder under the very name where
        // the next needs a file. It is declared before the change into it, so it is removed only
        // after that change has ended.
        fx::TempDir d;
        auto bytes_of = [&] {
            // In the "cannot be read" case the name belongs to a folder, which has no bytes to
            // compare; the listing of names covers it instead.
            return std::filesystem::is_regular_file(d / "POINTERS.IDX") ? fx::read_file(d / "POINTERS.IDX") : fx::Bytes{};
        };
        fx::ScopedCwd here(d.path());
        const std::size_t log_at = log_text().size();
        c.make(d.path());
        // Both snapshots follow make, so they hold the unusable state itself, and any difference
        // afterwards comes from load.
        const std::vector<std::string> names_before = fx::list_dir(d.path());
        const fx::Bytes bytes_before = bytes_of();
        HighPointers t;
        EXPECT_EQ(t.load(3), c.result);
        // Cleared right after the load, so that the fault cannot reach the checks below or a later
        // test; in the cases that set none this changes nothing.
        platform::reset_io_faults();
        EXPECT_FALSE(t.loaded());
        EXPECT_EQ(error_lines(log_at), c.message);
        EXPECT_EQ(fx::list_dir(d.path()), names_before);
        EXPECT_EQ(bytes_of(), bytes_before);
    }
}

}  // namespace
