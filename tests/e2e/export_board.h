// A temporary board for VeltoOut runs, and the expected bytes of what it
// writes, built from the formats independently of the exporter's code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fixture/e2e_board.h"

namespace ex {

using fx::Env;
using fx::kNow;
using fx::kNowText;
using fx::link_record;

// The standard exporter board: 2:250/6, hub 2:250/0, areas NETMAIL 1,
// TRASH 2, ECHO1 3; directories MSGBASE, OUTBOUND, MAILER; log VELTO.LOG.
struct Board : fx::TempBoard {
    Board() : TempBoard(fx::exporter_config) {}

    std::string outbound() const { return dir / "OUTBOUND"; }

    fx::RunResult run(Env env = {}, const std::vector<std::string>& args = {}) const {
        return launch("VeltoOut", std::move(env), args);
    }
    fx::RunResult run_with_file_limit(rlim_t bytes, Env env = {}) const {
        return launch_with_file_limit("VeltoOut", bytes, std::move(env));
    }

    fx::Bytes packet(const std::string& name = "00000006.PKT") const { return fx::read_file(outbound() + "/" + name); }
    std::vector<std::string> outbound_files() const { return fx::list_dir(outbound()); }
    std::string log() const { return fx::read_text(dir / "VELTO.LOG"); }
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
    t += "--- Velto v1.72\r * Origin: Velto Test Board (2:250/6)\rSEEN-BY: 250/6\r\x01PATH: 250/6\r";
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

inline fx::Bytes cat(std::initializer_list<fx::Bytes> parts) {
    fx::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ex
