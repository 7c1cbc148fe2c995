// What every run on a board shares: one run per board, the stop signals, and
// temporaries (never left behind, those of a stopped run removed at start).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "export_board.h"
#include "import_board.h"

namespace {

using ex::Board;

fx::BaseMessage echo(const std::string& line) { return fx::local_message("Ann Lee", "All", "Subj", {line}); }

// Holds an exclusive flock on a file, as a running program would.
struct HeldLock {
    int fd;
    explicit HeldLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0666)) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd); }
};

using Point = fx::TracePoint;
using fx::points_of;

std::vector<std::string> files_of(const fx::TempBoard& b) {
    std::vector<std::string> all;
    for (const char* d : {"", "MSGBASE", "OUTBOUND", "MAILER", "INBOUND"}) {
        std::string dir = *d ? b.dir / d : b.dir.path();
        for (const std::string& n : fx::list_dir(dir)) all.push_back(std::string(d) + "/" + n);
    }
    return all;
}

TEST(RunGuard, ASecondRunWaitsForTheBoardThenStopsHavingChangedNothing) {
    for (const char* program : {"VeltoOut", "VeltoIn"}) {
        for (bool with_log : {true, false}) {
            SCOPED_TRACE(std::string(program) + (with_log ? " with log" : " without log"));
            fx::TempBoard b(std::string(program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
            if (!with_log) b.cfg.set("LogFile", "");
            b.area(3, {echo("Hi")});
            fx::Packet in(fx::Addr("2:250/0"), fx::Addr("2:250/6"));
            in.add(fx::make_message("2:250/0", "2:250/6").from_name("A").to_name("B").subj("S").raw_text("AREA:ECHO1\rHi\r"));
            fx::write_file(b.dir / "INBOUND/1.PKT", in.bytes());
            HeldLock other(b.dir / "VELTO.LCK");
            b.cfg.write(b.dir.path());
            std::vector<std::string> before = files_of(b);
            fx::RunResult r = b.launch(program);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.out.find("******* [VELTO.LCK] Network delay ... waiting for 30s ... 29\r"), std::string::npos);
            EXPECT_NE(r.out.find("Another run is using this board (VELTO.LCK is locked) ... exiting."),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(files_of(b), before);
        }
    }
}

TEST(RunGuard, ALockFileLeftByADeadRunDoesNotBlock) {
    Board b;
    b.area(3, {echo("Hi")});
    fx::write_text(b.dir / "VELTO.LCK", "");  // its holder is gone: no flock on it
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("Network delay"), std::string::npos);
    // A whole run: the message sent, the log ended as usual.
    EXPECT_NE(ex::str(b.packet()).find("\rHi\r"), std::string::npos);
    EXPECT_EQ(b.log().find("VELTO.LCK"), std::string::npos) << b.log();
    EXPECT_NE(b.log().find("--------   Program ended normally"), std::string::npos) << b.log();
}

TEST(RunGuard, TemporariesOfAStoppedRunAreRemovedAtStart) {
    Board b;
    b.area(3, {echo("Hi")});
    struct Left {
        std::string dir, name;
        bool removed;
    } left[] = {
        {"", "VT0A1B2C3D.TMP", true},
        {"MSGBASE", "vt00000001.tmp", true},
        {"OUTBOUND", "VT12345FFF.TMP", true},
        {"MAILER", "VTABCDEF01.TMP", true},
        {"OUTBOUND", "VT1234.TMP", false},      // not our pattern
        {"OUTBOUND", "VT12345FFG.TMP", false},  // not hexadecimal
        {"OUTBOUND", "XT12345FFF.TMP", false},
        {"MSGBASE", "VT12345FFF.PKT", false},
    };
    auto path = [&](const Left& l) { return (l.dir.empty() ? b.dir.path() : b.dir / l.dir) + "/" + l.name; };
    for (const Left& l : left) fx::write_text(path(l), "half");
    // One still held by a running process (another board sharing the
    // outbound, say) is left alone.
    fx::write_text(b.dir / "OUTBOUND/VT00000ABC.TMP", "busy");
    HeldLock busy(b.dir / "OUTBOUND/VT00000ABC.TMP");

    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    const std::string log = b.log();
    for (const Left& l : left) {
        SCOPED_TRACE(l.dir + "/" + l.name);
        EXPECT_EQ(fx::file_exists(path(l)), !l.removed);
        if (l.removed) {
            // The name as it is on disk, in its directory as configured.
            std::string shown = (l.dir.empty() ? "" : l.dir + "\\") + l.name;
            EXPECT_NE(log.find("Removed " + shown + ", left by a run that was stopped."), std::string::npos) << log;
        }
    }
    EXPECT_NE(log.find("  +  Removed VT0A1B2C3D.TMP, left by a run that was stopped.\n"), std::string::npos) << log;
    EXPECT_TRUE(fx::file_exists(b.dir / "OUTBOUND/VT00000ABC.TMP"));
    // The removal comes before the run's own work.
    EXPECT_LT(log.find("Removed "), log.find("The output file is:"));
}

// Every fatal end removes the run's own temporaries: a link file that cannot
// be saved (the fault seam fails its creation) ends the run with the packet
// still under its temporary name.
TEST(RunGuard, AFatalEndLeavesNoTemporary) {
    Board b;
    b.cfg.areas = {{"NETMAIL", 1}, {"ECHO1", 3}, {"ECHO2", 4}};
    b.area(3, {echo("one")});
    b.area(4, {echo("two")});
    // Learn the points of a clean run on a copy, then fail each create point.
    Board probe;
    probe.cfg.areas = b.cfg.areas;
    probe.area(3, {echo("one")});
    probe.area(4, {echo("two")});
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}});
    std::vector<std::string> creates;
    for (const Point& p : points_of(trace))
        if (p.op == "create" && p.name.find("/VT") != std::string::npos) creates.push_back(p.number);
    ASSERT_GE(creates.size(), 3u);  // packet, link files, pointers
    for (const std::string& n : creates) {
        SCOPED_TRACE("create point " + n);
        Board run;
        run.cfg.areas = b.cfg.areas;
        run.area(3, {echo("one")});
        run.area(4, {echo("two")});
        fx::RunResult r = run.run({{"VELTO_FAULT_AT", n}, {"VELTO_FAULT", "enospc"}});
        EXPECT_EQ(r.exit_code, 1);
        for (const std::string& f : files_of(run)) EXPECT_EQ(f.find(".TMP"), std::string::npos) << f;
    }
}

