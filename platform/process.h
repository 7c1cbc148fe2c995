// Other programs run on the board's behalf, and the private directories they
// work in. Host paths throughout: these directories are ours, not the DOS
// programs' names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

struct ChildResult {
    enum class Kind { exited, signalled, timed_out, cannot_start };
    Kind kind = Kind::cannot_start;
    int code = 0;   // the exit code, or the signal that ended it
    int error = 0;  // errno when it could not be started (not found, no permission)
};

// Runs argv (argv[0] looked up on PATH, no shell) in cwd_host with standard
// input, output and error on /dev/null, none of our other descriptors, a file
// size limit (0: none) and a time limit: past it the program and what it
// started are killed.
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, const std::string& cwd_host,
                                    int timeout_seconds, std::uint64_t max_file_bytes);

// A directory only we may enter (mode 0700); false when it cannot be made or
// is there already (errno set).
[[nodiscard]] bool make_private_directory(const std::string& host);
// Removes a directory and all below it, never following a symbolic link out
// of it; a missing one is success.
bool remove_tree(const std::string& host);

struct TreeEntry {
    std::string path;     // below the listed directory, '/' separated
    std::string name;     // the last component
    bool regular = false; // a regular file (not a link, device, FIFO or socket)
    std::uint64_t size = 0;
};
// Everything below a directory but the directories themselves, in name order,
// links not followed.
[[nodiscard]] std::vector<TreeEntry> list_tree(const std::string& host);
// Opens a regular file for reading, refusing a symbolic link or anything
// that is not a regular file.
[[nodiscard]] std::FILE* open_host_regular(const std::string& host);

}  // namespace platform
