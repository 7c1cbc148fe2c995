// What VeltoLink in takes from the inbound and from its own state files:
// only settled regular files that are not binkd's partial ones, bundles of
// any number of entries with a few files open, and journals that name only
// plain names of its own directories. The board's directories kept apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/scoped.h"
#include "fixture/state_reset.h"
#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"
#include "link/trust.h"
#include "platform/platform.h"
#include "zip_maker.h"

namespace {

std::string g_growing;  // a file the clock's wait makes grow, as a writer would

class LinkInTrust : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        open_log();
        set_clock();
        for (const char* d : {"INBOUND", "FILES"}) fx::make_dirs(dir_ / d);
        s_.inbound_path = dir_ / "INBOUND/";
        s_.attach_path = dir_ / "FILES/";
    }
    void TearDown() override {
        g_growing.clear();
        UnitTest::TearDown();
    }
    static void set_clock() {
        platform::set_clock({[] { return static_cast<std::time_t>(0x6B000000); },
                             [] {
                                 if (!g_growing.empty()) fx::write_text(g_growing, fx::read_text(g_growing) + "more");
                             }});
    }
    // Regular files only: the work directory may stand beside them.
    std::vector<std::string> inbound() {
        std::vector<std::string> out;
        for (const std::string& n : fx::list_dir(dir_ / "INBOUND"))
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_ / ("INBOUND/" + n))) ||
                std::filesystem::is_symlink(std::filesystem::symlink_status(dir_ / ("INBOUND/" + n))) ||
                std::filesystem::is_fifo(std::filesystem::symlink_status(dir_ / ("INBOUND/" + n))))
                out.push_back(n);
        return out;
    }
    std::size_t packets_in_inbound() {
        std::vector<std::string> all = inbound();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [](const std::string& n) { return n.size() == 12 && n.substr(8) == ".PKT"; }));
    }
    void put(const std::string& name, const zipfx::Bytes& b) { fx::write_file(dir_ / ("INBOUND/" + name), b); }
    static zipfx::Bytes packet(const std::string& text) {
        fx::Packet p("2:250/1", "2:250/101");
        p.add_echo("VELTO.TEST", "2:250/1 00000001", {text});
        return p.bytes();
    }
    static zipfx::Bytes bundle_of(int entries) {
        std::vector<zipfx::Entry> e;
        e.reserve(static_cast<std::size_t>(entries));
        const zipfx::Bytes p = packet("one of many");
        for (int i = 0; i < entries; ++i) e.emplace_back("p" + std::to_string(i) + ".pkt", p);
        return zipfx::zip(e);
    }

    fx::ScopedCwd cwd_{dir_.path()};  // the journals live in the board directory
    LinkSettings s_;
    LinkRun run_{s_};
};

