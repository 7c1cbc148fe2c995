// VeltoLink out on a temporary board: packets and stored netmail listed in
// binkd's outbound for their routes, under the node's busy flag, the
// sources removed (or marked sent) only once the flow file has them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/journal.h"
#include "common/le.h"
#include "common/log.h"
#include "common/packet.h"
#include "common/stored_msg.h"
#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "fixture/scoped.h"
#include "kit/util.h"
#include "link/attach.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

constexpr std::uint16_t kSent = 0x0008;

struct Stored {
    std::string to = "Kim Route";
    NetAddress dest{2, 251, 3, 0};
    std::string subject = "Parcel";
    std::uint16_t attribute = kAttrPrivate | kAttrKillSent | kAttrInTransit;
    std::string text = "Kim, the parcel is on its way.\r";
};

fx::Bytes stored_bytes(const Stored& m) {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Eli Stone");
    set_stored_text(h.toUserName, m.to.c_str());
    set_stored_text(h.subject, m.subject.c_str());
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = static_cast<std::uint16_t>(m.dest.net);
    h.destNode = static_cast<std::uint16_t>(m.dest.node);
    h.origNet = 250;
    h.origNode = 9;
    h.attribute = m.attribute;
    fx::Bytes b(kStoredHeaderSize);
    encode_stored_header(h, std::span<std::uint8_t, kStoredHeaderSize>(b.data(), kStoredHeaderSize));
    std::string text = "\x01INTL " + std::to_string(m.dest.zone) + ":" + std::to_string(m.dest.net) + "/" +
                       std::to_string(m.dest.node) + " 2:250/9\r";
    if (m.dest.point) text += "\x01TOPT " + std::to_string(m.dest.point) + "\r";
    text += m.text;
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

// The packed messages of a packet: (subject, attribute, text).
struct Packed {
    std::string subject;
    std::uint16_t attribute;
    std::string text;
};
std::vector<Packed> messages_of(const fx::Bytes& p) {
    std::vector<Packed> out;
    std::size_t at = kPacketHeaderSize;
    auto str = [&]() {
        std::string s;
        while (at < p.size() && p[at] != 0) s += static_cast<char>(p[at++]);
        ++at;
        return s;
    };
    while (at + kPackedFixedSize <= p.size() && get_le16(&p[at]) == 2) {
        std::uint16_t attr = get_le16(&p[at + 10]);
        at += kPackedFixedSize;
        str();
        str();
        str();
        std::string subject = str();
        out.push_back({subject, attr, str()});
    }
    return out;
}

class LinkOut : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, nullptr});
        for (const char* d : {"OUTBOUND", "MAILER", "FILES", "bso"}) fx::make_dirs(dir_ / d);
        s_.outbound_path = dir_ / "OUTBOUND/";
        s_.mailer_out_path = dir_ / "MAILER/";
        s_.attach_path = dir_ / "FILES/";
        s_.bbs_address = {2, 250, 101, 0};
        s_.hub_address = {2, 250, 1, 0};
        std::memcpy(s_.pkt_password, "SECRET", 7);
        s_.binkd_outbound = dir_ / "bso";
        s_.binkd_zone = 2;
    }
    void store(int n, const Stored& m) { fx::write_file(dir_ / ("MAILER/" + std::to_string(n) + ".MSG"), stored_bytes(m)); }
    // The files a flow file lists, in order ("^" kept).
    std::vector<std::string> flow(const std::string& rel) {
        std::vector<std::string> lines;
        std::string t = fx::read_text(dir_ / ("bso/" + rel));
        for (std::size_t a = 0, b; (b = t.find('\n', a)) != std::string::npos; a = b + 1) lines.push_back(t.substr(a, b - a));
        return lines;
    }
    fx::Bytes listed(const std::string& line) { return fx::read_file(line.substr(line[0] == '^' ? 1 : 0)); }

    fx::ScopedCwd cwd_{dir_.path()};  // the journals live in the board directory
    LinkSettings s_;
};

