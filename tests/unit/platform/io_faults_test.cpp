// The I/O fault seam: which call fails, with which error, and how points are
// counted.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "fixture/scoped.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

using platform::FaultAction;
using platform::IoFault;
using platform::IoOp;

struct SeamReset {
    SeamReset() { platform::reset_io_faults(); }
    ~SeamReset() { platform::reset_io_faults(); }
};

// Five calls, one of each kind but create, in this order: write, sync,
// rename, unlink, truncate (the open before them creates the file: point 1).
struct Calls {
    std::string dir;
    int failed_at = 0;  // 1-based call that failed, 0 none
    int error = 0;

    void run() {
        const std::string a = dir + "/A", b = dir + "/B";
        platform::FileError fe;
        errno = 0;
        std::FILE* f = platform::open_file(a, "wb", &fe);
        const int open_error = errno;
        std::vector<std::function<bool()>> steps = {
            [&] {
                errno = open_error;
                return f != nullptr;
            },
            [&] { return platform::write_stream(f, "abc", 3) == 3; },
            [&] { return platform::flush_to_disk(f); },
            [&] { return platform::replace_file(a, b); },
            [&] { return platform::remove_file(b); },
            [&] { return platform::truncate_file(dir + "/C", 1); },
        };
        fx::write_text(dir + "/C", "xyz");
        for (std::size_t i = 0; i < steps.size(); ++i) {
            errno = 0;
            if (!steps[i]()) {
                failed_at = static_cast<int>(i) + 1;
                error = errno;
                break;
            }
        }
        if (f) std::fclose(f);
    }
};

TEST(IoFaults, TheNthPointFailsWithTheChosenError) {
    // Points of the calls: create 1, write 2, sync 3 (the flush inside it is
    // a write point: 3, then the sync 4), rename 5 (its directory sync 6),
    // unlink 7, truncate 8.
    struct Case {
        unsigned long at;
        unsigned ops;
        int error;
        int want_call;  // the step that fails
    } cases[] = {
        {1, ~0u, ENOSPC, 1},
        {2, ~0u, EIO, 2},
        {3, ~0u, ENOSPC, 3},   // the flush of flush_to_disk
        {4, ~0u, EIO, 3},      // its fsync
        {5, ~0u, ENOSPC, 4},   // rename
        {6, ~0u, EIO, 0},      // the directory sync after it is best effort
        {7, ~0u, EIO, 5},      // unlink
        {8, ~0u, ENOSPC, 6},   // truncate
        {1, 1u << static_cast<unsigned>(IoOp::rename), EIO, 4},
        {2, 1u << static_cast<unsigned>(IoOp::sync), EIO, 0},  // the second sync is the directory's
        {1, 1u << static_cast<unsigned>(IoOp::unlink), ENOSPC, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.at) + " ops " + std::to_string(c.ops));
        SeamReset reset;
        fx::TempDir tmp;
        IoFault plan;
        plan.at = c.at;
        plan.ops = c.ops;
        plan.error = c.error;
        platform::set_io_fault(plan);
        Calls calls{tmp.path()};
        calls.run();
        EXPECT_EQ(calls.failed_at, c.want_call);
        if (c.want_call != 0) {
            EXPECT_EQ(calls.error, c.error);
        }
    }
}

TEST(IoFaults, CountingAndOnward) {
    SeamReset reset;
    fx::TempDir tmp;
    {
        Calls calls{tmp.path()};
        calls.run();
        EXPECT_EQ(calls.failed_at, 0);
        EXPECT_EQ(platform::io_points(), 8u);
    }
    platform::reset_io_faults();
    IoFault plan;
    plan.at = 2;
    plan.onward = true;
    plan.error = ENOSPC;
    platform::set_io_fault(plan);
    fx::TempDir tmp2;
    const std::string a = tmp2.path() + "/A";
    platform::FileError fe;
    std::FILE* f = platform::open_file(a, "wb", &fe);
    ASSERT_NE(f, nullptr);
    // A full disk stays full: every write from the second point on fails.
    EXPECT_EQ(platform::write_stream(f, "x", 1), 0u);
    EXPECT_EQ(platform::write_stream(f, "x", 1), 0u);
    EXPECT_EQ(errno, ENOSPC);
    std::fclose(f);
}

