// The keys of VELTO.CFG that velto-nntpd reads. "Ask" is refused: standard
// input may be the client's connection.
#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/config.h"
#include "common/startup.h"
#include "common/tracked.h"
#include "nntp/nntp.h"
#include "platform/platform.h"

namespace nntp {

bool read_config(Config* c, std::string* why) {
    platform::FileError err = platform::FileError::none;
    std::FILE* cfg = platform::open_file(kConfigFileName, "rb", &err);
    if (cfg == nullptr) {
        *why = std::string(kConfigFileName) + ": " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    const std::vector<ConfigKeyLine> lines = config_key_lines(cfg);
    // found tells a missing key from one with an empty value, since both come back as an empty
    // string.
    auto value = [&](const char* key, bool* found) -> std::string {
        const ConfigKeyLine* l = find_key_line(lines, key);
        *found = l != nullptr;
        return l ? l->value : std::string();
    };
    bool ok = true;
    bool found = false;
    // The loop runs through all four keys, so with several set to Ask the message names the last
    // of them in this list.
    for (const char* key : {"MsgBasePath", "BBSAddress", "SysopName", "NewsPassword"}) {
        std::string v = value(key, &found);
        if (found && ascii::equal_nocase(v.c_str(), "Ask")) {
            *why = std::string(kConfigFileName) + ": " + key + " = Ask cannot be answered by velto-nntpd";
            ok = false;
        }
    }
    c->msg_base_path = value("MsgBasePath", &found);
    // Each later check asks for ok first, so an earlier reason in *why is not overwritten, while
    // the remaining settings are still filled in.
    if (ok && !found) {
        *why = std::string(kConfigFileName) + ": MsgBasePath is missing";
        ok = false;
    }
    if (!c->msg_base_path.empty()) make_path(c->msg_base_path);
    const std::string address = value("BBSAddress", &found);
    if (ok && parse_address(address.c_str(), c->bbs_address) == 0) {
        *why = std::string(kConfigFileName) + ": BBSAddress " + address + " is not an address";
        ok = false;
    }
    c->sysop_name = value("SysopName", &found);
    c->news_password = value("NewsPassword", &found);
    // The area table comes from the same open stream, so the file is closed only after this call.
    // After an earlier error the table is not loaded and groups ends up empty.
    AreaEntry* table = ok ? load_area_table(cfg) : nullptr;
    std::fclose(cfg);
    c->groups.clear();
    if (table != nullptr) {
        sort_area_table(table);
        // An entry numbered 0 ends the table; there is no separate count.
        for (const AreaEntry* e = table; e->number != 0; ++e) {
            if (ascii::equal_nocase(e->tag, "TRASH")) continue;
            Group g;
            // The group takes string copies of the tag, which is why the table can be freed after
            // the loop.
            g.tag = e->tag;
            g.name = e->tag;
            for (char& ch : g.name) ch = ascii::lower(ch);
            g.number = e->number;
            g.netmail = ascii::equal_nocase(e->tag, "NETMAIL");
            c->groups.push_back(g);
        }
        free_tracked(table);
    }
    // A null table does not change ok: the configuration then counts as read, with no groups.
    return ok;
}

}  // namespace nntp
