// The state files every program trusts at its start (VELTO.JNL, VELTO.LCK)
// planted or damaged: a name outside the board's directories, or not of the
// kind its entry moves, stops the run with a line naming it, and nothing
// anywhere is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture/e2e_board.h"

namespace {

struct Planted {
    const char* what;
    std::string line;  // the journal's entry; OUTSIDE stands for the outside directory
    const char* program;
};

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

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
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        fx::TempDir outside;
        fx::TempBoard b(std::string(c.program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
        b.cfg.write(b.dir.path());
        fx::write_text(outside / "victim", "outside");
        fx::write_text(outside / "12.LNK", "outside link");
        fx::write_text(outside / "VT00000001.TMP", "planted");
        for (const char* d : {"", "OUTBOUND/", "MAILER/", "MSGBASE/"})
            fx::write_text(b.dir / (std::string(d) + "VT00000001.TMP"), "planted");
        const std::string line = replaced(c.line, "OUTSIDE", outside.path());
        const std::string journal = "VELTO JOURNAL 1\n" + line + "\nEND 1\n";
        fx::write_text(b.dir / "VELTO.JNL", journal);
        const std::string cfg = fx::read_text(b.dir / "VELTO.CFG");

        fx::RunResult r = b.launch(c.program);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        const std::string log = fx::read_text(b.dir / "VELTO.LOG");
        EXPECT_NE(log.find(" !!! VELTO.JNL names "), std::string::npos) << log;
        EXPECT_NE(log.find("; nothing was changed ... exiting.\n"), std::string::npos) << log;
        EXPECT_EQ(fx::read_text(b.dir / "VELTO.JNL"), journal);
        EXPECT_EQ(fx::read_text(b.dir / "VELTO.CFG"), cfg);
        EXPECT_EQ(fx::list_dir(outside.path()), (std::vector<std::string>{"12.LNK", "VT00000001.TMP", "victim"}));
        EXPECT_EQ(fx::read_text(outside / "victim"), "outside");
        EXPECT_EQ(fx::read_text(outside / "12.LNK"), "outside link");
        EXPECT_EQ(fx::list_dir(b.dir / "OUTBOUND"), std::vector<std::string>{"VT00000001.TMP"});
        EXPECT_EQ(fx::list_dir(b.dir / "MAILER"), std::vector<std::string>{"VT00000001.TMP"});
    }
}

TEST(StateFiles, LockThatIsNoPlainFileStopsTheRunAndCreatesNothing) {
    for (const char* kind : {"a link to a file that is not there", "a link to a file", "a FIFO", "a directory"}) {
        for (const char* program : {"VeltoOut", "VeltoIn"}) {
            SCOPED_TRACE(std::string(kind) + ", " + program);
            fx::TempDir outside;
            fx::TempBoard b(std::string(program) == "VeltoOut" ? fx::exporter_config : fx::importer_config);
            b.cfg.write(b.dir.path());
            const std::string lock = b.dir / "VELTO.LCK", target = outside / "target";
            const std::string k = kind;
            if (k == "a link to a file") fx::write_text(target, "outside");
            if (k.rfind("a link", 0) == 0) {
                ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
            } else if (k == "a FIFO") {
                ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
            } else {
                ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
            }

            fx::RunResult r = b.launch(program);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.out.find("VELTO.LCK: cannot create the board's lock file ("), std::string::npos) << r.out;
            EXPECT_EQ(fx::list_dir(outside.path()),
                      k == "a link to a file" ? std::vector<std::string>{"target"} : std::vector<std::string>{});
            if (k == "a link to a file") {
                EXPECT_EQ(fx::read_text(target), "outside");
            }
        }
    }
}

}  // namespace
