// A temporary board for VeltoIn runs: VELTO.CFG, seeded areas, inbound
// packets, and readers of what the run leaves behind. Expected bytes are
// built from the formats, independently of the importer's code.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/le.h"
#include "fixture/board_config.h"
#include "fixture/msgbase_fixture.h"
#include "fixture/packet_builder.h"
#include "fixture/util.h"

namespace im {

// 23 Jul 1994 19:08:39 UTC, the clock of every run.
constexpr std::uint32_t kNow = 774990519;
inline const char* kNowText = "774990519";

using Env = std::vector<std::pair<std::string, std::string>>;

// The hub and the board of the standard importer board.
inline const fx::Addr kHub{2, 250, 1};
inline const fx::Addr kBoard{2, 250, 6};

inline fx::BaseMessage local(const std::string& subject, std::vector<std::string> lines = {"Local text"}) {
    fx::BaseMessage m;
    m.from = "Local User";
    m.subject = subject;
    m.lines = std::move(lines);
    return m;
}

// An imported message as the importer writes it from a packet message of the
// builder's defaults (from "Sysop", to "All", subject "Test", 05 Jul 94).
inline fx::BaseMessage imported(std::vector<std::string> lines, const std::string& from = "Sysop",
                                const std::string& to = "All", const std::string& subject = "Test") {
    fx::BaseMessage m = fx::imported_message(from, to, subject, std::move(lines));
    m.date = "07-05-94";
    m.time = "19:08:39";
    return m;
}

struct Link {
    fx::Addr origin;
    std::uint32_t serial = 0;
    std::uint32_t number = 0;
};
inline fx::Bytes link_bytes(const std::vector<Link>& ls) {
    fx::Bytes b;
    for (const Link& l : ls) {
        fx::put16(b, static_cast<std::uint16_t>(l.origin.zone));
        fx::put16(b, static_cast<std::uint16_t>(l.origin.net));
        fx::put16(b, static_cast<std::uint16_t>(l.origin.node));
        fx::put16(b, static_cast<std::uint16_t>(l.origin.point));
        fx::put32(b, l.serial);
        fx::put32(b, l.number);
        fx::put16(b, 0);
    }
    return b;
}

// The standard importer board: 2:250/6, sysop "Joe Sysop", areas NETMAIL 1,
// TRASH 2, ECHO1 3 (and any added), directories MSGBASE, INBOUND, MAILER,
// ATTACH, OUTBOUND; log VELTO.LOG.
struct Board {
    fx::TempDir dir;
    fx::BoardConfig cfg;

    Board() : cfg(fx::importer_config(dir.path())) {}

    std::string msgbase() const { return dir / "MSGBASE"; }
    std::string inbound() const { return dir / "INBOUND"; }
    std::string mailer() const { return dir / "MAILER"; }

    std::vector<MessageHeader> area(int n, const std::vector<fx::BaseMessage>& ms) const {
        return fx::write_area(msgbase(), n, ms);
    }
    // Areas 1 to 3 with one local message each.
    void seed() const {
        for (int n = 1; n <= 3; ++n) area(n, {local("Seed " + std::to_string(n))});
    }
    void packet(const fx::Packet& p, const std::string& name = "00000001.PKT") const {
        p.write(inbound() + "/" + name);
    }
    // A packet from the hub to the board.
    static fx::Packet hub_packet() { return fx::Packet(kHub, kBoard); }

    fx::RunResult run(Env env = {}, const std::vector<std::string>& args = {}) const {
        cfg.write(dir.path());
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", kNowText);
        return fx::run_program("VeltoIn", dir.path(), args, env);
    }

    // Runs with a limit on the size of any file the program writes; a write
    // past it fails (EFBIG) instead of killing the program.
    fx::RunResult run_with_file_limit(rlim_t bytes, Env env = {}) const {
        cfg.write(dir.path());
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", kNowText);
        fx::RunResult r = fx::run_program("VeltoIn", dir.path(), {}, env);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        return r;
    }

    fx::Area read(int n) const { return fx::read_area(msgbase(), n); }
    // The messages of area n after its first (seeded) one.
    std::vector<fx::BaseMessage> new_messages(int n, std::size_t seeded = 1) const {
        fx::Area a = read(n);
        if (a.messages.size() <= seeded) return {};
        return {a.messages.begin() + static_cast<long>(seeded), a.messages.end()};
    }
    fx::Bytes links(int n) const { return fx::read_file(msgbase() + "/" + std::to_string(n) + ".LNK"); }
    std::optional<fx::PointersFile> pointers() const { return fx::read_pointers(dir.path()); }
    std::vector<std::string> inbound_files() const { return fx::list_dir(inbound()); }
    std::vector<std::string> mailer_files() const { return fx::list_dir(mailer()); }
    fx::Bytes mailer_file(const std::string& name) const { return fx::read_file(mailer() + "/" + name); }

    // The message lines of the log (between its header line and end line).
    std::vector<std::string> log() const {
        std::string t = fx::read_text(dir / "VELTO.LOG");
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < t.size()) {
            std::size_t nl = t.find('\n', at);
            if (nl == std::string::npos) nl = t.size();
            lines.push_back(t.substr(at, nl - at));
            at = nl + 1;
        }
        std::vector<std::string> out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (l == "--------" || l.rfind("--------   Program ended normally", 0) == 0) continue;
            if (l.find("  ...  VeltoIn v1.72") != std::string::npos) continue;
            if (l.empty() && i + 1 < lines.size() && lines[i + 1] == "--------") continue;
            out.push_back(l);
        }
        return out;
    }
    // INBOUND path as the program spells it in messages.
    std::string pkt(const std::string& name = "00000001.PKT") const { return "INBOUND\\" + name; }
};

inline std::string importing(const std::string& pkt, std::size_t size, const std::string& from = "2:250/1.0") {
    return "  +  Importing " + pkt + " (" + std::to_string(size) + ") from " + from;
}
inline const char* kDeleted = "  +  All mail has been imported. The packet has been deleted.";

inline std::string normal(const std::string& t) { return "  +  " + t; }
inline std::string error(const std::string& t) { return " !!! " + t; }

inline std::string dump(const std::vector<fx::BaseMessage>& ms) { return fx::dump_messages(ms); }

}  // namespace im
