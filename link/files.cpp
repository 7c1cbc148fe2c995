// Moving files between directories that may lie on different file systems,
// never over a file that is there already.
#include "link/link.h"
#include "platform/platform.h"

bool copy_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists) {
    if (exists) *exists = false;
    platform::FileError err = platform::FileError::none;
    std::FILE* in = platform::open_file(from_dos, "rb", &err);
    if (!in) return false;
    std::string temp;
    std::FILE* out = open_temp_tracked(to_dos, temp);
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    bool ok = true;
    std::size_t n = 0;
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) ok = platform::write_stream(out, buf.data(), n) == n;
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    if (!ok) {
        discard_temp(out, temp);
        return false;
    }
    bool taken = false;
    if (commit_exclusive(out, temp, to_dos, &taken)) return true;
    if (taken) {
        if (exists) *exists = true;
        discard_temp(nullptr, temp);
    }
    return false;
}

bool move_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists) {
    if (exists) *exists = false;
    bool taken = false;
    if (platform::link_exclusive(from_dos, to_dos, &taken)) return true;
    if (taken) {
        if (exists) *exists = true;
        return false;
    }
    // Another file system: a whole copy first, the original removed only then.
    if (!copy_file_exclusive(from_dos, to_dos, exists)) return false;
    platform::remove_file(from_dos);
    return true;
}