TEST_F(LinkOut, EachMessageGoesToItsRouteAndTheSysopsStays) {
    fx::Packet exported("2:250/101", "2:250/1");
    exported.add_echo("VELTO.TEST", "2:250/101 00000001", {"from the board"});
    exported.write(dir_ / "OUTBOUND/00000064.PKT");
    fx::write_text(dir_ / "MAILER/1.MSG", "");  // another tool's empty marker
    Stored point;
    point.to = "Pat Point";
    point.dest = {2, 250, 101, 1};
    point.attribute = kAttrPrivate | kAttrKillSent | kAttrLocal;
    store(2, point);
    store(3, Stored{});                          // in transit, KillSent
    Stored sysop;
    sysop.to = "Ann Keeper";
    sysop.dest = {2, 250, 101, 0};
    store(4, sysop);
    Stored sent;
    sent.attribute |= kSent;
    store(5, sent);
    Stored keep;
    keep.dest = {2, 250, 7, 0};
    keep.subject = "Keep a copy";
    keep.attribute = kAttrPrivate;               // no KillSent: marked Sent
    store(10, keep);

    EXPECT_EQ(link_out(s_), 0);
    EXPECT_TRUE(fx::list_dir(dir_ / "OUTBOUND").empty());
    EXPECT_EQ(fx::list_dir(dir_ / "MAILER"), (std::vector<std::string>{"1.MSG", "10.MSG", "4.MSG", "5.MSG"}));
    fx::Bytes kept = fx::read_file(dir_ / "MAILER/10.MSG");
    EXPECT_EQ(get_le16(&kept[186]), kAttrPrivate | kSent);
    EXPECT_EQ(fx::read_file(dir_ / "MAILER/4.MSG"), stored_bytes(sysop));
    EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.bsy"));

    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 2u);
    for (const std::string& l : hub) EXPECT_EQ(l.rfind("^" + dir_.path() + "/bso/velto/", 0), 0u) << l;
    // The netmail packet first (built in the run), then VeltoOut's, copied byte for byte.
    EXPECT_EQ(listed(hub[1]), exported.bytes());
    fx::Bytes net = listed(hub[0]);
    PacketHeader h = decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(net.data(), kPacketHeaderSize));
    EXPECT_EQ(h.destNode, 1);
    EXPECT_EQ(h.destPoint, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.password.data()), 6), "SECRET");
    std::vector<Packed> msgs = messages_of(net);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, "Parcel");
    // Only what travels: Private stays, KillSent and InTransit are ours.
    EXPECT_EQ(msgs[0].attribute, kAttrPrivate);
    EXPECT_EQ(msgs[0].text, "\x01INTL 2:251/3 2:250/9\rKim, the parcel is on its way.\r");
    EXPECT_EQ(msgs[1].subject, "Keep a copy");

    std::vector<std::string> pt = flow("00fa0065.pnt/00000001.flo");
    ASSERT_EQ(pt.size(), 1u);
    fx::Bytes to_point = listed(pt[0]);
    h = decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(to_point.data(), kPacketHeaderSize));
    EXPECT_EQ(h.destNode, 101);
    EXPECT_EQ(h.destPoint, 1);
    EXPECT_EQ(h.password, (std::array<std::uint8_t, 8>{}));  // points get no password
    ASSERT_EQ(messages_of(to_point).size(), 1u);

    // A second run has nothing more to send.
    EXPECT_EQ(link_out(s_), 0);
    EXPECT_EQ(flow("00fa0001.flo"), hub);
    EXPECT_EQ(flow("00fa0065.pnt/00000001.flo"), pt);
}

TEST_F(LinkOut, ABusyNodeKeepsItsMailForTheNextRound) {
    const struct {
        const char* flag;
        bool busy;
    } cases[] = {
        {"1\n", true},          // a process that runs (binkd in a session)
        {"", true},             // no owner to ask: busy
        {"999999999\n", false}, // its owner is gone (a run that was killed): taken over
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_ / "bso");
        fx::make_dirs(dir_ / "bso");
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "packet");
        store(2, Stored{});
        fx::write_text(dir_ / "bso/00fa0001.bsy", c.flag);
        EXPECT_EQ(link_out(s_), 0) << c.flag;
        EXPECT_EQ(fx::file_exists(dir_ / "OUTBOUND/00000064.PKT"), c.busy) << c.flag;
        EXPECT_EQ(fx::file_exists(dir_ / "MAILER/2.MSG"), c.busy) << c.flag;
        EXPECT_EQ(fx::file_exists(dir_ / "bso/00fa0001.flo"), !c.busy) << c.flag;
        if (c.busy) {
            EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.bsy"), c.flag);  // someone else's flag is left alone
        } else {
            EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.bsy"));
        }
    }
}

