// A name holding a NUL (read from a damaged journal or progress file) names
// no file: the system would see only the part before it, an existing file or
// directory of the board. Nothing is found, opened, removed or replaced; a
// journal entry of such a name stops the start at once instead of searching
// every message number for a free name.
#include <gtest/gtest.h>

#include <string>

#include "common/journal.h"
#include "fixture/scoped.h"
#include "fixture/state_reset.h"
#include "kit/msgbase_fixture.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

std::string with_nul(const char* before, const char* after) { return std::string(before) + '\0' + after; }

TEST(NulNames, NameNothing) {
    fx::reset_all_state();
    fx::TempDir d;
    fx::ScopedCwd cwd(d.path());
    fx::make_dirs(d / "MAILER");
    fx::write_text(d / "KEEP.TXT", "the board's");
    fx::write_text(d / "NEW.TMP", "new");
    const std::string file = with_nul("KEEP.TXT", "junk"), dir = with_nul("MAILER", "\\1.MSG");

    for (const std::string& name : {file, dir}) {
        SCOPED_TRACE(fx::escape_bytes(name));
        EXPECT_FALSE(platform::file_exists(name));
        platform::FileError err = platform::FileError::none;
        EXPECT_EQ(platform::open_file(name, "rb", &err), nullptr);
        EXPECT_FALSE(platform::remove_file(name));
        EXPECT_FALSE(platform::replace_file("NEW.TMP", name, false));
        bool exists = true;
        EXPECT_FALSE(platform::link_exclusive("NEW.TMP", name, &exists, false));
        EXPECT_FALSE(exists);
    }
    EXPECT_EQ(fx::read_text(d / "KEEP.TXT"), "the board's");
    EXPECT_EQ(fx::read_text(d / "NEW.TMP"), "new");
    fx::reset_all_state();
}

TEST(NulNames, AJournalEntryOfOneEndsTheStart) {
    fx::TempDir d;
    fx::make_dirs(d / "MAILER");
    fx::write_text(d / "MAILER/VT0000000D.TMP", "netmail");
    const std::string journal =
        "VELTO JOURNAL 1\nM\tMAILER\\VT0000000D.TMP\t" + with_nul("MAILER", "\\1.MSG") + "\nEND 1\n";
    fx::write_file(d / "VELTO.JNL", fx::Bytes(journal.begin(), journal.end()));
    EXPECT_EXIT(
        {
            fx::ScopedCwd cwd(d.path());
            replay_journal();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(fx::read_text(d / "MAILER/VT0000000D.TMP"), "netmail");
    EXPECT_EQ(fx::read_file(d / "VELTO.JNL"), fx::Bytes(journal.begin(), journal.end()));
}

}  // namespace
