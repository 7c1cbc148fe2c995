// Tracked files and memory, and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ------------------------------------------------------------ tracked files

constexpr int kOpenFileSlots = 50;

void clear_open_files();
// clear_open_files() and the numbering of temporary names: a fresh process (tests).
void reset_tracked_state();

// Opens through the platform layer with deny-write sharing, retrying up to 30
// times one second apart on a sharing conflict (or access denied), with the
// "Network delay" progress line. Upper-cases path in place. nullptr on failure.
[[nodiscard]] std::FILE* open_tracked(std::string& path, const char* mode);
// As open_tracked, the name as it is spelled: of two files whose names
// differ only in case, the one of this spelling.
[[nodiscard]] std::FILE* open_tracked_exact(const std::string& path, const char* mode);

// As open_tracked; on failure logs "%s: No such file" and ends with exit code 1.
[[nodiscard]] std::FILE* open_or_exit(std::string& path, const char* mode);

// Closes the stream (and frees its slot); returns fclose's result.
int close_tracked(std::FILE* f);
// Syncs f to the disk (with sync false only flushes it) and closes it. false
// when either fails, errno telling the first failure.
[[nodiscard]] bool sync_and_close(std::FILE* f, bool sync = true);

// Files written whose sync is put off until it can join another one (the
// next progress sync), so that the file system commits them together rather
// than once each. An owed file stays open until it is synced, so that a
// failure in writing it back is still told to its sync. Nothing may claim
// what an owed file holds before sync() said it is on the disk.
class OwedSyncs {
public:
    OwedSyncs() = default;
    // Closes what is still owed, unsynced: nothing claimed it.
    ~OwedSyncs();
    OwedSyncs(const OwedSyncs&) = delete;
    OwedSyncs& operator=(const OwedSyncs&) = delete;

    // Takes over f, written and flushed, opened as name.
    void owe(std::FILE* f, const std::string& name);
    // Asks the kernel to start writing each owed file, without waiting.
    void start_writeback() const;
    // Syncs and closes every owed file (of that name only, when one is given:
    // before it is opened again, which would wait on the lock its open
    // holds). false when a sync failed (the others are still synced); the
    // first failure is kept for take_failure.
    [[nodiscard]] bool sync();
    [[nodiscard]] bool sync(const std::string& name);
    // The first sync that failed since the last call: true, with the file's
    // name and the system's error number; false when none did.
    [[nodiscard]] bool take_failure(std::string& name, int& error);

private:
    [[nodiscard]] bool sync_where(const std::string* name);

    struct Owed {
        std::FILE* f;
        std::string name;
    };
    std::vector<Owed> files_;
    bool failed_ = false;
    std::string failed_name_;
    int failed_errno_ = 0;
};

// The "Network delay" progress line of the retry loop, for attempt (from 0).
void network_delay_line(const std::string& path, int attempt);

// Files written whole under a temporary name beside their final name, then
// moved into place, so that a reader never sees a torn file.
// open_temp_tracked creates "<dir of final_path>VT<8 hex digits>.TMP" for
// "wb", exclusively (never over an existing file); temp_path receives its
// (upper-cased) name. nullptr on failure (errno set). Every temporary is
// remembered until it is committed or discarded; end_program removes those
// still left (forget_temporary takes one off that list, e.g. once a journal
// names it).
[[nodiscard]] std::FILE* open_temp_tracked(const std::string& final_path, std::string& temp_path);
// Flushes to disk and closes f, then renames temp over final (replacing it).
// On any failure removes temp and returns false; final is left as it was.
// With sync_dir false the directory is not synced after the rename: the
// caller syncs it once for several files before anything relies on them.
[[nodiscard]] bool commit_replace(std::FILE* f, const std::string& temp_path, const std::string& final_path,
                    bool sync_dir = true);
// Flushes to disk and closes f (nullptr: already closed), then links temp to
// final only when final does not exist; *exists is set when it did (temp is
// then kept, so that the caller can try another name). On other failures
// removes temp and returns false.
[[nodiscard]] bool commit_exclusive(std::FILE* f, const std::string& temp_path, const std::string& final_path,
                      bool* exists);
// Closes f if not nullptr and removes temp.
void discard_temp(std::FILE* f, const std::string& temp_path);
// True for a name (no directory) of our temporaries' pattern.
[[nodiscard]] bool is_temp_name(const std::string& name);
// True when this process made the temporary and still owns it.
[[nodiscard]] bool is_own_temporary(const std::string& temp_path);
void forget_temporary(const std::string& temp_path);
// Removes every temporary this process still owns (every exit path).
void remove_own_temporaries();

// Stream writes through the platform's fault seam (false: errno set).
[[nodiscard]] bool tracked_write(std::FILE* f, const void* data, std::size_t n);
[[nodiscard]] bool tracked_flush(std::FILE* f);

// Length of the stream in bytes (64-bit: message base files pass 4 GiB); the
// position is unchanged.
[[nodiscard]] std::uint64_t file_length(std::FILE* f);

// ---------------------------------------------------------- tracked memory

// A zero-filled block; on exhaustion logs "Out of memory... exiting." and
// ends with exit code 1.
[[nodiscard]] void* alloc_tracked(std::size_t size);
// The end of a run that memory ran out for ("Out of memory... exiting.",
// exit code 1): alloc_tracked's, and that of the containers that grow with
// a packet.
[[noreturn]] void out_of_memory();
// The same, its bytes left unset: for a caller that writes every one of them
// (and would pay for zeroing a large block it overwrites at once).
[[nodiscard]] void* alloc_tracked_unset(std::size_t size);
void free_tracked(void* block);

// ----------------------------------------------------------------- paths

// Appends '\' unless the path is empty or already ends in a separator ('\',
// or '/', which separates directories on this host too).
void make_path(std::string& path);
// An area's file in the message base folder base (which ends in its
// separator): "<base><area><ext>", ext with its dot (".MES", ".TX", ".LNK").
[[nodiscard]] std::string area_file_name(const std::string& base, long long area, const char* ext);
// The directory part of a DOS-shaped name, separator included ("" when none).
[[nodiscard]] std::string dir_part(const std::string& path);
// What follows the directory part: the file's own name.
[[nodiscard]] std::string file_part(const std::string& path);
