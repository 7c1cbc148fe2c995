// The progress file (<packet>.VIP) under damage: its last record cut short
// at every length or a stray byte behind it, as a crash or a torn write
// leaves it. The next run settles what the sound records prove and brings
// in the rest: every message of the round once, in one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "import_round.h"

namespace {

using round_fx::RoundBoard;
using S = std::vector<std::string>;

// Where the whole records of a progress file end, first to last.
std::vector<std::size_t> record_ends(const fx::Bytes& v) {
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at + 9 <= v.size();) {
        const std::size_t len =
            v[at + 1] | v[at + 2] << 8 | v[at + 3] << 16 | static_cast<std::size_t>(v[at + 4]) << 24;
        if (at + 9 + len > v.size()) break;
        at += 9 + len;
        ends.push_back(at);
    }
    return ends;
}

// The point after the first one of op on a name holding part, from after.
std::string point_after(const std::vector<round_fx::Point>& ps, std::size_t from, const std::string& op,
                        const std::string& part, std::size_t* at = nullptr) {
    for (std::size_t i = from; i + 1 < ps.size(); ++i)
        if (ps[i].op == op && ps[i].name.find(part) != std::string::npos) {
            if (at) *at = i;
            return ps[i + 1].number;
        }
    ADD_FAILURE() << op << " " << part;
    return "0";
}

struct StopCase {
    const char* what;
    std::string point;     // the run is ended there (a kill), the last record written
    bool provable = true;  // what the torn record said is still known from the files
};

