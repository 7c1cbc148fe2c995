// DOS-shaped names on a POSIX file system: drive letters, both separators,
// case-insensitive lookup, share modes through flock, directory search.
#include "common/ascii.h"
#include "platform/platform.h"
#include "platform/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {
namespace {

// ASCII only: names are code-page bytes, and the upper half is compared as is.
using ascii::upper;

inline bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string join(const std::string& base, const std::string& comp) {
    if (base.empty()) return comp;
    if (base.back() == '/') return base + comp;
    return base + "/" + comp;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_lower() {
    const char* v = std::getenv("VELTO_CREATE_CASE");
    if (v == nullptr) return false;
    std::string s = ascii::to_upper(v);
    return s == "LOWER";
}

// Case-insensitive matches found by scanning, remembered so that a board whose
// files are in lower case does not rescan a directory on every open. An entry
// is used only after stat shows that the remembered name still exists.
struct NameCache {
    std::mutex mu;
    std::unordered_map<std::string, std::string> map;
};
NameCache& name_cache() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static NameCache& c = *new NameCache;
    return c;
}

std::string cache_key(const std::string& base, const std::string& comp) {
    std::string k = base;
    k.push_back('\0');
    k += ascii::to_upper(comp);
    return k;
}

// Finds comp in directory base, ignoring case. An exact spelling wins; among
// several other spellings the first in byte order (a directory first when
// want_dir), so the choice does not depend on directory order.
int g_exact_names = 0;  // ExactNames alive: no scans for a missing last component

bool resolve_component(const std::string& base, const std::string& comp, bool want_dir, std::string* found,
                       bool scan = true) {
    std::string exact = join(base, comp);
    if (want_dir ? is_dir(exact) : exists(exact)) {
        *found = comp;
        return true;
    }
    std::string key = cache_key(base, comp);
    {
        NameCache& c = name_cache();
        std::lock_guard<std::mutex> g(c.mu);
        auto it = c.map.find(key);
        if (it != c.map.end()) {
            std::string p = join(base, it->second);
            if (want_dir ? is_dir(p) : exists(p)) {
                *found = it->second;
                return true;
            }
            c.map.erase(it);
        }
    }
    if (!scan) return false;
    DIR* d = ::opendir(base.empty() ? "." : base.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> cands;
    while (struct dirent* e = ::readdir(d)) {
        if (ascii::equal_nocase(comp, e->d_name)) cands.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (want_dir) {
        std::erase_if(cands, [&](const std::string& c) { return !is_dir(join(base, c)); });
    }
    if (cands.empty()) return false;
    std::sort(cands.begin(), cands.end());
    std::string pick = cands.front();
    for (const auto& c : cands) {
        if (c == comp) pick = c;
    }
    {
        NameCache& c = name_cache();
        std::lock_guard<std::mutex> g(c.mu);
        if (c.map.size() > 8192) c.map.clear();
        c.map[key] = pick;
    }
    *found = pick;
    return true;
}

// Splits a DOS-shaped name into its host starting point and its components.
// Returns false for a drive that maps nowhere.
bool split_name(const std::string& dos, std::string* root, std::vector<std::string>* comps,
                bool* trailing_sep) {
    std::size_t i = 0;
    root->clear();
    if (dos.size() >= 2 && dos[1] == ':' && upper(static_cast<unsigned char>(dos[0])) >= 'A' &&
        upper(static_cast<unsigned char>(dos[0])) <= 'Z') {
        char up = static_cast<char>(upper(static_cast<unsigned char>(dos[0])));
        std::string var = std::string("VELTO_DRIVE_") + up;
        const char* v = std::getenv(var.c_str());
        if (v == nullptr || *v == '\0') {
            var.back() = static_cast<char>(up - 'A' + 'a');
            v = std::getenv(var.c_str());
        }
        if (v == nullptr || *v == '\0') return false;
        *root = v;
        i = 2;
        // "C:NAME" and "C:\NAME" both start at the drive's directory.
        while (i < dos.size() && is_sep(dos[i])) ++i;
        if (root->empty()) *root = ".";
    } else if (!dos.empty() && is_sep(dos[0])) {
        *root = "/";
        while (i < dos.size() && is_sep(dos[i])) ++i;
    }
    comps->clear();
    std::string cur;
    for (; i < dos.size(); ++i) {
        if (is_sep(dos[i])) {
            if (!cur.empty()) comps->push_back(cur);
            cur.clear();
        } else {
            cur.push_back(dos[i]);
        }
    }
    *trailing_sep = cur.empty() && !comps->empty();
    if (!cur.empty()) comps->push_back(cur);
    return true;
}

FileError from_errno(int e, const std::string& host) {
    switch (e) {
        case ENOENT:
            return is_dir(host_parent(host)) ? FileError::not_found : FileError::path_not_found;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return FileError::path_not_found;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return FileError::access_denied;
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case ETXTBSY:
            return FileError::sharing;
        default:
            return FileError::other;
    }
}

// Stream buffers, one per descriptor number. open(2) handing out a number
// proves that the stream which had it before was closed, so its buffer can be
// reused; the stream owner only ever calls fclose.
struct BufferPool {
    std::mutex mu;
    std::vector<std::unique_ptr<char[]>> by_fd;
};
BufferPool& buffer_pool() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static BufferPool& p = *new BufferPool;
    return p;
}
constexpr std::size_t kStreamBuffer = 64 * 1024;

char* buffer_for(int fd) {
    BufferPool& p = buffer_pool();
    std::lock_guard<std::mutex> g(p.mu);
    auto idx = static_cast<std::size_t>(fd);
    if (p.by_fd.size() <= idx) p.by_fd.resize(idx + 1);
    if (!p.by_fd[idx]) p.by_fd[idx] = std::make_unique<char[]>(kStreamBuffer);
    return p.by_fd[idx].get();
}

struct Mode {
    char kind = 0;  // 'r', 'w' or 'a'
    bool plus = false;
    bool excl = false;
    bool no_link = false;  // 'n': the name must not be a symbolic link
};

bool parse_mode(const char* mode, Mode* m) {
    if (mode == nullptr) return false;
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
    m->kind = mode[0];
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
            case '+': m->plus = true; break;
            case 'b':
            case 't': break;
            case 'x':
                if (m->kind != 'w') return false;
                m->excl = true;
                break;
            case 'n': m->no_link = true; break;
            default: return false;
        }
    }
    return true;
}

