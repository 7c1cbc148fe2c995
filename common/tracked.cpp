/*
 * Wraps streams, temporary files, memory blocks and paths with the bookkeeping, retries and debug
 * traces the mail programs use. An open stream takes a slot, which gives close_tracked the name
 * for its trace. A temporary stays listed from open_temp_tracked until it is committed, discarded
 * or forgotten, and remove_own_temporaries deletes those still listed. Commits sync and close the
 * stream before the data gets its final name, so the order of these steps matters. File failures
 * are told through errno, which is saved before clean-up calls that could overwrite it.
 */
#include "common/tracked.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/state.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

struct OpenSlot {
    std::FILE* stream = nullptr;
    std::string name;
};

// Names in temporaries are upper-case; lookups convert their argument the same way before
// comparing.
struct TrackedState {
    OpenSlot slots[kOpenFileSlots];
    unsigned temp_counter = 0;
    std::vector<std::string> temporaries;  // made by this process, not yet committed
};
TrackedState g_tracked;

constexpr int kOpenAttempts = 30;

}  // namespace

void network_delay_line(const std::string& path, int attempt) {
    // A received file name may hold control bytes: the line goes straight to the terminal.
    std::string shown = console_safe(path);
    // The 80 spare bytes hold the fixed text, the number and the NUL, so even a long name is not
    // cut. The closing carriage return lets the next attempt overwrite the line.
    std::vector<char> buf(shown.size() + 80);
    std::snprintf(buf.data(), buf.size(), "******* [%s] Network delay ... waiting for 30s ... %d\r",
                  shown.c_str(), attempt);
    platform::console_write(buf.data());
}

std::string area_file_name(const std::string& base, long long area, const char* ext) {
    return base + std::to_string(area) + ext;
}

// A colon also ends the directory part: "C:\MAIL\1.MSG" gives "C:\MAIL\", and "C:1.MSG" gives
// "C:".
std::string dir_part(const std::string& path) {
    std::size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string file_part(const std::string& path) { return path.substr(dir_part(path).size()); }

// ------------------------------------------------------------ tracked files

namespace {
// When all slots are in use the stream simply goes unrecorded. It still works, but its closing
// trace shows no name.
void remember_open(std::FILE* f, const std::string& path) {
    for (OpenSlot& s : g_tracked.slots) {
        if (!s.stream) {
            s.stream = f;
            s.name = path;
            return;
        }
    }
}
}  // namespace

// Only forgets: no stream is closed and no temporary is deleted. The numbering of temporary names
// goes on.
void clear_open_files() {
    for (OpenSlot& s : g_tracked.slots) {
        s.stream = nullptr;
        s.name.clear();
    }
    g_tracked.temporaries.clear();
}

void reset_tracked_state() { g_tracked = TrackedState{}; }

std::FILE* open_tracked(std::string& path, const char* mode) {
    ascii::make_upper(path);
    return open_tracked_exact(path, mode);
}

std::FILE* open_tracked_exact(const std::string& path, const char* mode) {
    // "rb" asks for read access only, while "r+b" and "wb" ask for write access too.
    bool want_write = std::strchr(mode, 'w') != nullptr || std::strchr(mode, '+') != nullptr;
    // Messages name files upper-cased, whatever spelling was opened.
    const std::string shown = ascii::to_upper(path);

    std::FILE* f = nullptr;
    int waits = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        platform::FileError err = platform::check_access(path, want_write);
        // Only a denial skips the open. Any other result, a missing file included, is left to
        // open_file, since a "w" mode may create the file.
        if (err != platform::FileError::access_denied) {
            err = platform::FileError::none;
            f = platform::open_file(path, mode, &err);
            if (f) break;
            // Waiting will not bring a missing file or directory, so these errors end the loop at
            // once.
            if (err == platform::FileError::not_found || err == platform::FileError::path_not_found) break;
        }
        // A sharing conflict, or access denied: another node may hold the file.
        network_delay_line(shown, attempt);
        ++waits;
        // The last failed attempt waits as well, so a file that stays locked costs about 30
        // seconds.
        platform::wait_one_second();
    }
    if (waits > 0) platform::delete_line();

    if (f) remember_open(f, shown);
    if (debug_mode) {
        char ptr[16];
        format_pointer(ptr, f);
        log_note(f ? LOG_FOPEN : LOG_ERROR, "  fopen() ... \"%s\" in \"%s\" mode >>> %s (%s)", shown.c_str(), mode,
                 f ? "OK" : "ERROR", ptr);
    }
    return f;
}

std::FILE* open_or_exit(std::string& path, const char* mode) {
    std::FILE* f = open_tracked(path, mode);
    if (!f) {
        log_fmt(LOG_ERROR, "%s: No such file", path.c_str());
        end_program(1);
    }
    return f;
}

