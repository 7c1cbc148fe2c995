// VeltoOut's outbound packet: its bytes, its name (never that of a file
// already there), and what survives a failed write.
#include <regex>

#include "export_board.h"

namespace {

using ex::Board;

// The message most tests here export. Its text, names and subject must match hello_packed() below
// word for word, since the packets are compared byte by byte. The empty middle line shows that
// blank lines survive packing.
fx::BaseMessage hello(std::uint32_t number = 0) {
    fx::BaseMessage m = fx::local_message("Ann Lee", "All", "Hello", {"Hello there.", "", "Bye."});
    m.number = number;
    return m;
}

// What the board makes of hello(). The serial ends up in the MSGID line, so a test passes the
// value the run is expected to have reached: ex::kNow for the first message of a board without a
// pointer file.
fx::Message hello_packed(std::uint32_t serial) {
    return ex::echo_msg("Ann Lee", "All", "Hello", ex::echo_text("ECHO1", serial, {"Hello there.", "", "Bye."}));
}

TEST(ExportPacket, OneEchomailMessageByteForByte) {
    Board b;
    b.cfg.set("PktPassword", "SECRET");
    b.area(3, {hello()});
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);

    fx::Packet want = ex::board_packet();
    want.password("SECRET");
    want.add(hello_packed(ex::kNow));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    // The name is the node difference in eight hex digits: board node 6, hub node 0, |6 - 0| = 6.
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{"00000006.PKT"});  // no temporary left

    auto p = b.pointers();
    ASSERT_TRUE(p);
    // One message used serial ex::kNow, so the next free one is saved. The high list has a slot
    // for each area in order; areas 1 and 2 had no mail and stay 0.
    EXPECT_EQ(p->serial, ex::kNow + 1);
    EXPECT_EQ(p->high, (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_EQ(b.links(3), ex::link_record("2:250/6", ex::kNow, 1));

    const std::string log = b.log();
    // Searched as one string, so the lines must also follow each other in this order with nothing
    // between them.
    EXPECT_NE(log.find("\n--------\n23 Jul 94  19:08:39  ...  VeltoOut v1.72\n"
                       " !!! Area #1 (NETMAIL) could not be opened... skipping.\n"
                       "  +  Packet origin: 2:250/6.0\n"
                       "  +  Packet target: 2:250/0.0\n"
                       "  +  The output file is: OUTBOUND\\00000006.PKT\n"
                       "  +  Base#:   3 Tag: ECHO1    Export:   1 Last:      1 Hi:      1\n"
                       "--------   Program ended normally: 23 Jul 94  19:08:39\n"),
              std::string::npos)
        << log;
}

TEST(ExportPacket, NameFollowsTheNodeDifference) {
    // Board 2:250/101, hub 2:250/1: |101 - 1| = 0x64.
    Board b;
    b.cfg.set("BBSAddress", "2:250/101").set("HUBAddress", "2:250/1");
    b.area(3, {hello()});
    b.run();
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{"00000064.PKT"});
    fx::Bytes pkt = b.packet("00000064.PKT");
    // 58 header bytes and the 2 of the end word. It has to be an ASSERT: the span below takes 58
    // bytes from the buffer without checking its size.
    ASSERT_GE(pkt.size(), 60u);
    PacketHeader h = decode_packet_header(std::span<const std::uint8_t, 58>(pkt.data(), 58));
    EXPECT_EQ(h.origNode, 101);
    EXPECT_EQ(h.destNode, 1);
}

// A file under the first name is never written again, whatever it holds:
// the mailer may be sending or deleting it at this moment. The run's mail
// goes into a packet of its own under the next name of the series.
struct Existing {
    const char* what;
    fx::Bytes bytes;
};

