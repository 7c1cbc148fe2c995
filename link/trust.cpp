/*
 * Finds configured directories that coincide or lie where binkd's or VeltoLink's own work would
 * disturb them. Paths are first made canonical, so two spellings of one directory compare equal as
 * plain strings. They go into a list in a fixed order, each is compared with those after it, and
 * problems are collected instead of stopping at the first.
 */
#include "link/trust.h"

#include "platform/platform.h"

namespace {

struct Dir {
    const char* key;
    std::string spelled;
    std::string real;
};

// Both paths must be canonical. Asking for a slash right after the prefix keeps siblings apart:
// /a/out/x is inside /a/out, but /a/out2 is not. A directory is not inside itself. Root is handled
// apart because it already ends in that slash.
bool inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner != "/";
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

bool check_board_dirs(const LinkSettings& s, std::vector<std::string>* problems) {
    // The caller's vector may already hold lines, so success means it did not grow, not that it is
    // empty.
    const std::size_t before = problems->size();
    const std::string board = platform::canonical_dir("");
    if (s.inbound_path.empty() || platform::canonical_dir(s.inbound_path) == board)
        problems->push_back("InboundPath is the board directory: received files would mix with the board's own");
    std::vector<Dir> dirs;
    dirs.push_back({"the board directory", ".", board});
    auto add = [&](const char* key, const std::string& path) {
        if (!path.empty()) dirs.push_back({key, path, platform::canonical_dir(path)});
    };
    add("InboundPath", s.inbound_path);
    add("AttachPath", s.attach_path);
    add("MailerOutPath", s.mailer_out_path);
    add("OutboundPath", s.outbound_path);
    // Keep this the last add: the loop takes dirs.back() as binkd's directory whenever
    // BinkdOutbound is set.
    add("BinkdOutbound", s.binkd_outbound);
    const std::string work = s.inbound_path.empty() ? std::string() : platform::canonical_dir(inbound_work_dir(s));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        for (std::size_t j = i + 1; j < dirs.size(); ++j) {
            // InboundPath as the board directory is said once, above.
            if (i == 0 && std::string(dirs[j].key) == "InboundPath") continue;
            if (dirs[i].real == dirs[j].real)
                problems->push_back(std::string(dirs[i].key) + " and " + dirs[j].key + " are one directory (" +
                                    dirs[j].spelled + ")");
        }
        const std::string key = dirs[i].key;
        if (key == "BinkdOutbound") continue;
        const std::string& binkd = dirs.back().real;
        if (!s.binkd_outbound.empty() && key != "the board directory" && inside(dirs[i].real, binkd))
            problems->push_back(key + " " + dirs[i].spelled + " lies inside BinkdOutbound " + s.binkd_outbound);
        if (!work.empty() && key != "InboundPath" && (dirs[i].real == work || inside(dirs[i].real, work)))
            problems->push_back(key + " " + dirs[i].spelled + " is VeltoLink's work directory " + work);
    }
    return problems->size() == before;
}
