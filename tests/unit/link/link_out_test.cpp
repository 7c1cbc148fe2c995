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
    std::string text = "\x01INTL " + std::to_string(m.dest.zone) + ":" + std::to_string(m.dest.net) + "/" +
                       std::to_string(m.dest.node) + " 2:250/9\r";
    if (m.dest.point) text += "\x01TOPT " + std::to_string(m.dest.point) + "\r";
    text += m.text;
    fx::Bytes b = fx::stored_message_bytes(h, text);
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
    LinkRun run_{s_};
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

    EXPECT_EQ(link_out(run_), StepResult::clean);
    EXPECT_TRUE(fx::list_dir(dir_ / "OUTBOUND").empty());
    EXPECT_EQ(fx::list_dir(dir_ / "MAILER"), (std::vector<std::string>{"1.MSG", "10.MSG", "4.MSG", "5.MSG"}));
    fx::Bytes kept = fx::read_file(dir_ / "MAILER/10.MSG");
    EXPECT_EQ(get_le16(&kept[186]), kAttrPrivate | kSent);
    EXPECT_EQ(fx::read_file(dir_ / "MAILER/4.MSG"), stored_bytes(sysop));
    EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.bsy"));

    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 2u);
    for (const std::string& l : hub) EXPECT_EQ(l.rfind("^" + dir_.path() + "/bso/velto/00fa0001/", 0), 0u) << l;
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
    EXPECT_EQ(link_out(run_), StepResult::clean);
    EXPECT_EQ(flow("00fa0001.flo"), hub);
    EXPECT_EQ(flow("00fa0065.pnt/00000001.flo"), pt);
}

// The control lines are read as VeltoIn reads them: a point given in lower
// case, or after a soft CR, is the point's, not mail for the board itself.
TEST_F(LinkOut, AddressingLinesAreReadAsVeltoInReadsThem) {
    Stored lower;
    lower.dest = {2, 250, 101, 0};
    lower.text = "\x01topt 1\rFor the point.\r";
    store(2, lower);
    Stored soft = lower;
    soft.text = "\x01PID: x\x8D\x01TOPT 1\rFor the point too.\r";
    store(3, soft);
    EXPECT_EQ(link_out(run_), StepResult::clean);
    EXPECT_TRUE(fx::list_dir(dir_ / "MAILER").empty());
    std::vector<std::string> pt = flow("00fa0065.pnt/00000001.flo");
    ASSERT_EQ(pt.size(), 1u);
    std::vector<Packed> msgs = messages_of(listed(pt[0]));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].text, "\x01INTL 2:250/101 2:250/9\r" + lower.text);
    EXPECT_EQ(msgs[1].text, "\x01INTL 2:250/101 2:250/9\r" + soft.text);
}

