// The I/O fault seam: every call that changes a file passes a numbered point,
// so that tests can fail the Nth one or end the process there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/power_cut.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Numbers file operations as they happen and decides for each whether it goes on, fails with an
// errno, comes up short, or ends or stops the process. The plan comes from the environment on
// first use through ready_seam, or from set_io_fault. A point goes first to count_point, which
// drops kinds outside the plan's mask, then to point_named, which writes the trace, asks the hook
// and applies the plan, in that order. The stream reads and writes pass their point before
// touching the file.
struct SeamState {
    bool read_env = false;
    IoFault plan;
    IoHooks hooks;
    unsigned long count = 0;
    std::string log_path;
};

SeamState& seam() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static SeamState& s = *new SeamState;
    return s;
}

unsigned op_bit(IoOp op) { return 1u << static_cast<unsigned>(op); }

// Turns a comma list into a mask: "write,sync" finds the comma at 5, matches "write", goes on at 6
// and matches "sync". Empty and unknown words add nothing, and a list that matches nothing falls
// back to kChangeOps instead of watching no operation at all.
unsigned parse_ops(const char* v) {
    unsigned mask = 0;
    std::string s(v);
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t comma = s.find(',', at);
        std::string word = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        for (int k = 0; k <= static_cast<int>(IoOp::read); ++k)
            if (word == io_op_name(static_cast<IoOp>(k))) mask |= op_bit(static_cast<IoOp>(k));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return mask ? mask : kChangeOps;
}

void read_env(SeamState& s) {
    // Set even when no variable is present, so the environment is read once and not again until
    // reset_io_faults clears the flag.
    s.read_env = true;
    if (const char* v = std::getenv("VELTO_FAULT_AT"); v && *v) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v, &end, 10);
        // At least one digit is needed: "12" plans point 12 alone, "12+" plans 12 and all after
        // it, and "abc" leaves the plan as it was.
        if (end != v) {
            s.plan.at = n;
            s.plan.onward = *end == '+';
        }
    }
    if (const char* v = std::getenv("VELTO_FAULT"); v && *v) {
        std::string k(v);
        if (k == "enospc") {
            s.plan.action = FaultAction::fail;
            s.plan.error = ENOSPC;
        } else if (k == "eio") {
            s.plan.action = FaultAction::fail;
            s.plan.error = EIO;
        } else if (k == "exit") {
            s.plan.action = FaultAction::exit;
        } else if (k == "term") {
            s.plan.action = FaultAction::term;
        } else if (k == "cut") {
            s.plan.action = FaultAction::cut;
        } else if (k == "stop") {
            s.plan.action = FaultAction::stop;
        } else if (k == "short") {
            s.plan.action = FaultAction::short_read;
        }
    }
    if (const char* v = std::getenv("VELTO_FAULT_OPS"); v && *v) s.plan.ops = parse_ops(v);
    if (const char* v = std::getenv("VELTO_FAULT_LOG"); v && *v) s.log_path = v;
    if (s.plan.action == FaultAction::cut) power_cut::start();
}

SeamState& ready_seam() {
    SeamState& s = seam();
    if (!s.read_env) read_env(s);
    return s;
}

// Raw and outside the seam: the trace must not count itself.
void trace_point(const std::string& path, unsigned long n, IoOp op, const char* name) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line = std::to_string(n) + " " + io_op_name(op) + " " + (name ? name : "") + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

struct FdNames {
    std::mutex mu;
    std::vector<std::string> names;
};
FdNames& fd_names() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static FdNames& n = *new FdNames;
    return n;
}

}  // namespace

// parse_ops compares against these same words, so changing one changes both the trace and what
// VELTO_FAULT_OPS accepts.
const char* io_op_name(IoOp op) {
    switch (op) {
        case IoOp::create: return "create";
        case IoOp::write: return "write";
        case IoOp::sync: return "sync";
        case IoOp::rename: return "rename";
        case IoOp::link: return "link";
        case IoOp::unlink: return "unlink";
        case IoOp::truncate: return "truncate";
        case IoOp::open:
            return "open";
        case IoOp::read:
            return "read";
    }
    return "?";
}