void sync_dir_of(const std::string& host) {
    const std::string dir = host_parent(host);
    if (io_point(IoOp::sync, dir.c_str()) != 0) return;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fsync(fd) == 0) power_cut::after_dir_sync(dir);  // best effort: some file systems refuse
    ::close(fd);
}

}  // namespace

std::string host_parent(const std::string& host) {
    std::size_t p = host.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return host.substr(0, p);
}

ExactNames::ExactNames() { ++g_exact_names; }
ExactNames::~ExactNames() { --g_exact_names; }

std::string host_path(const std::string& dos_name, bool for_create, FileError* err) {
    if (err != nullptr) *err = FileError::none;
    if (dos_name.empty()) return std::string();  // names nothing: opens say not found
    // No file name holds a NUL: one read from a damaged state file would
    // otherwise name the file before it (the system sees only that part).
    if (dos_name.find('\0') != std::string::npos) {
        if (err != nullptr) *err = FileError::path_not_found;
        return std::string();
    }
    std::string base;
    std::vector<std::string> comps;
    bool trailing = false;
    if (!split_name(dos_name, &base, &comps, &trailing)) {
        if (err != nullptr) *err = FileError::path_not_found;
        return std::string();
    }
    if (comps.empty()) return base.empty() ? std::string(".") : base;
    std::size_t dirs = trailing ? comps.size() : comps.size() - 1;
    bool missing = false;
    for (std::size_t i = 0; i < dirs; ++i) {
        std::string found;
        if (!missing && resolve_component(base, comps[i], true, &found)) {
            base = join(base, found);
        } else {
            missing = true;
            base = join(base, comps[i]);
        }
    }
    if (trailing) {
        if (missing && err != nullptr) *err = FileError::path_not_found;
        return base.back() == '/' ? base : base + "/";
    }
    if (missing) {
        if (err != nullptr) *err = FileError::path_not_found;
        return join(base, comps.back());
    }
    std::string last = comps.back();
    std::string found;
    if (resolve_component(base, last, false, &found, g_exact_names == 0)) return join(base, found);
    if (for_create && create_lower()) {
        for (auto& c : last) {
            auto u = static_cast<unsigned char>(c);
            if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
        }
        // The file is about to exist under this spelling: the next lookup of
        // the programs' spelling then needs no scan (the entry is checked
        // with stat before use, so a create that fails leaves no harm).
        if (last != comps.back()) {
            NameCache& c = name_cache();
            std::lock_guard<std::mutex> g(c.mu);
            if (c.map.size() > 8192) c.map.clear();
            c.map[cache_key(base, comps.back())] = last;
        }
    }
    return join(base, last);
}

