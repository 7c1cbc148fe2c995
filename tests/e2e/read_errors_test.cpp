// A read that fails is an error, never the end of a file: VeltoIn stops the
// area and keeps the packet and the link file as they were, VeltoOut sends
// nothing of a message it could not read whole, and the next run does the
// work once.
#include <gtest/gtest.h>

#include <algorithm>

#include "export_board.h"
#include "import_board.h"

namespace {

using S = std::vector<std::string>;

// The number of the first read (or open) point of a clean run whose file is
// `name`, from a probe of the same board.
template <class B>
std::string read_point_of(const B& probe, const std::string& name, const char* ops = "read") {
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", ops}});
    for (const fx::TracePoint& p : fx::points_of(trace))
        if (p.name.size() >= name.size() && p.name.compare(p.name.size() - name.size(), name.size(), name) == 0)
            return p.number;
    return {};
}

// The points of the reads of the inbound packet in a run of probe.
std::vector<std::string> packet_reads(const im::Board& probe) {
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "read"}});
    std::vector<std::string> at;
    for (const fx::TracePoint& p : fx::points_of(trace))
        if (p.name == "INBOUND/00000001.PKT") at.push_back(p.number);
    return at;
}

// ECHO1 knows five MSGIDs of the hub; the packet brings a sixth message.
struct LinkBoard : im::Board {
    fx::Bytes links_before;
    LinkBoard() {
        seed();
        std::vector<fx::Link> links;
        for (std::uint32_t k = 1; k <= 5; ++k) links.push_back({{2, 250, 1}, 0x100 + k, 1});
        links_before = fx::link_file(links);
        fx::write_file(msgbase() + "/3.LNK", links_before);
        fx::Packet p = hub_packet();
        p.add_echo("ECHO1", "2:250/1 00000200", {"new one"});
        packet(p);
    }
};

TEST(ReadErrors, ALinkFileThatCannotBeReadStopsTheAreaAndKeepsItsRecords) {
    for (const char* fault : {"eio", "short"}) {
        SCOPED_TRACE(fault);
        LinkBoard b;
        const std::string at = read_point_of(LinkBoard{}, "MSGBASE/3.LNK");
        ASSERT_FALSE(at.empty());
        const fx::Bytes base_before = fx::read_file(b.msgbase() + "/3.MES");
        b.run({{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", at}, {"VELTO_FAULT", fault}});
        const S log = b.log();
        // A short read of a file whose length was measured is an I/O error too.
        const std::string why = "Input/output error";
        EXPECT_NE(std::find(log.begin(), log.end(),
                            im::error("Read error on MSGBASE\\3.LNK (" + why + ") ... the packet is kept.")),
                  log.end())
            << log.size();
        // Nothing of the area went in, the link file is as it was, the packet waits.
        EXPECT_EQ(b.links(3), b.links_before);
        EXPECT_EQ(fx::read_file(b.msgbase() + "/3.MES"), base_before);
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});

        b.run();
        EXPECT_EQ(b.inbound_files(), S{});
        ASSERT_EQ(b.new_messages(3).size(), 1u);
        const fx::Bytes links = b.links(3);
        ASSERT_EQ(links.size(), b.links_before.size() + 18);
        EXPECT_TRUE(std::equal(b.links_before.begin(), b.links_before.end(), links.begin()));
    }
}

// With too little memory for its records the link file stays on disk and
// each MSGID is looked up in it: a lookup that cannot read its records cannot
// tell a duplicate, so nothing of the area goes in and the packet waits.
TEST(ReadErrors, ALookupInALinkFileOnDiskThatCannotBeReadKeepsThePacket) {
    auto make = [](im::Board& b) {
        b.seed();
        std::vector<fx::Link> links;
        for (std::uint32_t k = 1; k <= 5000; ++k) links.push_back({{2, 250, 1}, 0x100 + k, 1});
        fx::write_file(b.msgbase() + "/3.LNK", fx::link_file(links));
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", "2:250/1 00010000", {"new one"});
        b.packet(p);
    };
    const fx::Env memory{{"VELTO_FREE_MEMORY", "20000"}};
    im::Board probe;
    make(probe);
    const std::string trace = probe.dir / "trace";
    fx::Env traced = memory;
    traced.push_back({"VELTO_FAULT_LOG", trace});
    traced.push_back({"VELTO_FAULT_OPS", "read"});
    probe.run(traced);
    // The last read of the link file is the lookup's (the new record is
    // appended behind the file's last one).
    std::string at;
    for (const fx::TracePoint& p : fx::points_of(trace))
        if (p.name.ends_with("MSGBASE/3.LNK")) at = p.number;
    ASSERT_FALSE(at.empty());

    im::Board b;
    make(b);
    const fx::Bytes links_before = b.links(3);
    fx::Env faulty = memory;
    faulty.push_back({"VELTO_FAULT_OPS", "read"});
    faulty.push_back({"VELTO_FAULT_AT", at});
    faulty.push_back({"VELTO_FAULT", "eio"});
    b.run(faulty);
    const S log = b.log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        im::error("Read error on MSGBASE\\3.LNK (Input/output error) ... the packet is kept.")),
              log.end());
    EXPECT_EQ(b.new_messages(3).size(), 0u);
    EXPECT_EQ(b.links(3), links_before);
    EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});

    b.run(memory);
    EXPECT_EQ(b.inbound_files(), S{});
    EXPECT_EQ(b.new_messages(3).size(), 1u);
    EXPECT_EQ(b.links(3).size(), links_before.size() + 18);
}

