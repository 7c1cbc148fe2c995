// The link database keeps its history: any number of messages of one packet
// go into an area, checked against every record its link file holds; no run
// cuts a link file; every exported message has a MSGID, with a serial that is
// never 0; a REPLY repeats the answered MSGID as it arrived.
#include <cstdio>
#include <cstring>

#include "export_board.h"
#include "import_board.h"

namespace {

using S = std::vector<std::string>;

std::string id(std::uint32_t serial) {
    char b[32];
    std::snprintf(b, sizeof b, "2:250/1 %08X", serial);
    return b;
}

// A hub packet of `count` echomail messages for ECHO1, MSGIDs from `first` on.
fx::Packet echo_packet(int count, std::uint32_t first) {
    fx::Packet p = im::Board::hub_packet();
    for (int i = 0; i < count; ++i) p.add_echo("ECHO1", id(first + static_cast<std::uint32_t>(i)), {"message " + std::to_string(i)});
    return p;
}

// Link records of the hub's messages `first`.. for message numbers from `number` on.
fx::Bytes hub_links(int count, std::uint32_t first, std::uint32_t number) {
    std::vector<fx::Link> ls;
    for (int i = 0; i < count; ++i)
        ls.push_back({im::kHub, first + static_cast<std::uint32_t>(i), number + static_cast<std::uint32_t>(i)});
    return fx::link_file(ls);
}

std::string summary(int imported, int dupes, int high) {
    char b[96];
    std::snprintf(b, sizeof b, "Base#:   3 Areatag: ECHO1    Messages: %3d Dupes: %3d HiMsg: %6d", imported, dupes, high);
    return im::normal(b);
}

// ---------------------------------------------------------------- VeltoIn

// Packets with more messages for one area than the old window of 2,048 link
// records: all go in, the same with plenty of memory and with windows of a
// few hundred, and the link file gets every record.
TEST(LinkHistory, BigPacketsForOneAreaGoIn) {
    struct Case {
        const char* what;
        int count;
        const char* free_memory;  // nullptr: the host's
    };
    const Case cases[] = {
        {"2,047 messages", 2047, nullptr},
        {"2,047 messages, 1 MB free", 2047, "1000000"},
        // Room for 8,331 records: windows of 4,164 and 836.
        {"5,000 messages in windows of memory", 5000, "150000"},
        // Room for 1,109 records: after the first window the records stay on
        // disk, and each window takes half of what is left.
        {"5,000 messages, the records on disk", 5000, "20000"},
    };
    fx::Bytes first_base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        im::Board b;
        b.seed();
        const fx::Packet p = echo_packet(c.count, 0x10000);
        b.packet(p);
        fx::Env env;
        if (c.free_memory) env.push_back({"VELTO_FREE_MEMORY", c.free_memory});
        b.run(env);
        EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), p.bytes().size()), summary(c.count, 0, c.count + 1), im::kDeleted, ""}));
        EXPECT_TRUE(b.inbound_files().empty());
        const std::vector<fx::BaseMessage> got = b.new_messages(3);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(got.back().lines, S{"message " + std::to_string(c.count - 1)});
        EXPECT_EQ(b.links(3), hub_links(c.count, 0x10000, 2));
        if (c.count == 2047) {
            // Windows or not, the same bytes.
            fx::Bytes base = fx::read_file(fx::area_file(b.msgbase(), 3, ".MES"));
            if (first_base.empty()) first_base = base;
            EXPECT_EQ(base, first_base);
        }
    }
}

// The same packet twice (a kept packet run again, a hub that sends twice):
// the second time every message is a duplicate, whatever the window.
TEST(LinkHistory, PacketReceivedTwiceIsDroppedWhole) {
    for (const char* free_memory : {"", "50000", "10000"}) {
        SCOPED_TRACE(*free_memory ? free_memory : "host memory");
        im::Board b;
        b.seed();
        const fx::Packet p = echo_packet(1500, 0x20000);
        fx::Env env;
        if (*free_memory) env.push_back({"VELTO_FREE_MEMORY", free_memory});
        b.packet(p);
        b.run(env);
        const fx::Bytes links = b.links(3);
        const fx::Bytes mes = fx::read_file(fx::area_file(b.msgbase(), 3, ".MES"));
        b.packet(p, "00000002.PKT");
        b.run(env);
        std::vector<std::string> log = b.log();
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(S(log.end() - 4, log.end()),
                  (S{im::importing(b.pkt("00000002.PKT"), p.bytes().size()), summary(0, 1500, 1501), im::kDeleted, ""}));
        EXPECT_EQ(fx::read_file(fx::area_file(b.msgbase(), 3, ".MES")), mes);
        EXPECT_EQ(b.links(3), links);
        EXPECT_EQ(links.size(), 1500u * 18u);
    }
}