TEST(RunGuard, AStopSignalEndsTheRunAtTheNextMessage) {
    Board b;
    b.area(3, {echo("one"), echo("two"), echo("three")});
    // The signal comes at the first write of the packet (its header).
    Board probe;
    probe.area(3, {echo("one"), echo("two"), echo("three")});
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}});
    std::string n;
    for (const Point& p : points_of(trace))
        if (p.op == "write" && p.name.find("OUTBOUND/VT") != std::string::npos) {
            n = p.number;
            break;
        }
    ASSERT_FALSE(n.empty());
    fx::RunResult r = b.run({{"VELTO_FAULT_AT", n}, {"VELTO_FAULT", "term"}});
    EXPECT_EQ(r.exit_code, 1);
    std::string log = b.log();
    EXPECT_NE(log.find(" !!! SIGTERM received: what was packed so far is sent; the rest waits for the next run.\n"),
              std::string::npos)
        << log;
    fx::Bytes first = b.packet();
    EXPECT_NE(first.size(), 0u) << log;
    // The rest goes with the next run; together every message once.
    b.run();
    std::string sent = ex::str(b.packet()) + ex::str(b.packet("00001006.PKT"));
    for (const char* m : {"one\r", "two\r", "three\r"}) {
        std::size_t p = sent.find(m);
        EXPECT_NE(p, std::string::npos) << m;
        EXPECT_EQ(sent.find(m, p + 1), std::string::npos) << m;
    }
}

}  // namespace