void set_io_fault(const IoFault& f) {
    // Loading the environment first matters: if it were read later, at the first point, its values
    // would overwrite the plan set here. The count is not reset, so after 5 counted points a plan
    // with at = 6 meets the next one.
    SeamState& s = ready_seam();
    s.plan = f;
    if (f.action == FaultAction::cut) power_cut::start();
}

void set_io_hooks(const IoHooks& h) { ready_seam().hooks = h; }

void reset_io_faults() {
    // Clears read_env too, so the next use reads the environment again and a plan given there
    // comes back, with the count from zero.
    seam() = SeamState{};
}

unsigned long io_points() { return ready_seam().count; }

bool reads_watched() {
    const SeamState& s = ready_seam();
    return (s.plan.ops & kReadOps) != 0 || s.hooks.before != nullptr;
}

namespace {

// Nothing to look at but the count: the usual case, without a name lookup.
bool quiet(const SeamState& s) { return s.plan.at == 0 && s.hooks.before == nullptr && s.log_path.empty(); }

// A short fault was met at the point just passed (reads only). Per thread:
// a worker's read passes the seam while the main thread's points go on.
thread_local bool g_short_due = false;

int point_named(SeamState& s, IoOp op, const char* name) {
    // Kept in a local because a hook may itself pass points and move s.count; the plan is still
    // judged by this point's own number.
    const unsigned long n = s.count;
    // Traced before anything can end the process, so the log also holds the point where it
    // stopped.
    if (!s.log_path.empty()) trace_point(s.log_path, n, op, name);
    if (s.hooks.before) {
        if (int e = s.hooks.before(op, n, name); e != 0) {
            errno = e;
            return e;
        }
    }
    // With at = 3 only point 3 matches; with onward set, 3, 4, 5 and so on do. Numbers start at 1,
    // so 0 means no planned fault.
    if (s.plan.at == 0 || n < s.plan.at || (n > s.plan.at && !s.plan.onward)) return 0;
    switch (s.plan.action) {
        case FaultAction::none: return 0;
        case FaultAction::fail: errno = s.plan.error; return s.plan.error;
        case FaultAction::exit: ::_exit(kFaultExitCode);
        case FaultAction::cut: power_cut::cut_now();
        case FaultAction::term: std::raise(SIGTERM); return 0;
        case FaultAction::stop: std::raise(SIGSTOP); return 0;
        case FaultAction::short_read:
            g_short_due = op == IoOp::read;
            return 0;
    }
    return 0;
}

// Counts a point of a kind being counted; true when something looks at it,
// so that its name is needed.
bool count_point(SeamState& s, IoOp op) {
    // Kinds outside the mask leave the number alone: counting writes only, the run create, write,
    // sync, write makes the last write point 2, not 4.
    if ((s.plan.ops & op_bit(op)) == 0) return false;
    ++s.count;
    return !quiet(s);
}

}  // namespace

int io_point(IoOp op, const char* name) {
    SeamState& s = ready_seam();
    return count_point(s, op) ? point_named(s, op, name) : 0;
}

// A point on a descriptor: its name is looked up only when something looks.
int io_point_fd(IoOp op, int fd) {
    SeamState& s = ready_seam();
    return count_point(s, op) ? point_named(s, op, name_of_fd(fd).c_str()) : 0;
}

int read_point(int fd, std::size_t* n) {
    g_short_due = false;
    if (int e = io_point_fd(IoOp::read, fd); e != 0) return e;
    // Halving rounds down: 100 becomes 50 and 1 becomes 0, so callers must cope with a request for
    // nothing.
    if (g_short_due) {
        g_short_due = false;
        *n /= 2;
    }
    return 0;
}

namespace {

// A read that came up short: the end of the file, or an error the stream
// recorded (errno kept; EIO when the library left none).
ReadResult finish_read(std::FILE* f, std::size_t got, std::size_t asked, std::size_t wanted) {
    if (got == wanted) return {got, ReadStatus::whole};
    // A halved request that was met in full, say 50 of 50 when 100 were wanted, is a short read
    // even if the stream carries an older error flag; only a read that fell below what it asked
    // for looks at ferror.
    if (got < asked && std::ferror(f)) {
        if (errno == 0) errno = EIO;
        return {got, ReadStatus::error};
    }
    return {got, ReadStatus::short_read};
}

}  // namespace

