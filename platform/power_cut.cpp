// The emulated power cut of the fault seam: the strict model of a journaling
// file system after a crash. Data written to a file since its last fsync is
// lost (the file goes back to what it held then); a create, rename, link or
// unlink since its directory's last sync is undone. syncfs makes everything
// durable.
#include "platform/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform::power_cut {
namespace {

using Key = std::pair<dev_t, ino_t>;

struct Image {
    std::string content;  // what the file held at its last sync
};

struct DirOp {
    enum Kind { create, rename, link, unlink } kind;
    std::string a, b;        // path (create, unlink), from and to (rename, link)
    std::string dir;         // the directory whose sync makes it durable
    bool had_old = false;    // rename over an existing file, or the unlinked file
    std::string old_content;
    std::vector<std::string> twins;  // unlink: other names of the same file then

    DirOp(Kind k, std::string x, std::string y, std::string d)
        : kind(k), a(std::move(x)), b(std::move(y)), dir(std::move(d)) {}
};

struct Record {
    bool on = false;
    std::map<Key, Image> unsynced;
    std::vector<DirOp> pending;
    std::set<std::string> paths;  // every name seen, to find files again by inode
};
Record& rec() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static Record& r = *new Record;
    return r;
}

bool read_all(const std::string& host, std::string* out) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

void write_all(const std::string& host, const std::string& content) {
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool key_of(const std::string& host, Key* k) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *k = {st.st_dev, st.st_ino};
    return true;
}

// The file's content as of its last sync (its image when it changed since).
std::string durable_content(const std::string& host) {
    Key k;
    std::string now;
    if (key_of(host, &k)) {
        auto it = rec().unsynced.find(k);
        if (it != rec().unsynced.end()) return it->second.content;
    }
    read_all(host, &now);
    return now;
}

void keep_image(const std::string& host) {
    Record& r = rec();
    r.paths.insert(host);
    Key k;
    if (!key_of(host, &k) || r.unsynced.count(k)) return;
    Image im;
    read_all(host, &im.content);
    r.unsynced.emplace(k, std::move(im));
}

}  // namespace

void start() { rec().on = true; }
bool recording() { return rec().on; }

void before_change(int fd) {
    if (!rec().on) return;
    std::string host = name_of_fd(fd);
    if (!host.empty()) keep_image(host);
}

void before_change_path(const std::string& host) {
    if (rec().on) keep_image(host);
}

void after_sync(int fd) {
    if (!rec().on) return;
    struct stat st;
    if (::fstat(fd, &st) == 0) rec().unsynced.erase({st.st_dev, st.st_ino});
}

void after_sync_all() {
    if (!rec().on) return;
    rec().unsynced.clear();
    rec().pending.clear();
}

void after_create(const std::string& host) {
    Record& r = rec();
    if (!r.on) return;
    r.paths.insert(host);
    Key k;
    if (key_of(host, &k)) r.unsynced.emplace(k, Image{});
    r.pending.emplace_back(DirOp::create, host, "", host_parent(host));
}

void before_rename(const std::string& from, const std::string& to) {
    Record& r = rec();
    if (!r.on) return;
    r.paths.insert(from);
    r.paths.insert(to);
    DirOp op{DirOp::rename, from, to, host_parent(to)};
    struct stat st;
    if (::stat(to.c_str(), &st) == 0) {
        op.had_old = true;
        op.old_content = durable_content(to);
    }
    r.pending.push_back(std::move(op));
}

void after_link(const std::string& from, const std::string& to) {
    Record& r = rec();
    if (!r.on) return;
    r.paths.insert(to);
    r.pending.emplace_back(DirOp::link, from, to, host_parent(to));
}

void before_unlink(const std::string& host) {
    Record& r = rec();
    if (!r.on) return;
    DirOp op{DirOp::unlink, host, "", host_parent(host)};
    op.had_old = true;
    op.old_content = durable_content(host);
    // A name of a file that another name still holds: undoing the unlink
    // brings back that same file, not a copy.
    struct stat st;
    Key k;
    if (::lstat(host.c_str(), &st) == 0 && st.st_nlink > 1 && key_of(host, &k)) {
        for (const std::string& p : r.paths) {
            Key other;
            if (p != host && key_of(p, &other) && other == k) op.twins.push_back(p);
        }
    }
    r.pending.push_back(std::move(op));
}

void after_dir_sync(const std::string& host_dir) {
    Record& r = rec();
    if (!r.on) return;
    std::erase_if(r.pending, [&](const DirOp& op) { return op.dir == host_dir; });
}

// Names ending in one of VELTO_FAULT_CUT_KEEP's comma-separated endings keep
// what was written to them since their last sync: a real disk may have had
// their pages written back before the power went, while others' were lost.
bool kept_at_cut(const std::string& host) {
    const char* keep = std::getenv("VELTO_FAULT_CUT_KEEP");
    if (!keep) return false;
    std::string_view rest(keep);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view end = rest.substr(0, comma);
        if (!end.empty() && host.size() >= end.size() && host.compare(host.size() - end.size(), end.size(), end) == 0)
            return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

void cut_now() {
    Record& r = rec();
    // File data back to its last sync, wherever the file is now.
    for (const std::string& p : r.paths) {
        Key k;
        if (kept_at_cut(p) || !key_of(p, &k)) continue;
        auto it = r.unsynced.find(k);
        if (it == r.unsynced.end()) continue;
        write_all(p, it->second.content);
        r.unsynced.erase(it);
    }
    // Directory entries back, the latest change first.
    for (auto it = r.pending.rbegin(); it != r.pending.rend(); ++it) {
        switch (it->kind) {
            case DirOp::create: ::unlink(it->a.c_str()); break;
            case DirOp::rename:
                ::rename(it->b.c_str(), it->a.c_str());
                if (it->had_old) write_all(it->b, it->old_content);
                break;
            case DirOp::link: ::unlink(it->b.c_str()); break;
            case DirOp::unlink: {
                bool linked = false;
                for (const std::string& t : it->twins) linked = linked || ::link(t.c_str(), it->a.c_str()) == 0;
                if (!linked) write_all(it->a, it->old_content);
                break;
            }
        }
    }
    ::_exit(kFaultExitCode);
}

}  // namespace platform::power_cut
