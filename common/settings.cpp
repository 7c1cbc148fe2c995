#include "common/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"

// Reads one key into a string of at most limit characters; a missing
// mandatory key ends the run.
std::string read_config_key(std::FILE* cfg, const char* key, std::size_t limit, bool mandatory) {
    // One byte more than limit for the terminator, and zero-filled, so an optional key that writes
    // nothing comes back as an empty string.
    std::vector<char> buf(limit + 1, '\0');
    int r = get_config_value(cfg, key, buf.data(), buf.size(), 0);
    if (r != 0 && mandatory) config_error(key);
    return std::string(buf.data());
}

std::string read_config_path(std::FILE* cfg, const char* key, std::size_t limit) {
    std::string p = read_config_key(cfg, key, limit, true);
    // An empty value stays empty: put before a file name, it then means the current directory.
    if (!p.empty()) make_path(p);
    return p;
}

void read_packet_password(std::FILE* cfg, char* out, std::size_t size) {
    // Not found leaves it empty: packets then carry (or are checked against)
    // no password. But "Ask" answered with nothing (cron's empty input) must
    // not turn the check off unseen: that ends the run like a missing key.
    std::memset(out, 0, size);
    if (get_config_value(cfg, "PktPassword", out, size, 0) != 0 && config_value_is_ask(cfg, "PktPassword"))
        config_error("PktPassword");
}

namespace {

NetAddress read_address(const std::string& text) {
    NetAddress a;
    if (!parse_address(text.c_str(), a)) end_program(3);
    return a;
}

}  // namespace

NetAddress read_config_address(std::FILE* cfg, const char* key) {
    return read_address(read_config_key(cfg, key, 99, true));
}

Settings read_settings(std::FILE* cfg, ProgramKind kind) {
    Settings s;
    const bool exporter = kind == ProgramKind::exporter;

    s.log_file = read_config_key(cfg, "LogFile", 99, true);
    if (!s.log_file.empty()) set_log_file(open_or_exit(s.log_file, "at"));

    s.msg_base_path = read_config_path(cfg, "MsgBasePath", 79);
    s.outbound_path = read_config_path(cfg, "OutboundPath", 79);
    if (!exporter) s.inbound_path = read_config_path(cfg, "InboundPath", 79);
    s.mailer_out_path = read_config_path(cfg, "MailerOutPath", 79);
    if (!exporter) {
        s.attach_path = read_config_path(cfg, "AttachPath", 39);
        s.sysop_name = read_config_key(cfg, "SysopName", 40, false);
    }

    s.bbs_address_text = read_config_key(cfg, "BBSAddress", 99, true);
    s.bbs_address = read_address(s.bbs_address_text);

    if (exporter) {
        // The origin line and the address must fit 70 columns together.
        long room = 67 - static_cast<long>(s.bbs_address_text.size());
        s.origin_line = read_config_key(cfg, "OriginLine", room > 0 ? static_cast<std::size_t>(room) : 0, true);

        const NetAddress& a = s.bbs_address;
        std::vector<char> buf(s.origin_line.size() + 64);
        if (a.point != 0)
            std::snprintf(buf.data(), buf.size(), "%s (%u:%u/%u.%u)", s.origin_line.c_str(),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.zone)),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.net)),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.node)),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.point)));
        else
            std::snprintf(buf.data(), buf.size(), "%s (%u:%u/%u)", s.origin_line.c_str(),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.zone)),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.net)),
                          static_cast<unsigned>(static_cast<std::uint16_t>(a.node)));
        s.origin_text = buf.data();
        if (s.origin_text.size() > 70) s.origin_text.resize(70);

        std::string hub = read_config_key(cfg, "HUBAddress", 99, true);
        s.hub_address = read_address(hub);
    }

    read_packet_password(cfg, s.pkt_password, sizeof s.pkt_password);

    // How many link records an area keeps (optional; a number of at least 1).
    {
        char buf[16] = {};
        if (get_config_value(cfg, "LinkHistory", buf, sizeof buf, 0) == 0) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long v = std::strtoull(buf, &end, 10);
            while (*end == ' ' || *end == '\t') ++end;
            if (buf[0] < '0' || buf[0] > '9' || *end != '\0' || errno == ERANGE || v < 1 || v > 0xFFFFFFFFull)
                config_error("LinkHistory");
            s.link_history = static_cast<std::uint32_t>(v);
        }
    }

    s.areas = load_area_table(cfg);
    close_tracked(cfg);
    if (!s.areas) {
        if (!exporter) {
            // Without areas every message would go nowhere and its packet be deleted.
            log_line("No [Areas] section in VELTO.CFG ... exiting.", LOG_ERROR);
            end_program(1);
        }
        s.areas = static_cast<AreaEntry*>(alloc_tracked(sizeof(AreaEntry)));
    }
    sort_area_table(s.areas);
    return s;
}

void finish_run(Settings& s) {
    free_tracked(s.areas);
    s.areas = nullptr;
    log_line(nullptr, LOG_NORMAL);
}