// An area whose link file holds 200,000 records: an import keeps every one
// of them (in their place), and a MSGID from the oldest of them arriving
// again is a duplicate. A smaller LinkHistory keeps the newest records only:
// the oldest MSGID is then no longer known.
TEST(LinkHistory, BigLinkFileIsKeptWholeAndItsOldestMsgidIsADupe) {
    constexpr int kOld = 200000;
    constexpr std::uint32_t kFirst = 0x100000;
    const fx::Bytes old = hub_links(kOld, kFirst, 1);
    auto tail = [&](std::size_t n) { return fx::Bytes(old.end() - static_cast<long>(n * 18), old.end()); };
    struct Case {
        const char* what;
        const char* history;  // nullptr: the default
        int imported, dupes;
        fx::Bytes links;
    };
    const Case cases[] = {
        {"default LinkHistory", nullptr, 1, 2, ex::cat({old, hub_links(1, 0x900000, kOld + 1)})},
        // Numbers 50,001 to 200,000 are loaded; the save drops the two lowest.
        {"LinkHistory 150000", "150000", 2, 1,
         ex::cat({hub_links(1, kFirst, kOld + 1), tail(149998), hub_links(1, 0x900000, kOld + 2)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        im::Board b;
        b.seed();
        fx::BaseMessage last = im::local("Old");
        last.number = kOld;
        b.area(3, {last});
        fx::write_file(b.msgbase() + "/3.LNK", old);
        if (c.history) b.cfg.set("LinkHistory", c.history);

        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", id(kFirst), {"the oldest again"});
        p.add_echo("ECHO1", id(kFirst + kOld - 1), {"the newest again"});
        p.add_echo("ECHO1", id(0x900000), {"new"});
        b.packet(p);
        b.run();
        EXPECT_EQ(b.log(), (S{im::importing(b.pkt(), p.bytes().size()), summary(c.imported, c.dupes, kOld + c.imported),
                              im::kDeleted, ""}));
        ASSERT_EQ(b.new_messages(3).size(), static_cast<std::size_t>(c.imported));
        EXPECT_EQ(b.new_messages(3).back().lines, S{"new"});
        EXPECT_EQ(b.links(3).size(), c.links.size());
        EXPECT_TRUE(b.links(3) == c.links);
    }
}

// A bad LinkHistory value stops the run before anything is touched.
TEST(LinkHistory, BadSettingIsRefused) {
    for (const char* v : {"0", "many", "-5", "99999999999"}) {
        SCOPED_TRACE(v);
        im::Board b;
        b.seed();
        b.cfg.set("LinkHistory", v);
        b.packet(echo_packet(1, 1));
        b.run();
        EXPECT_EQ(b.log(), (S{im::error("Bad <LinkHistory> parameter in configuration file. Exiting.")}));
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
    }
}

// ---------------------------------------------------------------- VeltoOut

std::vector<std::string> msgids(const fx::Bytes& packet) {
    const std::string t(packet.begin(), packet.end());
    std::vector<std::string> out;
    for (std::size_t at = t.find("\x01MSGID: "); at != std::string::npos; at = t.find("\x01MSGID: ", at + 1))
        out.push_back(t.substr(at + 8, t.find('\r', at) - at - 8));
    return out;
}

std::size_t messages_in(const fx::Bytes& packet) {
    const std::string t(packet.begin(), packet.end());
    std::size_t n = 0;
    for (std::size_t at = t.find("AREA:ECHO1\r"); at != std::string::npos; at = t.find("AREA:ECHO1\r", at + 1)) ++n;
    return n;
}

// Every exported message gets a MSGID, however many wait in the area and
// however many imported ones stand among them.
TEST(LinkHistory, EveryExportedMessageHasAMsgid) {
    struct Case {
        const char* what;
        int local_before, imported, local_after;
    };
    const Case cases[] = {
        {"2,100 local messages", 2100, 0, 0},
        {"local messages behind an import of 2,048", 10, 2048, 0},
        {"local messages on both sides of an import", 5, 2100, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ex::Board b;
        std::vector<fx::BaseMessage> ms;
        for (int i = 0; i < c.local_before; ++i) ms.push_back(fx::local_message("Ann Lee", "All", "Before", {"b"}));
        for (int i = 0; i < c.imported; ++i) ms.push_back(fx::imported_message("Hub User", "All", "In", {"i"}));
        for (int i = 0; i < c.local_after; ++i) ms.push_back(fx::local_message("Ann Lee", "All", "After", {"a"}));
        b.area(3, ms);
        ASSERT_EQ(b.run().exit_code, 1);
        const int sent = c.local_before + c.local_after;
        const std::vector<std::string> ids = msgids(b.packet());
        EXPECT_EQ(messages_in(b.packet()), static_cast<std::size_t>(sent));
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(sent));
        EXPECT_EQ(ids.front(), "2:250/6 " + ex::hex8(ex::kNow));
        EXPECT_EQ(ids.back(), "2:250/6 " + ex::hex8(ex::kNow + static_cast<std::uint32_t>(sent) - 1));
        EXPECT_EQ(b.links(3).size(), static_cast<std::size_t>(sent) * 18u);
        EXPECT_EQ(fx::high_of(*b.pointers(), 3), ms.size());
    }
}

// With too little memory for every new message's record, the messages that
// found no slot wait for the next run; none goes out without its MSGID.
TEST(LinkHistory, MessagesWithoutRoomForTheirRecordWait) {
    ex::Board b;
    std::vector<fx::BaseMessage> ms;
    for (int i = 0; i < 300; ++i) ms.push_back(fx::local_message("Ann Lee", "All", "Many", {"m"}));
    b.area(3, ms);
    // 18 bytes a slot, 60 slots kept free, two markers: room for 200 records,
    // of which a run takes half.
    ASSERT_EQ(b.run({{"VELTO_FREE_MEMORY", std::to_string(18 * (200 + 2 + 60))}}).exit_code, 1);
    EXPECT_EQ(msgids(b.packet()).size(), 100u);
    EXPECT_EQ(messages_in(b.packet()), 100u);
    EXPECT_EQ(fx::high_of(*b.pointers(), 3), 100u);
    EXPECT_NE(b.log().find("Area #3 (ECHO1): no memory left for the MSGIDs of message #101 on; they wait for the next run."),
              std::string::npos)
        << b.log();
    // With memory enough, the next run sends the rest (in a packet of its
    // own beside the first, which is still waiting for the mailer).
    ASSERT_EQ(b.run().exit_code, 1);
    std::vector<std::string> all = msgids(b.packet());
    for (const std::string& id : msgids(b.packet("00001006.PKT"))) all.push_back(id);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_EQ(messages_in(b.packet()) + messages_in(b.packet("00001006.PKT")), 300u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], "2:250/6 " + ex::hex8(ex::kNow + static_cast<std::uint32_t>(i)));
    EXPECT_EQ(fx::high_of(*b.pointers(), 3), 300u);
    EXPECT_EQ(b.links(3).size(), 300u * 18u);
}

// The serial at the top of its range: 0xFFFFFFFE and 0xFFFFFFFF, then 1 (0
// is no serial), and later runs go on from there instead of jumping to the
// clock, which would meet the serials used before the wrap again.
TEST(LinkHistory, SerialWrapsPastZeroAndIsNotRaisedAgain) {
    ex::Board b;
    fx::write_pointers(b.dir.path(), fx::PointersFile{0xFFFFFFFEu, {0, 0, 0}});
    b.area(3, {fx::local_message("Ann Lee", "All", "One", {"1"}), fx::local_message("Ann Lee", "All", "Two", {"2"}),
               fx::local_message("Ann Lee", "All", "Three", {"3"})});
    b.area(1, {fx::local_message("Ann Lee", "Bob 2:250/6.1", "Point", {"to a point of ours"})});
    ASSERT_EQ(b.run().exit_code, 1);
    // The stored netmail (area 1 comes first) took 0xFFFFFFFE.
    const std::string stored = ex::str(fx::read_file(b.mailer() + "/1.MSG"));
    EXPECT_NE(stored.find("\x01MSGID: 2:250/6 FFFFFFFE\r"), std::string::npos) << fx::escape_bytes(stored);
    EXPECT_EQ(msgids(b.packet()), (S{"2:250/6 FFFFFFFF", "2:250/6 00000001", "2:250/6 00000002"}));
    EXPECT_EQ(b.pointers()->serial, 3u);
    EXPECT_TRUE(fx::file_exists(b.dir / "POINTERS.WRP"));

    std::remove((b.outbound() + "/00000006.PKT").c_str());
    b.area(3, {fx::local_message("Ann Lee", "All", "One", {"1"}), fx::local_message("Ann Lee", "All", "Two", {"2"}),
               fx::local_message("Ann Lee", "All", "Three", {"3"}), fx::local_message("Ann Lee", "All", "Four", {"4"})});
    ASSERT_EQ(b.run().exit_code, 1);
    EXPECT_EQ(msgids(b.packet()), (S{"2:250/6 00000003"}));
    EXPECT_EQ(b.pointers()->serial, 4u);
}

// ------------------------------------------------------------- REPLY text

// A local reply to an imported message repeats the MSGID it arrived with,
// exactly; the link record keeps its usual form, and <n>.MID holds the text
// only when the record would not give it back.
TEST(LinkHistory, ReplyRepeatsTheMsgidAsItArrived) {
    struct Case {
        const char* msgid;
        fx::Addr origin;
        std::uint32_t serial;
        bool stored;  // in 3.MID
    };
    const Case cases[] = {
        {"2:250/1 b2da9132", "2:250/1", 0xB2DA9132, true},
        {"2:250/1.0 2da91100", "2:250/1", 0x2DA91100, true},
        {"<r1.15918@news.example.org> 1a2b3c41", fx::Addr(0, 0, 0), 0x1A2B3C41, true},
        {"2:250/1@fidonet 00ABCDEF", "2:250/1", 0x00ABCDEF, true},
        {"2:250/1 B2DA9133", "2:250/1", 0xB2DA9133, false},
        {"2:250/1.7 0000BEEF", "2:250/1.7", 0x0000BEEF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgid);
        im::Board in;
        in.seed();
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", c.msgid, {"the original"});
        in.packet(p);
        in.run();
        ASSERT_EQ(in.new_messages(3).size(), 1u) << ::testing::PrintToString(in.log());
        EXPECT_EQ(in.links(3), fx::link_file({{c.origin, c.serial, 2}}));
        EXPECT_EQ(fx::file_exists(in.msgbase() + "/3.MID"), c.stored);

        // The board's sysop answers it; VeltoOut runs on the same base.
        ex::Board out;
        fx::Area a = in.read(3);
        std::vector<fx::BaseMessage> ms = a.messages;
        ms.push_back(fx::local_message("Joe Sysop", "Sysop", "Re: Test", {"the answer"}, 2));
        out.area(3, ms);
        fx::write_file(out.msgbase() + "/3.LNK", in.links(3));
        if (c.stored) fx::write_file(out.msgbase() + "/3.MID", fx::read_file(in.msgbase() + "/3.MID"));
        fx::write_pointers(out.dir.path(), fx::PointersFile{0, {0, 0, 2}});
        ASSERT_EQ(out.run().exit_code, 1);
        const std::string pkt = ex::str(out.packet());
        EXPECT_NE(pkt.find("\x01MSGID: 2:250/6 " + ex::hex8(ex::kNow) + "\r\x01REPLY: " + c.msgid + "\r"), std::string::npos)
            << fx::escape_bytes(pkt);
    }
}

// A board whose area 3 holds kCount hub messages, their link records, a long
// 3.MID and local replies to some of them: what each REPLY must say.
constexpr std::uint32_t kCount = 2000;
std::uint32_t serial_of(std::uint32_t n) { return 0xB2DA0000u + n; }
std::string lower_id(std::uint32_t serial) {
    char b[32];
    std::snprintf(b, sizeof b, "2:250/1 %08x", serial);
    return b;
}
// The text a message arrived with; one longer than a short read of the store.
std::string text_of(std::uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, " %08x", serial_of(n));
    return n == 1234 ? "2:250/1@" + std::string(90, 'd') + b : lower_id(serial_of(n));
}
// The record's own form, for a message without a line (or another message's).
std::string record_form(std::uint32_t n) { return "2:250/1 " + ex::hex8(serial_of(n)); }
const std::vector<std::uint32_t> kAnswered = {1, 2, 3, 700, 1234, 1999, 2000};

void long_store_board(ex::Board& out) {
    std::vector<fx::BaseMessage> ms;
    std::vector<fx::Link> links;
    std::string mid;
    for (std::uint32_t n = 1; n <= kCount; ++n) {
        ms.push_back(fx::imported_message("Hub User", "All", "Original", {"o"}));
        links.push_back({im::kHub, serial_of(n), n});
        if (n == 700) continue;                       // no line: the record's form
        const std::uint32_t s = n == 2 ? serial_of(n) + 1 : serial_of(n);  // 2: another message's
        mid += std::to_string(n) + " " + (n == 2 ? lower_id(s) : text_of(n)) + "\r\n";
    }
    mid += "2001 2:250/1 b2";  // torn
    for (std::uint32_t n : kAnswered)
        ms.push_back(fx::local_message("Joe Sysop", "Hub User", "Re: Original", {"a"}, n));
    out.area(3, ms);
    fx::write_file(out.msgbase() + "/3.LNK", fx::link_file(links));
    fx::write_text(out.msgbase() + "/3.MID", mid);
    fx::write_pointers(out.dir.path(), fx::PointersFile{0, {0, 0, kCount}});
}

S replies_of(const std::string& pkt) {
    S replies;
    for (std::size_t at = pkt.find("\x01REPLY: "); at != std::string::npos; at = pkt.find("\x01REPLY: ", at + 1))
        replies.push_back(pkt.substr(at + 8, pkt.find('\r', at) - at - 8));
    return replies;
}

// VeltoOut finds the texts in a long <n>.MID (a search over its lines); a
// line whose serial is not the link record's (a number used again after the
// message base was cut back) does not stand for the answered message, and a
// torn last line is no entry: their REPLY lines have the record's form.
TEST(LinkHistory, ReplyTextsAreFoundInALongStore) {
    ex::Board out;
    long_store_board(out);
    ASSERT_EQ(out.run().exit_code, 1);
    S want;
    for (std::uint32_t n : kAnswered) want.push_back(n == 2 || n == 700 ? record_form(n) : text_of(n));
    EXPECT_EQ(replies_of(ex::str(out.packet())), want);
}

// A read of the store that fails or comes up short is said, and never taken
// for its end: from there on the area's REPLY lines have the record's form,
// no text is taken from a line read in part.
TEST(LinkHistory, AStoreThatCannotBeReadIsSaidAndItsTextsAreLeftOut) {
    std::vector<fx::TracePoint> points;
    {
        ex::Board probe;
        long_store_board(probe);
        const std::string trace = probe.dir / "trace";
        probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "read"}});
        for (const fx::TracePoint& p : fx::points_of(trace))
            if (p.name.find("3.MID") != std::string::npos) points.push_back(p);
    }
    ASSERT_GT(points.size(), 7u);
    S clean;
    for (std::uint32_t n : kAnswered) clean.push_back(n == 2 || n == 700 ? record_form(n) : text_of(n));
    for (const char* fault : {"eio", "short"})
        for (const fx::TracePoint& p : points) {
            SCOPED_TRACE(std::string(fault) + " at " + p.number);
            ex::Board out;
            long_store_board(out);
            out.run({{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", fault}});
            const bool said = out.log().find(
                                  "Read error on MSGBASE\\3.MID (Input/output error) ... REPLY lines of "
                                  "the area take the link records' form.") != std::string::npos;
            const S got = replies_of(ex::str(out.packet()));
            // A short read that still brought the line end is no error.
            if (!said && std::string(fault) == "short") {
                EXPECT_EQ(got, clean);
                continue;
            }
            EXPECT_TRUE(said) << out.log();
            ASSERT_EQ(got.size(), kAnswered.size());
            bool fallen_back = false;  // once the record's form, the rest too
            for (std::size_t i = 0; i < got.size(); ++i) {
                const std::uint32_t n = kAnswered[i];
                const bool exact = !fallen_back && n != 2 && n != 700 && got[i] == text_of(n);
                if (!exact) fallen_back = fallen_back || (n != 2 && n != 700);
                EXPECT_TRUE(exact || got[i] == record_form(n)) << n << ": " << got[i];
            }
            if (::testing::Test::HasFailure()) return;
        }
}

// VeltoIn appends its lines behind the last whole one: a torn last line (an
// append cut short) is written over.
TEST(LinkHistory, StoreAppendWritesOverATornLine) {
    im::Board b;
    b.seed();
    fx::write_text(b.msgbase() + "/3.MID", "1 2:250/1 0000000a\r\n2 2:250/1 0000");
    fx::Packet p = im::Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 b2da9132", {"lower case"});
    p.add_echo("ECHO1", "2:250/1 B2DA9133", {"as the record gives it"});
    p.add_echo("ECHO1", "2:250/1.0 b2da9134", {"point 0"});
    b.packet(p);
    b.run();
    ASSERT_EQ(b.new_messages(3).size(), 3u);
    EXPECT_EQ(fx::read_text(b.msgbase() + "/3.MID"),
              "1 2:250/1 0000000a\r\n2 2:250/1 b2da9132\r\n4 2:250/1.0 b2da9134\r\n");
}

}  // namespace
