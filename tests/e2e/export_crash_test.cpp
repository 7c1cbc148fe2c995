// VeltoOut stopped, refused or cut off at every point where it changes a
// file: what it sends becomes visible whole or not at all, and with the next
// run every message goes exactly once.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "export_board.h"

namespace {

using ex::Board;

// A small round: netmail stored for a point of the board and netmail for
// another node, echomail in three areas, a reply within the run and one to
// a message sent by an earlier run, an imported message that is not sent.
const std::vector<std::string> kMarkers = {"#net-point#", "#net-node#", "#e3-1#", "#e3-2#", "#e3-3#",
                                           "#e4-2#",      "#e4-3#",     "#e5-2#"};

fx::BaseMessage msg(const std::string& to, const std::string& marker, std::uint32_t reply_to = 0) {
    return fx::local_message("Ann Lee", to, "Subj", {"Text " + marker}, reply_to);
}

void make_round(Board& b) {
    b.cfg.areas = {{"NETMAIL", 1}, {"TRASH", 2}, {"ECHO1", 3}, {"ECHO2", 4}, {"ECHO3", 5}};
    b.area(1, {msg("Joe Point 2:250/6.5", "#net-point#"), msg("Bob Node 2:250/7", "#net-node#")});
    b.area(3, {msg("All", "#e3-1#"), msg("All", "#e3-2#", 1), msg("All", "#e3-3#")});
    fx::BaseMessage old = msg("All", "#e4-1#");
    b.area(4, {old, msg("All", "#e4-2#", 1), msg("All", "#e4-3#")});
    fx::BaseMessage in = msg("All", "#e5-1#");
    in.export_flag = 'N';
    b.area(5, {in, msg("All", "#e5-2#")});
    // Message 1 of ECHO2 went out before, with serial 0x55.
    fx::write_pointers(b.dir.path(), {0x1000, {0, 0, 0, 1, 0}});
    fx::write_file(b.msgbase() + "/4.LNK", ex::link_record("2:250/6", 0x55, 1));
}

using Point = fx::TracePoint;
using fx::points_of;

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// A packet read as a receiver would: header, packed messages, end word at
// the very end.
bool whole_packet(const fx::Bytes& b) {
    if (b.size() < 60) return false;
    std::size_t at = 58;
    for (;;) {
        if (at + 2 > b.size()) return false;
        unsigned type = b[at] | (b[at + 1] << 8);
        if (type == 0) return at + 2 == b.size();
        if (type != 2) return false;
        at += 14;
        for (int z = 0; z < 5; ++z) {
            while (at < b.size() && b[at] != 0) ++at;
            if (at >= b.size()) return false;
            ++at;
        }
    }
}

// Everything the board sent, checked for wholeness; the texts concatenated.
std::string sent_by(const Board& b) {
    std::string all;
    for (const std::string& n : b.outbound_files()) {
        EXPECT_EQ(n.size(), 12u) << n;
        EXPECT_EQ(n.substr(8), ".PKT") << n;
        fx::Bytes p = b.packet(n);
        EXPECT_TRUE(whole_packet(p)) << n;
        all += ex::str(p);
    }
    for (const std::string& n : fx::list_dir(b.mailer())) {
        EXPECT_EQ(n.substr(n.size() - 4), ".MSG") << n;
        fx::Bytes m = fx::read_file(b.mailer() + "/" + n);
        EXPECT_GT(m.size(), 190u) << n;
        EXPECT_EQ(m.back(), 0) << n;
        all += ex::str(m);
    }
    return all;
}

void expect_clean_board(const Board& b) {
    for (const char* d : {"", "MSGBASE", "OUTBOUND", "MAILER"}) {
        std::string dir = *d ? b.dir / d : b.dir.path();
        for (const std::string& n : fx::list_dir(dir)) {
            EXPECT_EQ(n.find(".TMP"), std::string::npos) << d << "/" << n;
            EXPECT_NE(n, "VELTO.JNL");
        }
    }
    for (int a : {3, 4, 5}) EXPECT_EQ(b.links(a).size() % 18, 0u) << a;
    auto p = b.pointers();
    ASSERT_TRUE(p);
    EXPECT_EQ(fx::read_file(b.dir / "POINTERS.IDX").size(), 4u + 4 * 5);
}

// Every message once; every MSGID once; the reply lines right.
void expect_each_once(const std::string& sent) {
    for (const std::string& m : kMarkers) EXPECT_EQ(count_of(sent, m), 1u) << m;
    EXPECT_EQ(count_of(sent, "#e4-1#"), 0u);
    EXPECT_EQ(count_of(sent, "#e5-1#"), 0u);
    std::set<std::string> ids;
    for (std::size_t p = sent.find("MSGID: "); p != std::string::npos; p = sent.find("MSGID: ", p + 1)) {
        std::string id = sent.substr(p + 7, sent.find('\r', p) - p - 7);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    EXPECT_EQ(ids.size(), kMarkers.size());
    EXPECT_EQ(count_of(sent, "\x01REPLY: 2:250/6 00000055\r"), 1u);
}

std::vector<Point> clean_points(fx::Env extra = {}) {
    Board probe;
    make_round(probe);
    const std::string trace = probe.dir / "trace";
    extra.emplace_back("VELTO_FAULT_LOG", trace);
    probe.run(extra);
    expect_each_once(sent_by(probe));
    return points_of(trace);
}

// One row per kind of fault; each runs over every point of a clean run.
struct Kind {
    const char* fault;
    bool sticky;  // every point from there on (a disk that stays full)
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.fault; }

const Kind kKinds[] = {
    {"exit", false},    // killed there
    {"enospc", true},   // the disk is full from there on
    {"eio", false},     // one call fails
    {"term", false},    // SIGTERM arrives there
    {"cut", false},     // the power goes: what was not synced is lost
};

class ExportCrash : public ::testing::TestWithParam<Kind> {};

TEST_P(ExportCrash, EveryPointOfARunThenARerun) {
    const Kind k = GetParam();
    const std::vector<Point> points = clean_points();
    ASSERT_GT(points.size(), 20u);
    for (const Point& p : points) {
        SCOPED_TRACE(std::string(k.fault) + " at " + p.number + " (" + p.op + " " + p.name + ")");
        Board b;
        make_round(b);
        fx::RunResult r = b.run({{"VELTO_FAULT_AT", k.sticky ? p.number + "+" : p.number}, {"VELTO_FAULT", k.fault}});
        EXPECT_NE(r.exit_code, 0);
        fx::RunResult again = b.run();
        EXPECT_EQ(again.exit_code, 1) << again.out;
        expect_clean_board(b);
        expect_each_once(sent_by(b));
        // And nothing is left over for a third run.
        b.run();
        EXPECT_NE(b.log().rfind("No mail waiting to be exported has been found."), std::string::npos);
        expect_each_once(sent_by(b));
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << r.out << "\n---\n" << again.out;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ExportCrash, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.fault); });

// Every open for reading and every read of a run failing, or coming up short
// as if the file ended there: a failed read is told, nothing half read is
// sent, and the next runs send every message once.
TEST(ExportCrash, EveryReadFailingOrCutShortThenARerun) {
    const std::vector<Point> points = clean_points({{"VELTO_FAULT_OPS", "read,open"}});
    ASSERT_GT(points.size(), 10u);
    for (const char* fault : {"eio", "short"}) {
        for (const Point& p : points) {
            SCOPED_TRACE(std::string(fault) + " at " + p.number + " (" + p.op + " " + p.name + ")");
            Board b;
            make_round(b);
            fx::RunResult r =
                b.run({{"VELTO_FAULT_AT", p.number}, {"VELTO_FAULT", fault}, {"VELTO_FAULT_OPS", "read,open"}});
            // (A failed open is tried again, as when another node holds the file.)
            if (std::string(fault) == "eio" && p.op == "read") {
                EXPECT_NE((b.log() + r.out).find(" !!! "), std::string::npos) << b.log();
            }
            fx::RunResult again = b.run();
            EXPECT_EQ(again.exit_code, 1) << again.out;
            expect_clean_board(b);
            b.run();
            expect_each_once(sent_by(b));
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << r.out << "\n---\n" << again.out;
                return;
            }
        }
    }
}