TEST_F(LinkOut, ABusyNodeKeepsItsMailForTheNextRound) {
    const struct {
        const char* flag;
        bool busy;
    } cases[] = {
        {"1\n", true},          // a process that runs (binkd in a session)
        {"", true},             // no owner to ask: busy
        {"999999999\n", true},  // binkd's, its process gone: left to the start-up check
        {"", false},            // ours, its run gone (a run that was killed): taken over
    };
    for (auto c : cases) {
        const std::string ours = "999999999 VeltoLink " + platform::host_name() + "\n";
        if (!c.busy) c.flag = ours.c_str();
        std::filesystem::remove_all(dir_ / "bso");
        fx::make_dirs(dir_ / "bso");
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "packet");
        store(2, Stored{});
        fx::write_text(dir_ / "bso/00fa0001.bsy", c.flag);
        EXPECT_EQ(link_out(run_), StepResult::clean) << c.flag;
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
    open_log();
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "packet");
    store(2, Stored{});
    fx::make_dirs(dir_ / "bso/00fa0001.flo");  // not a file: cannot be appended to
    EXPECT_EQ(link_out(run_), StepResult::problems);
    EXPECT_EQ(log_lines("!!!"), (std::vector<std::string>{"Cannot write " + base_ +
                                                          "bso/00fa0001.flo (Is a directory) ... mail for 2:250/1.0 "
                                                          "left for the next round."}));
    EXPECT_EQ(fx::list_dir(dir_ / "OUTBOUND"), (std::vector<std::string>{"00000064.PKT"}));
    EXPECT_TRUE(fx::file_exists(dir_ / "MAILER/2.MSG"));
    EXPECT_TRUE(fx::list_dir(dir_ / "bso/velto/00fa0001").empty());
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

    EXPECT_EQ(link_out(run_), StepResult::problems);
    EXPECT_TRUE(fx::list_dir(dir_ / "MAILER").empty());
    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 3u);
    // The board's file is sent and kept (listed once for both messages); the
    // received one binkd removes once sent.
    EXPECT_EQ(hub[1], dir_ / "FILES/a.txt");
    EXPECT_EQ(hub[2], "^" + dir_ / "FILES/b.txt");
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
    EXPECT_EQ(link_out(run_), StepResult::clean);
    std::vector<std::string> hub = flow("00fa0001.flo");
    ASSERT_EQ(hub.size(), 1u);
    // 1797940000 is a Tuesday; from 2:250/101 to 2:250/1.
    EXPECT_EQ(hub[0], "^" + dir_ / "bso/velto/00fa0001/00000064.tu0");
    fx::Bytes zip = listed(hub[0]);
    BundleReader r;
    ASSERT_TRUE(r.open_memory(zip.data(), zip.size(), {}));
    std::vector<fx::Bytes> packets;
    std::string name;
    bool is_file = false;
    while (r.next(name, is_file) == EntryRead::entry) {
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
    EXPECT_EQ(link_out(run_), StepResult::clean);
    EXPECT_EQ(flow("00fa0001.flo").back(), "^" + dir_ / "bso/velto/00fa0001/00000064.tu1");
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

    fx::make_dirs(dir_ / "bso/velto/00fa0001");
    fx::write_text(dir_ / "bso/velto/00fa0001/6b2a6320.pkt", "the spooled packet");
    const std::string line = "^" + dir_ / "bso/velto/00fa0001/6b2a6320.pkt";
    ASSERT_TRUE(write_journal(kOutJournal, {{'F', {dir_ / "bso/00fa0001", line}},
                                            {'R', {dir_ / "OUTBOUND/00000064.PKT", sent_print}},
                                            {'R', {dir_ / "MAILER/2.MSG", "1:0000000000000000"}}}));
    EXPECT_EQ(finish_out_journal(run_), StepResult::clean);
    EXPECT_EQ(fx::read_text(dir_ / "OUTBOUND/00000064.PKT"), "a new packet of VeltoOut");
    EXPECT_TRUE(fx::file_exists(dir_ / "MAILER/2.MSG"));
    EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.flo"), line + "\n");
    EXPECT_FALSE(fx::file_exists(dir_ / kOutJournal));

    s_.inbound_path = dir_ / "INBOUND/";
    fx::write_text(dir_ / kInJournal, "VELTO LINKIN 1\nB\t00fa0001.su0\t" + bundle_print + "\t-\nEND 1\n");
    EXPECT_EQ(finish_in_journal(run_), StepResult::clean);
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
                (void)(c.journal == std::string(kInJournal) ? finish_in_journal(run_) : finish_out_journal(run_));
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

namespace {

// What the program does per run: the journal first, the step only when it
// is finished.
StepResult step(LinkRun& run) {
    StepResult r = finish_out_journal(run);
    if (goes_on(r)) add_part(r, link_out(run));
    return r;
}

// Writes and unlinks of these names fail as for a file the board's user
// cannot write.
std::vector<std::string> g_refused;
int refuse(platform::IoOp op, unsigned long, const char* name) {
    if (op != platform::IoOp::write && op != platform::IoOp::unlink) return 0;
    for (const std::string& r : g_refused)
        if (std::string(name).size() >= r.size() && std::string(name).compare(std::strlen(name) - r.size(), r.size(), r) == 0)
            return EACCES;
    return 0;
}

std::size_t lines_naming(const std::string& flow, const std::string& what) {
    std::size_t n = 0;
    for (const std::string& l : fx::split_lines(flow))
        if (!l.empty() && fx::file_exists(l.substr(1)) && fx::read_text(l.substr(1)).find(what) != std::string::npos) ++n;
    return n;
}

// A packet or message that was handed over but cannot be removed or marked
// sent stays in the journal: reported every run, never sent again, and the
// rest of the mail (a later route, a later run) goes on beside it.
TEST_F(LinkOut, ASourceThatCannotBeSettledIsNeverSentAgainAndHoldsUpNothing) {
    open_log();
    g_refused = {"/OUTBOUND/00000064.PKT", "/MAILER/3.MSG"};
    platform::set_io_hooks({refuse});
    fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "#stuck packet#");
    Stored keep;
    keep.text = "#stuck netmail#\r";
    keep.attribute = kAttrPrivate;  // to be marked sent
    store(3, keep);
    Stored point;
    point.dest = {2, 250, 101, 1};
    point.text = "#first point#\r";
    store(4, point);
    EXPECT_EQ(step(run_), StepResult::problems);
    EXPECT_EQ(log_lines("!!!").size(), 2u) << log_text();
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            fx::write_text(dir_ / "OUTBOUND/00000065.PKT", "#later packet#");
            point.text = "#later point#\r";
            store(5, point);
        }
        SCOPED_TRACE(run);
        const std::string log_before = log_text();
        const std::size_t errors_before = log_lines("!!!").size();
        EXPECT_EQ(step(run_), StepResult::problems);
        EXPECT_EQ(log_lines("!!!").size() - errors_before, 2u);
        // One line each per run, naming the file.
        const std::string log = log_text().substr(log_before.size());
        EXPECT_NE(log.find("00000064.PKT was handed to binkd but cannot be deleted"), std::string::npos) << log;
        EXPECT_NE(log.find("3.MSG was handed to binkd but cannot be marked sent"), std::string::npos) << log;
    }
    const std::string hub = fx::read_text(dir_ / "bso/00fa0001.flo");
    EXPECT_EQ(lines_naming(hub, "#stuck packet#"), 1u) << hub;
    EXPECT_EQ(lines_naming(hub, "#stuck netmail#"), 1u) << hub;
    EXPECT_EQ(lines_naming(hub, "#later packet#"), 1u) << hub;
    const std::string pt = fx::read_text(dir_ / "bso/00fa0065.pnt/00000001.flo");
    EXPECT_EQ(lines_naming(pt, "#first point#"), 1u);
    EXPECT_EQ(lines_naming(pt, "#later point#"), 1u);

    // Once the files can be written, the journal is settled and goes;
    // nothing is sent again.
    platform::set_io_hooks({});
    EXPECT_EQ(step(run_), StepResult::clean);
    EXPECT_FALSE(fx::file_exists(dir_ / kOutJournal));
    EXPECT_TRUE(fx::list_dir(dir_ / "OUTBOUND").empty());
    EXPECT_EQ(get_le16(&fx::read_file(dir_ / "MAILER/3.MSG")[186]), kAttrPrivate | kSent);
    EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.flo"), hub);
}

