// The host stand-in for the services the programs were written against:
// DOS-shaped file names, opens with a deny-write share mode, directory search,
// the text console, the clock and free memory. This is the only code that
// calls POSIX directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------- names
//
// A DOS-shaped name uses '\' or '/' between components and may start with a
// drive letter ("C:"), which maps through the environment variable
// VELTO_DRIVE_<letter>; without it the drive names nothing (path not found).
// Every existing component is resolved case-insensitively against the disk;
// a component that does not exist keeps its spelling. With the environment
// variable VELTO_CREATE_CASE=lower, a file that is created gets its last
// component in lower case on disk (finding stays case-insensitive).

enum class FileError {
    none = 0,
    not_found,       // the file does not exist (its directory does)
    path_not_found,  // a directory of the path does not exist, or a bad drive
    sharing,         // another process holds the file in a conflicting mode
    access_denied,   // permissions, read-only file, or the name is a directory
    other,           // any other failure (I/O error, out of space, ...)
};

// Host path for a DOS-shaped name. The last component is resolved against the
// disk when it exists; otherwise it keeps its spelling (lower-cased when
// VELTO_CREATE_CASE=lower and for_create is true). Sets *err to
// path_not_found when a directory component is missing.
[[nodiscard]] std::string host_path(const std::string& dos_name, bool for_create, FileError* err = nullptr);
// While one lives, a name whose last component is not on disk in that very
// spelling is taken as missing, without scanning the directory for another
// case: for a directory of many files whose names the program spelled itself
// (a scan per name would make a run over them quadratic).
class ExactNames {
public:
    ExactNames();
    ~ExactNames();
    ExactNames(const ExactNames&) = delete;
    ExactNames& operator=(const ExactNames&) = delete;
};
// The directory of a host path ("." for a bare name, "/" at the root).
[[nodiscard]] std::string host_parent(const std::string& host);

// Opens a file with a standard stream mode ("rb", "rb+", "wb", "wb+", "rt",
// "at", "ab", ...; 't' is accepted and ignored). Opens that only read take a
// shared flock, every other open an exclusive one, both non-blocking; a lock
// conflict is FileError::sharing. "w" modes truncate only once the lock is
// held. The stream is fully buffered. On failure returns nullptr and sets *err.
// A file system that has no locks at all opens the file without them; "wx"
// (create, failing when the name exists) is accepted as well, and an 'n'
// (e.g. "rbn") refuses a name that is a symbolic link (path_not_found).
[[nodiscard]] std::FILE* open_file(const std::string& dos_name, const char* mode, FileError* err);

// The accessibility check: may the file be read (and written, when want_write)?
// Returns none, not_found, path_not_found or access_denied.
[[nodiscard]] FileError check_access(const std::string& dos_name, bool want_write);

// Deletes a file. Returns true on success.
bool remove_file(const std::string& dos_name);

// Renames from over to (replacing to when it exists). Both in the same
// directory, which is synced afterwards unless sync_dir is false (the caller
// then syncs it once for several).
[[nodiscard]] bool replace_file(const std::string& from_dos, const std::string& to_dos, bool sync_dir = true);

// Gives the file from the name to, only when to does not exist yet (hard link,
// then unlink of from); *exists is set when to was taken already. Never
// overwrites anything.
[[nodiscard]] bool link_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists, bool sync_dir = true);

// Syncs a directory's entries (the directory of a DOS-shaped directory path,
// "" for the current one). Best effort, as some file systems refuse.
void sync_directory(const std::string& dos_dir);
// Syncs every file's data on the file system that holds the directory: one
// call for many small files. False (errno set) on failure.
[[nodiscard]] bool sync_file_system(const std::string& dos_dir);
// True when both names exist and are the same file (one inode).
[[nodiscard]] bool same_file(const std::string& a_dos, const std::string& b_dos);

// Flushes a stream to the disk (fflush and fsync). Returns true on success.
[[nodiscard]] bool flush_to_disk(std::FILE* f);
// Starts writing the dirty pages of a byte range of the file to the disk
// without waiting for them (the stream must have been flushed). Nothing is
// promised by it; a sync still follows.
void start_writeback(std::FILE* f, std::uint64_t offset, std::uint64_t length);
// What a read brought: every byte asked for (whole), fewer because the file
// ended there (short; the bytes got are valid, the rest of the buffer is left
// as it was), or an error (errno set; got counts what came before it). A
// caller that knows how long the file is takes a short read before that
// length as an error of its own.
enum class ReadStatus { whole, short_read, error };
struct ReadResult {
    std::size_t got = 0;
    ReadStatus status = ReadStatus::whole;
    [[nodiscard]] bool whole() const { return status == ReadStatus::whole; }
    [[nodiscard]] bool failed() const { return status == ReadStatus::error; }
};
// fread through the seam; ferror and feof are told apart.
[[nodiscard]] ReadResult read_stream(std::FILE* f, void* buf, std::size_t n);
// Reads n bytes at offset of an unbuffered stream, without moving it (one
// call where a seek and a read would be two).
[[nodiscard]] ReadResult read_at(std::FILE* f, std::uint64_t offset, void* buf, std::size_t n);
// The length of the file on disk now, without moving the stream or reading
// through its buffer (bytes the stream holds unwritten are not counted);
// false (errno set) when it cannot be told.
[[nodiscard]] bool stream_length(std::FILE* f, std::uint64_t* length);
// Appends the rest of the stream to out, up to its end: false (errno set)
// on a read error, or (EIO) when the reading ends before the length the file
// had when it started (out then holds what came before it).
[[nodiscard]] bool read_to_end(std::FILE* f, std::vector<std::uint8_t>& out);
// Closes a stream that was only read: false (errno set) when it held a read
// error or the close failed.
[[nodiscard]] bool close_read_stream(std::FILE* f);

