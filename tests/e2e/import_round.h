// A small import round for the tests of stopped, failed and repeated runs:
// two echo areas, echomail with and without MSGID, a reply to a message the
// board knows, netmail filed for a user and netmail handed to the mailer.
// Every message carries one token line ("m1", "m2", ...), so that a check
// can count each of them in the base and in what was handed over.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture/scoped.h"
#include "import_board.h"

namespace round_fx {

using S = std::vector<std::string>;

// Areas of the round: NETMAIL 1, TRASH 2, ECHO1 3 (from the standard board)
// and ECHO2 4.
struct RoundBoard : im::Board {
    RoundBoard() {
        cfg.area("ECHO2", 4);
        seed();
        area(4, {im::local("Seed 4")});
        // ECHO1's seeded message is known by a MSGID, so that a reply links to it.
        fx::write_file(msgbase() + "/3.LNK", fx::link_file({{{2, 250, 9}, 0x100, 1}}));
    }
};

// Tests that run the round hundreds of times keep their boards in memory when
// they can: every run syncs, and the syncs, not the work, would take the time.
// (What a sync leaves on the disk is the fault seam's to emulate.)
struct FastBoards {
    fx::ScopedEnv tmpdir{"TMPDIR", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR")};
};

inline std::string token(int k) { return "m" + std::to_string(k); }

using Point = fx::TracePoint;
using fx::points_of;

// The round's packet. Messages m1..m9; handed over: the two for the sysop.
inline fx::Packet round_packet() {
    fx::Packet p = im::Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000001", {token(1)});
    p.add_echo("ECHO1", "", {token(2)});
    p.add_netmail(im::kHub, im::kBoard, {"\x01MSGID: 2:250/1 00000010", token(3)}).to_name("Joe Sysop");
    p.add_echo("ECHO2", "2:250/1 00000002", {token(4)});
    p.add_echo("ECHO1", "2:250/1 00000003", {"\x01REPLY: 2:250/9 00000100", token(5)});
    p.add_netmail(im::kHub, im::kBoard, {token(6)}).to_name("Ann Lee");
    p.add_echo("ECHO2", "", {token(7)});
    p.add_netmail(im::kHub, im::kBoard, {token(8)}).to_name("Joe Sysop");
    p.add_echo("ECHO1", "2:250/1 00000004", {token(9)});
    return p;
}
constexpr int kRoundMessages = 9;

// How often each token stands in the base (areas 1 to 4 after their seeded
// message) and in the mailer's directory.
inline std::map<std::string, int> token_counts(const im::Board& b) {
    std::map<std::string, int> n;
    for (int a = 1; a <= 4; ++a)
        for (const fx::BaseMessage& m : b.new_messages(a))
            for (const std::string& l : m.lines)
                if (l.size() >= 2 && l[0] == 'm') ++n[l];
    for (const std::string& f : b.mailer_files()) {
        fx::Bytes bytes = b.mailer_file(f);
        // The text after the 190-byte header, each line ended by CR.
        std::string text = "\r" + std::string(bytes.begin() + std::min<std::size_t>(190, bytes.size()), bytes.end());
        for (int k = 1; k <= 99; ++k) {
            std::string t = "\r" + token(k) + "\r";
            for (std::size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + 1)) ++n[token(k)];
        }
    }
    return n;
}

// The packet messages known by MSGID, by area: serial and token.
inline const std::map<int, std::map<std::uint32_t, std::string>>& round_msgids() {
    static const std::map<int, std::map<std::uint32_t, std::string>> m = {
        {3, {{1, "m1"}, {3, "m5"}, {4, "m9"}}}, {4, {{2, "m4"}}}};
    return m;
}

// Each link record of the hub's MSGIDs names the message that carries it.
inline void expect_links_name_their_messages(const im::Board& b) {
    for (const auto& [area, ids] : round_msgids()) {
        SCOPED_TRACE("links of area " + std::to_string(area));
        std::map<std::uint32_t, std::vector<std::string>> by_number;
        for (const fx::BaseMessage& m : b.read(area).messages) by_number[m.number] = m.lines;
        std::map<std::uint32_t, int> seen;
        for (const LinkRecord& r : fx::read_links(b.links(area))) {
            if (fx::Addr(r.origin) != im::kHub) continue;
            ++seen[r.serial];
            auto it = ids.find(r.serial);
            ASSERT_NE(it, ids.end()) << r.serial;
            EXPECT_EQ(by_number[r.msg_number], S{it->second}) << "serial " << r.serial << " number " << r.msg_number;
        }
        for (const auto& id : ids) EXPECT_EQ(seen[id.first], 1) << "serial " << id.first;
    }
}

// Every message of the round once, the files whole, nothing of ours left
// behind in the board's directories.
inline void expect_round_complete(const im::Board& b, int messages = kRoundMessages) {
    std::map<std::string, int> want;
    for (int k = 1; k <= messages; ++k) want[token(k)] = 1;
    EXPECT_EQ(token_counts(b), want);
    for (int a = 1; a <= 4; ++a) {
        SCOPED_TRACE("area " + std::to_string(a));
        fx::Area area = b.read(a);
        EXPECT_EQ(area.mes_tail, 0u);
        std::uint32_t number = 0;
        for (const MessageHeader& h : area.headers) {
            EXPECT_LE(h.last_block, area.blocks.size());
            EXPECT_GT(h.msg_number, number);
            number = h.msg_number;
        }
    }
    for (const std::string& d : {std::string("MSGBASE"), std::string("INBOUND"), std::string("MAILER"),
                                 std::string("")})
        for (const std::string& f : fx::list_dir(b.dir / d)) {
            EXPECT_EQ(f.find(".TMP"), std::string::npos) << d << "/" << f;
            EXPECT_EQ(f.find(".VIP"), std::string::npos) << d << "/" << f;
        }
    EXPECT_EQ(b.inbound_files(), S{});
    expect_links_name_their_messages(b);
    for (const fx::BaseMessage& m : b.new_messages(3)) {
        if (m.lines == S{"m5"}) {
            EXPECT_EQ(m.reply_to, 1u);  // the reply still points at what it answers
        }
    }
}

}  // namespace round_fx
