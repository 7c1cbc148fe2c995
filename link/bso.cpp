// binkd's outbound (BSO): zone and point directories, busy flags, flow files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

std::string strip_sep(std::string p) {
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

unsigned u16(std::int16_t v) { return static_cast<unsigned>(static_cast<std::uint16_t>(v)); }

// What our flags say after the process id, so that a flag of ours is told
// from binkd's (which holds a process id alone).
constexpr const char* kOurTag = "VeltoLink";
// A run holds a flag for seconds: one of ours older than this was left by a
// run that is gone, whatever process has its id now.
constexpr std::time_t kOurFlagLimit = 60 * 60;
// binkd's own flags are left alone unless their process is gone or they
// are older than any session (binkd's kill-old-bsy in the example is 12 hours).
constexpr std::time_t kForeignFlagLimit = 12 * 60 * 60;

std::string our_flag_text() {
    return std::to_string(static_cast<long>(::getpid())) + " " + kOurTag + " " + platform::host_name() + "\n";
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

std::string bso_spool_dir(const std::string& outbound, int default_zone, const NetAddress& a) {
    char name[32];
    if (a.point == 0)
        std::snprintf(name, sizeof name, "%04x%04x/", u16(a.net), u16(a.node));
    else
        std::snprintf(name, sizeof name, "%04x%04x.%04x/", u16(a.net), u16(a.node), u16(a.point));
    return bso_zone_dir(outbound, default_zone, a.zone) + "/" + kSpoolDir + "/" + name;
}

bool make_dirs(const std::string& path) {
    std::string p = strip_sep(path);
    if (p.empty() || platform::directory_exists(p)) return true;
    std::size_t cut = p.find_last_of('/');
    if (cut != std::string::npos && cut > 0 && !make_dirs(p.substr(0, cut))) return false;
    if (platform::make_directory(p) != platform::FileError::none) return false;
    // The new directory's name is durable before anything is put in it.
    platform::sync_directory(cut == std::string::npos ? std::string() : p.substr(0, cut + 1));
    return true;
}

FlagState inspect_flag(const std::string& path) {
    FlagState st;
    std::time_t changed = 0;
    if (!platform::file_time(path, &changed)) return st;
    st.exists = true;
    std::string text;
    platform::FileError err = platform::FileError::none;
    if (std::FILE* f = platform::open_file(path, "rb", &err)) {
        char buf[256];
        const platform::ReadResult r = platform::read_stream(f, buf, sizeof buf);
        std::fclose(f);
        if (r.failed()) return st;  // a flag that cannot be read is not known to be stale
        text.assign(buf, r.got);
    }
    text = text.substr(0, text.find_first_of("\r\n"));
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    const bool has_pid = end != text.c_str() && pid > 0 && text[0] >= '0' && text[0] <= '9';
    std::string rest = has_pid ? std::string(end) : std::string();
    const std::string tag = std::string(" ") + kOurTag + " ";
    st.ours = rest.rfind(tag, 0) == 0;
    const std::time_t now = platform::now();
    const std::time_t age = now > changed ? now - changed : 0;
    const bool here = !st.ours || rest.substr(tag.size()) == platform::host_name();
    if (has_pid && here && !platform::process_alive(pid)) {
        st.stale = true;
        st.why = "its process " + std::to_string(pid) + " is gone";
    } else if (age > (st.ours ? kOurFlagLimit : kForeignFlagLimit)) {
        st.stale = true;
        st.why = "older than " + std::to_string((st.ours ? kOurFlagLimit : kForeignFlagLimit) / 3600) + " hour(s)";
    }
    return st;
}

// The flag is made whole (our process id in it) under a temporary name and
// then linked into place, so that a run killed halfway never leaves an
// empty flag that nobody can tell from a live one.
bool create_flag(const std::string& path, bool* exists) {
    *exists = false;
    std::string temp;
    std::FILE* f = open_temp_tracked(path, temp);
    if (!f) return false;
    const std::string text = our_flag_text();
    if (platform::write_stream(f, text.data(), text.size()) != text.size()) {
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
    if (!made && exists) {
        // One of ours left by a run that is gone: not busy. binkd's own
        // are the start-up check's business.
        FlagState st = inspect_flag(path);
        if (st.ours && st.stale && platform::remove_file(path)) made = create_flag(path, &exists);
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

bool safe_flow_line(const std::string& line) { return !line.empty() && !has_control_byte(line); }

bool read_flow_file(const std::string& base, std::string& text) {
    text.clear();
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(base + ".flo", "rb", &err);
    if (!f) return err == platform::FileError::not_found;
    std::vector<std::uint8_t> bytes;
    const bool ok = platform::read_to_end(f, bytes);
    std::fclose(f);
    text.assign(bytes.begin(), bytes.end());
    return ok;
}

std::vector<std::string> flow_file_lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t a = 0; a < text.size();) {
        std::size_t b = text.find('\n', a);
        if (b == std::string::npos) b = text.size();
        std::string l = text.substr(a, b - a);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
        a = b + 1;
    }
    return out;
}

bool append_flow_lines(const std::string& base, const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (!safe_flow_line(l)) {
            errno = EINVAL;
            return false;
        }
    std::string text;
    if (!read_flow_file(base, text)) return false;
    const std::vector<std::string> have = flow_file_lines(text);
    std::vector<std::string> added;
    for (const std::string& l : lines) {
        if (std::find(have.begin(), have.end(), l) != have.end()) continue;
        if (std::find(added.begin(), added.end(), l) != added.end()) continue;
        if (!text.empty() && text.back() != '\n') text += '\n';  // another tool's last line, ended
        text += l + "\n";
        added.push_back(l);
    }
    if (added.empty()) return true;
    // Written whole beside it and renamed over it: a full disk or a cut
    // leaves the old list or the new one, never a torn line.
    std::string temp;
    std::FILE* f = open_temp_tracked(base + ".flo", temp);
    if (!f) return false;
    if (platform::write_stream(f, text.data(), text.size()) != text.size()) {
        const int e = errno;
        discard_temp(f, temp);
        errno = e;
        return false;
    }
    return commit_replace(f, temp, base + ".flo");
}
