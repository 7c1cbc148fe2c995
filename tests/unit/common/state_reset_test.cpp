// fx::reset_all_state: VeltoIn and VeltoOut run inside the test process after
// it write the same files as in a fresh process, whatever the runs and calls
// before it left behind in any module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/journal.h"
#include "common/links_in.h"
#include "common/pointers.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "exporter/entry.h"
#include "exporter/export.h"
#include "fixture/e2e_board.h"
#include "fixture/state_reset.h"
#include "fixture/unit_test.h"
#include "importer/entry.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

using Files = std::map<std::string, fx::Bytes>;

const fx::Addr kHub{2, 250, 1};
const fx::Addr kBoard{2, 250, 6};

// Every file under dir, by its path below dir; where a file names dir (a
// flow file does), "BOARD" stands for it, the same on every temporary board.
Files files_under(const std::string& dir) {
    Files out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const fx::Bytes b = fx::read_file(e.path().string());
        std::string text(b.begin(), b.end());
        for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "BOARD");
        out[std::filesystem::relative(e.path(), dir).string()] = fx::Bytes(text.begin(), text.end());
    }
    return out;
}

// In dir for the life of the object.
class InDir {
public:
    explicit InDir(const std::string& dir) : home_(getcwd(nullptr, 0)) {
        if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    }
    ~InDir() {
        if (chdir(home_) != 0) ADD_FAILURE() << "chdir back";
        std::free(home_);
    }

private:
    char* home_;
};

// A board for each program: VeltoOut with a netmail and two echomail
// messages waiting, VeltoIn with a packet of two echomail messages and a
// netmail for another node. extra adds a message to each (other content).
struct Boards {
    fx::TempBoard out{fx::exporter_config};
    fx::TempBoard in{fx::importer_config};

    explicit Boards(bool extra = false) {
        std::vector<fx::BaseMessage> echo = {fx::local_message("Ann Lee", "All", "Echo", {"echo one"}),
                                             fx::local_message("Ann Lee", "All", "Re: Echo", {"echo two"}, 1)};
        if (extra) echo.push_back(fx::local_message("Ann Lee", "All", "More", {"echo three"}));
        out.area(1, {fx::local_message("Ann Lee", "Bob Node 2:250/7", "Net", {"netmail text"})});
        out.area(3, echo);
        for (int n = 1; n <= 3; ++n)
            in.area(n, std::vector<fx::BaseMessage>(extra ? 2 : 1, fx::local_message("Local", "All", "Seed", {"s"})));
        in.cfg.write(in.dir.path());
        out.cfg.write(out.dir.path());
        packet().write(in.dir / "INBOUND/00000001.PKT");
    }
    static fx::Packet packet() {
        fx::Packet p(kHub, kBoard);
        p.add_echo("ECHO1", "2:250/1 00000010", {"first"});
        p.add_echo("ECHO1", "2:250/1 00000011", {"second"});
        p.add_netmail(kHub, {1, 2, 3}, {"\x01INTL 1:2/3 2:250/1", "for elsewhere"});
        return p;
    }
    // Both boards' files after their runs.
    Files files() const {
        Files all;
        for (const auto& [name, bytes] : files_under(in.dir.path())) all["in/" + name] = bytes;
        for (const auto& [name, bytes] : files_under(out.dir.path())) all["out/" + name] = bytes;
        return all;
    }
};

// VeltoLink's step out on the VeltoOut board: its packet into binkd's outbound.
StepResult link_out_here(const fx::TempBoard& b) {
    InDir here(b.dir.path());  // the step's journal lives in the board directory
    fx::make_dirs(b.dir / "FILES");
    LinkSettings s;
    s.outbound_path = b.dir / "OUTBOUND/";
    s.mailer_out_path = b.dir / "MAILER/";
    s.attach_path = b.dir / "FILES/";
    s.bbs_address = {2, 250, 6, 0};
    s.hub_address = {2, 250, 0, 0};
    s.binkd_outbound = b.dir / "bso";
    s.binkd_zone = 2;
    LinkRun run(s);
    return link_out(run);
}