TEST_F(LinkOut, AFlowFileThatCannotBeWrittenLeavesEverythingWhereItWas) {
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "packet");
    store(2, Stored{});
    fx::make_dirs(dir_ / "bso/00fa0001.flo");  // not a file: cannot be appended to
    EXPECT_EQ(link_out(s_), 1);
    EXPECT_EQ(fx::list_dir(dir_ / "OUTBOUND"), (std::vector<std::string>{"00000064.PKT"}));
    EXPECT_TRUE(fx::file_exists(dir_ / "MAILER/2.MSG"));
    EXPECT_TRUE(fx::list_dir(dir_ / "bso/velto").empty());
    EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.bsy"));
}

TEST_F(LinkOut, AttachedFilesTravelWithTheirMessage) {
    fx::write_text(dir_ / "FILES/a.txt", "file a");
    Stored attach;
    attach.dest = {2, 250, 1, 0};
    attach.subject = dir_ / "FILES/A.TXT";
    attach.attribute = kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal;
    store(2, attach);
    // A missing file is refused once; the message goes on without it.
    Stored relay = attach;
    relay.subject = dir_ / "FILES/a.txt " + dir_ / "FILES/missing.txt";
    store(3, relay);
    // In transit from outside: the file received for it goes on, once.
    fx::write_text(dir_ / "b.txt", "file b");
    ASSERT_EQ(record_received_file(s_.attach_path, "b.txt", fingerprint("b.txt")), 0);
    std::filesystem::rename(dir_ / "b.txt", dir_ / "FILES/b.txt");
    Stored transit = attach;
    transit.subject = s_.attach_path + "b.txt";
    transit.attribute = kAttrFileAttached | kAttrKillSent | kAttrInTransit;
    store(4, transit);

    EXPECT_EQ(link_out(s_), 1);
    EXPECT_TRUE(fx::list_dir(dir_ / "MAILER").empty());
    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 4u);
    // The board's file is sent and kept; the received one binkd removes once sent.
    EXPECT_EQ(hub[1], dir_ / "FILES/a.txt");
    EXPECT_EQ(hub[2], dir_ / "FILES/a.txt");
    EXPECT_EQ(hub[3], "^" + dir_ / "FILES/b.txt");
    std::vector<Packed> msgs = messages_of(listed(hub[0]));
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].subject, "a.txt");  // the receiver gets the name alone, as binkd sends it
    EXPECT_EQ(msgs[0].attribute, kAttrPrivate | kAttrFileAttached);
    EXPECT_EQ(msgs[1].subject, "a.txt");
    EXPECT_EQ(msgs[2].subject, "b.txt");
    EXPECT_TRUE(fx::file_exists(dir_ / "FILES/a.txt"));
}

TEST_F(LinkOut, ZipBundleHoldsThePackets) {
    s_.bundle = BundleChoice::zip;
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "veltoout packet");
    store(2, Stored{});
    EXPECT_EQ(link_out(s_), 0);
    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 1u);
    // 1797940000 is a Tuesday; from 2:250/101 to 2:250/1.
    EXPECT_EQ(hub[0], "^" + dir_ / "bso/velto/00000064.tu0");
    fx::Bytes zip = listed(hub[0]);
    BundleReader r;
    ASSERT_TRUE(r.open_memory(zip.data(), zip.size(), {}));
    std::vector<fx::Bytes> packets;
    std::string name;
    bool is_file = false;
    while (r.next(name, is_file) > 0) {
        EXPECT_TRUE(is_packet_entry(name)) << name;
        fx::Bytes d;
        ASSERT_TRUE(r.read_data([&](const std::uint8_t* p, std::size_t n) {
            d.insert(d.end(), p, p + n);
            return true;
        }));
        packets.push_back(d);
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(std::string(packets[0].begin(), packets[0].end()), "veltoout packet");
    EXPECT_EQ(messages_of(packets[1]).size(), 1u);
    EXPECT_TRUE(fx::list_dir(dir_ / "OUTBOUND").empty());
    // The next bundle of the day takes the next slot.
    fx::write_text(dir_ / "OUTBOUND/00000065.PKT", "second");
    EXPECT_EQ(link_out(s_), 0);
    EXPECT_EQ(flow("00fa0001.flo").back(), "^" + dir_ / "bso/velto/00000064.tu1");
}

}  // namespace

