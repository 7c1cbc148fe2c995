// Directories the mailer side needs: binkd's outbound layout and a new board
// are trees that may not exist yet.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

FileError make_directory(const std::string& dos_name) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, true, &err);
    if (err != FileError::none) return err;
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? FileError::none : FileError::access_denied;
    if (::mkdir(host.c_str(), 0777) == 0) return FileError::none;
    // Another process can create the name between the stat and the mkdir.
    if (errno == EEXIST) return FileError::none;
    if (errno == ENOENT) return FileError::path_not_found;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return FileError::access_denied;
    return FileError::other;
}

bool directory_exists(const std::string& dos_name) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, false, &err);
    struct stat st;
    return err == FileError::none && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_directory(const std::string& dos_name) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, false, &err);
    return err == FileError::none && ::rmdir(host.c_str()) == 0;
}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie (killed, not yet reaped by its parent) runs nothing and holds no flag.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* f = std::fopen(path, "r");
    if (!f) return true;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(buf, ')');  // the name may hold anything up to its last ')'
    return !(n > 0 && close && close[1] == ' ' && close[2] == 'Z');
}

std::string host_name() {
    char b[256] = {};
    if (::gethostname(b, sizeof b - 1) != 0) return std::string();
    return b;
}

bool file_time(const std::string& dos_name, std::time_t* modified) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, false, &err);
    struct stat st;
    if (err != FileError::none || ::lstat(host.c_str(), &st) != 0) return false;
    *modified = st.st_mtime;
    return true;
}

}  // namespace platform