// Every name a planted or damaged LINKOUT.JNL holds is checked before
// anything is done: one that this step never writes stops it with a line
// naming the file, and nothing anywhere is touched.
TEST_F(LinkOut, APlantedJournalStopsTheStepAndTouchesNothing) {
    open_log();
    fx::make_dirs(dir_ / "elsewhere");
    const std::string outside = dir_ / "elsewhere/keep.pkt";
    const std::string spool_line = "^" + dir_ / "bso/velto/00fa0001/6b2a6320.pkt";
    const std::string print = "1:0000000000000000";
    const std::vector<JournalRecord> cases[] = {
        {{'R', {outside}}},                                        // no fingerprint
        {{'R', {outside, print}}},                                 // outside the board's directories
        {{'R', {dir_ / "OUTBOUND/../elsewhere/keep.pkt", print}}}, // a way out
        {{'R', {dir_ / "OUTBOUND/00000064.MSG", print}}},          // not a packet's name
        {{'S', {outside, print}}},
        {{'S', {dir_ / "MAILER/3.MSG", "garbage"}}},
        {{'F', {dir_ / "elsewhere/00fa0001", spool_line}}},        // a base outside binkd's outbound
        {{'F', {dir_ / "bso/00fa0001", "^" + outside}}},           // a line outside the spool
        {{'F', {dir_ / "bso/00fa0001", "#" + dir_ / "bso/velto/00fa0001/6b2a6320.pkt"}}},
        {{'F', {dir_ / "bso/00fa0001", spool_line + "\n^" + outside}}},
        {{'F', {dir_ / "bso/00fa0065.pnt/00000001", "^" + dir_ / "bso/velto/00fa0001/6b2a6320.pkt"}}},  // another node's
        {{'X', {outside, print}}},
        {{'F', {dir_ / "bso/00fa0001"}}},
    };
    for (const auto& journal : cases) {
        SCOPED_TRACE(std::string(1, journal[0].tag) + " " + journal[0].fields[0]);
        std::filesystem::remove_all(dir_ / "bso");
        fx::make_dirs(dir_ / "bso");
        fx::write_text(outside, "not the board's");
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "veltoout packet");
        ASSERT_TRUE(write_journal(kOutJournal, journal));
        const fx::Bytes planted = fx::read_file(dir_ / kOutJournal);
        const std::string log_before = log_text();
        EXPECT_EQ(step(run_), StepResult::held);
        EXPECT_NE(log_text().find("LINKOUT.JNL: record 1 (", log_before.size()), std::string::npos) << log_text();
        EXPECT_EQ(fx::read_text(outside), "not the board's");
        EXPECT_EQ(fx::list_dir(dir_ / "elsewhere"), std::vector<std::string>{"keep.pkt"});
        EXPECT_TRUE(fx::list_dir(dir_ / "bso").empty());
        EXPECT_EQ(fx::read_text(dir_ / "OUTBOUND/00000064.PKT"), "veltoout packet");
        EXPECT_EQ(fx::read_file(dir_ / kOutJournal), planted);
    }
    // What the step writes passes: a spool file, the board's own attach, a
    // received file claimed by its message.
    fx::make_dirs(dir_ / "bso/velto/00fa0001");
    fx::write_text(spool_line.substr(1), "spooled");
    fx::write_text(dir_ / "FILES/a.txt", "the board's");
    fx::write_text(dir_ / "FILES/b.txt", "received");
    const std::vector<std::string> lines = {spool_line, dir_ / "FILES/a.txt", "^" + dir_ / "FILES/b.txt"};
    std::vector<JournalRecord> ours;
    for (const std::string& l : lines) ours.push_back({'F', {dir_ / "bso/00fa0001", l}});
    ASSERT_TRUE(write_journal(kOutJournal, ours));
    EXPECT_EQ(finish_out_journal(run_), StepResult::clean);
    EXPECT_EQ(fx::split_lines(fx::read_text(dir_ / "bso/00fa0001.flo")), lines);
}