TEST(IoFaults, EnvironmentPlanTraceAndHook) {
    SeamReset reset;
    fx::TempDir tmp;
    const std::string trace = tmp.path() + "/trace";
    fx::ScopedEnv at("VELTO_FAULT_AT", "3");
    fx::ScopedEnv kind("VELTO_FAULT", "enospc");
    fx::ScopedEnv log("VELTO_FAULT_LOG", trace.c_str());
    platform::reset_io_faults();
    Calls calls{tmp.path() + "/d"};
    fx::make_dirs(calls.dir);
    calls.run();
    EXPECT_EQ(calls.failed_at, 3);
    EXPECT_EQ(calls.error, ENOSPC);
    const std::string t = fx::read_text(trace);
    EXPECT_EQ(t.substr(0, t.find('\n')), "1 create " + calls.dir + "/A");
    EXPECT_NE(t.find("\n3 write " + calls.dir + "/A\n"), std::string::npos) << t;

    // A hook answers before the plan.
    platform::reset_io_faults();
    static int seen = 0;
    seen = 0;
    platform::set_io_hooks({[](IoOp op, unsigned long, const char*) -> int {
        ++seen;
        return op == IoOp::unlink ? EACCES : 0;
    }});
    fx::write_text(tmp.path() + "/Z", "z");
    EXPECT_FALSE(platform::remove_file(tmp.path() + "/Z"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(fx::file_exists(tmp.path() + "/Z"));
    EXPECT_EQ(seen, 1);
}

TEST(IoFaults, TermActionRaisesTheStopFlagAndGoesOn) {
    SeamReset reset;
    platform::reset_stop();
    platform::install_stop_signals();
    fx::TempDir tmp;
    IoFault plan;
    plan.at = 1;
    plan.action = FaultAction::term;
    platform::set_io_fault(plan);
    fx::write_text(tmp.path() + "/Z", "z");
    EXPECT_TRUE(platform::remove_file(tmp.path() + "/Z"));
    EXPECT_EQ(platform::stop_signal(), SIGTERM);
    EXPECT_STREQ(platform::stop_signal_name(), "SIGTERM");
    platform::reset_stop();
    signal(SIGTERM, SIG_DFL);
}

// Reads: whole, short (the end of the file) and failed told apart, by the
// stream and by the seam; reads are counted only when asked for.
TEST(IoFaults, ReadsTellWholeShortAndFailed) {
    using platform::ReadStatus;
    SeamReset reset;
    fx::TempDir tmp;
    const std::string name = tmp.path() + "/R";
    fx::write_text(name, "0123456789");
    struct Case {
        const char* what;
        unsigned long at;  // read point to fault, 0 none (the open is point 1)
        FaultAction action;
        std::size_t asked;
        ReadStatus want;
        std::size_t got;
    } cases[] = {
        {"all there", 0, FaultAction::fail, 10, ReadStatus::whole, 10},
        {"past the end", 0, FaultAction::fail, 16, ReadStatus::short_read, 10},
        {"an I/O error", 2, FaultAction::fail, 10, ReadStatus::error, 0},
        {"a short count", 2, FaultAction::short_read, 10, ReadStatus::short_read, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::reset_io_faults();
        IoFault plan;
        plan.at = c.at;
        plan.action = c.action;
        plan.ops = platform::kReadOps;
        platform::set_io_fault(plan);
        platform::FileError fe;
        std::FILE* f = platform::open_file(name, "rb", &fe);
        ASSERT_NE(f, nullptr);
        char buf[16] = {};
        errno = 0;
        const platform::ReadResult r = platform::read_stream(f, buf, c.asked);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.got, c.got);
        if (c.want == ReadStatus::error) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(std::string(buf, r.got), std::string("0123456789").substr(0, r.got));
        EXPECT_EQ(platform::io_points(), 2u);
        // The same by offset.
        const platform::ReadResult at = platform::read_at(f, 0, buf, c.asked);
        if (c.at == 0) {
            EXPECT_EQ(at.status, c.want);
            EXPECT_EQ(at.got, c.got);
        }
        EXPECT_TRUE(platform::close_read_stream(f));
    }
    // An open for reading is a point too; by default neither is counted.
    platform::reset_io_faults();
    IoFault plan;
    plan.at = 1;
    plan.ops = platform::kReadOps;
    platform::set_io_fault(plan);
    platform::FileError fe = platform::FileError::none;
    EXPECT_EQ(platform::open_file(name, "rb", &fe), nullptr);
    EXPECT_EQ(fe, platform::FileError::other);
    platform::reset_io_faults();
    std::FILE* f = platform::open_file(name, "rb", &fe);
    ASSERT_NE(f, nullptr);
    char buf[4];
    EXPECT_TRUE(platform::read_stream(f, buf, sizeof buf).whole());
    EXPECT_EQ(platform::io_points(), 0u);
    std::fclose(f);
}

TEST(IoFaults, AStreamErrorIsNoEndOfFile) {
    SeamReset reset;
    fx::TempDir tmp;
    // A stream opened only for writing cannot be read: the library's error
    // flag, not its end-of-file flag, and the close says so too.
    platform::FileError fe;
    std::FILE* f = platform::open_file(tmp.path() + "/W", "wb", &fe);
    ASSERT_NE(f, nullptr);
    char buf[4];
    const platform::ReadResult r = platform::read_stream(f, buf, sizeof buf);
    EXPECT_TRUE(r.failed());
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(platform::close_read_stream(f));
}

}  // namespace
