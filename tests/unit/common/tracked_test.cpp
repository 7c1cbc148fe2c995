// Tracked opens (retry loop, slots, traces), temp-file commits, memory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Exercises tracked opening and closing, temp files that are committed or discarded, and tracked
// memory, on real files in a temp directory. The fixture replaces the clock, so a wait in the
// retry loop returns at once and is counted in g_waits, which the tests compare with the number of
// attempts they expect. Trace tests send the log to a file and read it back. Calls that must end
// the program run in a death test's child process.
int g_waits = 0;
// A global because the clock hooks are lambdas without captures, and both have to reach it.
std::time_t g_now = 0;

class TrackedFiles : public fx::UnitTest {
protected:
    TrackedFiles() : UnitTest("VeltoOut") {}
    void SetUp() override {
        // The base set-up runs first, so the counter and the clock set below are the ones in force
        // when the test body starts.
        UnitTest::SetUp();
        g_waits = 0;
        g_now = 773867319;
        // The first hook tells the time and the second stands in for the wait: it sleeps for
        // nothing, counts the call and moves the time on by one second.
        platform::set_clock({[]() { return g_now; }, []() {
                                 ++g_waits;
                                 ++g_now;
                             }});
    }
    std::string path(const std::string& rel) { return dir_ / rel; }
};

