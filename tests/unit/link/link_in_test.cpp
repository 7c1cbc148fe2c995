// VeltoLink in on a temporary board: bundles unpacked into fresh packets and
// deleted only after, damaged ones and bombs set aside, received files
// moved to the attach directory, never over anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "fixture/scoped.h"
#include "fixture/state_reset.h"
#include "kit/util.h"
#include "link/link.h"
#include "common/run.h"
#include "platform/platform.h"
#include "zip_maker.h"

namespace {

class LinkIn : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({[] { return static_cast<std::time_t>(0x6B000000); }, [] {}});
        for (const char* d : {"INBOUND", "FILES"}) fx::make_dirs(dir_ / d);
        s_.inbound_path = dir_ / "INBOUND/";
        s_.attach_path = dir_ / "FILES/";
    }
    std::vector<std::string> inbound() { return fx::list_dir(dir_ / "INBOUND"); }
    void put(const std::string& name, const zipfx::Bytes& b) { fx::write_file(dir_ / ("INBOUND/" + name), b); }
    zipfx::Bytes packet(const std::string& text) {
        fx::Packet p("2:250/1", "2:250/101");
        p.add_echo("VELTO.TEST", "2:250/1 00000001", {text});
        return p.bytes();
    }

    fx::ScopedCwd cwd_{dir_.path()};  // the journals live in the board directory
    LinkSettings s_;
    LinkRun run_{s_};
};

TEST_F(LinkIn, BundleBecomesFreshPacketsAndIsDeletedAfter) {
    const zipfx::Bytes p1 = packet("first"), p2 = packet("second");
    put("00fa0001.SU0", zipfx::zip({{"2db5db00.pkt", p1}, {"sub/dir/2db5db01.pkt", p2}}));
    // Packets of those names are there already, in any case: they are
    // passed by, never replaced.
    put("6B000000.PKT", zipfx::bytes_of("older"));
    put("6b000001.pkt", zipfx::bytes_of("older too"));
    EXPECT_EQ(link_in(run_), StepResult::clean);
    EXPECT_EQ(inbound(), (std::vector<std::string>{"6B000000.PKT", "6B000002.PKT", "6B000003.PKT", "6b000001.pkt"}));
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000000.PKT"), zipfx::bytes_of("older"));
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000002.PKT"), p1);
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000003.PKT"), p2);
    EXPECT_TRUE(fx::list_dir(dir_ / "FILES").empty());
}

TEST_F(LinkIn, ZipUnderAnotherNameIsMailOnlyWhenItHoldsOnlyPackets) {
    const zipfx::Bytes mail = zipfx::zip({{"2db5db00.pkt", packet("zip mail")}});
    const zipfx::Bytes files = zipfx::zip({{"nodelist.txt", zipfx::bytes_of("a list")}, {"x.pkt", packet("x")}});
    put("bundle.zip", mail);
    put("NODELIST.ZIP", files);
    EXPECT_EQ(link_in(run_), StepResult::clean);
    EXPECT_EQ(inbound(), (std::vector<std::string>{"6B000000.PKT"}));
    EXPECT_EQ(fx::list_dir(dir_ / "FILES"), (std::vector<std::string>{"NODELIST.ZIP"}));
    EXPECT_EQ(fx::read_file(dir_ / "FILES/NODELIST.ZIP"), files);
}