// The slot is freed and the trace written before fclose, because the pointer is invalid afterwards
// and a later open may get the same one. With fclose last, its errno reaches the caller untouched.
int close_tracked(std::FILE* f) {
    if (!f) return EOF;
    char ptr[16];
    format_pointer(ptr, f);
    std::string trace;
    bool named = false;
    for (OpenSlot& s : g_tracked.slots) {
        if (s.stream == f) {
            if (debug_mode) {
                std::vector<char> buf(s.name.size() + 64);
                std::snprintf(buf.data(), buf.size(), "  fclose() ... \"%s\" (%s)", s.name.c_str(), ptr);
                trace = buf.data();
            }
            named = true;
            s.stream = nullptr;
            s.name.clear();
            break;
        }
    }
    if (debug_mode) {
        if (!named) trace = std::string("  fclose() ... (") + ptr + ")";
        log_line(trace.c_str(), LOG_FCLOSE);
    }
    return std::fclose(f);
}

std::FILE* open_temp_tracked(const std::string& final_path, std::string& temp_path) {
    std::string dir = dir_part(final_path);
    // Another process may make temporary files in the same directory: a
    // random tag per process keeps the names apart, the exclusive create the rest.
    static const unsigned run_tag = std::random_device{}();
    for (int tries = 0; tries < 1000; ++tries) {
        char name[40];
        // A tag of 0x12ABCDEF and a counter of 0x1005 give VTBCDEF005.TMP: the low 20 bits, then
        // the low 12. The counter part repeats after 4096 names.
        std::snprintf(name, sizeof name, "VT%05X%03X.TMP", run_tag & 0xFFFFF,
                      (g_tracked.temp_counter++) & 0xFFF);
        std::string candidate = dir + name;
        ascii::make_upper(candidate);
        platform::FileError err = platform::FileError::none;
        // Cleared so that an EEXIST left by an earlier call is not taken for this one's.
        errno = 0;
        std::FILE* f = platform::open_file(candidate, "wbx", &err);
        if (f) {
            remember_open(f, candidate);
            g_tracked.temporaries.push_back(candidate);
            temp_path = candidate;
            if (debug_mode) {
                char ptr[16];
                format_pointer(ptr, f);
                log_note(LOG_FOPEN, "  fopen() ... \"%s\" in \"%s\" mode >>> %s (%s)", candidate.c_str(), "wb",
                         "OK", ptr);
            }
            return f;
        }
        // Only a taken name is worth another try. The 1000 tries stay below the 4096 counter
        // values, so no name comes up twice in one call.
        if (errno == EEXIST) continue;
        // A missing directory or a refusal will not change with another name.
        if (debug_mode) {
            // Logging may change errno, and the caller needs the value the open left.
            int e = errno;
            log_note(LOG_ERROR, "  fopen() ... \"%s\" in \"%s\" mode >>> %s (%s)", candidate.c_str(), "wb",
                     "ERROR", "0000:0000");
            errno = e;
        }
        return nullptr;
    }
    errno = EEXIST;
    return nullptr;
}

bool sync_and_close(std::FILE* f, bool sync) {
    bool ok = sync ? platform::flush_to_disk(f) : tracked_flush(f);
    int e = ok ? 0 : errno;
    // close_tracked stands before the && so that the stream is closed even after a failed sync.
    // The errno of the close counts only when the sync went well.
    if (close_tracked(f) != 0 && ok) ok = false, e = errno;
    // EIO stands in when no error number was set, so a failure never leaves errno at 0.
    if (!ok) errno = e ? e : EIO;
    return ok;
}

OwedSyncs::~OwedSyncs() {
    for (const Owed& o : files_) close_tracked(o.f);
}

void OwedSyncs::owe(std::FILE* f, const std::string& name) { files_.push_back({f, name}); }

void OwedSyncs::start_writeback() const {
    for (const Owed& o : files_) platform::start_writeback(o.f, 0, 0);
}

bool OwedSyncs::sync() { return sync_where(nullptr); }

bool OwedSyncs::sync(const std::string& name) { return sync_where(&name); }

// A null name selects every file; otherwise names match without regard to case. Files that do not
// match stay owed, in their order. A failed file leaves the list too, because its stream is closed
// either way, and only the first failure is kept until take_failure collects it.
bool OwedSyncs::sync_where(const std::string* name) {
    bool ok = true;
    std::vector<Owed> left;
    for (const Owed& o : files_) {
        if (name && !ascii::equal_nocase(o.name, *name)) {
            left.push_back(o);
            continue;
        }
        if (sync_and_close(o.f)) continue;
        ok = false;
        if (!failed_) {
            failed_ = true;
            failed_name_ = o.name;
            failed_errno_ = errno;
        }
    }
    // Assigned after the loop, which still walks files_ until then.
    files_ = std::move(left);
    return ok;
}

// When nothing failed, name and error keep the caller's values.
bool OwedSyncs::take_failure(std::string& name, int& error) {
    if (!failed_) return false;
    failed_ = false;
    name = failed_name_;
    error = failed_errno_;
    return true;
}

// The data is on the disk before the rename, so a crash cannot leave the final name pointing at
// unwritten content. A null f means the stream is already closed.
bool commit_replace(std::FILE* f, const std::string& temp_path, const std::string& final_path, bool sync_dir) {
    bool ok = !f || sync_and_close(f);
    int e = ok ? 0 : errno;
    if (ok && !platform::replace_file(temp_path, final_path, sync_dir)) ok = false, e = errno;
    if (!ok) platform::remove_file(temp_path);
    // Forgotten on success too: the name is gone by then, and exit must not try to delete it.
    forget_temporary(temp_path);
    if (!ok) errno = e ? e : EIO;
    return ok;
}