int run_here(const fx::TempBoard& b, int (*entry)(int, char**), const char* program) {
    InDir here(b.dir.path());
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    const int code = entry(1, argv);
    std::fflush(nullptr);
    return code;
}

// VeltoIn, then VeltoOut and VeltoLink's step out, inside this process on
// fresh boards, each run after prepare().
Files round_here(const std::function<void()>& prepare, bool extra = false) {
    Boards b(extra);
    prepare();
    (void)run_here(b.in, import_main, "VeltoIn");
    prepare();
    (void)run_here(b.out, export_main, "VeltoOut");
    prepare();
    (void)link_out_here(b.out);
    return b.files();
}

// The import pass over the packet on a board of its own, without the walk
// around it: its high pointers stay loaded, its progress and routes held.
void leave_import_pass_open(const Boards& b) {
    InDir here(b.in.dir.path());
    std::string cfg_name = kConfigFileName;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    ASSERT_NE(cfg, nullptr);
    Settings s = read_settings(cfg, ProgramKind::importer);
    const fx::Bytes bytes = Boards::packet().bytes();
    ImportRun run(s);
    PacketStream& stream = run.stream;
    stream.attach_memory(bytes.data(), bytes.size());
    stream.seek(kPacketHeaderSize);
    (void)route_messages(stream, s.areas, run.routes);
    run.progress.begin_packet(s.inbound_path + "00000001.PKT", bytes);
    (void)import_areas(run);
    stream.detach();
    free_tracked(s.areas);  // what the pass holds points into its routes, not the table
}

std::uint32_t little_memory() { return 18 * 2; }
std::time_t other_time() { return 900000000; }

class StateReset : public fx::UnitTest {
protected:
    // The clock of the programs' own runs, read afresh at every reset.
    static void SetUpTestSuite() { setenv("VELTO_FIXED_TIME", fx::kNowText, 1); }

    // What the real programs write, each in a process of its own; the step
    // out is the first VeltoLink run of this process.
    static Files fresh_processes() {
        Boards b;
        b.in.launch("VeltoIn");
        b.out.launch("VeltoOut");
        (void)link_out_here(b.out);
        return b.files();
    }
};

void expect_same(const Files& got, const Files& want) {
    std::vector<std::string> got_names, want_names;
    for (const auto& f : got) got_names.push_back(f.first);
    for (const auto& f : want) want_names.push_back(f.first);
    EXPECT_EQ(got_names, want_names);
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        if (it == got.end()) continue;
        if (name.ends_with(".LOG"))
            EXPECT_EQ(std::string(it->second.begin(), it->second.end()), std::string(bytes.begin(), bytes.end()))
                << name;
        else
            EXPECT_EQ(it->second, bytes) << name;
    }
}

TEST_F(StateReset, RunsAfterItWriteWhatAFreshProcessWrites) {
    const Files want = fresh_processes();
    ASSERT_TRUE(want.count("in/MAILER/1.MSG") && want.count("out/bso/00fa0000.flo") &&
                want.count("out/bso/velto/00fa0000/2e316ab7.pkt"));
    expect_same(round_here(fx::reset_all_state), want);

    // Each left-over, by the module that holds it. Every one of them makes
    // the next run differ unless it is reset.
    const struct {
        const char* module;
        std::function<void()> leave;
    } cases[] = {
        {"a run on other boards (log, lock, stored netmail numbers, ...)", [] { (void)round_here([] {}, true); }},
        {"importer: pointers, progress and routes of a pass", [] { leave_import_pass_open(Boards(true)); }},
        {"journal begun", [] { journal_begin(); }},
        {"stop signal", [] { platform::request_stop(SIGTERM); }},
        {"clock", [] { platform::set_clock({other_time, nullptr}); }},
        {"free memory", [] { platform::set_free_memory(little_memory); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const Files left = round_here([&] {
            fx::reset_all_state();
            c.leave();
        });
        EXPECT_TRUE(left != want) << "without a reset the runs write the same: the case proves nothing";
        expect_same(round_here([&] {
                        fx::reset_all_state();  // the last run's log is not the leftover's
                        c.leave();
                        fx::reset_all_state();
                    }),
                    want);
    }
}

}  // namespace
