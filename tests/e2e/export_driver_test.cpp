// VeltoOut's walk over the areas: which areas and messages it reads, how the
// high pointers and the link files move, REPLY lines across runs, and the
// stop when the link window is refused.
#include "export_board.h"

namespace {

using ex::Board;

fx::BaseMessage echo(const std::string& line, std::uint32_t number = 0, std::uint32_t reply_to = 0) {
    fx::BaseMessage m = fx::local_message("Ann Lee", "All", "Subj", {line}, reply_to);
    m.number = number;
    return m;
}

fx::BaseMessage imported(const std::string& line, std::uint32_t number = 0) {
    fx::BaseMessage m = echo(line, number);
    m.export_flag = 'N';
    return m;
}

fx::Message packed(const std::string& area, std::uint32_t serial, const std::string& line, std::uint32_t reply = 0) {
    return ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text(area, serial, {line}, reply));
}

TEST(ExportDriver, TrashInAnyCaseIsNeverOpened) {
    Board b;
    b.cfg.areas = {{"NETMAIL", 1}, {"tRaSh", 2}, {"ECHO1", 3}};
    b.area(2, {echo("junk")});
    b.area(3, {echo("Hi")});
    b.run({}, {"-debug"});
    EXPECT_EQ(b.log().find("MSGBASE\\2."), std::string::npos) << b.log();
    fx::Packet want = ex::board_packet();
    want.add(packed("ECHO1", ex::kNow, "Hi"));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    EXPECT_EQ(fx::high_of(*b.pointers(), 2), 0u);
}

TEST(ExportDriver, RunWithoutExportableMailSavesNoPointers) {
    Board b;
    fx::BaseMessage deleted = echo("gone");
    deleted.deleted_flag = 'y';
    b.area(3, {imported("in"), deleted, echo("old")});
    fx::PointersFile before{123, {0, 0, 2}};
    before.high[2] = 3;  // the exportable message was sent earlier
    fx::write_pointers(b.dir.path(), before);
    fx::Bytes before_bytes = fx::read_file(b.dir / "POINTERS.IDX");
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(fx::read_file(b.dir / "POINTERS.IDX"), before_bytes);
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
    EXPECT_EQ(b.log().find("Base#:"), std::string::npos);
    EXPECT_NE(b.log().find("No mail waiting to be exported has been found."), std::string::npos);
}

TEST(ExportDriver, PointersFollowTheAreasWhenAPacketWasMade) {
    Board b;
    b.cfg.areas = {{"NETMAIL", 1}, {"ECHO1", 3}, {"ECHO2", 4}, {"ECHO3", 5}, {"ECHO4", 6}};
    // 3: pointer 3, so only 4 and 5 are new; 5 is imported, so Last is above
    //    the last message exported.
    b.area(3, {echo("1"), echo("2"), echo("3"), echo("4"), imported("5")});
    // 4: only imported and deleted mail: no summary, pointer to its last.
    fx::BaseMessage deleted = echo("gone", 9);
    deleted.deleted_flag = 'Y';
    b.area(4, {imported("a", 7), deleted});
    // 5: nothing newer than its pointer.
    b.area(5, {echo("x", 10)});
    // 6: its pointer is at the top of the number range.
    b.area(6, {echo("y", 10)});
    fx::write_pointers(b.dir.path(), {100, {0, 0, 3, 0, 10, 0xFFFFFFFFu}});
    b.run();

    fx::Packet want = ex::board_packet();
    want.add(packed("ECHO1", ex::kNow, "4"));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->high, (std::vector<std::uint32_t>{0, 0, 5, 9, 10, 0xFFFFFFFFu}));
    const std::string log = b.log();
    EXPECT_NE(log.find("  +  Base#:   3 Tag: ECHO1    Export:   1 Last:      5 Hi:      5\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Base#:   4"), std::string::npos);
    EXPECT_EQ(log.find("Base#:   5"), std::string::npos);
    EXPECT_EQ(log.find("Base#:   6"), std::string::npos);
}

TEST(ExportDriver, AreaThatCannotBeOpenedIsSkipped) {
    Board b;
    b.area(3, {echo("Hi")});
    fx::write_file(b.msgbase() + "/1.TX", {});
    fx::write_file(b.msgbase() + "/1.MES", {});  // no whole record
    fx::write_pointers(b.dir.path(), {100, {7, 0, 0}});
    b.run();
    EXPECT_NE(b.log().find(" !!! Area #1 (NETMAIL) could not be opened... skipping.\n"), std::string::npos);
    EXPECT_EQ(fx::high_of(*b.pointers(), 1), 7u);
    EXPECT_EQ(fx::high_of(*b.pointers(), 3), 1u);
}