namespace {

// open(2) of a host path. A create passes the seam's create point first
// (only when the file is not there yet) and is recorded for a power cut.
// -1 with *err set when it fails.
int open_descriptor(const std::string& host, int flags, FileError* err) {
    bool was_missing = false;
    if (flags & O_CREAT) {
        struct stat before;
        was_missing = ::stat(host.c_str(), &before) != 0 && errno == ENOENT;
        if (was_missing && io_point(IoOp::create, host.c_str()) != 0) {
            *err = FileError::other;
            return -1;
        }
    }
    int fd;
    do {
        fd = ::open(host.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = from_errno(errno, host);
        return -1;
    }
    if (was_missing) power_cut::after_create(host);
    return fd;
}

}  // namespace

std::FILE* open_file(const std::string& dos_name, const char* mode, FileError* err) {
    FileError dummy;
    if (err == nullptr) err = &dummy;
    Mode m;
    if (!parse_mode(mode, &m)) {
        *err = FileError::other;
        errno = EINVAL;
        return nullptr;
    }
    bool creates = m.kind != 'r';
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, creates, &perr);
    if (perr != FileError::none) {
        *err = perr;
        return nullptr;
    }
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (m.kind == 'r') {
        flags |= m.plus ? O_RDWR : O_RDONLY;
    } else {
        flags |= (m.plus ? O_RDWR : O_WRONLY) | O_CREAT;
        if (m.kind == 'a') flags |= O_APPEND;
        if (m.excl) flags |= O_EXCL;
    }
    if (m.no_link) flags |= O_NOFOLLOW;
    // Opening a file that is there to read it is a point of its own: a
    // test can make it fail as a disk that cannot be read would.
    if (m.kind == 'r' && io_point(IoOp::open, host.c_str()) != 0) {
        *err = FileError::other;
        return nullptr;
    }
    const int fd = open_descriptor(host, flags, err);
    if (fd < 0) return nullptr;
    auto fail = [&](FileError e) -> std::FILE* {
        int saved = errno;
        ::close(fd);
        errno = saved;
        *err = e;
        return nullptr;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(FileError::other);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail(FileError::access_denied);
    }
    // O_NONBLOCK only kept a FIFO from hanging the open; reads block normally.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool writes = m.kind != 'r' || m.plus;
    int rc;
    do {
        rc = ::flock(fd, (writes ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) return fail(FileError::sharing);
        // A file system without locks (ENOLCK, EOPNOTSUPP, ...) still lets the
        // board work; the share mode is simply not enforced there.
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
            return fail(FileError::other);
    }
    if (m.kind == 'w' && S_ISREG(st.st_mode) && st.st_size != 0) {
        if (io_point(IoOp::truncate, host.c_str()) != 0) return fail(FileError::other);
        power_cut::before_change_path(host);
        if (::ftruncate(fd, 0) != 0) return fail(from_errno(errno, host));
    }
    note_fd_name(fd, host);
    char fmode[4] = {m.kind, 0, 0, 0};
    if (m.plus) fmode[1] = '+';
    std::FILE* f = ::fdopen(fd, fmode);
    if (f == nullptr) return fail(FileError::other);
    std::setvbuf(f, buffer_for(fd), _IOFBF, kStreamBuffer);
    *err = FileError::none;
    return f;
}

FileError check_access(const std::string& dos_name, bool want_write) {
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, false, &perr);
    if (perr != FileError::none) return perr;
    if (::access(host.c_str(), want_write ? (R_OK | W_OK) : R_OK) == 0) return FileError::none;
    FileError e = from_errno(errno, host);
    switch (e) {
        case FileError::not_found:
        case FileError::path_not_found:
        case FileError::access_denied: return e;
        default: return FileError::none;  // let the open itself report it
    }
}