TEST_F(LinkIn, UnreadableBundlesAreSetAsideWithNothingUnpacked) {
    zipfx::Bytes text(300000, 'x');
    zipfx::Bytes good = zipfx::zip({{"a.pkt", packet("kept back")}, {"b.pkt", text}});
    zipfx::Bytes damaged = good;
    damaged[damaged.size() - 200] ^= 0xFF;  // the second entry's data
    zipfx::Bytes arc(200, 0x1A);            // an ARC archive: not for libarchive
    const struct {
        const char* name;
        zipfx::Bytes bytes;
        std::uint64_t max_bytes;
    } cases[] = {
        {"00fa0001.mo0", damaged, 256u << 20},
        {"00fa0001.tu1", arc, 256u << 20},
        {"00fa0001.we2", zipfx::zip({{"bomb.pkt", zipfx::Bytes(3u << 20, 0)}}), 2u << 20},
        {"00fa0001.th3", zipfx::Bytes(good.begin(), good.begin() + 100), 256u << 20},
    };
    for (const auto& c : cases) {
        put(c.name, c.bytes);
        s_.bundle_max_bytes = c.max_bytes;
        EXPECT_EQ(link_in(run_), StepResult::problems) << c.name;
        EXPECT_EQ(inbound(), (std::vector<std::string>{std::string(c.name) + ".BAD"})) << c.name;
        EXPECT_EQ(fx::read_file(dir_ / ("INBOUND/" + std::string(c.name) + ".BAD")), c.bytes) << c.name;
        // A .BAD is not looked at again.
        EXPECT_EQ(link_in(run_), StepResult::clean) << c.name;
        std::filesystem::remove(dir_ / ("INBOUND/" + std::string(c.name) + ".BAD"));
    }
}

TEST_F(LinkIn, BundleWithOtherFilesKeepsThemInItsBadCopy) {
    open_log();
    const zipfx::Bytes b = zipfx::zip({{"a.pkt", packet("mail")}, {"readme.txt", zipfx::bytes_of("text")}});
    put("00fa0001.fr0", b);
    EXPECT_EQ(link_in(run_), StepResult::problems);
    EXPECT_EQ(log_lines("!!!"), (std::vector<std::string>{base_ +
                                                          "INBOUND/00fa0001.fr0 holds files that are not packets "
                                                          "... renamed " +
                                                          base_ + "INBOUND/00fa0001.fr0.BAD."}));
    EXPECT_EQ(inbound(), (std::vector<std::string>{"00fa0001.fr0.BAD", "6B000000.PKT"}));
}

TEST_F(LinkIn, ReceivedFilesGoToTheAttachDirectoryNeverOverAFile) {
    open_log();
    put("report.txt", zipfx::bytes_of("new report"));
    put("photo.jpg", zipfx::bytes_of("jpeg"));
    put("00fa0001.sa0", {});                       // an empty bundle: deleted
    put("6a1c0001.pkt", zipfx::bytes_of("loose"));  // VeltoIn's
    put("VT00000001.TMP", zipfx::bytes_of("tmp"));  // named like our temporaries, but received
    fx::write_text(dir_ / "FILES/report.txt", "old report");
    EXPECT_EQ(link_in(run_), StepResult::problems);
    const std::string exists = "Received file " + base_ + "INBOUND/report.txt: " + base_ +
                               "FILES/report.txt exists already ... left in place.";
    EXPECT_EQ(log_lines("!!!"), std::vector<std::string>{exists});
    EXPECT_EQ(inbound(), (std::vector<std::string>{"6a1c0001.pkt", "report.txt"}));
    EXPECT_EQ(fx::read_text(dir_ / "FILES/VT00000001.TMP"), "tmp");
    EXPECT_EQ(fx::read_text(dir_ / "FILES/report.txt"), "old report");
    EXPECT_EQ(fx::read_text(dir_ / "FILES/photo.jpg"), "jpeg");

    // Without an attach directory a received file stays: the board directory
    // is no place for it (it could pose as POINTERS.IDX).
    s_.attach_path.clear();
    put("POINTERS.IDX", zipfx::bytes_of("not ours"));
    EXPECT_EQ(link_in(run_), StepResult::problems);
    EXPECT_EQ(
        log_lines("!!!"),
        (std::vector<std::string>{exists, "Received file " + base_ + "INBOUND/POINTERS.IDX stays: AttachPath is empty.",
                                  "Received file " + base_ + "INBOUND/report.txt stays: AttachPath is empty."}));
    EXPECT_TRUE(fx::file_exists(dir_ / "INBOUND/POINTERS.IDX"));
    EXPECT_FALSE(fx::file_exists(dir_ / "POINTERS.IDX"));
}

// Removals of the file whose name ends so fail, as for one the board's user cannot remove.
std::string g_kept;
int keep_file(platform::IoOp op, unsigned long, const char* name) {
    const std::string n = name;
    return op == platform::IoOp::unlink && n.ends_with(g_kept) ? EACCES : 0;
}

