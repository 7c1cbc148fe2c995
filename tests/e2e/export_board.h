// A temporary board for VeltoOut runs, and the expected bytes of what it
// writes, built from the formats independently of the exporter's code.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fixture/board_config.h"
#include "fixture/msgbase_fixture.h"
#include "fixture/packet_builder.h"
#include "fixture/util.h"

namespace ex {

// 23 Jul 1994 19:08:39 UTC: the clock of every run, and so also the first
// MSGID serial of a board without POINTERS.IDX.
constexpr std::uint32_t kNow = 774990519;
inline const char* kNowText = "774990519";

using Env = std::vector<std::pair<std::string, std::string>>;

// The standard exporter board: 2:250/6, hub 2:250/0, areas NETMAIL 1,
// TRASH 2, ECHO1 3; directories MSGBASE, OUTBOUND, MAILER; log VELTO.LOG.
struct Board {
    fx::TempDir dir;
    fx::BoardConfig cfg;

    Board() : cfg(fx::exporter_config(dir.path())) {}

    std::string msgbase() const { return dir / "MSGBASE"; }
    std::string outbound() const { return dir / "OUTBOUND"; }
    std::string mailer() const { return dir / "MAILER"; }

    std::vector<MessageHeader> area(int n, const std::vector<fx::BaseMessage>& ms) const {
        return fx::write_area(msgbase(), n, ms);
    }

    fx::RunResult run(Env env = {}, const std::vector<std::string>& args = {}) const {
        cfg.write(dir.path());
        env.emplace_back("TZ", "UTC");
        env.emplace_back("VELTO_FIXED_TIME", kNowText);
        return fx::run_program("VeltoOut", dir.path(), args, env);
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
        fx::RunResult r = fx::run_program("VeltoOut", dir.path(), {}, env);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        return r;
    }

    fx::Bytes packet(const std::string& name = "00000006.PKT") const { return fx::read_file(outbound() + "/" + name); }
    std::vector<std::string> outbound_files() const { return fx::list_dir(outbound()); }
    std::string log() const { return fx::read_text(dir / "VELTO.LOG"); }
    std::optional<fx::PointersFile> pointers() const { return fx::read_pointers(dir.path()); }
    fx::Bytes links(int area) const { return fx::read_file(msgbase() + "/" + std::to_string(area) + ".LNK"); }
};

inline std::string hex8(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The header this board writes at the fixed clock.
inline fx::Packet board_packet(const fx::Addr& from = "2:250/6", const fx::Addr& to = "2:250/0") {
    fx::Packet p(from, to);
    p.time(1994, 6, 23, 19, 8, 39);
    return p;
}

// The text of an echomail message of the standard board: area line, MSGID
// (and REPLY), PID, the body lines, tear line, origin, SEEN-BY and PATH.
inline std::string echo_text(const std::string& area, std::uint32_t serial, const std::vector<std::string>& body,
                             std::uint32_t reply = 0, const std::string& extra_kludges = "") {
    std::string t = "AREA:" + area + "\r\x01MSGID: 2:250/6 " + hex8(serial) + "\r";
    if (reply) t += "\x01REPLY: 2:250/6 " + hex8(reply) + "\r";
    t += extra_kludges;
    t += "\x01PID: Velto v1.72\r";
    for (const auto& l : body) t += l + "\r";
    t += "--- Velto v1.72\r * Origin: Velto Test Board (2:250/6)\rSEEN-BY: 250/6\r\x01PATH: 250/0\r";
    return t;
}

// A packed echomail message of the standard board (10 Jul 94 19:08:39, the
// default date of fx::BaseMessage).
inline fx::Message echo_msg(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& text, std::uint16_t attribute = 0) {
    fx::Message m = fx::make_message("2:250/6", "2:250/0");
    m.fixed.attribute = attribute;
    m.from_name(from).to_name(to).subj(subject).date("10 Jul 94  19:08:39").raw_text(text);
    return m;
}

// The file's bytes as text, for readable comparisons.
inline std::string str(const fx::Bytes& b) { return std::string(b.begin(), b.end()); }

// One LinkRecord as the link file holds it.
inline fx::Bytes link_record(const fx::Addr& a, std::uint32_t serial, std::uint32_t number, std::uint16_t next = 0) {
    fx::Bytes b;
    fx::put16(b, static_cast<std::uint16_t>(a.zone));
    fx::put16(b, static_cast<std::uint16_t>(a.net));
    fx::put16(b, static_cast<std::uint16_t>(a.node));
    fx::put16(b, static_cast<std::uint16_t>(a.point));
    fx::put32(b, serial);
    fx::put32(b, number);
    fx::put16(b, next);
    return b;
}

inline fx::Bytes cat(std::initializer_list<fx::Bytes> parts) {
    fx::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ex
