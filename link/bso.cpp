// binkd's outbound (BSO): zone and point directories, busy flags, flow files.
#include <unistd.h>

#include "link/link.h"
#include "platform/platform.h"

namespace {

std::string strip_sep(std::string p) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

unsigned u16(std::int16_t v) { return static_cast<unsigned>(static_cast<std::uint16_t>(v)); }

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

bool BusyFlag::take(const std::string& base) {
    release();
    std::size_t cut = base.find_last_of('/');
    if (cut != std::string::npos && !make_dirs(base.substr(0, cut))) return false;
    std::string path = base + ".bsy";
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "wx", &err);
    if (!f) return false;
    std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    bool ok = platform::write_stream(f, pid.data(), pid.size()) == pid.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        platform::remove_file(path);
        return false;
    }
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
