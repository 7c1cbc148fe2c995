// Directories the mailer side needs: binkd's outbound layout and a new board
// are trees that may not exist yet.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

FileError make_directory(const std::string& dos_name) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, true, &err);
    if (err != FileError::none) return err;
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? FileError::none : FileError::access_denied;
    if (::mkdir(host.c_str(), 0777) == 0) return FileError::none;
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
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