// binkd's partial files, links, FIFOs and a bundle still being written are
// left where they are; nothing outside the inbound is read or moved.
TEST_F(LinkInTrust, TakesOnlySettledRegularFilesThatAreNotBinkdsPartialOnes) {
    fx::make_dirs(dir_ / "outside");
    const zipfx::Bytes outside_zip = zipfx::zip({{"x.pkt", packet("from outside")}});
    fx::write_file(dir_ / "outside/00fa0001.su0", outside_zip);
    fx::write_text(dir_ / "outside/secret.txt", "not to be attached");
    put("0a1b2c3d.hr", zipfx::bytes_of("binkd's header of a partial file"));
    put("0a1b2c3d.dt", zipfx::bytes_of("binkd's partial data"));
    ASSERT_EQ(::symlink((dir_ / "outside/00fa0001.su0").c_str(), (dir_ / "INBOUND/00fa0001.mo0").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "outside/secret.txt").c_str(), (dir_ / "INBOUND/secret.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "INBOUND/pipe.txt").c_str(), 0600), 0);
    std::vector<zipfx::Entry> thirty;
    for (int i = 0; i < 30; ++i) thirty.emplace_back("m" + std::to_string(i) + ".pkt", packet("message"));
    const zipfx::Bytes whole = zipfx::zip(thirty);
    put("00fa0001.tu0", zipfx::Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    g_growing = dir_ / "INBOUND/00fa0001.tu0";

    EXPECT_EQ(link_in(run_), StepResult::clean);
    const std::vector<std::string> untouched = {"00fa0001.mo0", "00fa0001.tu0", "0a1b2c3d.dt",
                                                "0a1b2c3d.hr",  "pipe.txt",     "secret.txt"};
    EXPECT_EQ(inbound(), untouched);
    EXPECT_TRUE(fx::list_dir(dir_ / "FILES").empty());
    EXPECT_EQ(fx::read_file(dir_ / "outside/00fa0001.su0"), outside_zip);
    EXPECT_TRUE(fx::file_exists(dir_ / "outside/secret.txt"));
    EXPECT_NE(log_text().find("00fa0001.tu0 is still being written ... left for the next round."), std::string::npos);

    // Complete and settled by the next round: all of it is unpacked.
    g_growing.clear();
    put("00fa0001.tu0", whole);
    EXPECT_EQ(link_in(run_), StepResult::clean);
    EXPECT_EQ(packets_in_inbound(), 30u);
}

// Entry names and received names from outside reach the log with their
// control bytes shown as '?': no forged lines.
TEST_F(LinkInTrust, NamesFromOutsideCannotForgeLogLines) {
    put("00fa0001.we0", zipfx::zip({{"evil\n!!! forged.pkt", packet("x")}}));
    put("bad\nname.txt", zipfx::bytes_of("x"));
    EXPECT_EQ(link_in(run_), StepResult::problems);  // the name with a newline is not taken
    const std::string log = log_text();
    EXPECT_NE(log.find("evil?!!! forged.pkt -> "), std::string::npos) << log;
    EXPECT_NE(log.find("bad?name.txt has a name with control bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n!!! forged"), std::string::npos) << log;
    EXPECT_EQ(packets_in_inbound(), 1u);
}

// A bundle of more entries than there are file handles, and one of a
// hundred thousand: one entry at a time, every packet there once.
TEST_F(LinkInTrust, BundlesOfAnyNumberOfEntriesNeedOnlyAFewOpenFiles) {
    put("00fa0001.th0", bundle_of(1100));
    {
        // Eight handles beyond those open now.
        std::vector<int> spare;
        for (int i = 0; i < 8; ++i) spare.push_back(::dup(0));
        fx::ScopedNoMoreFiles limit;
        for (int fd : spare) ::close(fd);
        EXPECT_EQ(link_in(run_), StepResult::clean) << log_text().substr(0, 2000);
    }
    EXPECT_EQ(packets_in_inbound(), 1100u);
    EXPECT_EQ(inbound().size(), 1100u);  // the bundle is gone

    for (const std::string& n : inbound()) std::filesystem::remove(dir_ / ("INBOUND/" + n));
    put("00fa0001.th1", bundle_of(100000));
    EXPECT_EQ(link_in(run_), StepResult::clean);
    EXPECT_EQ(packets_in_inbound(), 100000u);
    EXPECT_FALSE(fx::file_exists(dir_ / kInJournal));
}

int g_fail_work_creates = 0;

// A bundle that cannot be unpacked for a reason of ours stays for a few
// rounds, then it is set aside with a line instead of failing every round.
TEST_F(LinkInTrust, ABundleThatCannotBeUnpackedIsSetAsideAfterAFewRounds) {
    const zipfx::Bytes b = zipfx::zip({{"a.pkt", packet("a")}});
    put("00fa0001.fr0", b);
    platform::IoHooks full;
    full.before = [](platform::IoOp op, unsigned long, const char* name) {
        return op == platform::IoOp::create && std::strstr(name, "VELTOTMP") ? ENOSPC : 0;
    };
    platform::set_io_hooks(full);
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(link_in(run_), StepResult::problems);
        EXPECT_EQ(inbound(), std::vector<std::string>{"00fa0001.fr0"}) << round;
    }
    EXPECT_EQ(link_in(run_), StepResult::problems);
    EXPECT_EQ(inbound(), std::vector<std::string>{"00fa0001.fr0.BAD"});
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/00fa0001.fr0.BAD"), b);
    EXPECT_NE(log_text().find("in 3 rounds ... renamed"), std::string::npos) << log_text();
    EXPECT_FALSE(fx::file_exists(dir_ / kInTries));

    // A bundle that unpacks at last forgets its failed rounds.
    platform::reset_io_faults();
    put("00fa0001.fr1", b);
    platform::IoHooks once;
    once.before = [](platform::IoOp op, unsigned long, const char* name) {
        return op == platform::IoOp::create && std::strstr(name, "VELTOTMP") && g_fail_work_creates-- > 0 ? ENOSPC : 0;
    };
    platform::set_io_hooks(once);
    g_fail_work_creates = 1;
    EXPECT_EQ(link_in(run_), StepResult::problems);
    EXPECT_TRUE(fx::file_exists(dir_ / kInTries));
    EXPECT_EQ(link_in(run_), StepResult::clean);
    EXPECT_FALSE(fx::file_exists(dir_ / kInTries));
    EXPECT_EQ(packets_in_inbound(), 1u);
}

// A journal is trusted with nothing but plain names of the expected shape;
// one that is damaged or names anything else stops the step with a line,
// and nothing is touched.
TEST_F(LinkInTrust, APlantedOrDamagedJournalStopsTheStepTouchingNothing) {
    fx::make_dirs(dir_ / "outside");
    fx::write_text(dir_ / "outside/victim.txt", "an outside file");
    fx::make_dirs(dir_ / "INBOUND/VELTOTMP");
    fx::write_text(dir_ / "INBOUND/VELTOTMP/00000000.PKT", "unpacked");
    put("00fa0001.su0", zipfx::bytes_of("a bundle"));
    const std::string print = fingerprint(dir_ / "outside/victim.txt");
    const std::string pb = fingerprint(dir_ / "INBOUND/00fa0001.su0");
    const std::string head = "VELTO LINKIN 1\n";
    const std::string cases[] = {
        head + "B\t../outside/victim.txt\t" + print + "\t-\nEND 1\n",
        head + "B\t" + dir_ / "outside/victim.txt" + "\t" + print + "\tK\nEND 1\n",
        head + "B\t00fa0001.su0\t" + pb + "\t-\nP\t../../outside/victim.txt\t6B000000.PKT\ta.pkt\nEND 2\n",
        head + "B\t00fa0001.su0\t" + pb + "\t-\nP\t00000000.PKT\t..\\..\\victim.PKT\ta.pkt\nEND 2\n",
        head + "F\t..\\outside\\victim.txt\tVT00000001.TMP\t" + print + "\nEND 1\n",
        head + "F\treport.txt\t../victim.txt\t" + print + "\nEND 1\n",
        head + "B\t00fa0001.su0\t" + pb + "\t-\nEND 2\n",           // a count that does not match
        head + "B\t00fa0001.su0\t" + pb + "\t-\n",                  // no end
        head + "B\t00fa0001.su0\t" + pb + "\t-\nEND 1\ngarbage\n",  // text after it
        "B\t" + dir_ / "INBOUND/00fa0001.su0" + "\t" + pb + "\n",   // an older journal's records
        std::string("\x01\x02 garbage"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        fx::write_text(dir_ / kInJournal, text);
        const std::size_t before = log_text().size();
        EXPECT_EQ(finish_in_journal(run_), StepResult::held);
        EXPECT_NE(log_text().find("LINKIN.JNL is damaged (", before), std::string::npos);
        EXPECT_EQ(fx::read_text(dir_ / kInJournal), text);
        EXPECT_EQ(fx::read_text(dir_ / "outside/victim.txt"), "an outside file");
        EXPECT_EQ(fx::list_dir(dir_ / "outside"), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(inbound(), std::vector<std::string>{"00fa0001.su0"});
        EXPECT_EQ(fx::read_text(dir_ / "INBOUND/VELTOTMP/00000000.PKT"), "unpacked");
    }
}

// A received file left under both names (a stop between the link and the
// removal, no journal any more): the inbound's name goes, no error.
TEST_F(LinkInTrust, AReceivedFileLeftUnderBothNamesIsFinished) {
    put("report.txt", zipfx::bytes_of("the report"));
    ASSERT_EQ(::link((dir_ / "INBOUND/report.txt").c_str(), (dir_ / "FILES/report.txt").c_str()), 0);
    EXPECT_EQ(link_in(run_), StepResult::clean) << log_text();
    EXPECT_TRUE(inbound().empty());
    EXPECT_EQ(fx::read_text(dir_ / "FILES/report.txt"), "the report");
}

TEST_F(LinkInTrust, TheBoardsDirectoriesMustBeApart) {
    fx::make_dirs(dir_ / "MAILER");
    fx::make_dirs(dir_ / "OUTBOUND");
    fx::make_dirs(dir_ / "bso");
    LinkSettings good = s_;
    good.mailer_out_path = dir_ / "MAILER/";
    good.outbound_path = dir_ / "OUTBOUND/";
    good.binkd_outbound = dir_ / "bso";
    std::vector<std::string> problems;
    EXPECT_TRUE(check_board_dirs(good, &problems) && problems.empty()) << (problems.empty() ? "" : problems[0]);
    // Relative to the board directory, as VELTO.CFG spells them.
    LinkSettings relative = good;
    relative.inbound_path = "INBOUND\\";
    relative.attach_path = "./FILES/";
    EXPECT_TRUE(check_board_dirs(relative, &problems)) << (problems.empty() ? "" : problems[0]);

    const struct {
        const char* what;
        void (*edit)(LinkSettings&, const std::string&);
        const char* says;
    } cases[] = {
        {"empty inbound", [](LinkSettings& s, const std::string&) { s.inbound_path.clear(); },
         "InboundPath is the board directory"},
        {"inbound .", [](LinkSettings& s, const std::string&) { s.inbound_path = ".\\"; },
         "InboundPath is the board directory"},
        {"inbound = attach", [](LinkSettings& s, const std::string& d) { s.attach_path = d + "/INBOUND/../INBOUND/"; },
         "InboundPath and AttachPath are one directory"},
        {"attach = board", [](LinkSettings& s, const std::string& d) { s.attach_path = d + "/"; },
         "the board directory and AttachPath are one directory"},
        {"mailer = outbound", [](LinkSettings& s, const std::string& d) { s.mailer_out_path = d + "/OUTBOUND/"; },
         "MailerOutPath and OutboundPath are one directory"},
        {"inbound in binkd's outbound", [](LinkSettings& s, const std::string& d) { s.inbound_path = d + "/bso/in/"; },
         "InboundPath "},
        {"attach in the work directory",
         [](LinkSettings& s, const std::string& d) { s.attach_path = d + "/INBOUND/VELTOTMP/"; },
         "is VeltoLink's work directory"},
    };
    for (const auto& c : cases) {
        problems.clear();
        LinkSettings s = good;
        c.edit(s, dir_.path());
        EXPECT_FALSE(check_board_dirs(s, &problems)) << c.what;
        bool said = false;
        for (const std::string& p : problems) said = said || p.find(c.says) != std::string::npos;
        EXPECT_TRUE(said) << c.what << ": " << (problems.empty() ? "" : problems[0]);
    }
}

}  // namespace
