// Other programs run on our behalf (the sysop's unpackers): started without a
// shell, in a directory of our choosing, with nothing of ours open in them,
// and stopped when they take too long.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace platform {

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(const std::vector<std::string>& argv, const std::string& cwd,
                               std::uint64_t max_file_bytes, int report_fd) {
    // Makes the child leader of a group numbered by its own pid, so that run_child's kill(-pid)
    // also reaches what the program starts in that group.
    setpgid(0, 0);
    // The signal mask and ignored signals survive an exec, so both are reset here; otherwise the
    // program could start deaf to SIGTERM or SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(sig, SIG_DFL);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    if (max_file_bytes > 0) {
        // A write that would pass the limit raises SIGXFSZ, whose default action, restored above,
        // ends the program. With 0 the inherited limit stays.
        struct rlimit lim{static_cast<rlim_t>(max_file_bytes), static_cast<rlim_t>(max_file_bytes)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Nothing of ours (the board lock, the log, open packets) is handed on.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != report_fd) close(fd);
    int err = 0;
    if (chdir(cwd.c_str()) != 0) {
        err = errno;
    } else {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        err = errno;
    }
    // Reached only when chdir or execvp failed. After a successful exec the close-on-exec flag
    // shuts this end, and the parent reads end of file instead of an errno.
    ssize_t w = write(report_fd, &err, sizeof err);
    (void)w;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, which here are copies
    // of the parent's.
    _exit(127);
}

// Removes name and everything below it, children before their directory; a name already gone
// counts as success. Links are unlinked, never entered.
bool remove_tree_at(int parent, const char* name) {
    struct stat st{};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool ok = true;
    // The names are gathered before anything is deleted, as readdir need not give steady results
    // while its directory changes.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    // The call stands left of "&& ok" so that one failure does not keep the remaining names from
    // being tried.
    for (const std::string& n : names) ok = remove_tree_at(dirfd(d), n.c_str()) && ok;
    closedir(d);
    return (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// Takes over fd, which is closed on either way out. Directories get no entry of their own, only
// their contents: "b" found under prefix "a/" is listed as "a/b".
void list_at(int fd, const std::string& prefix, std::vector<TreeEntry>& out) {
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat st{};
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string rel = prefix + n;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) list_at(sub, rel + "/", out);
            continue;
        }
        // Links, FIFOs and devices are listed too, with the regular flag false; a link's size is
        // its own, not its target's.
        out.push_back({rel, n, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
    }
    closedir(d);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& cwd_host, int timeout_seconds,
                      std::uint64_t max_file_bytes) {
    ChildResult r;
    if (argv.empty() || argv[0].empty()) {
        r.kind = ChildResult::Kind::cannot_start;
        r.error = ENOENT;
        return r;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        r.kind = ChildResult::Kind::cannot_start;
        r.error = errno;
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        r.kind = ChildResult::Kind::cannot_start;
        r.error = errno;
        close(report[0]);
        close(report[1]);
        return r;
    }
    if (pid == 0) become_child(argv, cwd_host, max_file_bytes, report[1]);
    // The parent's copy of the write end must go first, or the read below would never see end of
    // file after a successful exec.
    close(report[1]);
    int err = 0;
    ssize_t got;
    do {
        // Blocks until the child has either exec'd (0 bytes) or reported its errno (sizeof err
        // bytes), so the timeout starts counting only after that.
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    bool timed_out = false;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // Reaps the killed child, so that no zombie is left and status is filled in.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the program left running in its group goes with it.
    kill(-pid, SIGKILL);
    // Tested first because a child that failed to start also exits, with 127; a program that
    // itself returns 127 sent no report and counts as exited.
    if (got == static_cast<ssize_t>(sizeof err)) {
        r.kind = ChildResult::Kind::cannot_start;
        r.error = err;
    } else if (timed_out) {
        r.kind = ChildResult::Kind::timed_out;
    } else if (WIFEXITED(status)) {
        r.kind = ChildResult::Kind::exited;
        r.code = WEXITSTATUS(status);
    } else {
        r.kind = ChildResult::Kind::signalled;
        r.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return r;
}

// An existing name is a failure here, unlike in make_directory, so success means the directory is
// newly made.
bool make_private_directory(const std::string& host) { return mkdir(host.c_str(), 0700) == 0; }

bool remove_tree(const std::string& host) {
    if (host.empty()) return false;
    return remove_tree_at(AT_FDCWD, host.c_str());
}

std::vector<TreeEntry> list_tree(const std::string& host) {
    std::vector<TreeEntry> out;
    // A missing directory, or a link in its place, gives the same empty list as an empty
    // directory.
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) list_at(fd, std::string(), out);
    return out;
}

std::FILE* open_host_regular(const std::string& host) {
    int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    // The type is checked on the open descriptor, not on the name, so the file checked is the one
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "rb");
    // On success the stream owns the descriptor and fclose releases it.
    if (!f) close(fd);
    return f;
}

}  // namespace platform
