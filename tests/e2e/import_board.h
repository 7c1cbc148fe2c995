// A temporary board for VeltoIn runs: VELTO.CFG, seeded areas, inbound
// packets, and readers of what the run leaves behind. Expected bytes are
// built from the formats, independently of the importer's code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/le.h"
#include "fixture/e2e_board.h"

namespace im {

using fx::Env;
using fx::kNow;
using fx::kNowText;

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

// The standard importer board: 2:250/6, sysop "Joe Sysop", areas NETMAIL 1,
// TRASH 2, ECHO1 3 (and any added), directories MSGBASE, INBOUND, MAILER,
// ATTACH, OUTBOUND; log VELTO.LOG.
struct Board : fx::TempBoard {
    Board() : TempBoard(fx::importer_config) {}

    std::string inbound() const { return dir / "INBOUND"; }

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
        return launch("VeltoIn", std::move(env), args);
    }
    fx::RunResult run_with_file_limit(rlim_t bytes, Env env = {}) const {
        return launch_with_file_limit("VeltoIn", bytes, std::move(env));
    }

    fx::Area read(int n) const { return fx::read_area(msgbase(), n); }
    // The messages of area n after its first (seeded) one.
    std::vector<fx::BaseMessage> new_messages(int n, std::size_t seeded = 1) const {
        fx::Area a = read(n);
        if (a.messages.size() <= seeded) return {};
        return {a.messages.begin() + static_cast<long>(seeded), a.messages.end()};
    }
    std::vector<std::string> inbound_files() const { return fx::list_dir(inbound()); }
    std::vector<std::string> mailer_files() const { return fx::list_dir(mailer()); }
    fx::Bytes mailer_file(const std::string& name) const { return fx::read_file(mailer() + "/" + name); }

    // The message lines of the log (between its header line and end line).
    std::vector<std::string> log() const {
        const std::vector<std::string> lines = fx::split_lines(fx::read_text(dir / "VELTO.LOG"));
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

// The first line of each message ("" for one without text).
inline std::vector<std::string> first_lines(const std::vector<fx::BaseMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.lines.empty() ? std::string() : m.lines[0]);
    return out;
}

}  // namespace im
