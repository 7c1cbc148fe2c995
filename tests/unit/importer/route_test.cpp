// The routing pass on packets in memory: the lists per area, the rules for
// tags, what ends the walk, and packets with a great many messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "importer/importer.h"

namespace {

class RouteTest : public fx::UnitTest {
protected:
    void areas(const std::vector<std::pair<const char*, int>>& rows) {
        table_.assign(rows.size() + 1, AreaEntry{});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::snprintf(table_[i].tag, sizeof table_[i].tag, "%s", rows[i].first);
            table_[i].number = static_cast<std::int16_t>(rows[i].second);
        }
    }
    // Routes the messages of a packet (its header skipped); returns the list
    // of each row as message indexes (by offset) in the packet.
    std::vector<std::vector<int>> route(const fx::Bytes& bytes, RouteResult* out = nullptr) {
        data_ = bytes;
        s_.attach_memory(data_.data(), data_.size());
        s_.seek(kPacketHeaderSize);
        RouteResult r = route_messages(s_, table_.data(), routes_);
        if (out) *out = r;
        EXPECT_EQ(s_.tell(), kPacketHeaderSize);
        std::vector<std::vector<int>> lists;
        EXPECT_EQ(routes_.rows(), table_.size() - 1);
        for (std::size_t i = 0; table_[i].number != 0; ++i) {
            std::vector<int> l;
            for (const PackedMessage& m : routes_.messages(i)) {
                auto it = std::find(starts_.begin(), starts_.end(), m.offset);
                l.push_back(it == starts_.end() ? -1 : static_cast<int>(it - starts_.begin()));
            }
            lists.push_back(l);
        }
        return lists;
    }
    // A packet of messages whose texts are given; remembers where each starts.
    fx::Bytes packet(const std::vector<std::string>& texts, bool end_word = true) {
        fx::Packet p(fx::Addr(2, 250, 1), fx::Addr(2, 250, 6));
        starts_.clear();
        std::size_t at = kPacketHeaderSize;
        for (const auto& t : texts) {
            fx::Message m = fx::make_message("2:250/1", "2:250/6");
            m.raw_text(t);
            starts_.push_back(static_cast<std::uint32_t>(at));
            at += m.bytes().size();
            p.add(m);
        }
        p.end_word(end_word);
        return p.bytes();
    }

    std::vector<AreaEntry> table_;
    RouteTable routes_;
    fx::Bytes data_;
    std::vector<std::uint32_t> starts_;
    PacketStream s_;
};

using L = std::vector<std::vector<int>>;

TEST_F(RouteTest, TagsChooseTheArea) {
    areas({{"NETMAIL", 1}, {"TRASH", 2}, {"ECHO1", 3}, {"ECHO2", 4}});
    RouteResult r;
    L got = route(packet({"AREA:ECHO1\rHi\r",    // 0
                          "AREA:echo2\rHi\r",    // 1 lower-case tag matches
                          "AREA: ECHO1\rHi\r",   // 2 blank after the colon: unknown
                          "area:ECHO1\rHi\r",    // 3 not an area line: netmail
                          "AREA:\rHi\r",         // 4 empty tag: trash
                          "\x01MSGID: 1:1/1 1\rAREA:ECHO1\r",  // 5 control line first: netmail
                          "AREA:ECHO1",          // 6 area line ended by the NUL
                          "AREA:ECHO2\rHi\r",    // 7
                          "AREA:ECHO1\rHi\r"}),  // 8
                  &r);
    EXPECT_EQ(got, (L{{3, 5}, {2, 4}, {0, 6, 8}, {1, 7}}));
    EXPECT_EQ(r.routed, 9u);
    EXPECT_TRUE(r.end_word_seen);
}

TEST_F(RouteTest, WithoutNetmailOrTrashRows) {
    areas({{"TRASH", 2}, {"ECHO1", 3}});
    EXPECT_EQ(route(packet({"Netmail\r", "AREA:NOPE\r"})), (L{{0, 1}, {}}));
    areas({{"ECHO1", 3}});
    RouteResult r;
    EXPECT_EQ(route(packet({"Netmail\r", "AREA:NOPE\r", "AREA:ECHO1\rx\r"}), &r), (L{{2}}));
    EXPECT_EQ(r.routed, 1u);
}