// The flags of the hub and the board's points at the start of a run: a
// stale one of ours goes; a stale one of binkd's holds that node's mail
// back unseen, so it is an error line naming it and what to do, unless
// StaleBinkdFlags Remove lets it go.
TEST_F(LinkOut, StaleFlagsAreClearedOrReported) {
    open_log();
    const std::string here = platform::host_name();
    const std::time_t now = 1797940000;
    const struct {
        const char* flag;
        std::string text;
        std::time_t age;  // seconds before now; 0: fresh
        bool remove_binkds;
        bool stays;
        const char* line;  // in the log; "" for none
    } cases[] = {
        {"00fa0001.bsy", "999999999 VeltoLink " + here + "\n", 0, false, false, "a VeltoLink run that was stopped"},
        {"00fa0065.pnt/00000002.bsy", "999999999 VeltoLink " + here + "\n", 0, false, false, "its process 999999999 is gone"},
        {"00fa0001.bsy", "1 VeltoLink another-host\n", 0, false, true, ""},  // another host's run: busy
        {"00fa0001.bsy", "1 VeltoLink another-host\n", 2 * 3600, false, false, "older than 1 hour(s)"},
        {"00fa0001.bsy", "999999999\n", 0, false, true, "binkd's flag " },
        {"00fa0001.csy", "999999999\n", 0, false, true, "or set StaleBinkdFlags Remove in VELTO.CFG"},
        {"00fa0065.pnt/00000001.csy", "999999999\n", 0, false, true, "00000001.csy is stale (its process"},
        {"00fa0001.bsy", "1\n", 0, false, true, ""},                        // binkd in a session
        {"00fa0001.bsy", "1\n", 13 * 3600, false, true, "older than 12 hour(s)"},
        {"00fa0001.bsy", "999999999\n", 0, true, false, "a stale flag of binkd"},
        {"00fa0065.pnt/00000001.csy", "", 13 * 3600, true, false, "a stale flag of binkd (older"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.text);
        std::filesystem::remove_all(dir_ / "bso");
        fx::make_dirs(dir_ / "bso/00fa0065.pnt");
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "veltoout packet");
        const std::string flag = dir_ / ("bso/" + std::string(c.flag));
        fx::write_text(flag, c.text);
        if (c.age) {
            struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, flag.c_str(), times, 0), 0);
        }
        s_.remove_stale_binkd_flags = c.remove_binkds;
        const std::string log_before = log_text();
        const StepResult result = step(run_);
        const std::string log = log_text().substr(log_before.size());
        EXPECT_EQ(fx::file_exists(flag), c.stays);
        if (*c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("flag"), std::string::npos) << log;
        }
        const bool reported = c.stays && *c.line;  // an error line for a flag that holds mail
        EXPECT_EQ(result, reported ? StepResult::problems : StepResult::clean) << log;
        // The hub's mail goes unless a flag of the hub is still there.
        const bool hub_held = c.stays && std::string(c.flag).rfind("00fa0001.", 0) == 0 &&
                              std::string(c.flag).find(".bsy") != std::string::npos;
        EXPECT_EQ(fx::file_exists(dir_ / "OUTBOUND/00000064.PKT"), hub_held) << log;
    }
    // A stopped hand-over to a node binkd's stale flag holds waits, and says so.
    std::filesystem::remove_all(dir_ / "bso");
    fx::make_dirs(dir_ / "bso/velto/00fa0001");
    const std::string spooled = dir_ / "bso/velto/00fa0001/6b2a6320.pkt";
    fx::write_text(spooled, "spooled");
    ASSERT_TRUE(write_journal(kOutJournal, {{'F', {dir_ / "bso/00fa0001", "^" + spooled}}}));
    fx::write_text(dir_ / "bso/00fa0001.bsy", "999999999\n");
    s_.remove_stale_binkd_flags = false;
    EXPECT_EQ(finish_out_journal(run_), StepResult::held);
    EXPECT_TRUE(fx::file_exists(dir_ / kOutJournal));
    EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.flo"));
}