// The calls that sync grow with the areas a run touches, never with its
// messages (stored netmail included).
// A link file that cannot be written, whether saved when the next area's
// window opens or at the end: the run says so and ends before its commit, so
// nothing is sent and no pointer moves; the next run sends every message once.
TEST(ExportCrash, ALinkFileThatCannotBeSavedSendsNothing) {
    Board probe;
    make_round(probe);
    const std::string trace = probe.dir / "trace";
    probe.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "write"}});
    // The temporaries in MSGBASE are the areas' link files, in the order of
    // the areas: the first write of each.
    std::vector<std::string> saves, temps;
    for (const Point& p : points_of(trace))
        if (p.name.find("MSGBASE/") != std::string::npos && p.name.ends_with(".TMP") &&
            std::find(temps.begin(), temps.end(), p.name) == temps.end()) {
            temps.push_back(p.name);
            saves.push_back(p.number);
        }
    const int areas[] = {1, 3, 4, 5};
    ASSERT_EQ(saves.size(), std::size(areas));

    for (std::size_t i = 0; i < saves.size(); ++i) {
        const std::string file = "MSGBASE\\" + std::to_string(areas[i]) + ".LNK";
        SCOPED_TRACE(file);
        Board b;
        make_round(b);
        const fx::Bytes pointers = fx::read_file(b.dir / "POINTERS.IDX");
        const fx::Bytes links4 = b.links(4);
        b.run({{"VELTO_FAULT_OPS", "write"}, {"VELTO_FAULT_AT", saves[i]}, {"VELTO_FAULT", "eio"}});
        EXPECT_NE(b.log().find(" !!! Cannot save " + file + " (Input/output error); nothing was sent.\n"),
                  std::string::npos)
            << b.log();
        EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
        EXPECT_EQ(fx::list_dir(b.mailer()), std::vector<std::string>{});
        EXPECT_EQ(fx::read_file(b.dir / "POINTERS.IDX"), pointers);
        EXPECT_EQ(b.links(4), links4);
        expect_clean_board(b);

        b.run();
        expect_each_once(sent_by(b));
    }
}