// A journal that cannot be finished to its end stays, and it holds the
// next run's step too (the step would write its next journal over it); once
// it can be finished, the next run does, and nothing is there twice.
TEST_F(LinkIn, AJournalThatCannotBeFinishedHoldsTheStep) {
    const zipfx::Bytes p = packet("one");
    const struct {
        const char* received;  // the file in the inbound
        const char* kept;      // the one that cannot be removed
    } cases[] = {
        {"00fa0001.su0", "LINKIN.JNL"},
        {"00fa0001.mo0", "/INBOUND/00fa0001.mo0"},
        {"report1.txt", "LINKIN.JNL"},
        {"report2.txt", "/INBOUND/report2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.received) + ", " + c.kept + " kept");
        const bool bundle = std::string(c.received).find(".txt") == std::string::npos;
        const zipfx::Bytes bytes = bundle ? zipfx::zip({{"a.pkt", p}}) : zipfx::bytes_of(c.received);
        put(c.received, bytes);
        g_kept = c.kept;
        platform::set_io_hooks({keep_file});
        EXPECT_EQ(link_in(run_), StepResult::problems);
        LinkRun next(s_);
        EXPECT_EQ(finish_in_journal(next), StepResult::held);
        EXPECT_TRUE(fx::file_exists(dir_ / kInJournal));

        platform::set_io_hooks({});
        LinkRun last(s_);
        EXPECT_EQ(finish_in_journal(last), StepResult::clean);
        EXPECT_EQ(link_in(last), StepResult::clean);
        EXPECT_FALSE(fx::file_exists(dir_ / kInJournal));
        const std::vector<std::string> left = inbound();
        if (bundle) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(fx::read_file(dir_ / ("INBOUND/" + left[0])), p);
            std::filesystem::remove(dir_ / ("INBOUND/" + left[0]));
        } else {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(fx::read_file(dir_ / ("FILES/" + std::string(c.received))), bytes);
        }
    }
}

// A write that fails while a bundle is unpacked (a full disk), at every
// point of a clean run in turn, and then a run as the next round starts one
// (journal first, stale temporaries removed): in the end the packets are
// there exactly once, the bundle, the journal and every temporary gone.
TEST_F(LinkIn, AFailureAnywhereIsFinishedByTheNextRun) {
    const zipfx::Bytes b = zipfx::zip({{"a.pkt", packet("one")}, {"b.pkt", packet("two")}});
    auto run = [&](unsigned long at) {
        fx::reset_all_state();
        platform::set_clock({[] { return static_cast<std::time_t>(0x6B000000); }, [] {}});
        platform::IoFault f;
        f.at = at;
        f.error = 28;  // ENOSPC
        platform::set_io_fault(f);
        LinkRun round(s_);
        StepResult result = finish_in_journal(round);
        if (goes_on(result)) {
            remove_stale_temporaries_in({s_.inbound_path});
            add_part(result, link_in(round));
        }
        unsigned long points = platform::io_points();
        platform::reset_io_faults();
        return std::make_pair(result, points);
    };
    put("00fa0001.su0", b);
    const unsigned long points = run(0).second;
    ASSERT_GT(points, 5u);
    const std::vector<std::string> whole = {"6B000000.PKT", "6B000001.PKT"};
    ASSERT_EQ(inbound(), whole);
    for (unsigned long at = 1; at <= points; ++at) {
        for (const std::string& n : inbound()) std::filesystem::remove(dir_ / ("INBOUND/" + n));
        put("00fa0001.su0", b);
        (void)run(at);
        std::vector<std::string> left = inbound();
        // Never lost: the bundle goes only once both packets are in.
        bool bundle = std::find(left.begin(), left.end(), "00fa0001.su0") != left.end();
        if (!bundle) {
            EXPECT_TRUE(std::includes(left.begin(), left.end(), whole.begin(), whole.end())) << "fault at " << at;
        }
        EXPECT_EQ(run(0).first, StepResult::clean) << "fault at " << at;
        EXPECT_EQ(inbound(), whole) << "fault at " << at;
        EXPECT_FALSE(fx::file_exists(dir_ / kInJournal)) << "fault at " << at;
    }
}

}  // namespace