TEST(ExportDriver, ReplyLinesAcrossTwoRunsAndWithinOne) {
    Board b;
    b.area(3, {echo("First"), imported("Imported, no MSGID")});
    b.run();
    EXPECT_EQ(b.links(3), ex::link_record("2:250/6", ex::kNow, 1));

    // Second run: answers to the message of the first run, to one of this
    // run, to the imported message and to a message that does not exist.
    b.area(3, {echo("First"), imported("Imported, no MSGID"), echo("Re first", 0, 1), echo("Re re", 0, 3),
               echo("Re imported", 0, 2), echo("Re nothing", 0, 99)});
    b.run();
    const std::uint32_t s = ex::kNow + 1;  // the serial saved by the first run
    fx::Packet first = ex::board_packet();
    first.add(packed("ECHO1", ex::kNow, "First"));
    fx::Packet want = ex::board_packet();
    want.add(packed("ECHO1", s, "Re first", ex::kNow));
    want.add(packed("ECHO1", s + 1, "Re re", s));
    want.add(packed("ECHO1", s + 2, "Re imported"));
    want.add(packed("ECHO1", s + 3, "Re nothing"));
    // The unsent packet of the first run stays as it was; the second run's
    // mail goes into a packet of its own.
    EXPECT_EQ(ex::str(b.packet()), ex::str(first.bytes()));
    EXPECT_EQ(ex::str(b.packet("00001006.PKT")), ex::str(want.bytes()));
    // The first run's record keeps its place in the chain; next_slot is as
    // the window held it.
    EXPECT_EQ(b.links(3), ex::cat({ex::link_record("2:250/6", ex::kNow, 1, 0xFFFF), ex::link_record("2:250/6", s, 3),
                                   ex::link_record("2:250/6", s + 1, 4), ex::link_record("2:250/6", s + 2, 5),
                                   ex::link_record("2:250/6", s + 3, 6)}));
    EXPECT_EQ(b.pointers()->serial, s + 4);
}

TEST(ExportDriver, RefusedLinkWindowClosesThePacketAndSavesThePointers) {
    Board b;
    b.area(3, {echo("Hi")});
    fx::write_pointers(b.dir.path(), {100, {0, 0, 0}});
    fx::RunResult r = b.run({{"VELTO_FREE_MEMORY", "1100"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(b.log().find(" !!! Out of memory (lnk): 54 bytes short of happiness.\n"), std::string::npos) << b.log();
    EXPECT_EQ(b.packet(), ex::board_packet().bytes());  // header and end word
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->high, (std::vector<std::uint32_t>{0, 0, 0}));  // the area waits
    EXPECT_EQ(p->serial, ex::kNow);
}

}  // namespace

namespace {

// Each failure at the end of a run, at the first point of its kind in a
// clean run: the run stops with the line that names it as its last word, and
// nothing of it is sent or saved; the next run sends it all.
TEST(ExportDriver, FailuresOfTheRunsFilesSendNothingAndSayWhy) {
    const auto make = [](Board& b) {
        fx::write_pointers(b.dir.path(), fx::PointersFile{0, {0, 0, 0}});
        b.area(3, {echo("Hi"), echo("Ho")});
    };
    std::vector<fx::TracePoint> clean;
    {
        Board probe;
        make(probe);
        const std::string trace = probe.dir / "trace";
        probe.run({{"VELTO_FAULT_LOG", trace}});
        clean = fx::points_of(trace);
    }
    const auto at = [&](const std::string& op, const std::string& dir) {
        for (const fx::TracePoint& p : clean)
            if (p.op == op && p.name.rfind(dir + "VT", 0) == 0 && p.name.ends_with(".TMP")) return p.number;
        ADD_FAILURE() << op << " " << dir << " is no point of the run";
        return std::string();
    };
    const struct {
        const char* what;
        std::string point;
        const char* line;
    } cases[] = {
        {"packet header", at("write", "OUTBOUND/"),
         " !!! Cannot write the outbound packet OUTBOUND\\00000006.PKT (Input/output error); nothing was sent.\n"},
        {"packet close", at("sync", "OUTBOUND/"),
         " !!! Cannot close the outbound packet OUTBOUND\\00000006.PKT (Input/output error); nothing was sent.\n"},
        {"pointers", at("write", ""), " !!! Cannot save POINTERS.IDX (Input/output error); nothing was sent.\n"},
        {"link file", at("write", "MSGBASE/"), " !!! Cannot save MSGBASE\\3.LNK (Input/output error); nothing was sent.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + c.point);
        Board b;
        make(b);
        const fx::Bytes pointers = fx::read_file(b.dir / "POINTERS.IDX");
        fx::RunResult r = b.run({{"VELTO_FAULT_AT", c.point}, {"VELTO_FAULT", "eio"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(b.log().ends_with(c.line)) << b.log();
        EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
        EXPECT_EQ(fx::read_file(b.dir / "POINTERS.IDX"), pointers);
        EXPECT_FALSE(fx::file_exists(b.msgbase() + "/3.LNK"));

        EXPECT_EQ(b.run().exit_code, 1);
        fx::Packet want = ex::board_packet();
        want.add(packed("ECHO1", ex::kNow, "Hi"));
        want.add(packed("ECHO1", ex::kNow + 1, "Ho"));
        EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    }
}

}  // namespace