TEST(ImportProgress, LastRecordCutAtEveryLengthOrAStrayByteLosesAndDoublesNothing) {
    round_fx::FastBoards fast;
    std::vector<round_fx::Point> ps;
    {
        RoundBoard probe;
        probe.packet(round_fx::round_packet());
        probe.run({{"VELTO_FAULT_LOG", probe.dir / "trace"}});
        ps = round_fx::points_of(probe.dir / "trace");
    }
    std::size_t link = 0, mes = 0;
    const StopCase cases[] = {
        // The record that a netmail is about to get its .MSG name.
        {"netmail pending",
         [&] {
             std::string p = point_after(ps, 0, "link", "MAILER/", &link);
             return ps[link].number;
         }()},
        // The record that it got it: the .MSG is there, its temporary gone.
        {"netmail done",
         [&] {
             std::size_t unlink = 0, logged = 0;
             (void)point_after(ps, link, "unlink", "MAILER/", &unlink);
             (void)point_after(ps, unlink, "write", "VELTO.LOG", &logged);
             return ps[logged].number;
         }()},
        // How many headers went into an area, before its files are synced.
        {"area done",
         [&] {
             (void)point_after(ps, 0, "write", ".MES", &mes);
             return point_after(ps, mes, "sync", ".VIP");
         }()},
        // The headers an area's appends hold, written before them.
        {"header piece",
         [&] {
             std::size_t at = 0;
             (void)point_after(ps, mes, "write", ".VIP", &at);
             return ps[at].number;
         }(),
         false},
        // The packet's last area done and its links saved: the packet about to go.
        {"packet about to go",
         [&] {
             std::size_t at = 0;
             (void)point_after(ps, 0, "unlink", "INBOUND/", &at);
             return ps[at].number;
         }()},
    };
    for (const StopCase& c : cases) {
        fx::Bytes whole;
        std::size_t last_len = 0;
        {
            RoundBoard b;
            b.packet(round_fx::round_packet());
            EXPECT_EQ(b.run({{"VELTO_FAULT_AT", c.point}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
            whole = fx::read_file(b.dir / "00000001.VIP");
            std::vector<std::size_t> ends = record_ends(whole);
            ASSERT_GE(ends.size(), 2u) << c.what;
            ASSERT_EQ(ends.back(), whole.size()) << c.what;
            last_len = ends.back() - ends[ends.size() - 2];
        }
        // cut = 0: one stray byte after the whole last record.
        for (std::size_t cut = 0; cut <= last_len; ++cut) {
            SCOPED_TRACE(std::string(c.what) +
                         (cut ? ", last record cut by " + std::to_string(cut) : ", a stray byte"));
            RoundBoard b;
            b.packet(round_fx::round_packet());
            EXPECT_EQ(b.run({{"VELTO_FAULT_AT", c.point}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
            fx::Bytes v = fx::read_file(b.dir / "00000001.VIP");
            ASSERT_EQ(v.size(), whole.size());
            if (cut == 0)
                v.push_back(0x07);
            else
                v.resize(v.size() - cut);
            fx::write_file(b.dir / "00000001.VIP", v);
            fx::RunResult r = b.run();
            EXPECT_EQ(r.exit_code, 1) << r.err;
            if (c.provable || cut == 0) {
                round_fx::expect_round_complete(b);
                continue;
            }
            // The record that names the headers is torn: they count as
            // the board's own, and the rerun files their messages again.
            EXPECT_EQ(b.inbound_files(), S{});
            for (const auto& [token, n] : round_fx::token_counts(b)) {
                EXPECT_GE(n, 1) << token;
                EXPECT_LE(n, 2) << token;
            }
            EXPECT_EQ(round_fx::token_counts(b).size(), std::size_t{round_fx::kRoundMessages});
        }
    }
}

// A netmail whose record of being handed over is torn, and whose .MSG is no
// longer in MailerOutPath (the mailer took it, or it never got there): what
// cannot be proved is handed over again, never dropped.
TEST(ImportProgress, PendingNetmailThatCannotBeProvedIsHandedOverAgain) {
    std::vector<round_fx::Point> ps;
    {
        RoundBoard probe;
        probe.packet(round_fx::round_packet());
        probe.run({{"VELTO_FAULT_LOG", probe.dir / "trace"}});
        ps = round_fx::points_of(probe.dir / "trace");
    }
    std::size_t link = 0, unlink = 0, logged = 0;
    (void)point_after(ps, 0, "link", "MAILER/", &link);
    (void)point_after(ps, link, "unlink", "MAILER/", &unlink);
    (void)point_after(ps, unlink, "write", "VELTO.LOG", &logged);
    RoundBoard b;
    b.packet(round_fx::round_packet());
    EXPECT_EQ(b.run({{"VELTO_FAULT_AT", ps[logged].number}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    ASSERT_EQ(b.mailer_files(), S{"1.MSG"});
    std::filesystem::remove(b.mailer() + "/1.MSG");
    fx::Bytes v = fx::read_file(b.dir / "00000001.VIP");
    v.resize(v.size() - 1);
    fx::write_file(b.dir / "00000001.VIP", v);
    b.run();
    round_fx::expect_round_complete(b);
}

// Two packets whose names differ only in case, both kept by an area that
// cannot be opened: each is read as itself and keeps a progress file of its
// own, so that the rerun files only what each did not bring in.
TEST(ImportProgress, PacketsWhoseNamesDifferOnlyInCaseKeepProgressOfTheirOwn) {
    const std::pair<const char*, const char*> spellings[] = {{"0000000A.PKT", "0000000a.pkt"},
                                                             {"0000000a.PKT", "0000000A.pkt"}};
    for (const auto& [first, second] : spellings) {
        SCOPED_TRACE(std::string(first) + " and " + second);
        RoundBoard b;
        b.packet(round_fx::round_packet(), first);
        fx::Packet other = im::Board::hub_packet();
        other.add_echo("ECHO1", "2:250/1 00000020", {"m10"});
        other.add_echo("ECHO2", "", {"m11"});
        other.add_echo("ECHO1", "", {"m12"});
        b.packet(other, second);
        std::filesystem::rename(b.msgbase() + "/4.MES", b.msgbase() + "/4.MES.away");
        b.run();
        std::map<std::string, int> want;
        for (int k = 1; k <= 12; ++k) want[round_fx::token(k)] = 1;
        std::map<std::string, int> so_far = want;
        for (const char* in_echo2 : {"m4", "m7", "m11"}) so_far.erase(in_echo2);
        EXPECT_EQ(round_fx::token_counts(b), so_far);
        S kept{first, second};
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(b.inbound_files(), kept);

        std::filesystem::rename(b.msgbase() + "/4.MES.away", b.msgbase() + "/4.MES");
        b.run();
        EXPECT_EQ(round_fx::token_counts(b), want);
        EXPECT_EQ(b.inbound_files(), S{});
        for (const std::string& f : fx::list_dir(b.dir.path())) EXPECT_EQ(f.find(".VIP"), std::string::npos) << f;
    }
}

// VeltoIn stopped after filing into ECHO1, before its links were saved. The
// next start cannot save them either: the packet stays with its progress, so
// that a later start completes them; nothing is filed twice.
TEST(ImportProgress, LinksTheStartCannotCompleteKeepThePacket) {
    auto board = [] {
        auto b = std::make_unique<im::Board>();
        b->seed();
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", "2:250/1 00000001", {"m1"});
        p.add_echo("ECHO1", "2:250/1 00000002", {"m2"});
        b->packet(p);
        return b;
    };
    const auto rename_of_links = [](const std::string& trace) {
        for (const round_fx::Point& p : round_fx::points_of(trace))
            if (p.op == "rename" && p.name == "MSGBASE/3.LNK") return p.number;
        return std::string();
    };
    std::string in_stop, start_fail;
    {
        auto probe = board();
        probe->run({{"VELTO_FAULT_LOG", probe->dir / "trace"}});
        in_stop = rename_of_links(probe->dir / "trace");
        auto second = board();
        ASSERT_EQ(second->run({{"VELTO_FAULT_AT", in_stop}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
        second->run({{"VELTO_FAULT_LOG", second->dir / "trace"}});
        start_fail = rename_of_links(second->dir / "trace");
    }
    ASSERT_FALSE(in_stop.empty());
    ASSERT_FALSE(start_fail.empty());

    auto b = board();
    EXPECT_EQ(b->run({{"VELTO_FAULT_AT", in_stop}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    b->run({{"VELTO_FAULT_AT", start_fail}, {"VELTO_FAULT", "eio"}});
    const std::vector<std::string> log = b->log();
    EXPECT_EQ(log.at(log.size() - 2), im::error("An error has been found in " + b->pkt() + "."))
        << fx::read_text(b->dir / "VELTO.LOG");
    EXPECT_EQ(b->inbound_files(), S{"00000001.PKT"});
    EXPECT_TRUE(fx::file_exists(b->dir / "00000001.VIP"));

    b->run();
    EXPECT_EQ(b->inbound_files(), S{});
    EXPECT_FALSE(fx::file_exists(b->dir / "00000001.VIP"));
    EXPECT_EQ(im::first_lines(b->new_messages(3)), (S{"m1", "m2"}));
    EXPECT_EQ(b->links(3), fx::link_file({{im::kHub, 1, 2}, {im::kHub, 2, 3}}));
}

// VeltoIn stopped after filing into ECHO1, before its links were saved; then
// VeltoOut sent ECHO1's local message and was stopped once its journal was
// written. The next VeltoIn completes VeltoOut's run first and builds its own
// link records on the link file that run left, so that neither run's records
// are lost.
TEST(ImportProgress, RecoveryBuildsOnTheLinksOfACommittedVeltoOutRun) {
    auto board = [] {
        auto b = std::make_unique<im::Board>();
        b->cfg.set("HUBAddress", "2:250/1").set("OriginLine", "Velto Test Board");
        b->area(3, {fx::local_message("Ann Lee", "All", "Local", {"#local#"})});
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", "2:250/1 00000001", {"m1"});
        p.add_echo("ECHO1", "2:250/1 00000002", {"m2"});
        b->packet(p);
        return b;
    };
    // The points at which each run is stopped, from a probe of the same steps.
    std::string in_stop, out_stop;
    {
        auto probe = board();
        probe->run({{"VELTO_FAULT_LOG", probe->dir / "trace"}});
        for (const round_fx::Point& p : round_fx::points_of(probe->dir / "trace"))
            if (p.op == "rename" && p.name == "MSGBASE/3.LNK") in_stop = p.number;
        auto second = board();
        ASSERT_EQ(second->run({{"VELTO_FAULT_AT", in_stop}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
        second->launch("VeltoOut", {{"VELTO_FAULT_LOG", second->dir / "trace"}});
        for (const round_fx::Point& p : round_fx::points_of(second->dir / "trace"))
            if (p.op == "rename" && p.name == "VELTO.JNL") out_stop = std::to_string(std::stoul(p.number) + 1);
    }
    ASSERT_FALSE(in_stop.empty());
    ASSERT_FALSE(out_stop.empty());

    auto b = board();
    EXPECT_EQ(b->run({{"VELTO_FAULT_AT", in_stop}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    EXPECT_TRUE(fx::file_exists(b->dir / "00000001.VIP"));
    EXPECT_EQ(b->launch("VeltoOut", {{"VELTO_FAULT_AT", out_stop}, {"VELTO_FAULT", "exit"}}).exit_code, 99);
    EXPECT_TRUE(fx::file_exists(b->dir / "VELTO.JNL"));
    fx::RunResult r = b->run();
    EXPECT_EQ(r.exit_code, 1) << r.err;

    const std::vector<std::string> log = b->log();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        im::normal("Completing the run that was stopped after VELTO.JNL was written.")),
              log.end())
        << fx::read_text(b->dir / "VELTO.LOG");
    EXPECT_FALSE(fx::file_exists(b->dir / "VELTO.JNL"));
    EXPECT_EQ(b->inbound_files(), S{});
    EXPECT_EQ(fx::list_dir(b->dir / "OUTBOUND"), S{"00000005.PKT"});
    EXPECT_EQ(im::first_lines(b->new_messages(3)), (S{"m1", "m2"}));
    // Every message of ECHO1 has its record: the one VeltoOut sent, and both filed.
    std::vector<std::string> records;
    for (const LinkRecord& l : fx::read_links(b->links(3)))
        records.push_back(std::to_string(l.origin.zone) + ":" + std::to_string(l.origin.net) + "/" +
                          std::to_string(l.origin.node) + " " + std::to_string(l.serial) + " #" +
                          std::to_string(l.msg_number));
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (S{"2:250/1 1 #2", "2:250/1 2 #3", "2:250/6 " + std::to_string(fx::kNow) + " #1"}));
}

}  // namespace
