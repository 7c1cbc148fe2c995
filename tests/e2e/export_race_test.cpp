// VeltoOut beside the mailer and beside another run: the mailer taking,
// sending or deleting packets at any moment of a run (with or without a lock
// on them), and two runs started at once on one board. Every message is sent
// exactly once.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "export_board.h"

namespace {

using ex::Board;

fx::BaseMessage msg(const std::string& to, const std::string& marker) {
    return fx::local_message("Ann Lee", to, "Subj", {"Text " + marker});
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Starts VeltoOut on the board as the fixture would, its output into out.
pid_t spawn(const Board& b, const fx::Env& env, const std::string& out, bool fixed_clock = true) {
    b.cfg.write(b.dir.path());
    const std::string exe = fx::bin_path("VeltoOut");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (chdir(b.dir.path().c_str()) != 0) _exit(126);
        setenv("NO_COLOR", "1", 1);
        setenv("TZ", "UTC", 1);
        if (fixed_clock) setenv("VELTO_FIXED_TIME", fx::kNowText, 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for the child; each time it stops itself, runs on_stop and lets it go on.
int wait_for(pid_t pid, const std::function<void()>& on_stop = {}) {
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WUNTRACED) < 0) return -1;
        if (WIFSTOPPED(st)) {
            if (on_stop) on_stop();
            kill(pid, SIGCONT);
            continue;
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

// The numbers of a run's I/O points.
std::vector<std::string> points_of(const std::string& trace) {
    std::vector<std::string> out;
    for (const fx::TracePoint& p : fx::points_of(trace)) out.push_back(p.number);
    return out;
}

// What the mailer does with the outbound's packets while the run is stopped.
struct Mailer {
    const char* what;
    std::function<void(const Board&, const std::string& sent, std::vector<int>& held)> act;
};

void take_all(const Board& b, const std::string& sent) {
    for (const std::string& n : b.outbound_files()) {
        if (n.size() < 4 || n.substr(n.size() - 4) != ".PKT") continue;
        std::rename((b.outbound() + "/" + n).c_str(), (sent + "/" + std::to_string(std::rand()) + "-" + n).c_str());
    }
}

void PrintTo(const Mailer& m, std::ostream* os) { *os << m.what; }

const Mailer kMailers[] = {
    {"takes the packets away", [](const Board& b, const std::string& sent, std::vector<int>&) { take_all(b, sent); }},
    {"sends a copy, then deletes by name",
     [](const Board& b, const std::string& sent, std::vector<int>&) {
         for (const std::string& n : b.outbound_files()) {
             if (n.substr(n.size() - 4) != ".PKT") continue;
             fx::write_file(sent + "/" + std::to_string(std::rand()) + "-" + n, b.packet(n));
             std::remove((b.outbound() + "/" + n).c_str());
         }
     }},
    {"holds a shared lock on them for the rest of the run",
     [](const Board& b, const std::string&, std::vector<int>& held) {
         for (const std::string& n : b.outbound_files()) {
             if (n.substr(n.size() - 4) != ".PKT") continue;
             int fd = ::open((b.outbound() + "/" + n).c_str(), O_RDONLY);
             if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) held.push_back(fd);
         }
     }},
};

const std::vector<std::string> kMarkers = {"#old#", "#net-point#", "#e3-1#", "#e3-2#", "#e4-1#"};

void make_round(Board& b) {
    b.cfg.areas = {{"NETMAIL", 1}, {"ECHO1", 3}, {"ECHO2", 4}};
    // A packet of an earlier run waits in the outbound.
    b.area(3, {msg("All", "#old#")});
    b.run();
    b.area(1, {msg("Joe Point 2:250/6.5", "#net-point#")});
    b.area(3, {msg("All", "#old#"), msg("All", "#e3-1#"), msg("All", "#e3-2#")});
    b.area(4, {msg("All", "#e4-1#")});
}

class MailerRace : public ::testing::TestWithParam<Mailer> {};

TEST_P(MailerRace, TheMailerActsOnThePacketsAtEveryPointOfARun) {
    const Mailer& m = GetParam();
    fx::TempDir work;
    std::vector<std::string> points;
    {
        Board probe;
        make_round(probe);
        probe.run({{"VELTO_FAULT_LOG", work / "trace"}});
        points = points_of(work / "trace");
    }
    ASSERT_GT(points.size(), 10u);
    {
        for (const std::string& n : points) {
            SCOPED_TRACE(std::string(m.what) + " at point " + n);
            Board b;
            make_round(b);
            fx::TempDir sent;
            std::vector<int> held;
            pid_t pid = spawn(b, {{"VELTO_FAULT_AT", n}, {"VELTO_FAULT", "stop"}}, work / "out");
            EXPECT_EQ(wait_for(pid, [&] { m.act(b, sent.path(), held); }), 1) << fx::read_text(work / "out");
            for (int fd : held) ::close(fd);
            take_all(b, sent.path());  // the mailer's next round
            std::string all;
            for (const std::string& f : fx::list_dir(sent.path())) all += fx::read_text(sent / f);
            for (const std::string& f : fx::list_dir(b.mailer())) all += fx::read_text(b.mailer() + "/" + f);
            for (const std::string& mk : kMarkers) EXPECT_EQ(count_of(all, mk), 1u) << mk;
            for (const std::string& f : b.outbound_files()) EXPECT_EQ(f.find(".TMP"), std::string::npos) << f;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mailers, MailerRace, ::testing::ValuesIn(kMailers),
                         [](const ::testing::TestParamInfo<Mailer>& i) { return std::to_string(i.index); });

TEST(ExportRace, TwoRunsStartedAtOnceSendEachMessageOnce) {
    for (bool with_log : {true, false}) {
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE(std::string(with_log ? "with" : "without") + " a log, trial " + std::to_string(trial));
            Board b;
            if (!with_log) b.cfg.set("LogFile", "");
            b.cfg.areas = {{"NETMAIL", 1}, {"ECHO1", 3}, {"ECHO2", 4}, {"ECHO3", 5}};
            std::vector<std::string> markers;
            for (int a : {3, 4, 5}) {
                std::vector<fx::BaseMessage> ms;
                for (int i = 0; i < 100; ++i) {
                    markers.push_back("#" + std::to_string(a) + "-" + std::to_string(i) + "#");
                    ms.push_back(msg("All", markers.back()));
                }
                b.area(a, ms);
            }
            fx::TempDir work;
            pid_t one = spawn(b, {}, work / "one");
            pid_t two = spawn(b, {}, work / "two");
            EXPECT_EQ(wait_for(one), 1);
            EXPECT_EQ(wait_for(two), 1);
            std::string all;
            for (const std::string& f : b.outbound_files()) all += ex::str(b.packet(f));
            for (const std::string& mk : markers) EXPECT_EQ(count_of(all, mk), 1u) << mk;
            std::set<std::string> ids;
            for (std::size_t p = all.find("MSGID: "); p != std::string::npos; p = all.find("MSGID: ", p + 1))
                EXPECT_TRUE(ids.insert(all.substr(p, all.find('\r', p) - p)).second);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The second run waits while the first holds the board, then goes on.
TEST(ExportRace, ASecondRunWaitsForTheFirstToFinish) {
    Board b;
    b.area(3, {msg("All", "#a#"), msg("All", "#b#")});
    fx::TempDir work;
    // The first run stops itself at its first point after taking the lock.
    pid_t first = spawn(b, {{"VELTO_FAULT_AT", "2"}, {"VELTO_FAULT", "stop"}}, work / "first", false);
    int st = 0;
    ASSERT_EQ(waitpid(first, &st, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(st));
    pid_t second = spawn(b, {}, work / "second", false);
    // Long enough for a loaded machine to start the second run and reach the
    // lock (it then waits up to 30 s), so the wait it reports is certain.
    ::sleep(4);
    kill(first, SIGCONT);
    EXPECT_EQ(wait_for(first), 1);
    EXPECT_EQ(wait_for(second), 1);
    const std::string out = fx::read_text(work / "second");
    EXPECT_NE(out.find("******* [VELTO.LCK] Network delay ... waiting for 30s ... 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("Another run is using this board"), std::string::npos) << out;
    EXPECT_NE(out.find("No mail waiting to be exported has been found."), std::string::npos) << out;
    std::string all = ex::str(b.packet());
    EXPECT_EQ(count_of(all, "#a#"), 1u);
    EXPECT_EQ(count_of(all, "#b#"), 1u);
    EXPECT_EQ(b.outbound_files(), std::vector<std::string>{"00000006.PKT"});
}

}  // namespace
