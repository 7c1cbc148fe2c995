// binkd's outbound (BSO): zone and point directories, busy flags, flow files.
#include <unistd.h>

#include <cstdlib>

#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

std::string strip_sep(std::string p) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

unsigned u16(std::int16_t v) { return static_cast<unsigned>(static_cast<std::uint16_t>(v)); }

// A busy flag whose first line is the id of a process that no longer runs.
bool stale_flag(const std::string& path) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) return false;
    char buf[32] = {};
    const platform::ReadResult r = platform::read_stream(f, buf, sizeof buf - 1);
    std::fclose(f);
    // A flag that cannot be read is not known to be stale.
    if (r.failed()) return false;
    const std::size_t n = r.got;
    buf[n] = '\0';
    char* end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0 || (*end != '\0' && *end != '\n' && *end != '\r' && *end != ' ')) return false;
    return !platform::process_alive(pid);
}

}  // namespace

std::string bso_zone_dir(const std::string& outbound, int default_zone, int zone) {
    std::string base = strip_sep(outbound);
    if (zone == default_zone || zone == 0) return base;
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03x", static_cast<unsigned>(zone) & 0xFFFu);
    return base + ext;
}

std::string bso_node_base(const std::string& outbound, int default_zone, const NetAddress& a) {
    char node[32];
    std::snprintf(node, sizeof node, "%04x%04x", u16(a.net), u16(a.node));
    std::string dir = bso_zone_dir(outbound, default_zone, a.zone) + "/" + node;
    if (a.point == 0) return dir;
    char point[16];
    std::snprintf(point, sizeof point, "%08x", u16(a.point));
    return dir + ".pnt/" + point;
}

bool make_dirs(const std::string& path) {
    std::string p = strip_sep(path);
    if (p.empty() || platform::directory_exists(p)) return true;
    std::size_t cut = p.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !make_dirs(p.substr(0, cut))) return false;
    return platform::make_directory(p) == platform::FileError::none;
}

// The flag is made whole (our process id in it) under a temporary name and
// then linked into place, so that a run killed halfway never leaves an
// empty flag that nobody can tell from a live one.
bool create_flag(const std::string& path, bool* exists) {
    *exists = false;
    std::string temp;
    std::FILE* f = open_temp_tracked(path, temp);
    if (!f) return false;
    std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (platform::write_stream(f, pid.data(), pid.size()) != pid.size()) {
        discard_temp(f, temp);
        return false;
    }
    if (commit_exclusive(f, temp, path, exists)) return true;
    if (*exists) discard_temp(nullptr, temp);
    return false;
}

bool BusyFlag::take(const std::string& base) {
    release();
    std::size_t cut = base.find_last_of('/');
    if (cut != std::string::npos && !make_dirs(base.substr(0, cut))) return false;
    std::string path = base + ".bsy";
    bool exists = false;
    bool made = create_flag(path, &exists);
    if (!made && exists && stale_flag(path)) {
        // Left by a process that is gone (a run that was killed): not busy.
        platform::remove_file(path);
        made = create_flag(path, &exists);
    }
    if (!made) return false;
    path_ = path;
    return true;
}

void BusyFlag::release() {
    if (path_.empty()) return;
    platform::remove_file(path_);
    path_.clear();
}

bool append_flow_lines(const std::string& base, const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(base + ".flo", "ab", &err);
    if (!f) return false;
    bool ok = true;
    for (const std::string& l : lines) {
        std::string text = l + "\n";
        ok = ok && platform::write_stream(f, text.data(), text.size()) == text.size();
    }
    ok = platform::flush_to_disk(f) && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}