ReadResult read_stream(std::FILE* f, void* buf, std::size_t n) {
    if (f == nullptr) {
        errno = EBADF;
        return {0, ReadStatus::error};
    }
    if (n == 0) return {0, ReadStatus::whole};
    std::size_t asked = n;
    if (read_point(::fileno(f), &asked) != 0) return {0, ReadStatus::error};
    errno = 0;
    const std::size_t got = asked == 0 ? 0 : std::fread(buf, 1, asked, f);
    return finish_read(f, got, asked, n);
}

ReadResult read_at(std::FILE* f, std::uint64_t offset, void* buf, std::size_t n) {
    if (f == nullptr) {
        errno = EBADF;
        return {0, ReadStatus::error};
    }
    std::size_t asked = n;
    if (n > 0 && read_point(::fileno(f), &asked) != 0) return {0, ReadStatus::error};
    std::size_t got = 0;
    while (got < asked) {
        // pread goes past the stdio buffer and leaves the stream's position alone, so written data
        // still waiting in that buffer is not seen here.
        const ssize_t r =
            ::pread(::fileno(f), static_cast<char*>(buf) + got, asked - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {got, ReadStatus::error};
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return {got, got == n ? ReadStatus::whole : ReadStatus::short_read};
}

bool stream_length(std::FILE* f, std::uint64_t* length) {
    struct stat st{};
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    if (::fstat(::fileno(f), &st) != 0) return false;
    *length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool read_to_end(std::FILE* f, std::vector<std::uint8_t>& out) {
    // What the file holds past here when the reading starts: a read that ends
    // before it came short, and is no end of the file.
    struct stat st{};
    const long at = f ? std::ftell(f) : -1;
    // With a size of 100 and a position of 40, 60 bytes are expected. Pipes, failed lookups and
    // positions at or past the end give 0, which turns the check after the loop off.
    const std::uint64_t expect = f && at >= 0 && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
                                         static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(at)
                                     ? static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(at)
                                     : 0;
    const std::size_t before = out.size();
    std::uint8_t buf[65536];
    ReadResult r;
    do {
        r = read_stream(f, buf, sizeof buf);
        // Appended before the status is tested, so the last partial block is kept, and so are
        // bytes got before an error. A file of 100000 bytes takes a whole read of 65536 and a
        // short one of 34464.
        out.insert(out.end(), buf, buf + r.got);
    } while (r.whole());
    if (r.failed()) return false;
    if (out.size() - before < expect) {
        errno = EIO;
        return false;
    }
    return true;
}

bool close_read_stream(std::FILE* f) {
    if (f == nullptr) return true;
    // Must be asked before fclose, after which f is no longer valid.
    const bool had_error = std::ferror(f) != 0;
    const int rc = std::fclose(f);
    if (had_error) {
        errno = EIO;
        return false;
    }
    return rc == 0;
}

void note_fd_name(int fd, const std::string& host) {
    if (fd < 0) return;
    FdNames& t = fd_names();
    std::lock_guard<std::mutex> g(t.mu);
    auto i = static_cast<std::size_t>(fd);
    if (t.names.size() <= i) t.names.resize(i + 1);
    t.names[i] = host;
}

std::string name_of_fd(int fd) {
    if (fd < 0) return std::string();
    FdNames& t = fd_names();
    std::lock_guard<std::mutex> g(t.mu);
    auto i = static_cast<std::size_t>(fd);
    return i < t.names.size() ? t.names[i] : std::string();
}

std::size_t write_stream(std::FILE* f, const void* data, std::size_t n) {
    if (n == 0) return 0;
    if (f == nullptr) {
        errno = EBADF;
        return 0;
    }
    if (io_point_fd(IoOp::write, ::fileno(f)) != 0) return 0;
    if (power_cut::recording()) power_cut::before_change(::fileno(f));
    errno = 0;
    std::size_t done = std::fwrite(data, 1, n, f);
    if (done != n && errno == 0) errno = EIO;
    return done;
}

bool flush_stream(std::FILE* f) {
    // With no single descriptor to name, flushing all output streams passes no point.
    if (f == nullptr) return std::fflush(nullptr) == 0;
    if (io_point_fd(IoOp::write, ::fileno(f)) != 0) return false;
    return std::fflush(f) == 0;
}

}  // namespace platform