bool remove_file(const std::string& dos_name) {
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, false, &perr);
    if (perr != FileError::none) return false;
    if (io_point(IoOp::unlink, host.c_str()) != 0) return false;
    power_cut::before_unlink(host);
    return ::unlink(host.c_str()) == 0;
}

bool truncate_file(const std::string& dos_name, std::uint64_t length) {
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, false, &perr);
    if (perr != FileError::none) {
        errno = ENOENT;
        return false;
    }
    if (io_point(IoOp::truncate, host.c_str()) != 0) return false;
    power_cut::before_change_path(host);
    return ::truncate(host.c_str(), static_cast<off_t>(length)) == 0;
}

bool replace_file(const std::string& from_dos, const std::string& to_dos, bool sync_dir) {
    FileError e1 = FileError::none, e2 = FileError::none;
    std::string from = host_path(from_dos, false, &e1);
    std::string to = host_path(to_dos, true, &e2);
    if (e1 != FileError::none || e2 != FileError::none) return false;
    if (io_point(IoOp::rename, to.c_str()) != 0) return false;
    power_cut::before_rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    if (sync_dir) sync_dir_of(to);
    return true;
}

bool link_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists_out, bool sync_dir) {
    bool dummy;
    if (exists_out == nullptr) exists_out = &dummy;
    *exists_out = false;
    FileError e1 = FileError::none, e2 = FileError::none;
    std::string from = host_path(from_dos, false, &e1);
    std::string to = host_path(to_dos, true, &e2);
    if (e1 != FileError::none || e2 != FileError::none) return false;
    if (io_point(IoOp::link, to.c_str()) != 0) return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        power_cut::after_link(from, to);
        // The temporary name goes after the link is durable (or, for a batch,
        // in the same directory's next sync); a stop in between leaves a stale
        // temporary, never a missing file.
        if (sync_dir) sync_dir_of(to);
        if (io_point(IoOp::unlink, from.c_str()) == 0) {
            power_cut::before_unlink(from);
            ::unlink(from.c_str());
        }
        return true;
    }
    if (errno == EEXIST) {
        *exists_out = true;
        return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return false;
    // No hard links here: an atomic rename that refuses to replace.
#ifdef SYS_renameat2
    power_cut::before_rename(from, to);
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
        if (sync_dir) sync_dir_of(to);
        return true;
    }
    if (errno == EEXIST) {
        *exists_out = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
#endif
    // Last resort: reserve the name with an exclusive create, then move over
    // our own reservation. Anyone else creating the name loses the race.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) *exists_out = true;
        return false;
    }
    ::close(fd);
    power_cut::after_create(to);
    power_cut::before_rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    if (sync_dir) sync_dir_of(to);
    return true;
}