// Spool files that no flow file lists (a run stopped before its journal,
// whose sources are still there) and stale temporaries anywhere in binkd's
// outbound go at the next start; listed files stay.
TEST_F(LinkOut, SpoolFilesNoFlowFileListsAndStaleTemporariesGo) {
    open_log();
    for (const char* d : {"bso/velto/00fa0001", "bso/velto/00fa0065.0001", "bso/00fa0065.pnt"}) fx::make_dirs(dir_ / d);
    const std::string listed = dir_ / "bso/velto/00fa0065.0001/6b2a6320.pkt";
    fx::write_text(listed, "listed for the point");
    fx::write_text(dir_ / "bso/00fa0065.pnt/00000001.flo", "^" + listed + "\n");
    const std::vector<std::string> gone = {dir_ / "bso/velto/00fa0001/6b2a6321.pkt",
                                           dir_ / "bso/velto/00fa0065.0001/00000000.tu0",
                                           dir_ / "bso/velto/6b2a6300.pkt",  // an older run's layout
                                           dir_ / "bso/00fa0065.pnt/VT0000ABCD.TMP",
                                           dir_ / "bso/velto/00fa0001/VT0000ABCE.TMP"};
    for (const std::string& g : gone) fx::write_text(g, "left by a stopped run");
    EXPECT_EQ(step(run_), StepResult::clean);
    for (const std::string& g : gone) EXPECT_FALSE(fx::file_exists(g)) << g;
    EXPECT_EQ(fx::read_text(listed), "listed for the point");
    EXPECT_NE(log_text().find("Removed " + gone[0] + ": no flow file lists it"), std::string::npos) << log_text();
}

