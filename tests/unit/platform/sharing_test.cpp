// The deny-write share mode between processes: reads share, writes exclude,
// a conflict is a sharing error, and a held file is never truncated.
#include "platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kit/util.h"

// posix_spawnp takes the environment explicitly, and POSIX leaves the declaration of environ to
// the program.
extern char** environ;

namespace {

using platform::FileError;

// A child process that opens a file in a mode and holds it until told to let go.
class Holder {
public:
    // Two pipes tie the processes together: up carries the child's 'y' or 'n' after its open
    // attempt, and down keeps the child waiting until the parent closes its end. The child closes
    // its own copy of that end first, since otherwise its read would never see end of file.
    Holder(const std::string& name, const char* mode) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            FileError err = FileError::none;
            std::FILE* f = platform::open_file(name, mode, &err);
            char ok = f != nullptr ? 'y' : 'n';
            // Writing modes leave "held" on disk, flushed, so the test can tell whether a refused
            // open emptied the file.
            if (f != nullptr && (mode[0] == 'w' || mode[0] == 'a')) {
                std::fputs("held", f);
                std::fflush(f);
            }
            (void)!::write(up[1], &ok, 1);
            char c;
            (void)!::read(down[0], &c, 1);
            if (f != nullptr) std::fclose(f);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_fd_ = down[1];
        char ok = 'n';
        // Blocks until the child has tried its open, so the file's share state is settled once the
        // constructor returns.
        EXPECT_EQ(::read(up[0], &ok, 1), 1);
        ::close(up[0]);
        opened_ = ok == 'y';
    }
    ~Holder() { release(); }
    bool opened() const { return opened_; }
    // Can be called twice: the tests release early and the destructor calls it again, when pid_ is
    // already -1. The descriptor has to be closed before waitpid, because the child exits only
    // after its read on that pipe returns.
    void release() {
        if (pid_ <= 0) return;
        ::close(release_fd_);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool opened_ = false;
};

// Closes what it opens, so a probe holds nothing afterwards. A successful "wb" probe still empties
// the file.
FileError try_open(const std::string& name, const char* mode) {
    FileError err = FileError::other;
    std::FILE* f = platform::open_file(name, mode, &err);
    if (f != nullptr) {
        std::fclose(f);
        EXPECT_EQ(err, FileError::none);
    }
    return err;
}

TEST(Sharing, WritersExcludeEveryoneAndReadersShare) {
    fx::TempDir tmp;
    const std::string file = tmp / "AREA.MES";
    struct Case {
        const char* held;  // the other process's open
        const char* mine;
        FileError err;
    } cases[] = {
        {"rb", "rb", FileError::none},
        {"rb", "rt", FileError::none},
        {"rb", "rb+", FileError::sharing},
        {"rb", "wb", FileError::sharing},
        {"rb", "at", FileError::sharing},
        {"rb+", "rb", FileError::sharing},
        {"rb+", "rb+", FileError::sharing},
        {"ab", "rb", FileError::sharing},
        {"wb", "rb", FileError::sharing},
        {"wb", "wb+", FileError::sharing},
        {"wb", "ab", FileError::sharing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " held, then " + c.mine);
        // Written anew for each row, because a "wb" in an earlier row has emptied the file.
        fx::write_text(file, "precious");
        Holder h(tmp / "area.mes", c.held);  // another spelling of the same file
        ASSERT_TRUE(h.opened());
        // Taken after the holder's open, whose own effect is legitimate: "precious" under "rb",
        // "preciousheld" under "ab", "held" under "wb".
        std::string before = fx::read_text(file);
        EXPECT_EQ(try_open(file, c.mine), c.err);
        // A refused "w" open must not have emptied the file under the holder.
        EXPECT_EQ(fx::read_text(file), before);
        h.release();
        // Once the other process let go, the open succeeds.
        EXPECT_EQ(try_open(file, c.mine), FileError::none);
    }
}

TEST(Sharing, TwoOpensInOneProcessConflictAsBetweenProcesses) {
    fx::TempDir tmp;
    fx::write_text(tmp / "X.LNK", "links");
    FileError err = FileError::other;
    std::FILE* r1 = platform::open_file(tmp / "X.LNK", "rb", &err);
    std::FILE* r2 = platform::open_file(tmp / "x.lnk", "rb", &err);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(try_open(tmp / "X.LNK", "wb"), FileError::sharing);
    std::fclose(r1);
    // Closing r1 must not release what r2 still holds. Classic fcntl record locks would fail here,
    // since closing any descriptor of a file drops all of the process's locks on it.
    EXPECT_EQ(try_open(tmp / "X.LNK", "wb"), FileError::sharing);
    std::fclose(r2);
    // Read before the next open, which succeeds and truncates; this shows that neither refused
    // "wb" touched the contents.
    EXPECT_EQ(fx::read_text(tmp / "X.LNK"), "links");
    EXPECT_EQ(try_open(tmp / "X.LNK", "wb"), FileError::none);
    EXPECT_EQ(fx::read_text(tmp / "X.LNK"), "");
}

TEST(Sharing, AProgramStartedMeanwhileDoesNotKeepTheLock) {
    fx::TempDir tmp;
    FileError err = FileError::other;
    std::FILE* f = platform::open_file(tmp / "OUT.PKT", "wb", &err);
    ASSERT_NE(f, nullptr);
    // cat lives until we close its input, so it would still hold an inherited lock.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Without this cat would keep the write end of its own input open, never see end of file, and
    // the waitpid at the end would hang.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    char arg0[] = "cat";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // The stream is closed while cat is still running, so the open below succeeds only if cat did
    // not inherit the lock's descriptor.
    std::fclose(f);
    EXPECT_EQ(try_open(tmp / "OUT.PKT", "wb"), FileError::none);
    ::close(in[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

}  // namespace
