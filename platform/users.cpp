/*
 * Answers questions about owners and permissions, and changes them, through POSIX calls. Functions
 * that take a DOS name first turn it into a host path with one shared helper, whose empty result
 * means failure, and make their system calls on that path. Failures come back as -1, false or the
 * system's error text, except when permissions are copied, which fails silently. Account lookups
 * and the program search take plain names and skip the path step. Nothing is remembered between
 * calls.
 */
#include "platform/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Only path_not_found gives an empty result. After any other error the host path is still
// returned, so the caller's own system call decides and supplies the errno text.
std::string resolved(const std::string& dos_name, std::string* why) {
    FileError err = FileError::none;
    std::string host = host_path(dos_name, false, &err);
    if (err == FileError::path_not_found && why) *why = std::strerror(ENOENT);
    return err == FileError::path_not_found ? std::string() : host;
}

}  // namespace

long current_user() { return static_cast<long>(::geteuid()); }

long owner_of(const std::string& dos_name, std::string* why) {
    std::string host = resolved(dos_name, why);
    if (host.empty()) return -1;
    struct stat st;
    // lstat reports the owner of a symbolic link itself, not of its target.
    if (::lstat(host.c_str(), &st) != 0) {
        if (why) *why = std::strerror(errno);
        return -1;
    }
    return static_cast<long>(st.st_uid);
}

// *dir is set as soon as the name resolves, but *path and *owner only when the result is true.
// False also covers a directory that cannot be examined or opened, so it does not prove that uid
// owns everything.
bool foreign_entry(const std::string& dos_dir, long uid, const std::vector<std::string>& skip, std::string* dir,
                   std::string* path, long* owner) {
    std::string host = resolved(dos_dir, nullptr);
    if (host.empty()) return false;
    char real[PATH_MAX];
    // The absolute path is only for reporting; the system calls go on using host, which also
    // stands in when realpath fails.
    std::string shown = ::realpath(host.c_str(), real) ? std::string(real) : host;
    *dir = shown;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return false;
    if (static_cast<long>(st.st_uid) != uid) {
        *path = shown;
        *owner = static_cast<long>(st.st_uid);
        return true;
    }
    DIR* d = ::opendir(host.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        bool skipped = false;
        for (const std::string& k : skip) skipped = skipped || ::strcasecmp(k.c_str(), n.c_str()) == 0;
        if (!skipped) names.push_back(n);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the reported entry the same each time.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string p = host + "/" + n;
        // An entry that vanished since the listing is passed over like a link.
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (static_cast<long>(st.st_uid) != uid) {
            *path = shown + "/" + n;
            *owner = static_cast<long>(st.st_uid);
            return true;
        }
    }
    return false;
}

// The passwd strings live in buf, so the name is copied into the returned string before buf goes.
std::string user_name(long uid) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The account name is tried first, so a login made of digits wins over the same number as an id. A
// number with no account still succeeds, with *gid left at -1.
bool find_user(const std::string& name, long* uid, long* gid) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        *uid = static_cast<long>(found->pw_uid);
        *gid = static_cast<long>(found->pw_gid);
        return true;
    }
    char* end = nullptr;
    long n = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a number: "12ab" stops at 'a' and is refused.
    if (name.empty() || *end != '\0' || n < 0) return false;
    *uid = n;
    *gid = -1;
    if (::getpwuid_r(static_cast<uid_t>(n), &pw, buf.data(), buf.size(), &found) == 0 && found)
        *gid = static_cast<long>(found->pw_gid);
    return true;
}

std::string change_owner(const std::string& dos_name, long uid, long gid) {
    std::string why;
    std::string host = resolved(dos_name, &why);
    if (host.empty()) return why;
    // A gid of -1, as find_user may give, leaves the group unchanged.
    if (::lchown(host.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return std::strerror(errno);
    return "";
}

std::string writable(const std::string& dos_name) {
    std::string why;
    std::string host = resolved(dos_name, &why);
    if (host.empty()) return why;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return std::strerror(errno);
    // Creating a file in a directory needs search permission as well as write.
    const int mode = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
    // AT_EACCESS tests the effective ids, the ones that file operations use; plain access checks
    // go by the real ids.
    if (::faccessat(AT_FDCWD, host.c_str(), mode, AT_EACCESS) != 0) return std::strerror(errno);
    return "";
}

void copy_permissions(const std::string& from_dos, const std::string& to_dos) {
    std::string from = resolved(from_dos, nullptr), to = resolved(to_dos, nullptr);
    struct stat st;
    if (from.empty() || to.empty() || ::stat(from.c_str(), &st) != 0) return;
    (void)::chmod(to.c_str(), st.st_mode & 07777);
    // Giving a file to another user normally takes root, so other users copy the mode alone.
    if (::geteuid() == 0) (void)::lchown(to.c_str(), st.st_uid, st.st_gid);
}

int permissions_of(const std::string& dos_name) {
    std::string host = resolved(dos_name, nullptr);
    struct stat st;
    if (host.empty() || ::stat(host.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::string set_permissions(const std::string& dos_name, int mode) {
    std::string why;
    std::string host = resolved(dos_name, &why);
    if (host.empty()) return why;
    if (::chmod(host.c_str(), static_cast<mode_t>(mode)) != 0) return std::strerror(errno);
    return "";
}

bool can_run(const std::string& program) {
    auto runnable = [](const std::string& p) {
        struct stat st;
        // Directories carry execute bits too, hence the regular file test.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
    };
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return runnable(program);
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t at = 0;;) {
        std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // An empty PATH element means the current directory: ":/bin" tries "./" first, then at
        // becomes 1 and "/bin/" is tried.
        if (runnable((dir.empty() ? "." : dir) + "/" + program)) return true;
        if (colon == std::string::npos) return false;
        at = colon + 1;
    }
}

bool input_is_terminal() { return ::isatty(0) == 1; }

}  // namespace platform