TEST(ExportCrash, SyncsGrowWithTheAreasNotWithTheMessages) {
    struct Case {
        int areas;     // echo areas with new mail
        int messages;  // new messages in each, and netmail for points as many
        int syncs = 0;
    } cases[] = {{1, 1}, {1, 40}, {3, 1}, {3, 40}};
    for (Case& c : cases) {
        Board b;
        b.cfg.areas = {{"NETMAIL", 1}, {"ECHO1", 3}, {"ECHO2", 4}, {"ECHO3", 5}};
        std::vector<fx::BaseMessage> net, echo;
        for (int i = 0; i < c.messages; ++i) {
            net.push_back(msg("Joe Point 2:250/6.5", "#n#"));
            echo.push_back(msg("All", "#e#"));
        }
        b.area(1, net);
        for (int a = 0; a < c.areas; ++a) b.area(3 + a, echo);
        const std::string trace = b.dir / "trace";
        b.run({{"VELTO_FAULT_LOG", trace}, {"VELTO_FAULT_OPS", "sync"}});
        c.syncs = static_cast<int>(points_of(trace).size());
        EXPECT_EQ(fx::list_dir(b.mailer()).size(), static_cast<std::size_t>(c.messages));
    }
    EXPECT_EQ(cases[0].syncs, cases[1].syncs);
    EXPECT_EQ(cases[2].syncs, cases[3].syncs);
    EXPECT_GT(cases[2].syncs, cases[0].syncs);
    EXPECT_LE(cases[2].syncs - cases[0].syncs, 2 * 2);  // a sync of each link file and of its directory
}

}  // namespace

namespace {

// A run stopped just after its commit point is completed by the next start
// of either program, before anything else; a damaged journal stops the run.
TEST(ExportCrash, TheNextStartOfEitherProgramCompletesACommittedRun) {
    std::string after_commit;
    {
        Board probe;
        make_round(probe);
        const std::string trace = probe.dir / "trace";
        probe.run({{"VELTO_FAULT_LOG", trace}});
        for (const Point& p : points_of(trace))
            if (p.op == "rename" && p.name == "VELTO.JNL") after_commit = std::to_string(std::stoul(p.number) + 1);
    }
    ASSERT_FALSE(after_commit.empty());
    for (const char* program : {"VeltoIn", "VeltoOut"}) {
        SCOPED_TRACE(program);
        Board b;
        make_round(b);
        b.cfg.set("InboundPath", "IN").set("AttachPath", "IN").set("SysopName", "Joe Sysop");
        fx::make_dirs(b.dir / "IN");
        b.run({{"VELTO_FAULT_AT", after_commit}, {"VELTO_FAULT", "exit"}});
        EXPECT_TRUE(fx::file_exists(b.dir / "VELTO.JNL"));
        // The packet is still under its temporary name.
        ASSERT_EQ(b.outbound_files().size(), 1u);
        EXPECT_EQ(b.outbound_files()[0].substr(10), ".TMP");
        b.launch(program);
        const std::string log = b.log();
        EXPECT_NE(log.find("  +  Completing the run that was stopped after VELTO.JNL was written.\n"), std::string::npos)
            << log;
        // Nothing of this run's own comes before the repair.
        EXPECT_LT(log.rfind("Completing the run"), log.rfind("Program ended normally"));
        expect_clean_board(b);
        expect_each_once(sent_by(b));
    }
}

TEST(ExportCrash, ADamagedJournalStopsTheRunHavingChangedNothing) {
    const char* damaged[] = {"", "VELTO JOURNAL 1\n", "VELTO JOURNAL 1\nR\tVT00000001.TMP\tPOINTERS.IDX\nEND 2\n",
                             "VELTO JOURNAL 1\nR\tNOTOURS.TMP\tPOINTERS.IDX\nEND 1\n", "garbage\nEND 0\n"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        Board b;
        make_round(b);
        fx::write_text(b.dir / "VELTO.JNL", text);
        fx::write_text(b.dir / "VT00000001.TMP", "x");
        const fx::Bytes pointers = fx::read_file(b.dir / "POINTERS.IDX");
        fx::RunResult r = b.run();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(b.log().find(" !!! VELTO.JNL is damaged; nothing was changed ... exiting.\n"), std::string::npos)
            << b.log();
        EXPECT_EQ(fx::read_file(b.dir / "POINTERS.IDX"), pointers);
        EXPECT_TRUE(fx::file_exists(b.dir / "VT00000001.TMP"));
        EXPECT_EQ(b.outbound_files(), std::vector<std::string>{});
    }
}

}  // namespace