bool commit_exclusive(std::FILE* f, const std::string& temp_path, const std::string& final_path, bool* exists) {
    if (exists) *exists = false;
    bool ok = !f || sync_and_close(f);
    int e = ok ? 0 : errno;
    if (ok) {
        bool taken = false;
        if (platform::link_exclusive(temp_path, final_path, &taken)) {
            forget_temporary(temp_path);
            return true;
        }
        e = errno;
        // The temporary stays on the list as well as on the disk, so end_program removes it if the
        // caller gives up. The stream is closed by now, so a retry must pass a null f.
        if (taken) {
            if (exists) *exists = true;
            return false;  // temp kept: the caller tries another name
        }
    }
    platform::remove_file(temp_path);
    forget_temporary(temp_path);
    errno = e ? e : EIO;
    return false;
}

void discard_temp(std::FILE* f, const std::string& temp_path) {
    if (f) close_tracked(f);
    if (!temp_path.empty()) platform::remove_file(temp_path);
    forget_temporary(temp_path);
}

// Expects "VT" at 0, eight hex digits at 2 to 9 and ".TMP" at 10, in either case: "vt0a1b2002.tmp"
// passes.
bool is_temp_name(const std::string& name) {
    if (name.size() != 14) return false;
    auto up = [](char c) { return ascii::upper(c); };
    if (up(name[0]) != 'V' || up(name[1]) != 'T') return false;
    for (std::size_t i = 2; i < 10; ++i) {
        char c = up(name[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return up(name[10]) == '.' && up(name[11]) == 'T' && up(name[12]) == 'M' && up(name[13]) == 'P';
}

bool is_own_temporary(const std::string& temp_path) {
    std::string p = temp_path;
    ascii::make_upper(p);
    return std::find(g_tracked.temporaries.begin(), g_tracked.temporaries.end(), p) != g_tracked.temporaries.end();
}

// Leaves the file on the disk; only the duty to delete it at exit ends.
void forget_temporary(const std::string& temp_path) {
    std::string p = temp_path;
    ascii::make_upper(p);
    std::erase(g_tracked.temporaries, p);
}

void remove_own_temporaries() {
    std::vector<std::string> left;
    // The list is emptied before the first removal, so a second call finds nothing to do.
    left.swap(g_tracked.temporaries);
    for (const std::string& t : left) platform::remove_file(t);
}

bool tracked_write(std::FILE* f, const void* data, std::size_t n) {
    // A short write counts as a failure, while zero bytes succeed without touching the stream.
    return n == 0 || platform::write_stream(f, data, n) == n;
}
bool tracked_flush(std::FILE* f) { return platform::flush_stream(f); }

// Returns 0 for an empty file and also when the position cannot be read or moved, so 0 alone does
// not prove the file is empty.
std::uint64_t file_length(std::FILE* f) {
    off_t here = ftello(f);
    if (here < 0) return 0;
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(f);
    fseeko(f, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// ---------------------------------------------------------- tracked memory

namespace {
// Not inlined: the debug log reads only the block's address, which the
// compiler cannot tell from format_pointer's const argument.
[[gnu::noinline]] void* checked_block(void* block, std::size_t size) {
    // Ends the run on null, so callers of the two allocators need no check of their own.
    if (!block) out_of_memory();
    if (debug_mode) {
        char ptr[16];
        format_pointer(ptr, block);
        log_note(LOG_ALLOC, "    Allocated %zu bytes of memory at %s", size, ptr);
    }
    return block;
}
}  // namespace

void out_of_memory() {
    log_line("Out of memory... exiting.", LOG_ERROR);
    // Leaves through end_program, so the temporaries are removed here too.
    end_program(1);
}

// A size of 0 becomes 1, because calloc and malloc may return null for 0 bytes, which would be
// taken for exhaustion.
void* alloc_tracked(std::size_t size) { return checked_block(std::calloc(size ? size : 1, 1), size); }
void* alloc_tracked_unset(std::size_t size) { return checked_block(std::malloc(size ? size : 1), size); }

void free_tracked(void* block) {
    if (!block) return;
    if (debug_mode) {
        char ptr[16];
        format_pointer(ptr, block);
        log_note(LOG_FREE, "    Freeing memory from: %s", ptr);
    }
    // The block must come from one of the allocators above, which use calloc and malloc.
    std::free(block);
}

// ----------------------------------------------------------------- paths

void make_path(std::string& path) {
    // Kept for the trace only. "C:\MAIL" becomes "C:\MAIL\", while an empty path stays empty, so a
    // file name added to it remains relative.
    std::string old = path;
    // On this host '/' separates directories as well as '\'.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    if (debug_mode) {
        std::vector<char> buf(old.size() + path.size() + 32);
        std::snprintf(buf.data(), buf.size(), "make_path() ... %s >>>>> %s", old.c_str(), path.c_str());
        log_line(buf.data(), LOG_DEBUG);
    }
}