// --------------------------------------------------------- directory search

struct FoundFile {
    std::string name;         // the name as it is on disk (no directory part)
    std::uint32_t size = 0;   // file size in bytes (capped at 0xFFFFFFFF)
    bool symlink = false;     // the name is a symbolic link (to a regular file)
};

// Find first / find next: regular files in the directory of the pattern whose
// names match its last component; '*' and '?' match case-insensitively (as
// does every other character). Results sorted by name (byte order).
// A pattern without wildcards finds that one file, whatever its case.
[[nodiscard]] std::vector<FoundFile> find_files(const std::string& dos_pattern);

// True when a regular file of this name exists (case-insensitive).
[[nodiscard]] bool file_exists(const std::string& dos_name);

// What the name itself is (a link is never followed). false when it does
// not exist.
struct FileInfo {
    bool regular = false;  // a plain file (not a link, FIFO, device or directory)
    bool symlink = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // time of the last change of its data
};
[[nodiscard]] bool file_info(const std::string& dos_name, FileInfo* info);
// The absolute host path of a directory with ".", ".." and links resolved as
// far as it exists (the rest as spelled), without a trailing '/': two
// spellings of one directory compare equal.
[[nodiscard]] std::string canonical_dir(const std::string& dos_dir);

// ---------------------------------------------------------------- console
//
// Colours are the sixteen PC text colours by number. They are written as ANSI
// escapes only when standard output is a terminal and NO_COLOR is unset (or
// empty); both are looked at once, at the first console call. Once a colour
// was set, the terminal's own colours are restored at exit. On a terminal every
// call shows at once (stdout is flushed).

void set_text_color(int pc_color);
void console_write(const char* text);   // "direct to the console": standard output
void carriage_return();                 // '\r'
void clear_to_eol();                    // erase from the cursor to the end of the line (terminal only)
void delete_line();                     // remove the line the cursor stands on (terminal only)
[[nodiscard]] bool console_is_terminal();

// ---------------------------------------------------------------- clock
//
// The clock is a seam: VELTO_FIXED_TIME (seconds since 1970) fixes it, and a
// wait then only moves the fixed clock on by one second. Tests may also
// replace it in-process with set_clock().

std::time_t now();
std::tm local_time(std::time_t t);           // broken-down local time
const char* month_abbrev(int month0);        // "Jan".."Dec" for 0..11, "???" otherwise
void wait_one_second();                      // wait 1000 ms (or move the fixed clock on)

struct Clock {
    std::time_t (*now)() = nullptr;
    void (*wait_one_second)() = nullptr;
};
void set_clock(const Clock& c);              // nullptr members: the default behaviour
void reset_clock();                          // also reads VELTO_FIXED_TIME afresh

// ---------------------------------------------------------------- memory
//
// Free memory in bytes: the host's available memory, capped at kMemoryCap.
// VELTO_FREE_MEMORY (bytes, decimal; also capped) overrides it; set_free_memory()
// too, in-process. Without a figure from the host: kMemoryCap.

constexpr std::uint32_t kMemoryCap = 16u * 1024u * 1024u;
[[nodiscard]] std::uint32_t free_memory();
void set_free_memory(std::uint32_t (*fn)());  // nullptr: the default
// At start: blocks up to kMemoryCap come from the heap, and what is freed
// stays there for the next ones (no fresh mapping, faulted in page by page,
// for every link window or list of a run).
void keep_freed_memory();

// ---------------------------------------------------------- directories

// Creates one directory (its parent must exist); an existing directory is
// success. none, path_not_found, access_denied (also: a file of that name) or other.
[[nodiscard]] FileError make_directory(const std::string& dos_name);
[[nodiscard]] bool directory_exists(const std::string& dos_name);
// Removes an empty directory; false when it is not there or not empty.
bool remove_directory(const std::string& dos_name);
// Whether a process of that id runs (a busy flag's owner may have died).
[[nodiscard]] bool process_alive(long pid);
// This machine's name ("" when it cannot be had): a busy flag names its host,
// as a process id means nothing on another one.
[[nodiscard]] std::string host_name();
// When the file was last changed; false when it does not exist.
[[nodiscard]] bool file_time(const std::string& dos_name, std::time_t* modified);
}  // namespace platform

