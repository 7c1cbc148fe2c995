// The state files every program trusts at its start (VELTO.JNL, VELTO.LCK)
// planted or damaged: a name outside the board's directories, or not of the
// kind its entry moves, stops the run with a line naming it, and nothing
// anywhere is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "import_round.h"
#include "importer/progress.h"

namespace {

using S = std::vector<std::string>;

// One damaged journal: the entry's fields are parted by tabs, its first letter gives the kind of
// move, and program is the one started on it.
struct Planted {
    const char* what;
    std::string line;  // the journal's entry; OUTSIDE stands for the outside directory
    const char* program;
};

// Replaces every occurrence, going on behind the text just put in, so a `to` that itself contains
// `from` is not replaced again without end. `from` must not be empty: an empty one is found at
// every position and the loop would never finish.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Each case gets a fresh board and a fresh outside directory, so what one program did cannot hide
// or cause a failure in the next. The journals are well formed but for the names in their one
// entry, which leaves the name as the reason for the stop.
TEST(StateFiles, JournalNamingAnythingButTheBoardsOwnFilesStopsTheRunHavingTouchedNothing) {
    const Planted cases[] = {
        {"R over a file outside", "R\tVT00000001.TMP\tOUTSIDE/victim", "VeltoOut"},
        {"R over a file outside, its temporary beside it", "R\tOUTSIDE/VT00000001.TMP\tOUTSIDE/12.LNK", "VeltoIn"},
        {"P moving an outside file in", "P\tOUTSIDE/VT00000001.TMP\tOUTBOUND\\00000001.PKT", "VeltoOut"},
        {"P by a climb out of the outbound", "P\tOUTBOUND\\..\\..\\VT00000001.TMP\tOUTBOUND\\00000001.PKT", "VeltoIn"},
        {"R over the configuration", "R\tVT00000001.TMP\tVELTO.CFG", "VeltoOut"},
        {"M onto a name that is no stored message", "M\tMAILER\\VT00000001.TMP\tMAILER\\VELTO.CFG", "VeltoIn"},
        {"P into the message base", "P\tMSGBASE\\VT00000001.TMP\tMSGBASE\\00000001.PKT", "VeltoOut"},
        {"M with a control byte", "M\tMAILER\\VT00000001.TMP\tMAILER\\1.MSG\r", "VeltoIn"},
        {"T into a link file outside", "T\tOUTSIDE/VT00000001.TMP\tOUTSIDE/12.LNK\t0", "VeltoIn"},
        {"T into a file that is no link file", "T\tMSGBASE\\VT00000001.TMP\tMSGBASE\\3.MID\t0", "VeltoOut"},
        {"R over a file outside, VeltoLink first", "R\tVT00000001.TMP\tOUTSIDE/victim", "VeltoLink"},
        {"P moving an outside file in, VeltoLink first", "P\tOUTSIDE/VT00000001.TMP\tOUTBOUND\\00000001.PKT",
         "VeltoLink"},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        fx::TempDir outside;
        const bool link = std::string(c.program) == "VeltoLink";
        // Whatever is not VeltoOut runs on the importer's configuration, VeltoLink too, which also
        // gets a hub address and the argument "in". The address must be set before the write below
        // to reach VELTO.CFG.
        fx::TempBoard b(std::string(c.program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
        if (link) b.cfg.set("HUBAddress", "2:250/1");
        b.cfg.write(b.dir.path());
        fx::write_text(outside / "victim", "outside");
        fx::write_text(outside / "12.LNK", "outside link");
        fx::write_text(outside / "VT00000001.TMP", "planted");
        // A temporary lies in the board's own directory and in the three below it, so entries that
        // name one of these are refused with their source in place, not because it is missing.
        for (const char* d : {"", "OUTBOUND/", "MAILER/", "MSGBASE/"})
            fx::write_text(b.dir / (std::string(d) + "VT00000001.TMP"), "planted");
        // The outside path is known only now. With an outside directory /tmp/x, the first case
        // becomes R, VT00000001.TMP, /tmp/x/victim, set between the heading line and END 1, the
        // count of its single entry.
        const std::string line = replaced(c.line, "OUTSIDE", outside.path());
        const std::string journal = "VELTO JOURNAL 1\n" + line + "\nEND 1\n";
        fx::write_text(b.dir / "VELTO.JNL", journal);
        // Taken after the configuration is written and before the launch, for the comparison
        // below: one case aims its move at this very file.
        const std::string cfg = fx::read_text(b.dir / "VELTO.CFG");

        fx::RunResult r = link ? b.launch(c.program, {}, {"in"}) : b.launch(c.program);
        // The exit code alone would not prove the refusal, as the binkd round trip expects 1 from
        // VeltoOut and VeltoIn runs that went well too. The log lines below tell the two apart.
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string log = fx::read_text(b.dir / "VELTO.LOG");
        EXPECT_NE(log.find(" !!! VELTO.JNL names "), std::string::npos) << log;
        EXPECT_NE(log.find("; nothing was changed ... exiting.\n"), std::string::npos) << log;
        // The refused journal has to stay byte for byte; a run that deleted it would leave the
        // next start nothing to stop at.
        EXPECT_EQ(fx::read_text(b.dir / "VELTO.JNL"), journal);
        EXPECT_EQ(fx::read_text(b.dir / "VELTO.CFG"), cfg);
        // The whole listing is compared, so a temporary moved away shows as well as a file added.
        // The names stand in byte order: digits, capitals, small letters.
        EXPECT_EQ(fx::list_dir(outside.path()), (std::vector<std::string>{"12.LNK", "VT00000001.TMP", "victim"}));
        EXPECT_EQ(fx::read_text(outside / "victim"), "outside");
        EXPECT_EQ(fx::read_text(outside / "12.LNK"), "outside link");
        // A P entry carried out would have left 00000001.PKT here.
        EXPECT_EQ(fx::list_dir(b.dir / "OUTBOUND"), std::vector<std::string>{"VT00000001.TMP"});
        EXPECT_EQ(fx::list_dir(b.dir / "MAILER"), std::vector<std::string>{"VT00000001.TMP"});
    }
}

// A sound journal of a stopped VeltoOut run is completed by whichever
// program starts next, each entry in the directory of its kind.
TEST(StateFiles, SoundJournalIsCompletedByEachProgram) {
    for (const char* program : {"VeltoOut", "VeltoIn", "VeltoLink"}) {
        SCOPED_TRACE(program);
        const bool link = std::string(program) == "VeltoLink";
        fx::TempBoard b(std::string(program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
        if (link) b.cfg.set("HUBAddress", "2:250/1");
        b.cfg.write(b.dir.path());
        // Each temporary has a text of its own, so the checks at the end show not only that a
        // target exists but that it came from the right source.
        fx::write_text(b.dir / "VT00000001.TMP", "pointers");
        fx::write_text(b.dir / "MSGBASE/VT00000002.TMP", "links");
        fx::write_text(b.dir / "OUTBOUND/VT00000003.TMP", "packet");
        fx::write_text(b.dir / "MAILER/VT00000004.TMP", "netmail");
        // The entries name their files with backslashes while the test creates and reads them with
        // slashes, so the programs' path conversion is exercised as well. END must give the number
        // of entries, here 4.
        fx::write_text(b.dir / "VELTO.JNL", "VELTO JOURNAL 1\n"
                                            "R\tVT00000001.TMP\tPOINTERS.IDX\n"
                                            "R\tMSGBASE\\VT00000002.TMP\tMSGBASE\\3.LNK\n"
                                            "P\tOUTBOUND\\VT00000003.TMP\tOUTBOUND\\0000A001.PKT\n"
                                            "M\tMAILER\\VT00000004.TMP\tMAILER\\7.MSG\n"
                                            "END 4\n");
        (void)(link ? b.launch(program, {}, {"in"}) : b.launch(program));
        // The run's exit code is dropped above; whether the journal was completed is read from the
        // log and the files.
        const std::string log = fx::read_text(b.dir / "VELTO.LOG");
        EXPECT_NE(log.find("Completing the run that was stopped after VELTO.JNL was written."), std::string::npos)
            << log;
        // A journal left behind would be taken up again at the next start, with its temporaries
        // already moved.
        EXPECT_FALSE(fx::file_exists(b.dir / "VELTO.JNL"));
        EXPECT_EQ(fx::read_text(b.dir / "POINTERS.IDX"), "pointers");
        EXPECT_EQ(fx::read_text(b.dir / "MSGBASE/3.LNK"), "links");
        EXPECT_EQ(fx::read_text(b.dir / "OUTBOUND/0000A001.PKT"), "packet");
        EXPECT_EQ(fx::read_text(b.dir / "MAILER/7.MSG"), "netmail");
    }
}

// A POINTERS.IDX that is there but gives no serial is no first run: either
// program stops at it (exit code 1, the line saying why) with nothing sent,
// filed or written.
TEST(StateFiles, PointersThatCannotBeReadStopTheRunHavingChangedNothing) {
    // The "2 bytes" in the first line is the size of the {1, 2} written below; change one and the
    // other must follow.
    struct Case {
        const char* what;
        bool directory;
        const char* line;
    } cases[] = {
        {"too short", false, " !!! POINTERS.IDX is damaged (2 bytes, too short for its serial)... exiting.\n"},
        {"a directory", true, " !!! POINTERS.IDX exists but cannot be read... exiting.\n"},
    };
    for (const Case& c : cases) {
        for (const char* program : {"VeltoOut", "VeltoIn"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + program);
            round_fx::RoundBoard b;  // VeltoIn's round; VeltoOut has its new local messages to send
            const bool out = std::string(program) == "VeltoOut";
            // This replaces the whole configuration, so it has to come before the write to
            // VELTO.CFG further down.
            if (out) b.cfg = fx::exporter_config(b.dir.path());
            b.packet(round_fx::round_packet());
            const std::string idx = b.dir / "POINTERS.IDX";
            if (c.directory)
                fx::make_dirs(idx);
            else
                fx::write_file(idx, {1, 2});
            b.cfg.write(b.dir.path());
            // Collects names only, not contents. The MSGBASE/ prefix keeps a file of the base
            // apart from one of the same name in the board's directory; log and lock are left out
            // because a stopped run may still write them.
            const auto files = [&] {  // the board's own and its base's, but the log and the lock
                std::vector<std::string> names = fx::list_dir(b.dir.path());
                for (const std::string& n : fx::list_dir(b.msgbase())) names.push_back("MSGBASE/" + n);
                std::erase(names, "VELTO.LOG");
                std::erase(names, "VELTO.LCK");
                return names;
            };
            // Must follow the packet, the index and the configuration, or the test's own files
            // would count as changes made by the run.
            const std::vector<std::string> before = files();

            fx::RunResult r = b.launch(program);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            const std::string log = fx::read_text(b.dir / "VELTO.LOG");
            // Tested at the end of the log, not anywhere in it: a line after this one would mean
            // the run had gone on.
            EXPECT_TRUE(log.ends_with(c.line)) << log;  // the run's last word
            EXPECT_EQ(files(), before);
            if (!c.directory) {
                EXPECT_EQ(fx::read_file(idx), (fx::Bytes{1, 2}));
            }
            EXPECT_EQ(fx::list_dir(b.dir / "OUTBOUND"), std::vector<std::string>{});
            EXPECT_EQ(fx::list_dir(b.mailer()), std::vector<std::string>{});
            // The packet must still wait in the inbound, so that a later run can file it.
            EXPECT_EQ(b.inbound_files(), std::vector<std::string>{"00000001.PKT"});
            EXPECT_TRUE(b.new_messages(3).empty());
        }
    }
}

// Opening such a name carelessly does harm in different ways: through a dangling link it creates
// the target outside, through a good link it can alter that file, and on a FIFO it can block until
// the other end is opened.
TEST(StateFiles, LockThatIsNoPlainFileStopsTheRunAndCreatesNothing) {
    for (const char* kind : {"a link to a file that is not there", "a link to a file", "a FIFO", "a directory"}) {
        for (const char* program : {"VeltoOut", "VeltoIn"}) {
            SCOPED_TRACE(std::string(kind) + ", " + program);
            fx::TempDir outside;
            fx::TempBoard b(std::string(program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
            b.cfg.write(b.dir.path());
            const std::string lock = b.dir / "VELTO.LCK", target = outside / "target";
            const std::string k = kind;
            // An exact match, so the other link kind stays without its target.
            if (k == "a link to a file") fx::write_text(target, "outside");
            // rfind with position 0 tests the beginning only: both link kinds match, "a FIFO" and
            // "a directory" do not.
            if (k.rfind("a link", 0) == 0) {
                ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
            } else if (k == "a FIFO") {
                ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
            } else {
                ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
            }

            fx::RunResult r = b.launch(program);
            EXPECT_EQ(r.exit_code, 1);
            // Looked for in the program's output, not in VELTO.LOG as in the other tests here.
            EXPECT_NE(r.out.find("VELTO.LCK: cannot create the board's lock file ("), std::string::npos) << r.out;
            // For the dangling link the outside directory must stay empty; a "target" in it would
            // mean the lock was created through the link.
            EXPECT_EQ(fx::list_dir(outside.path()),
                      k == "a link to a file" ? std::vector<std::string>{"target"} : std::vector<std::string>{});
            if (k == "a link to a file") {
                EXPECT_EQ(fx::read_text(target), "outside");
            }
        }
    }
}

// One record of a progress file: type, payload length, payload, check sum.
void put_record(fx::Bytes& out, std::uint8_t type, const fx::Bytes& payload) {
    // The record is built apart from `out` because its check sum covers type, length and payload,
    // but no earlier record. A payload of 16 bytes gives 1 + 4 + 16 = 21 bytes summed and 25
    // appended.
    fx::Bytes r{type};
    fx::put32(r, static_cast<std::uint32_t>(payload.size()));
    r.insert(r.end(), payload.begin(), payload.end());
    fx::put32(r, static_cast<std::uint32_t>(progress::check_sum(r.data(), r.size())));
    out.insert(out.end(), r.begin(), r.end());
}

// Low half first: 190 is stored as 190 then 0, and 2^32 + 5 as 5 then 1.
fx::Bytes u64(std::uint64_t v) {
    fx::Bytes b;
    fx::put32(b, static_cast<std::uint32_t>(v));
    fx::put32(b, static_cast<std::uint32_t>(v >> 32));
    return b;
}

// The progress files are built by hand with the importer's own check sum function, so their sums
// match and the run has to stop at the name, or at the link, instead.
TEST(StateFiles, ProgressFileNamingAnythingButOurOwnStopsTheRunHavingTouchedNothing) {
    struct Case {
        const char* what;
        std::string packet;   // as the first record names it
        std::string pending;  // the temporary a netmail record names ("" none)
        const char* line;
        bool as_link = false;  // the progress file a symbolic link to one outside
    };
    const std::string victim = "OUTSIDE/victim";
    const Case cases[] = {
        {"a netmail temporary outside", "INBOUND\\00000001.PKT", victim,
         "names a file that is not a temporary of MailerOutPath: OUTSIDE/victim"},
        {"one climbing out of MailerOutPath", "INBOUND\\00000001.PKT", "MAILER\\..\\VELTO.CFG",
         "names a file that is not a temporary of MailerOutPath: MAILER\\..\\VELTO.CFG"},
        {"a stored message, no temporary", "INBOUND\\00000001.PKT", "MAILER\\1.MSG",
         "names a file that is not a temporary of MailerOutPath: MAILER\\1.MSG"},
        {"a packet outside the inbound", "OUTSIDE/00000001.PKT", "",
         "names a packet that is not one of InboundPath: OUTSIDE/00000001.PKT"},
        {"a link to a file outside", "INBOUND\\00000001.PKT", "", "is a symbolic link", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::TempDir outside;
        round_fx::RoundBoard b;
        b.packet(round_fx::round_packet());
        fx::write_text(outside / "victim", "outside");
        fx::write_text(b.dir / "MAILER/1.MSG", "the mailer's");
        const std::string out = outside.path();
        // `ident` becomes the payload of the first record: a 64-bit 0, the check sum of no bytes
        // in 64 bits, then the packet's name.
        fx::Bytes vip, ident = u64(0), pending = u64(190);
        const fx::Bytes zero = u64(progress::check_sum(nullptr, 0));
        ident.insert(ident.end(), zero.begin(), zero.end());
        fx::put_str(ident, replaced(c.packet, "OUTSIDE", out), false);
        put_record(vip, 1, ident);
        // An empty name leaves the file with its first record only, so the packet name or the link
        // is what gets judged.
        if (!c.pending.empty()) {
            fx::put_str(pending, replaced(c.pending, "OUTSIDE", out), false);
            put_record(vip, 7, pending);
        }
        if (c.as_link) {
            vip.push_back(0x07);  // a torn tail: cut at the start if it were ours
            fx::write_file(outside / "progress", vip);
            ASSERT_EQ(::symlink((outside / "progress").c_str(), (b.dir / "00000001.VIP").c_str()), 0);
        } else {
            fx::write_file(b.dir / "00000001.VIP", vip);
        }

        fx::RunResult r = b.run();
        EXPECT_EQ(r.exit_code, 1) << r.out;
        const std::string log = fx::read_text(b.dir / "VELTO.LOG");
        // The expected line goes through the same replacement as the record, since the log must
        // repeat the name as the progress file gives it.
        EXPECT_NE(
            log.find(" !!! 00000001.VIP " + replaced(c.line, "OUTSIDE", out) + "; nothing was changed ... exiting.\n"),
            std::string::npos)
            << log;
        // In the link case this reads through the link, so a cut or an addition to the file
        // outside would show here.
        EXPECT_EQ(fx::read_file(b.dir / "00000001.VIP"), vip);
        EXPECT_EQ(fx::read_text(outside / "victim"), "outside");
        // The target of the "stored message" case: it lies in the right directory but is not a
        // temporary.
        EXPECT_EQ(fx::read_text(b.dir / "MAILER/1.MSG"), "the mailer's");
        // The climbing case points at VELTO.CFG; its [Areas] section still being there shows the
        // file was neither removed nor overwritten with a netmail.
        EXPECT_NE(fx::read_text(b.dir / "VELTO.CFG").find("[Areas]"), std::string::npos);
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
        EXPECT_TRUE(b.new_messages(3).empty());
    }
}

}  // namespace