namespace {

// A stopped run's journal is finished later, perhaps after VeltoIn, VeltoOut
// or binkd made new files under the names it lists: those are never taken
// for the ones it meant.
TEST_F(LinkOut, AJournalNeverTakesALaterFileOfTheSameName) {
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "the packet that was sent");
    const std::string sent_print = fingerprint(dir_ / "OUTBOUND/00000064.PKT");
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "a new packet of VeltoOut");
    store(2, Stored{});
    fx::make_dirs(dir_ / "INBOUND");
    fx::write_text(dir_ / "INBOUND/00fa0001.su0", "the bundle that was unpacked");
    const std::string bundle_print = fingerprint(dir_ / "INBOUND/00fa0001.su0");
    fx::write_text(dir_ / "INBOUND/00fa0001.su0", "a new bundle of that name");

    ASSERT_TRUE(write_journal(kOutJournal, {{'F', {dir_ / "bso/00fa0001", "^/spool/x.pkt"}},
                                            {'R', {dir_ / "OUTBOUND/00000064.PKT", sent_print}},
                                            {'R', {dir_ / "MAILER/2.MSG", "1:0000000000000000"}}}));
    EXPECT_EQ(finish_out_journal(s_), 0);
    EXPECT_EQ(fx::read_text(dir_ / "OUTBOUND/00000064.PKT"), "a new packet of VeltoOut");
    EXPECT_TRUE(fx::file_exists(dir_ / "MAILER/2.MSG"));
    EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.flo"), "^/spool/x.pkt\n");
    EXPECT_FALSE(fx::file_exists(dir_ / kOutJournal));

    s_.inbound_path = dir_ / "INBOUND/";
    ASSERT_TRUE(write_journal(kInJournal, {{'B', {dir_ / "INBOUND/00fa0001.su0", bundle_print}}}));
    EXPECT_EQ(finish_in_journal(s_), 0);
    EXPECT_EQ(fx::read_text(dir_ / "INBOUND/00fa0001.su0"), "a new bundle of that name");
    EXPECT_FALSE(fx::file_exists(dir_ / kInJournal));
}

// A journal that is there but cannot be read is no journal to pass over:
// the stopped run it records would be handed over (or unpacked) a second
// time, or its temporaries removed as stale. The step stops with a line
// naming the file and the system's error, and nothing is touched.
TEST_F(LinkOut, AJournalThatCannotBeReadStopsTheStep) {
    platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, [] {}});  // no real waits
    fx::make_dirs(dir_ / "INBOUND");
    s_.inbound_path = dir_ / "INBOUND/";
    const std::string record = "R\tOUTBOUND\\00000064.PKT\t15:7ad3353f653729d3\n";
    const struct {
        const char* journal;
        bool directory;  // else held by another open
        const char* error;
    } cases[] = {
        {kOutJournal, false, "Resource temporarily unavailable"},
        {kOutJournal, true, "Is a directory"},
        {kInJournal, false, "Resource temporarily unavailable"},
        {kInJournal, true, "Is a directory"},
        {kJournalName, true, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.journal) + (c.directory ? " (a directory)" : " (held)"));
        const std::string path = dir_ / c.journal;
        int held = -1;
        if (c.directory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else {
            fx::write_text(path, record);
            held = ::open(path.c_str(), O_RDONLY);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "veltoout packet");
        fx::write_text(dir_ / "INBOUND/00fa0001.su0", "a bundle");
        std::remove((dir_ / "VELTO.LOG").c_str());
        EXPECT_EXIT(
            {
                set_log_file(std::fopen((dir_ / "VELTO.LOG").c_str(), "a"));
                if (c.journal == std::string(kJournalName)) replay_journal();
                (void)(c.journal == std::string(kInJournal) ? finish_in_journal(s_) : finish_out_journal(s_));
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_NE(fx::read_text(dir_ / "VELTO.LOG")
                      .find(std::string(c.journal) + " exists but cannot be read (" + c.error + ") ... exiting."),
                  std::string::npos)
            << fx::read_text(dir_ / "VELTO.LOG");
        EXPECT_EQ(fx::read_text(dir_ / "OUTBOUND/00000064.PKT"), "veltoout packet");
        EXPECT_EQ(fx::read_text(dir_ / "INBOUND/00fa0001.su0"), "a bundle");
        EXPECT_TRUE(fx::list_dir(dir_ / "bso").empty());
        if (c.directory) {
            ::rmdir(path.c_str());
        } else {
            EXPECT_EQ(fx::read_text(path), record);
            ::close(held);
            std::remove(path.c_str());
        }
    }
}

}  // namespace
