// VeltoLink's settings: the board's own keys of VELTO.CFG that the mailer
// side needs, and a few of its own.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/address.h"
#include "common/ascii.h"
#include "common/config.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
#include "link/link.h"

namespace {

// A whole number from 1 to most, or dflt when the key is missing. Anything
// else (a sign, a fraction, a figure past most) ends the run with a line
// naming the file, the key and the value.
std::uint64_t read_number(std::FILE* cfg, const char* key, std::uint64_t dflt, std::uint64_t most) {
    std::string v = read_config_key(cfg, key, 20, false);
    if (v.empty()) return dflt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v[0] < '0' || v[0] > '9' || *end != '\0' || errno == ERANGE || n == 0 || n > most) {
        log_fmt(LOG_ERROR, "%s: %s %s is not a whole number from 1 to %llu ... exiting.", kConfigFileName, key,
                v.c_str(), static_cast<unsigned long long>(most));
        end_program(1);
    }
    return n;
}

}  // namespace

LinkSettings read_link_settings(std::FILE* cfg, bool need_outbound) {
    LinkSettings s;
    s.log_file = read_config_key(cfg, "LogFile", 99, true);
    if (!s.log_file.empty()) set_log_file(open_or_exit(s.log_file, "at"));
    s.outbound_path = read_config_path(cfg, "OutboundPath", 79);
    s.inbound_path = read_config_path(cfg, "InboundPath", 79);
    s.mailer_out_path = read_config_path(cfg, "MailerOutPath", 79);
    s.attach_path = read_config_path(cfg, "AttachPath", 39);
    s.msg_base_path = read_config_key(cfg, "MsgBasePath", 79, false);
    if (!s.msg_base_path.empty()) make_path(s.msg_base_path);
    s.bbs_address = read_config_address(cfg, "BBSAddress");
    s.hub_address = read_config_address(cfg, "HUBAddress");
    read_packet_password(cfg, s.pkt_password, sizeof s.pkt_password);

    // binkd's outbound is a host path; it may be longer than the DOS paths.
    s.binkd_outbound = read_config_key(cfg, "BinkdOutbound", 120, need_outbound);
    while (s.binkd_outbound.size() > 1 && (s.binkd_outbound.back() == '/' || s.binkd_outbound.back() == '\\'))
        s.binkd_outbound.pop_back();
    s.binkd_zone = static_cast<int>(read_number(cfg, "BinkdZone", s.bbs_address.zone > 0 ? s.bbs_address.zone : 1,
                                                INT16_MAX));
    std::string bundle = read_config_key(cfg, "Bundle", 10, false);
    ascii::make_upper(bundle);
    if (bundle == "ZIP")
        s.bundle = BundleChoice::zip;
    else if (bundle.empty() || bundle == "NONE")
        s.bundle = BundleChoice::none;
    else
        config_error("Bundle");
    std::string flags = read_config_key(cfg, "StaleBinkdFlags", 10, false);
    ascii::make_upper(flags);
    if (flags == "REMOVE")
        s.remove_stale_binkd_flags = true;
    else if (!flags.empty() && flags != "REPORT")
        config_error("StaleBinkdFlags");
    s.bundle_max_bytes = read_number(cfg, "BundleMaxSize", 256, UINT64_MAX >> 20) << 20;  // MiB
    s.bundle_max_ratio = static_cast<std::uint32_t>(read_number(cfg, "BundleMaxRatio", 200, UINT32_MAX));
    // Blank-separated, as an attach subject is: a directory with a blank in
    // its name could not be named there anyway.
    std::string local = read_config_key(cfg, "LocalAttachPath", 250, false);
    for (std::size_t i = 0; i < local.size();) {
        std::size_t j = local.find(' ', i);
        if (j == std::string::npos) j = local.size();
        if (j > i) {
            s.local_attach_paths.push_back(local.substr(i, j - i));
            make_path(s.local_attach_paths.back());
        }
        i = j + 1;
    }
    s.unpacker_timeout = static_cast<int>(read_number(cfg, "UnpackerTimeout", 300, 86400));
    std::string bad, why;
    if (!read_unpackers(cfg, s.unpackers, bad, why)) {
        log_fmt(LOG_ERROR, "%s: Unpacker = %s: %s ... exiting.", kConfigFileName, console_safe(bad).c_str(),
                why.c_str());
        end_program(1);
    }
    close_tracked(cfg);
    return s;
}
