// VeltoIn writes an area's blocks and headers in large pieces. A write that
// fails when those pieces go out (the hold filling up, or the last flush of
// the area) must leave the base consistent, count only what was stored, and
// keep no link record for a message that is not in the base: the kept packet
// then brings the rest in on the next run instead of dropping it as dupes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "import_board.h"

namespace {

using S = std::vector<std::string>;
using im::Board;

std::string msgid(std::uint32_t serial) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2:250/1 %08X", static_cast<unsigned>(serial));
    return buf;
}

struct Case {
    const char* what;
    std::uint32_t messages;
    rlim_t limit;  // on every file the run writes: 3.TX fits, 3.MES does not
};

TEST(ImportHeldWrites, HeaderWriteFailingAtAFlushStoresAPrefixAndKeepsTheRestForTheRerun) {
    const Case cases[] = {
        {"at the area's last flush", 3, 600},
        {"when the held headers fill up", 300, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.seed();  // one message in each area: 256 bytes of 3.MES, 128 of 3.TX
        fx::write_pointers(b.dir.path(), fx::PointersFile{0, {1, 1, 1}});
        fx::Packet p = Board::hub_packet();
        for (std::uint32_t i = 1; i <= c.messages; ++i) p.add_echo("ECHO1", msgid(i), {"text " + std::to_string(i)});
        b.packet(p);
        ASSERT_LE(128 + 128 * c.messages, c.limit);
        const std::uint32_t stored = static_cast<std::uint32_t>((c.limit - 256) / 256);
        const std::uint32_t torn = static_cast<std::uint32_t>((c.limit - 256) % 256);
        ASSERT_LT(stored, c.messages);

        b.run_with_file_limit(c.limit);
        char summary[128];
        std::snprintf(summary, sizeof summary, "Base#:   3 Areatag: ECHO1    Messages: %3u Dupes:   0 HiMsg: %6u",
                      stored, stored + 1);
        EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), p.bytes().size()),
                              im::error("Write error on MSGBASE\\3.MES: the message base was not updated."),
                              im::normal(summary), im::error("An error has been found in " + b.pkt() + "."), ""}));
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
        fx::Area a = b.read(3);
        ASSERT_EQ(a.headers.size(), stored + 1);
        EXPECT_EQ(a.mes_tail, torn);
        for (const MessageHeader& h : a.headers) EXPECT_LE(h.last_block, a.blocks.size());
        // Only the stored messages are known by their MSGIDs; the high pointer
        // stands on the last stored message.
        std::vector<fx::Link> want;
        for (std::uint32_t i = 1; i <= stored; ++i) want.push_back({im::kHub, i, i + 1});
        EXPECT_EQ(b.links(3), fx::link_file(want));
        EXPECT_EQ(b.pointers()->high, (std::vector<std::uint32_t>{1, 1, stored + 1}));

        // The rerun drops the stored ones as dupes and files all the others.
        std::remove((b.dir / "VELTO.LOG").c_str());
        b.run();
        std::snprintf(summary, sizeof summary, "Base#:   3 Areatag: ECHO1    Messages: %3u Dupes: %3u HiMsg: %6u",
                      c.messages - stored, stored, c.messages + 1);
        EXPECT_EQ(b.log(),
                  (S{im::importing(b.pkt(), p.bytes().size()),
                     im::error("MSGBASE\\3.MES ends inside a header record: " + std::to_string(torn) +
                               " trailing bytes cut off."),
                     im::normal(summary), im::kDeleted, ""}));
        a = b.read(3);
        EXPECT_EQ(a.mes_tail, 0u);
        ASSERT_EQ(a.messages.size(), c.messages + 1);
        for (std::uint32_t i = 1; i <= c.messages; ++i) {
            EXPECT_EQ(a.headers[i].msg_number, i + 1);
            EXPECT_EQ(a.messages[i].lines, S{"text " + std::to_string(i)});
        }
        want.clear();
        for (std::uint32_t i = 1; i <= c.messages; ++i) want.push_back({im::kHub, i, i + 1});
        EXPECT_EQ(b.links(3), fx::link_file(want));
        EXPECT_EQ(b.pointers()->high, (std::vector<std::uint32_t>{1, 1, c.messages + 1}));
    }
}

}  // namespace