TEST_F(TrackedFiles, MissingFileFailsAtOnce) {
    testing::internal::CaptureStdout();
    // The path has to be a named string, since open_tracked takes it by reference and rewrites it.
    std::string p = path("missing.dat");
    EXPECT_EQ(open_tracked(p, "rb"), nullptr);
    std::string q = path("nodir/x.pkt");
    EXPECT_EQ(open_tracked(q, "wb"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A missing file or directory will not appear by waiting, so the retry loop must not start.
    EXPECT_EQ(g_waits, 0);
}

TEST_F(TrackedFiles, UpperCasesThePathAndCreates) {
    std::string p = dir_.path() + "/new.pkt";
    std::FILE* f = open_tracked(p, "wb");
    ASSERT_NE(f, nullptr);
    std::string upper = dir_.path();
    // The cast matters because toupper is undefined for a negative char, which a byte above 0x7F
    // may be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The directory part is upper-cased too, not just the file name, and the caller sees the
    // change in its own string.
    EXPECT_EQ(p, upper + "/NEW.PKT");
    std::fputs("abc", f);
    EXPECT_EQ(file_length(f), 3u);
    // Moving to offset 1 first shows that file_length puts the position back after measuring.
    std::fseek(f, 1, SEEK_SET);
    EXPECT_EQ(file_length(f), 3u);
    EXPECT_EQ(std::ftell(f), 1);
    EXPECT_EQ(close_tracked(f), 0);
    EXPECT_TRUE(fx::file_exists(dir_ / "NEW.PKT"));
}

TEST_F(TrackedFiles, HeldFileRetriesThirtyTimes) {
    fx::write_text(path("HELD.DAT"), "x");
    platform::FileError err;
    // Opened through the platform layer and kept open, so that the tracked open below meets a file
    // in use.
    std::FILE* holder = platform::open_file(path("HELD.DAT"), "rb+", &err);
    ASSERT_NE(holder, nullptr);

    testing::internal::CaptureStdout();
    std::string p = path("held.dat");
    EXPECT_EQ(open_tracked(p, "rb"), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // There is one wait for each of the notices numbered 0 to 29, and then the call gives up with
    // null.
    EXPECT_EQ(g_waits, 30);
    std::string want;
    // Built after the call, when p already holds the upper-cased path that the notices show.
    for (int i = 0; i < 30; ++i) want += "******* [" + p + "] Network delay ... waiting for 30s ... " + std::to_string(i) + "\r";
    EXPECT_EQ(out, want);  // not a terminal: the line removal writes nothing
    std::fclose(holder);
}

TEST_F(TrackedFiles, AccessDeniedCountsAsAFailedAttempt) {
    // A directory can never be opened as a file: the answer is access denied
    // every time, and the loop must still end.
    fx::make_dirs(path("ADIR"));
    testing::internal::CaptureStdout();
    std::string p = path("adir");
    EXPECT_EQ(open_tracked(p, "rb+"), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_waits, 30);
}

// The holder is another process; the parent's clock tells it to let go at
// the third wait, so the fourth attempt opens the file.
int g_release_fd = -1;
// The end on which the child reports that it has closed the file. The wait hook captures nothing,
// so it finds both descriptors in globals.
int g_ack_fd = -1;

// The child opens the file and reports 'y'. The parent then fails three times, printing notices 0,
// 1 and 2; during the third wait the hook has the child close the file, and the fourth attempt
// succeeds.
TEST_F(TrackedFiles, RealConflictResolvedWhenHolderLetsGo) {
    fx::write_text(path("SHARED.DAT"), "data");
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    std::string shared = path("SHARED.DAT");
    // Empties the stdio buffers before the process is copied, so that pending output is not held
    // by both copies.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path and so never runs on into the test framework.
    // The exit codes 2, 3 and 4 tell which pipe step failed.
    if (pid == 0) {
        platform::FileError e;
        std::FILE* f = platform::open_file(shared, "rb+", &e);
        char c = f ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Blocks until the parent's hook sends a byte, which keeps the file held in the meantime.
        if (read(release[0], &c, 1) != 1) _exit(3);
        if (f) std::fclose(f);
        c = 'c';
        if (write(ready[1], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking for good.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    g_release_fd = release[1];
    g_ack_fd = ready[0];
    platform::set_clock({[]() { return g_now; }, []() {
                             if (++g_waits == 3) {
                                 char r = 'r', a = 0;
                                 if (write(g_release_fd, &r, 1) != 1) std::abort();
                                 // Waiting for the answer ensures that the file is closed before
                                 // the next attempt. Without it the count of three waits would
                                 // depend on scheduling.
                                 if (read(g_ack_fd, &a, 1) != 1) std::abort();
                             }
                         }});

    testing::internal::CaptureStdout();
    std::string p = shared;
    std::FILE* f = open_tracked(p, "rb+");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_waits, 3);
    EXPECT_NE(out.find("waiting for 30s ... 2\r"), std::string::npos);
    EXPECT_EQ(out.find("waiting for 30s ... 3\r"), std::string::npos);
    close_tracked(f);
    int status = 0;
    // Collects the child; status 0 means that it got through its pipe steps.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(release[1]);
}

TEST_F(TrackedFiles, DebugTracesNameTheFile) {
    std::FILE* logf = std::fopen(path("trace.log").c_str(), "w");
    set_log_file(logf);
    debug_mode = 1;
    // The traces must be built without this shared buffer, because a caller may have text waiting
    // in it.
    std::snprintf(msg_buffer, kMsgBufferSize, "a caller's message");
    testing::internal::CaptureStdout();
    std::string p = path("t.dat");
    std::FILE* f = open_tracked(p, "wb");
    ASSERT_NE(f, nullptr);
    char ptr[16];
    // The pointer is formatted before the close, since its value may not be used once the file is
    // closed. The memory block below is treated the same way.
    format_pointer(ptr, f);
    close_tracked(f);
    std::string q = path("none.dat");
    EXPECT_EQ(open_tracked(q, "rb"), nullptr);
    void* block = alloc_tracked(40);
    char bptr[16];
    format_pointer(bptr, block);
    free_tracked(block);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(msg_buffer, "a caller's message");  // traces leave it alone
    // The log is read back through a second open, which sees just what has been flushed.
    std::fflush(logf);
    std::string t = fx::read_text(path("trace.log"));
    EXPECT_NE(t.find(" fop   fopen() ... \"" + p + "\" in \"wb\" mode >>> OK (" + ptr + ")\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" fcl   fclose() ... \"" + p + "\" (" + ptr + ")\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" !!!   fopen() ... \"" + q + "\" in \"rb\" mode >>> ERROR (0000:0000)\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" all     Allocated 40 bytes of memory at " + std::string(bptr) + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" fre     Freeing memory from: " + std::string(bptr) + "\n"), std::string::npos) << t;
    // The log lets go of the file before it is closed, so later messages do not go to a dead
    // stream.
    set_log_file(nullptr);
    std::fclose(logf);
}

TEST_F(TrackedFiles, FullSlotTableStillOpensAndCloses) {
    std::FILE* logf = std::fopen(path("trace.log").c_str(), "w");
    set_log_file(logf);
    std::vector<std::FILE*> files;
    // Two more files than there are slots, so the last two are open but not recorded.
    for (int i = 0; i < kOpenFileSlots + 2; ++i) {
        std::string p = path("F" + std::to_string(i) + ".DAT");
        std::FILE* f = open_tracked(p, "wb");
        ASSERT_NE(f, nullptr) << i;
        files.push_back(f);
    }
    debug_mode = 1;
    testing::internal::CaptureStdout();
    char ptr[16];
    format_pointer(ptr, files.back());
    // Closed first, while the table is still full. With no slot there is no name to show, so the
    // trace expected below has the pointer alone.
    EXPECT_EQ(close_tracked(files.back()), 0);  // never recorded: closed all the same
    files.pop_back();
    for (std::FILE* f : files) EXPECT_EQ(close_tracked(f), 0);
    testing::internal::GetCapturedStdout();
    std::fflush(logf);
    std::string t = fx::read_text(path("trace.log"));
    EXPECT_NE(t.find(" fcl   fclose() ... (" + std::string(ptr) + ")\n"), std::string::npos) << t;
    set_log_file(nullptr);
    std::fclose(logf);
}

TEST_F(TrackedFiles, LongPathsAreKeptWhole) {
    std::string deep = dir_.path();
    // Each part adds 31 characters, so six add 186 and pass the 150 checked below whatever the
    // temp directory is called.
    for (int i = 0; i < 6; ++i) deep += "/A_RATHER_LONG_DIRECTORY_NAME_" + std::to_string(i);
    fx::make_dirs(deep);
    std::string p = deep + "/FILE.DAT";
    ASSERT_GT(p.size(), 150u);
    std::FILE* f = open_tracked(p, "wb");
    ASSERT_NE(f, nullptr);
    // The 9 is the length of "/FILE.DAT"; an unchanged total shows that nothing was cut.
    EXPECT_EQ(p.size(), deep.size() + 9);
    close_tracked(f);
    EXPECT_TRUE(fx::file_exists(deep + "/FILE.DAT"));
}

TEST_F(TrackedFiles, OpenOrExitEndsTheRun) {
    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program.
    EXPECT_EXIT(
        {
            std::string p = path("nowhere/x.log");
            (void)open_or_exit(p, "at");
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(TrackedFiles, CommitReplace) {
    std::string final_path = path("AREA.LNK");
    fx::write_text(final_path, "old");
    std::string temp;
    // The temp name comes back in the second argument and is needed again to commit or discard.
    // Being in the same directory lets the file be renamed without crossing file systems.
    std::FILE* f = open_temp_tracked(final_path, temp);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(temp, final_path);
    EXPECT_EQ(temp.substr(temp.size() - 4), ".TMP");
    EXPECT_EQ(temp.rfind('/'), final_path.rfind('/'));  // beside the final name
    std::fputs("new contents", f);
    EXPECT_EQ(fx::read_text(final_path), "old");  // readers see the old file meanwhile
    // The commit takes over the open file: it is not closed here, yet the buffered text is
    // complete under the final name.
    EXPECT_TRUE(commit_replace(f, temp, final_path));
    EXPECT_EQ(fx::read_text(final_path), "new contents");
    EXPECT_EQ(fx::list_dir(dir_.path()), std::vector<std::string>{"AREA.LNK"});

    // Creating the final file fresh works the same.
    std::string fresh = path("FRESH.IDX");
    f = open_temp_tracked(fresh, temp);
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    EXPECT_TRUE(commit_replace(f, temp, fresh));
    EXPECT_EQ(fx::read_text(fresh), "x");

    // Discard leaves the final file as it was.
    f = open_temp_tracked(final_path, temp);
    ASSERT_NE(f, nullptr);
    std::fputs("partial", f);
    // Closes and removes the temp file, as the directory listing below shows.
    discard_temp(f, temp);
    EXPECT_EQ(fx::read_text(final_path), "new contents");
    EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"AREA.LNK", "FRESH.IDX"}));

    // A temp in a missing directory cannot be made.
    std::string nowhere = path("missing/X.LNK");
    EXPECT_EQ(open_temp_tracked(nowhere, temp), nullptr);
}

TEST_F(TrackedFiles, CommitExclusiveNeverOverwrites) {
    std::string taken = path("1.MSG");
    fx::write_text(taken, "someone else's");
    std::string temp;
    std::FILE* f = open_temp_tracked(taken, temp);
    ASSERT_NE(f, nullptr);
    std::fputs("mine", f);
    bool exists = false;
    // A taken name gives false with exists set, which lets a caller tell it from other failures
    // and try another name.
    EXPECT_FALSE(commit_exclusive(f, temp, taken, &exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(fx::read_text(taken), "someone else's");
    // Just the last part of temp is used, under dir_, so the read does not depend on how temp
    // spells the directory.
    std::string temp_host = dir_ / temp.substr(temp.rfind('/') + 1);
    EXPECT_EQ(fx::read_text(temp_host), "mine");  // kept for the next name
    // The file is null this time because the first attempt has already finished with it; the temp
    // name is enough. Success sets exists back to false.
    EXPECT_TRUE(commit_exclusive(nullptr, temp, path("2.MSG"), &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(fx::read_text(path("2.MSG")), "mine");
    EXPECT_EQ(fx::list_dir(dir_.path()), (std::vector<std::string>{"1.MSG", "2.MSG"}));
}

TEST_F(TrackedFiles, AllocIsZeroFilledAndUnlimited) {
    std::size_t big = 200000;  // far past the old 16-bit limit
    auto* p = static_cast<unsigned char*>(alloc_tracked(big));
    ASSERT_NE(p, nullptr);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < big; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    free_tracked(p);
    // A request for 0 bytes still gives a pointer that can be freed, and freeing null is accepted.
    void* z = alloc_tracked(0);
    EXPECT_NE(z, nullptr);
    free_tracked(z);
    free_tracked(nullptr);
}

TEST_F(TrackedFiles, ExhaustedMemoryEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an impossible allocation instead of failing it";
#else
    // Half the address range cannot be granted, so the call must exit with status 1 and not return
    // null to its caller.
    EXPECT_EXIT((void)alloc_tracked(static_cast<std::size_t>(-1) / 2), testing::ExitedWithCode(1),
                "");
#endif
}

}  // namespace