// ------------------------------------------------------------- I/O fault seam
//
// Every call that changes a file (create, write, sync, rename, link, unlink,
// truncate) passes one numbered point first, so that a test can make the Nth
// of them fail or end the process there; so does every open of an existing
// file and every read (kinds open and read), counted only when
// VELTO_FAULT_OPS names them. Set from the environment (read at the first
// point, and again after reset_io_faults):
//   VELTO_FAULT_AT=N     the Nth point (counted from 1); "N+" : N and every later one
//   VELTO_FAULT=enospc | eio | exit | term | cut | stop | short
//                        fail the call with that error (default eio); end the
//                        process at once there (exit code kFaultExitCode, no
//                        clean-up, as a kill); raise SIGTERM and go on; cut
//                        the power: undo what was not synced (data since the
//                        file's last fsync, names since their directory's last
//                        sync; VELTO_FAULT_CUT_KEEP=.MES,.TX keeps what the
//                        files whose names end so were given, as when the
//                        disk wrote their pages first), then end as exit;
//                        stop (SIGSTOP) before the
//                        call, so that a test can act meanwhile and continue
//                        it; or (reads) bring half of what was asked, as if
//                        the file ended there
//   VELTO_FAULT_OPS=write,sync,...   count only these kinds (default every
//                        kind that changes a file; "read,open" the reads)
//   VELTO_FAULT_LOG=file appends "N kind name" for every point counted (the
//                        number of lines is the number of points of a run)
// Stream writes go through write_stream / flush_stream, never fwrite/fflush.

namespace platform {

enum class IoOp { create, write, sync, rename, link, unlink, truncate, open, read };
const char* io_op_name(IoOp op);

enum class FaultAction { none, fail, exit, term, cut, stop, short_read };
constexpr int kFaultExitCode = 99;
// The kinds counted unless asked otherwise: those that change a file.
constexpr unsigned kChangeOps = (1u << static_cast<unsigned>(IoOp::open)) - 1;
constexpr unsigned kReadOps = (1u << static_cast<unsigned>(IoOp::open)) | (1u << static_cast<unsigned>(IoOp::read));

struct IoFault {
    unsigned long at = 0;       // 0: no fault
    bool onward = false;        // every point from `at` on
    FaultAction action = FaultAction::fail;
    int error = 5;              // errno for fail (EIO)
    unsigned ops = kChangeOps;  // bit (1 << IoOp) per kind counted
};
void set_io_fault(const IoFault& f);  // replaces the environment's plan

// A test hook called at every counted point, before the fault plan: 0 lets
// the call go on, an errno value makes it fail with that error.
struct IoHooks {
    int (*before)(IoOp op, unsigned long point, const char* name) = nullptr;
};
void set_io_hooks(const IoHooks& h);
void reset_io_faults();            // forget plan, hooks and count; env read afresh
unsigned long io_points();         // points counted so far

// The point itself: 0 to go on, or an errno value (errno is set too).
[[nodiscard]] int io_point(IoOp op, const char* name);
// A read point on a descriptor: 0 to go on with *n bytes (a short fault
// lowers it), or an errno value.
[[nodiscard]] int read_point(int fd, std::size_t* n);
[[nodiscard]] int io_point_fd(IoOp op, int fd);  // the same, named after what the descriptor was opened as

// fwrite through the seam: the bytes written (n when all went; errno set
// when fewer).
[[nodiscard]] std::size_t write_stream(std::FILE* f, const void* data, std::size_t n);
// fflush through the seam.
[[nodiscard]] bool flush_stream(std::FILE* f);
// Cuts or extends the file to length bytes.
[[nodiscard]] bool truncate_file(const std::string& dos_name, std::uint64_t length);
// The host name a descriptor was opened under by open_file ("" if unknown).
[[nodiscard]] std::string name_of_fd(int fd);
void note_fd_name(int fd, const std::string& host);

// ------------------------------------------------------------- stop signals
//
// SIGTERM, SIGINT and SIGHUP only set a flag; the run looks at it at its safe
// points and ends there.
void install_stop_signals();
[[nodiscard]] int stop_signal();               // the signal received, 0 when none
const char* stop_signal_name();  // "SIGTERM", ... ("" when none)
void request_stop(int sig);      // as if the signal had come (tests)
void reset_stop();

// ------------------------------------------------------------- exclusive locks
//
// An exclusive flock on a file held for the life of the process (or until
// unlock_file); the kernel lets go when the process dies. Returns the
// descriptor, or -1 with *err: sharing when another process holds it. A
// symbolic link is not followed (ELOOP); a name that is not a regular file is
// refused with ENOTSUP.
[[nodiscard]] int lock_file(const std::string& dos_name, FileError* err);
void unlock_file(int fd);
// True when the file exists and another process holds a lock on it.
[[nodiscard]] bool file_is_locked(const std::string& dos_name);

}  // namespace platform