TEST(ExportPacket, AnExistingPacketIsNeverWrittenAgain) {
    fx::Packet ours = ex::board_packet();  // last run's, unsent, an hour older
    // Same addresses as this run's packet, so it is the likeliest candidate for appending; its
    // time and password would show up any rewritten header.
    ours.time(1994, 6, 23, 18, 8, 39).password("OLD");
    ours.add(hello_packed(1234));
    fx::Packet header_only = ex::board_packet();
    header_only.end_word(false);
    fx::Packet other_hub = ex::board_packet("2:250/6", "2:250/99");
    other_hub.add(hello_packed(1));
    fx::Packet other_point = ex::board_packet("2:250/6.1", "2:250/0");
    fx::Packet torn = ex::board_packet();
    torn.add(hello_packed(1));
    torn.end_word(false);  // a message without the end word
    fx::Packet junk_after = ex::board_packet();
    junk_after.add(hello_packed(1));
    junk_after.add_raw(std::string("XY"));  // bytes after the end word
    fx::Packet bad_type = ex::board_packet();
    // The type word is stored low byte first, so it reads 3 where a packed message has 2.
    bad_type.add_raw(fx::Bytes{0x03, 0x00, 0x00, 0x00});
    // One byte short of the 58-byte header; the next case is one byte over it, which is half an
    // end word.
    fx::Bytes short_header(57, 0);
    fx::Bytes header59 = ex::board_packet().end_word(false).bytes();
    header59.push_back(0);

    std::vector<Existing> cases = {
        {"our unsent packet", ours.bytes()},
        {"our packet of a header only", header_only.bytes()},
        {"other hub", other_hub.bytes()},   {"other point", other_point.bytes()},
        {"no end word", torn.bytes()},      {"bytes after the end word", junk_after.bytes()},
        {"bad type", bad_type.bytes()},     {"shorter than a header", short_header},
        {"59 bytes", header59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        // Must be in place before the run, so that the first name of the series is taken. A new
        // Board for each case keeps the expected serial at ex::kNow.
        fx::write_file(b.outbound() + "/00000006.PKT", c.bytes);
        b.area(3, {hello()});
        b.run();
        EXPECT_EQ(b.packet("00000006.PKT"), c.bytes);
        fx::Packet want = ex::board_packet();
        want.add(hello_packed(ex::kNow));
        // The next name adds 0x1000 to the first: 0x6 + 0x1000 = 0x1006.
        EXPECT_EQ(ex::str(b.packet("00001006.PKT")), ex::str(want.bytes()));
        EXPECT_EQ(b.outbound_files(), (std::vector<std::string>{"00000006.PKT", "00001006.PKT"}));
        EXPECT_NE(b.log().find("The output file is: OUTBOUND\\00001006.PKT"), std::string::npos);
    }
}

TEST(ExportPacket, NameThatCannotBeCreatedMovesOn4096) {
    // 00000006.PKT holds another hub's packet (+0x1000); 00001006.PKT is a
    // directory, so it cannot be created (+0x1000): 00002006.PKT.
    Board b;
    fx::Packet other = ex::board_packet("2:250/6", "2:250/99");
    other.write(b.outbound() + "/00000006.PKT");
    fx::make_dirs(b.outbound() + "/00001006.PKT");
    b.area(3, {hello()});
    b.run();
    EXPECT_TRUE(fx::file_exists(b.outbound() + "/00002006.PKT"));
    EXPECT_NE(b.log().find("The output file is: OUTBOUND\\00002006.PKT"), std::string::npos);
}

TEST(ExportPacket, MissingOutboundDirectoryEndsTheRunWithoutSavingAnything) {
    Board b;
    b.cfg.set("OutboundPath", "NOWHERE");
    b.area(3, {hello()});
    fx::RunResult r = b.run();
    // A normal run ends with 1 as well, so the exit code cannot tell this failure; the log and the
    // unsaved files do.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(b.log().find(" !!! No PKT file could not be created. Exiting.\n"), std::string::npos);
    EXPECT_FALSE(b.pointers());
    EXPECT_FALSE(fx::file_exists(b.msgbase() + "/3.LNK"));
}

TEST(ExportPacket, OnlyNetmailForAPointLeavesAHeaderAndEndWord) {
    Board b;
    fx::BaseMessage m = hello();
    // A point of the board's own node: the message goes to the mailer directory as 1.MSG instead
    // of into the packet, which is left with 58 + 2 = 60 bytes.
    m.to = "Joe Point 2:250/6.7";
    b.area(1, {m});
    b.run();
    fx::Packet want = ex::board_packet();
    EXPECT_EQ(b.packet(), want.bytes());
    EXPECT_EQ(b.packet().size(), 60u);
    EXPECT_EQ(fx::list_dir(b.mailer()), std::vector<std::string>{"1.MSG"});
    auto p = b.pointers();
    ASSERT_TRUE(p);
    // Mail that left by way of the mailer directory moves the high pointer too, so it is not
    // exported twice.
    EXPECT_EQ(fx::high_of(*p, 1), 1u);
}

// A write that fails part way (the file size limit stands in for a full
// disk): nothing is counted as sent.
TEST(ExportPacket, FailedWriteLeavesNoPacketAndSavesNothing) {
    Board b;
    // A known state on disk, so that the comparison after the failed run shows both the serial and
    // the pointers untouched.
    fx::PointersFile before{100, {0, 0, 0}};
    fx::write_pointers(b.dir.path(), before);
    std::vector<fx::BaseMessage> many;
    for (int i = 0; i < 1000; ++i) many.push_back(hello());
    b.area(3, many);
    // Large enough for the configuration, log and message base reads, too
    // small for a packet of 200 messages.
    fx::RunResult r = b.run_with_file_limit(20000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
    EXPECT_EQ(b.pointers(), before);
    EXPECT_FALSE(fx::file_exists(b.msgbase() + "/3.LNK"));
    EXPECT_NE(b.log().find(" !!! Cannot write the outbound packet OUTBOUND\\00000006.PKT"), std::string::npos) << b.log();
    EXPECT_EQ(b.log().find("Program ended normally"), std::string::npos);

    // The next run, with room, sends every message.
    fx::RunResult again = b.run();
    EXPECT_EQ(again.exit_code, 1);
    auto p = b.pointers();
    ASSERT_TRUE(p);
    // This only works because the failed run left the pointer at 0; had it been moved on, the
    // unsent messages would have been skipped.
    EXPECT_EQ(fx::high_of(*p, 3), 1000u);
}

TEST(ExportPacket, FailedWriteLeavesAReusedPacketAsItWas) {
    Board b;
    fx::Packet old = ex::board_packet();
    old.time(1994, 6, 23, 18, 8, 39);
    old.add(hello_packed(1234));
    fx::Bytes old_bytes = old.bytes();
    fx::write_file(b.outbound() + "/00000006.PKT", old_bytes);
    std::vector<fx::BaseMessage> many;
    // The packed text of one message is well over 100 bytes, so 200 of them pass the limit of
    // 20000.
    for (int i = 0; i < 200; ++i) many.push_back(hello());
    b.area(3, many);
    fx::RunResult r = b.run_with_file_limit(20000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(b.packet(), old_bytes);
    // The first name is taken, so the new mail was bound for another file; neither that one nor a
    // temporary may remain.
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{"00000006.PKT"});
    EXPECT_FALSE(b.pointers());
}

TEST(ExportPacket, PacketIsClosedAndInPlaceBeforeThePointersAreSaved) {
    Board b;
    b.area(3, {hello()});
    const std::string trace = b.dir / "trace";
    fx::RunResult r = b.run({{"VELTO_FAULT_LOG", trace}}, {"-debug"});
    EXPECT_EQ(r.exit_code, 1);
    // The debug trace of the temporaries: the packet's is written and closed
    // before the pointers and the links are saved, each into one of its own,
    // and the journal comes last. (Their names carry a per-process tag.)
    std::vector<std::string> temps;
    for (std::string l : fx::split_lines(b.log())) {
        if (l.find(".TMP") == std::string::npos && l.find("Saving") == std::string::npos) continue;
        l = std::regex_replace(l, std::regex("VT[0-9A-F]{5}"), "VT*");
        temps.push_back(std::regex_replace(l, std::regex(" \\([0-9A-F]{4}:[0-9A-F]{4}\\)$"), ""));
    }
    const std::vector<std::string> want = {
        " fop   fopen() ... \"OUTBOUND\\VT*000.TMP\" in \"wb\" mode >>> OK",
        " fcl   fclose() ... \"OUTBOUND\\VT*000.TMP\"",
        " fop   fopen() ... \"VT*001.TMP\" in \"wb\" mode >>> OK",
        "  +  Saving 3 high pointers.",
        " fcl   fclose() ... \"VT*001.TMP\"",
        " fop   fopen() ... \"MSGBASE\\VT*002.TMP\" in \"wb\" mode >>> OK",
        "  +  Saving MSGID database for area: 3",
        " fcl   fclose() ... \"MSGBASE\\VT*002.TMP\"",
        " fop   fopen() ... \"VT*003.TMP\" in \"wb\" mode >>> OK",
        " fcl   fclose() ... \"VT*003.TMP\"",
    };
    EXPECT_EQ(temps, want) << b.log();
    // On the disk: the packet gets its name before the pointers and the links
    // get theirs.
    std::vector<std::string> placed;
    for (const fx::TracePoint& p : fx::points_of(trace))
        if (p.op == "rename" || p.op == "link") placed.push_back(p.op + " " + p.name);
    EXPECT_EQ(placed, (std::vector<std::string>{"rename VELTO.JNL", "link OUTBOUND/00000006.PKT", "rename POINTERS.IDX",
                                                "rename MSGBASE/3.LNK"}));
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{"00000006.PKT"});
}

TEST(ExportPacket, NoExportableMessageCreatesNoPacket) {
    Board b;
    fx::BaseMessage imported = hello();
    // The only message is not marked for export, so the run has no reason to open a packet, and
    // the pointer file is not created either.
    imported.export_flag = 'N';
    b.area(3, {imported});
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
    EXPECT_FALSE(b.pointers());
    EXPECT_NE(b.log().find("  +  No mail waiting to be exported has been found.\n--------   Program ended normally"),
              std::string::npos);
}

}  // namespace