void start_writeback(std::FILE* f, std::uint64_t offset, std::uint64_t length) {
    if (f == nullptr) return;
    // Asks the kernel to begin writing what is dirty, without waiting: the
    // sync that follows later then has less left to wait for.
    (void)::sync_file_range(::fileno(f), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

void sync_directory(const std::string& dos_dir) {
    FileError e = FileError::none;
    std::string host = dos_dir.empty() ? std::string(".") : host_path(dos_dir, false, &e);
    if (e != FileError::none) return;
    sync_dir_of(host.back() == '/' ? host + "." : host + "/.");
}

bool sync_file_system(const std::string& dos_dir) {
    FileError e = FileError::none;
    std::string host = dos_dir.empty() ? std::string(".") : host_path(dos_dir, false, &e);
    if (e != FileError::none) {
        errno = ENOENT;
        return false;
    }
    if (io_point(IoOp::sync, host.c_str()) != 0) return false;
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = ::syncfs(fd);
    if (rc == 0) power_cut::after_sync_all();
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc == 0;
}

bool same_file(const std::string& a_dos, const std::string& b_dos) {
    FileError e1 = FileError::none, e2 = FileError::none;
    std::string a = host_path(a_dos, false, &e1);
    std::string b = host_path(b_dos, false, &e2);
    if (e1 != FileError::none || e2 != FileError::none) return false;
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool flush_to_disk(std::FILE* f) {
    if (f == nullptr) return false;
    if (!flush_stream(f)) return false;
    if (io_point_fd(IoOp::sync, ::fileno(f)) != 0) return false;
    if (::fsync(::fileno(f)) == 0) {
        power_cut::after_sync(::fileno(f));
    } else {
        // Pipes and character devices cannot be synced: nothing is held back.
        return errno == EINVAL || errno == EROFS;
    }
    return true;
}

// ------------------------------------------------------- directory search

namespace {

// '*' any run, '?' one byte, everything else equal ignoring ASCII case.
bool wild_match(const std::string& pat, const char* name) {
    std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    std::size_t nlen = std::strlen(name);
    while (n < nlen) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pat.size() &&
                   (pat[p] == '?' || upper(static_cast<unsigned char>(pat[p])) ==
                                         upper(static_cast<unsigned char>(name[n])))) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace

std::vector<FoundFile> find_files(const std::string& dos_pattern) {
    std::vector<FoundFile> out;
    std::size_t cut = dos_pattern.find_last_of("\\/:");
    std::string dir = cut == std::string::npos ? std::string() : dos_pattern.substr(0, cut + 1);
    std::string pat = cut == std::string::npos ? dos_pattern : dos_pattern.substr(cut + 1);
    if (pat.empty()) return out;
    std::string host_dir = ".";
    if (!dir.empty()) {
        FileError e = FileError::none;
        // "C:" alone is the drive's directory; a separator at the end keeps
        // the last component a directory.
        host_dir = host_path(dir, false, &e);
        if (e != FileError::none) return out;
    }
    int dfd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return out;
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        if (!wild_match(pat, e->d_name)) continue;
        // A backslash is a separator in our names: a file called "..\\X.PKT"
        // could only be reached as some other file, so it is never found.
        if (std::strchr(e->d_name, '\\') != nullptr) continue;
        if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        FoundFile f;
        f.name = e->d_name;
        struct stat own;
        f.symlink = e->d_type == DT_LNK ||
                    (e->d_type == DT_UNKNOWN && ::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(own.st_mode));
        f.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
        out.push_back(std::move(f));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
    return out;
}

bool file_info(const std::string& dos_name, FileInfo* info) {
    *info = FileInfo{};
    FileError e = FileError::none;
    std::string host = host_path(dos_name, false, &e);
    if (e != FileError::none) return false;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) return false;
    info->regular = S_ISREG(st.st_mode);
    info->symlink = S_ISLNK(st.st_mode);
    info->size = static_cast<std::uint64_t>(st.st_size);
    info->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string canonical_dir(const std::string& dos_dir) {
    std::string host = dos_dir.empty() ? std::string(".") : host_path(dos_dir, false);
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(host, ec), ec);
    std::string out = (ec ? std::filesystem::path(host).lexically_normal() : p).string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool file_exists(const std::string& dos_name) {
    FileError e = FileError::none;
    std::string host = host_path(dos_name, false, &e);
    if (e != FileError::none) return false;
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform

namespace platform {

int lock_file(const std::string& dos_name, FileError* err) {
    FileError dummy;
    if (err == nullptr) err = &dummy;
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, true, &perr);
    if (perr != FileError::none) {
        *err = perr;
        return -1;
    }
    // Never through a link, never a FIFO or device: the lock is a file of
    // the board's own (a planted link would have us create its target).
    const int fd = open_descriptor(host, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, err);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = ::fstat(fd, &st) != 0 ? errno : ENOTSUP;
        ::close(fd);
        errno = e;
        *err = FileError::other;
        return -1;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) {
            *err = FileError::none;  // no locks on this file system: nothing to hold
            return fd;
        }
        ::close(fd);
        errno = e;
        *err = (e == EWOULDBLOCK || e == EAGAIN) ? FileError::sharing : FileError::other;
        return -1;
    }
    *err = FileError::none;
    return fd;
}

void unlock_file(int fd) {
    if (fd >= 0) ::close(fd);
}

bool file_is_locked(const std::string& dos_name) {
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, false, &perr);
    if (perr != FileError::none) return false;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
    ::close(fd);
    return held;
}

}  // namespace platform
