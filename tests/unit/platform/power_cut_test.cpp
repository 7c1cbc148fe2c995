// The emulated power cut: what it undoes must be what a real file system
// could lose, and no more, or the crash tests prove nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kit/util.h"
#include "platform/platform.h"

namespace {

bool same_inode(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// A file moved by a link and an unlink whose directory was not synced yet:
// after the cut both names hold the one file again (not a copy under the
// old name), so a check for the same file still sees one.
TEST(PowerCut, AnUndoneUnlinkBringsBackTheSameFileWhereAnotherNameHoldsIt) {
    fx::TempDir t;
    fx::make_dirs(t / "in");
    fx::make_dirs(t / "out");
    fx::write_text(t / "in/A", "synced before");
    EXPECT_EXIT(
        {
            platform::IoFault cut;
            cut.at = 4;  // the link, its directory's sync, the unlink, then the cut
            cut.action = platform::FaultAction::cut;
            platform::set_io_fault(cut);
            bool exists = false;
            if (!platform::link_exclusive(t / "in/A", t / "out/A", &exists)) std::exit(1);  // out/ synced
            platform::FileError e;
            std::FILE* f = platform::open_file(t / "in/other", "wb", &e);  // the cut
            (void)f;
            std::exit(2);
        },
        ::testing::ExitedWithCode(platform::kFaultExitCode), "");
    EXPECT_TRUE(fx::file_exists(t / "in/A"));
    EXPECT_TRUE(same_inode(t / "in/A", t / "out/A"));
    EXPECT_EQ(fx::read_text(t / "out/A"), "synced before");
    EXPECT_FALSE(fx::file_exists(t / "in/other"));

    // A name that had no other comes back with the content it had at its
    // last sync.
    fx::write_text(t / "in/B", "only name");
    EXPECT_EXIT(
        {
            platform::IoFault cut;
            cut.at = 2;
            cut.action = platform::FaultAction::cut;
            platform::set_io_fault(cut);
            platform::remove_file(t / "in/B");
            platform::FileError e;
            (void)platform::open_file(t / "in/other", "wb", &e);
            std::exit(2);
        },
        ::testing::ExitedWithCode(platform::kFaultExitCode), "");
    EXPECT_EQ(fx::read_text(t / "in/B"), "only name");
}

}  // namespace