// A netmail for the sysop longer than one read of the packet: a read that
// fails inside its text hands nothing over, and the rerun hands it over once,
// whole.
TEST(ReadErrors, ANetmailWhoseTextCannotBeReadIsNotHandedOver) {
    auto make = [](im::Board& b) {
        b.seed();
        std::vector<std::string> lines;
        for (int k = 0; k < 12000; ++k) lines.push_back("line " + std::to_string(k) + std::string(50, '.'));
        fx::Packet p = im::Board::hub_packet();
        p.add_netmail(im::kHub, im::kBoard, lines).to_name("Joe Sysop");
        b.packet(p);
    };
    im::Board probe;
    make(probe);
    const std::vector<std::string> reads = packet_reads(probe);
    ASSERT_EQ(probe.mailer_files(), S{"1.MSG"});
    const fx::Bytes whole = probe.mailer_file("1.MSG");
    for (const std::string& at : reads) {
        SCOPED_TRACE("eio at " + at);
        im::Board b;
        make(b);
        b.run({{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", at}});
        for (const std::string& f : b.mailer_files()) EXPECT_EQ(b.mailer_file(f), whole) << f;
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
        b.run();
        EXPECT_EQ(b.mailer_files(), S{"1.MSG"});
        EXPECT_EQ(b.mailer_file("1.MSG"), whole);
        EXPECT_EQ(b.inbound_files(), S{});
    }
    EXPECT_GT(reads.size(), 3u);
}

// A packet of three echomails, each longer than one read: a read of it that
// fails, wherever it comes, is said in the log and keeps the packet, and the
// rerun files every message once, whole.
TEST(ReadErrors, APacketThatCannotBeReadIsKeptAndSaidSo) {
    auto make = [](im::Board& b) {
        b.seed();
        fx::Packet p = im::Board::hub_packet();
        for (int m = 1; m <= 3; ++m) {
            std::vector<std::string> lines{"#m" + std::to_string(m) + "#"};
            for (int k = 0; k < 1500; ++k) lines.push_back("line " + std::to_string(k) + std::string(50, '.'));
            p.add_echo("ECHO1", "2:250/1 0000000" + std::to_string(m), lines);
        }
        b.packet(p);
    };
    im::Board probe;
    make(probe);
    const std::vector<std::string> reads = packet_reads(probe);
    const std::vector<fx::BaseMessage> whole = probe.new_messages(3);
    ASSERT_EQ(whole.size(), 3u);
    for (const std::string& at : reads) {
        SCOPED_TRACE("eio at " + at);
        im::Board b;
        make(b);
        b.run({{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", at}});
        const S log = b.log();
        const std::string said = im::error("Read error on " + b.pkt());
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(said, 0) == 0; }))
            << fx::read_text(b.dir / "VELTO.LOG");
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
        b.run();
        EXPECT_EQ(b.new_messages(3), whole);
        EXPECT_EQ(b.inbound_files(), S{});
    }
    EXPECT_GT(reads.size(), 3u);
}

// ECHO1 with two messages of two lines each, the first never sent before.
struct TextBoard : ex::Board {
    TextBoard() {
        area(3, {fx::local_message("Ann Lee", "All", "Subj", {"first line", "second line"}),
                 fx::local_message("Ann Lee", "All", "Subj", {"third line", "fourth line"})});
    }
};

TEST(ReadErrors, AMessageWhoseTextCannotBeReadIsNotSentAndItsPointerStays) {
    // A read that comes up short before the end of the file fails as well.
    for (const char* fault : {"eio", "short"}) {
        SCOPED_TRACE(fault);
        TextBoard b;
        const std::string at = read_point_of(TextBoard{}, "MSGBASE/3.TX");
        ASSERT_FALSE(at.empty());
        b.run({{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", at}, {"VELTO_FAULT", fault}});
        const std::string log = b.log();
        EXPECT_NE(log.find(" !!! Read error on MSGBASE\\3.TX (Input/output error).\n"), std::string::npos) << log;
        EXPECT_NE(
            log.find(
                " !!! Area #3 (ECHO1): message #1 could not be read; the rest of the area waits for the next run.\n"),
            std::string::npos)
            << log;
        // No message went out (the packet opened for it is empty), and the
        // pointer stays below it.
        EXPECT_EQ(ex::str(b.packet()), ex::str(ex::board_packet().bytes()));
        const auto p = b.pointers();
        ASSERT_TRUE(p);
        EXPECT_EQ(fx::high_of(*p, 3), 0u);

        b.run();
        std::string sent;
        for (const std::string& n : b.outbound_files()) sent += ex::str(b.packet(n));
        for (const std::string line : {"\rfirst line\rsecond line\r--- ", "\rthird line\rfourth line\r--- "}) {
            const std::size_t at = sent.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            EXPECT_EQ(sent.find(line, at + 1), std::string::npos) << line;
        }
        EXPECT_EQ(fx::high_of(*b.pointers(), 3), 2u);
    }
}

// The tools say when a file could not be read, and end with 1: a header or
// a dump of what came before a read error is no result.
TEST(ReadErrors, TheToolsSayAFileCouldNotBeReadAndFail) {
    fx::TempDir d;
    fx::Packet p("2:250/1", "2:250/6");
    p.add_echo("ECHO1", "", {"Hello"});
    p.write(d / "00000001.PKT");
    const fx::Env utc = {{"TZ", "UTC"}, {"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", "1"}};
    struct Case {
        const char* program;
        const char* fault;
        const char* err;
    } cases[] = {
        {"GAZER", "eio", "Cannot read file: 00000001.PKT (Input/output error)\n"},
        {"GAZER", "short", "Cannot read file: 00000001.PKT (Input/output error)\n"},
        {"tools/velto-dump", "eio", "velto-dump: 00000001.PKT: cannot be read (Input/output error)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.fault);
        fx::Env env = utc;
        env.emplace_back("VELTO_FAULT", c.fault);
        fx::RunResult r = fx::run_program(c.program, d.path(), {"00000001.PKT"}, env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Packet origin"), std::string::npos) << r.out;
        // Unfaulted, the same file reads.
        EXPECT_EQ(fx::run_program(c.program, d.path(), {"00000001.PKT"}, {{"TZ", "UTC"}}).exit_code, 0);
    }
}

}  // namespace