// A flow file is read whole, the lines it lacks added and the whole
// written back: another tool's last line without its newline is ended, a
// line that is there is not added again, and a full disk leaves the old one
// as it was with the mail where it was.
TEST_F(LinkOut, FlowFilesAreRewrittenWhole) {
    open_log();
    const struct {
        const char* before;
        bool full_disk;
        const char* after;  // "%" stands for our line
    } cases[] = {
        {nullptr, false, "%\n"},
        {"^/var/spool/other.tic", false, "^/var/spool/other.tic\n%\n"},
        {"~/sent/one.pkt\r\n/files/a.txt\r\n", false, "~/sent/one.pkt\r\n/files/a.txt\r\n%\n"},
        {"^/var/spool/other.tic", true, "^/var/spool/other.tic"},
        {nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "(none)") + (c.full_disk ? ", full disk" : ""));
        std::filesystem::remove_all(dir_ / "bso");
        fx::make_dirs(dir_ / "bso");
        if (c.before) fx::write_text(dir_ / "bso/00fa0001.flo", c.before);
        fx::write_text(dir_ / "OUTBOUND/00000064.PKT", "veltoout packet");
        if (c.full_disk) {
            // The disk is full once the busy flag is made: the flow file's
            // temporary beside it cannot be written.
            static std::string flag;
            flag = dir_ / "bso/00fa0001.bsy";
            platform::set_io_hooks({[](platform::IoOp op, unsigned long, const char* name) -> int {
                const std::string n = name;
                if (op != platform::IoOp::write || n.find("/bso/VT") == std::string::npos) return 0;
                return fx::file_exists(flag) ? ENOSPC : 0;
            }});
        }
        EXPECT_EQ(step(run_), c.full_disk ? StepResult::problems : StepResult::clean);
        platform::set_io_hooks({});
        if (!c.after) {
            EXPECT_FALSE(fx::file_exists(dir_ / "bso/00fa0001.flo"));
        } else {
            // Our line: the spool packet (its name counts on from the clock).
            std::string got = fx::read_text(dir_ / "bso/00fa0001.flo"), want = c.after;
            const std::string ours = "^" + dir_ / "bso/velto/00fa0001/";
            const std::size_t at = want.find('%');
            if (at != std::string::npos && got.compare(at, ours.size(), ours) == 0) {
                want.replace(at, 1, got.substr(at, ours.size() + 12));
                EXPECT_TRUE(fx::file_exists(got.substr(at + 1, ours.size() + 11)));
            }
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(fx::file_exists(dir_ / "OUTBOUND/00000064.PKT"), c.full_disk);
        if (c.full_disk) {
            EXPECT_TRUE(fx::list_dir(dir_ / "bso/velto/00fa0001").empty());
            EXPECT_FALSE(fx::file_exists(dir_ / kOutJournal));
        }
    }
    // The same line twice is listed once.
    fx::write_text(dir_ / "bso/00fa0001.flo", "^/var/spool/other.tic");
    EXPECT_TRUE(append_flow_lines(dir_ / "bso/00fa0001", {"^/x/a.pkt", "^/x/a.pkt", "/x/a.pkt"}));
    EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.flo"), "^/var/spool/other.tic\n^/x/a.pkt\n/x/a.pkt\n");
    // A name with a control byte never enters a flow file.
    for (const char* bad : {"/x/a.pkt\n#/board/VELTO.CFG", "^/x/\tb.pkt", "", "/x/\x7f"}) {
        EXPECT_FALSE(append_flow_lines(dir_ / "bso/00fa0001", {"^/x/c.pkt", bad})) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(fx::read_text(dir_ / "bso/00fa0001.flo"), "^/var/spool/other.tic\n^/x/a.pkt\n/x/a.pkt\n");
}

}  // namespace