TEST_F(RouteTest, WhatEndsTheWalk) {
    areas({{"NETMAIL", 1}, {"ECHO1", 3}});
    RouteResult r;
    // No end word: the last message is routed, the packet counts as cut off.
    EXPECT_EQ(route(packet({"AREA:ECHO1\rA\r", "AREA:ECHO1\rB\r"}, false), &r), (L{{}, {0, 1}}));
    EXPECT_FALSE(r.end_word_seen);
    // A text without its NUL (still arriving, perhaps): not routed, and the
    // walk ends without a hang.
    fx::Bytes b = packet({"AREA:ECHO1\rA\r"}, false);
    b.insert(b.end(), {2, 0, 1, 0, 6, 0, 250, 0, 250, 0, 0, 0, 0, 0, 'd', 0, 't', 0, 'f', 0, 's', 0});
    b.insert(b.end(), {'A', 'R', 'E', 'A', ':', 'E', 'C', 'H', 'O', '1', '\r', 'x', 'y'});
    EXPECT_EQ(route(b, &r), (L{{}, {0}}));
    EXPECT_FALSE(r.end_word_seen);
    // Cut inside the first line: not routed.
    b.resize(b.size() - 8);
    EXPECT_EQ(route(b, &r), (L{{}, {0}}));
}

TEST_F(RouteTest, InvalidHeaderIsReportedOnceAndNotRouted) {
    areas({{"NETMAIL", 1}});
    fx::Bytes b = packet({"Hi\r"});
    b.resize(b.size() - 2);  // the end word
    b.insert(b.end(), {7, 0, 0, 0, 'j', 'u', 'n', 'k', 0, 0, 0});
    fx::TempDir dir;
    std::string log = dir / "T.LOG";
    std::FILE* f = std::fopen(log.c_str(), "a");
    set_log_file(f);
    RouteResult r;
    L got = route(b, &r);
    set_log_file(nullptr);
    std::fclose(f);
    // The junk after the bad words is no message: only the good one is routed.
    EXPECT_EQ(got[0].size(), 1u);
    EXPECT_EQ(s_.invalid_headers, 1u);
    EXPECT_TRUE(r.end_word_seen);
    std::string t = fx::read_text(log);
    std::size_t first = t.find("Invalid message header; Version 7 not supported");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.find("Invalid message header", first + 1), std::string::npos);
}

TEST_F(RouteTest, TheImportReadsTheHeaderAgainAtTheJump) {
    areas({{"NETMAIL", 1}, {"ECHO1", 3}});
    fx::Packet p(fx::Addr(2, 250, 1), fx::Addr(2, 250, 6));
    fx::Message m = fx::make_message("2:250/1", "2:250/6");
    m.from_name("Ann Other").subj("A subject of some length").raw_text("AREA:ECHO1\rHi\r");
    p.add(m);
    p.end_word(true);
    data_ = p.bytes();
    s_.attach_memory(data_.data(), data_.size());
    s_.seek(kPacketHeaderSize);
    ASSERT_EQ(route_messages(s_, table_.data(), routes_).routed, 1u);
    const PackedMessage pm = routes_.messages(1).at(0);

    PackedMessageHeader h;
    s_.seek(pm.offset);
    ASSERT_TRUE(read_routed_header(s_, pm, h));
    EXPECT_EQ(s_.tell(), pm.body());
    EXPECT_STREQ(h.fromUserName, "Ann Other");
    EXPECT_STREQ(h.subject, "A subject of some length");
    EXPECT_STREQ(h.dateTime, "05 Jul 94  19:08:39");
    EXPECT_EQ(h.fixed.origNode, 1);

    // Bytes that are no longer the message found: a date a byte longer
    // moves the text, a type other than 2 is no message.
    fx::Bytes longer = data_;
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(pm.offset) + 14, '0');
    fx::Bytes retyped = data_;
    retyped[pm.offset] = 3;
    for (const fx::Bytes* b : {&longer, &retyped}) {
        PacketStream s;
        s.attach_memory(b->data(), b->size());
        s.seek(pm.offset);
        EXPECT_FALSE(read_routed_header(s, pm, h)) << (b == &longer ? "longer" : "retyped");
    }
}

TEST_F(RouteTest, ManyTinyMessages) {
    // Far beyond any 16-bit count; memory grows with the count only.
    areas({{"NETMAIL", 1}, {"ECHO1", 3}});
    fx::Bytes b(kPacketHeaderSize, 0);
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t m[] = {2, 0, 1, 0, 6, 0, 250, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  'A', 'R', 'E', 'A', ':', 'E', 'C', 'H', 'O', '1', '\r', 'x', 0};
        b.insert(b.end(), std::begin(m), std::end(m));
    }
    b.insert(b.end(), {0, 0});
    data_ = b;
    s_.attach_memory(data_.data(), data_.size());
    s_.seek(kPacketHeaderSize);
    RouteResult r = route_messages(s_, table_.data(), routes_);
    EXPECT_EQ(r.routed, static_cast<std::size_t>(n));
    EXPECT_TRUE(r.end_word_seen);
    ASSERT_EQ(routes_.messages(1).size(), static_cast<std::size_t>(n));
    EXPECT_EQ(routes_.messages(1)[n - 1].offset, kPacketHeaderSize + static_cast<std::uint32_t>(n - 1) * 31);
}

}  // namespace
