// Start of both mail programs, run for real on temporary boards: banner,
// command line, usage, settings with their prompts and limits, exit codes,
// and the lines they write to the log. Later work may follow the start-up,
// so the checks stop where the start-up's own output ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/board_config.h"
#include "fixture/run.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Runs VeltoOut and VeltoIn as real processes in fresh temporary directories and compares their
// exit code, console text and VELTO.LOG with expected strings. Most tests loop over both programs:
// they build a configuration, change one setting, write it to disk, launch the program and read
// back what it left. The expected text is put together from the shared helpers below, which count
// on a fixed UTC clock: 773867319 seconds is 19:08:39 on 10 July 1994, the value of kStamp.
// Without that, no line holding a time could be compared exactly.
const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "773867319"}};
const std::string kStamp = "10 Jul 94  19:08:39";

// One program under test: the name to launch, which its own output also shows, and a flag that
// picks the configuration and the expectations that differ.
struct Program {
    const char* name;
    bool exporter;
};
// The order matters: tests for a single program take index 0 for the exporter and index 1 for the
// importer.
const Program kPrograms[] = {{"VeltoOut", true}, {"VeltoIn", false}};

// Gives the standard configuration in memory only. A test alters it with set() or remove() and
// must then call write(), or the program finds no VELTO.CFG and prints its usage.
fx::BoardConfig board(const Program& p, const fx::TempDir& d) {
    return p.exporter ? fx::exporter_config(d.path()) : fx::importer_config(d.path());
}

// Console text only; the log has its own header. It comes before everything else a run prints, so
// it also starts the exact comparisons of whole outputs.
std::string banner(const Program& p) { return std::string("\n\n           ") + p.name + " v1.72\n\n"; }

std::string usage(const Program& p) {
    return std::string("                          Usage: ") + p.name + "\n\n" + "      " + p.name +
           " reads ALL the necessary parameters from VELTO.CFG\n" + "                 See documentation for more info.\n";
}

// The log gets this only when a first line is about to be written, so a quiet run has none. The
// leading newline sets it apart from an earlier run's lines.
std::string header(const Program& p) { return "\n--------\n" + kStamp + "  ...  " + p.name + " v1.72\n"; }

// Needs no length check: compare() takes at most what s has, so a shorter s simply compares
// unequal.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
    // The size check must come first. With a suffix longer than s the subtraction would wrap
    // around to a huge position, and compare() would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Closes a run that reached its normal end. Runs stopped by a bad setting lack it, which is how
// the exact log comparisons below tell the two apart, since both exit with 1.
const std::string kEndLine = "--------   Program ended normally: " + kStamp + "\n";

// The whole log of a run on the standard board with nothing to do (its areas
// have no files yet).
std::string idle_run_log(const Program& p) {
    const std::string body = p.exporter ? " !!! Area #1 (NETMAIL) could not be opened... skipping.\n"
                                          " !!! Area #3 (ECHO1) could not be opened... skipping.\n"
                                          "  +  No mail waiting to be exported has been found.\n"
                                        : "  +  No mail to process ... exiting.\n";
    // Callers compare the whole log with this, so one extra warning about a setting makes them
    // fail.
    return header(p) + body + kEndLine;
}

// Exit code 1 is also that of a normal run, so the exact output is what shows that the program
// stopped at the usage text.
TEST(StartupE2E, NoConfigurationGivesUsage) {
    for (const Program& p : kPrograms) {
        fx::TempDir d;
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1) << p.name;
        EXPECT_EQ(r.out, banner(p) + usage(p)) << p.name;
        EXPECT_TRUE(fx::list_dir(d.path()).empty()) << p.name;  // no log touched
    }
}

TEST(StartupE2E, BadArgumentGivesUsageBeforeAnyLog) {
    // Two sets begin with a valid debug switch, so a program that looked only at its first
    // argument would fail here.
    const std::vector<std::vector<std::string>> arg_sets = {{"x"}, {"bug", "x"}, {"-v"}, {"/debug", "--help"}};
    for (const Program& p : kPrograms) {
        for (const auto& args : arg_sets) {
            fx::TempDir d;
            // With a good configuration in place, the usage text can only come from the argument.
            board(p, d).write(d.path());
            fx::RunResult r = fx::run_program(p.name, d.path(), args, kEnv);
            EXPECT_EQ(r.exit_code, 1) << p.name << " " << args.back();
            EXPECT_EQ(r.out, banner(p) + usage(p)) << p.name << " " << args.back();
            EXPECT_FALSE(fx::file_exists(d / "VELTO.LOG")) << p.name;
        }
    }
}

TEST(StartupE2E, ConfigurationHeldElsewhereGivesUsageAfterTheRetries) {
    for (const Program& p : kPrograms) {
        fx::TempDir d;
        board(p, d).write(d.path());
        platform::FileError err;
        // Keeps the file open for update in the test's own process, so that the program's attempts
        // to open it fail for as long as the run lasts.
        std::FILE* holder = platform::open_file(d / "VELTO.CFG", "rb+", &err);
        ASSERT_NE(holder, nullptr);
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);  // the fixed clock makes the waits free
        // Closed only after the program has ended; an earlier close would let one of the retries
        // succeed.
        std::fclose(holder);
        EXPECT_EQ(r.exit_code, 1);
        std::string progress;
        // Thirty tries, numbered 0 to 29. Each line ends in a CR, not a newline, so on a console
        // it overwrites the one before, but the captured output holds all thirty.
        for (int i = 0; i < 30; ++i)
            progress += "******* [VELTO.CFG] Network delay ... waiting for 30s ... " + std::to_string(i) + "\r";
        EXPECT_EQ(r.out, banner(p) + progress + usage(p));
        // The log's name stands in the configuration that could not be read, so there is nothing
        // to open.
        EXPECT_FALSE(fx::file_exists(d / "VELTO.LOG"));
    }
}

TEST(StartupE2E, NormalRunEndsWithExitCodeOneAndTheEndLine) {
    for (const Program& p : kPrograms) {
        fx::TempDir d;
        board(p, d).write(d.path());
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1) << p.name;
        EXPECT_TRUE(starts_with(r.out, banner(p))) << r.out;
        EXPECT_EQ(r.out.find("Usage"), std::string::npos);
        std::string log = fx::read_text(d / "VELTO.LOG");
        EXPECT_TRUE(ends_with(log, kEndLine)) << log;
        // Nothing of the start-up is logged outside debug mode: no header
        // unless the work that follows logs something.
        EXPECT_TRUE(log == kEndLine || starts_with(log, header(p))) << log;
        // The standard configuration must pass without a complaint about a missing or over-long
        // setting; other tests rely on it as their sound starting point.
        EXPECT_EQ(log.find("Bad <"), std::string::npos) << log;
        EXPECT_EQ(log.find("Maximum length"), std::string::npos) << log;
    }
}

TEST(StartupE2E, DebugSwitchForms) {
    for (const Program& p : kPrograms) {
        // The first element names its type because the compiler cannot deduce the list's type from
        // bare braces. The sets cover a slash, a dash and no prefix, both words, mixed case, and
        // the switch given twice.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"/bug"}, {"-DEBUG"}, {"DeBuG"}, {"bug", "debug"}}) {
            fx::TempDir d;
            board(p, d).write(d.path());
            fx::RunResult r = fx::run_program(p.name, d.path(), args, kEnv);
            EXPECT_EQ(r.exit_code, 1) << p.name << " " << args[0];
            std::string log = fx::read_text(d / "VELTO.LOG");
            // Stops at "Compiled: " because the rest of that line depends on the build. In debug
            // mode the header has this extra text, so header() does not fit here.
            std::string head = "\n--------\n" + kStamp + "  ...  " + p.name + " v1.72 Compiled: ";
            // Has to be an ASSERT: the search for the next line starts at head.size(), which means
            // nothing if the log begins differently.
            ASSERT_TRUE(starts_with(log, head)) << log;
            // The first line after the header is the first trace after the log opened.
            std::size_t body = log.find('\n', head.size()) + 1;
            EXPECT_EQ(log.substr(body, log.find('\n', body) - body), "  +  Reading <MsgBasePath> ... FOUND (MSGBASE)");
            // The path is configured without a trailing backslash and gets one, so that file names
            // can be appended to it.
            EXPECT_NE(log.find(" DEB make_path() ... MSGBASE >>>>> MSGBASE\\\n"), std::string::npos) << log;
            // Traces before the log was open reach the console only.
            EXPECT_NE(r.out.find(std::string(p.name) + ": Reading <LogFile> ... FOUND (VELTO.LOG)\n"),
                      std::string::npos);
            EXPECT_EQ(log.find("Reading <LogFile>"), std::string::npos);
            EXPECT_NE(log.find(" fcl   fclose() ... \"VELTO.CFG\" ("), std::string::npos) << log;
            EXPECT_NE(log.find("  +  Reading 3 areatags from CFG\n"), std::string::npos) << log;
            EXPECT_TRUE(ends_with(log, kEndLine));
        }
    }
}

TEST(StartupE2E, MissingMandatoryKeyEndsTheRun) {
    for (const Program& p : kPrograms) {
        // These five are mandatory for both programs; each adds two of its own, which makes seven
        // runs per program.
        std::vector<std::string> keys = {"LogFile", "MsgBasePath", "OutboundPath", "MailerOutPath", "BBSAddress"};
        if (p.exporter) {
            keys.push_back("OriginLine");
            keys.push_back("HUBAddress");
        } else {
            keys.push_back("InboundPath");
            keys.push_back("AttachPath");
        }
        for (const std::string& key : keys) {
            fx::TempDir d;
            board(p, d).remove(key).write(d.path());
            fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
            std::string line = "Bad <" + key + "> parameter in configuration file. Exiting.";
            EXPECT_EQ(r.exit_code, 1) << p.name << " " << key;
            // Only the end of the output is compared, and it must be this line: nothing may run
            // after the failed setting.
            EXPECT_TRUE(ends_with(r.out, std::string(p.name) + ": " + line + "\n")) << r.out;
            if (key == "LogFile") {
                EXPECT_FALSE(fx::file_exists(d / "VELTO.LOG"));  // console only
            } else {
                // The complaint is the first line logged, so it brings the header with it. The
                // comparison covers the whole log and so also shows that no end line follows.
                EXPECT_EQ(fx::read_text(d / "VELTO.LOG"), header(p) + " !!! " + line + "\n");
            }
        }
    }
}

TEST(StartupE2E, OptionalKeysMayBeMissing) {
    for (const Program& p : kPrograms) {
        fx::TempDir d;
        fx::BoardConfig c = board(p, d);
        // Removes the keys altogether, which is a different case from setting them to an empty
        // value.
        c.remove("SysopName").remove("PktPassword");
        c.write(d.path());
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out.find("Bad <"), std::string::npos) << r.out;
        // A whole run without a word about them.
        EXPECT_EQ(fx::read_text(d / "VELTO.LOG"), idle_run_log(p));
    }
}

TEST(StartupE2E, BadAddressExitsWithThreeSilently) {
    struct Case {
        bool exporter;
        const char* key;
        const char* value;
    };
    // Each value lacks a part of zone:net/node: "250/6" has no zone, "2:250" no node. The empty
    // address belongs here too: a key that is present but empty exits with 3, while a missing one
    // gives the "Bad <...>" line and exits with 1.
    const Case cases[] = {{true, "BBSAddress", "250/6"},  {true, "HUBAddress", "2:250"}, {true, "BBSAddress", ""},
                          {false, "BBSAddress", "2:250"}, {false, "BBSAddress", "junk"}};
    for (const Case& c : cases) {
        const Program& p = kPrograms[c.exporter ? 0 : 1];
        fx::TempDir d;
        board(p, d).set(c.key, c.value).write(d.path());
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 3) << p.name << " " << c.key << "=" << c.value;
        EXPECT_EQ(r.out, banner(p)) << r.out;  // no message at all
        EXPECT_EQ(fx::read_text(d / "VELTO.LOG"), "");
    }
}

TEST(StartupE2E, AskPromptsReadStandardInput) {
    // Exporter: OriginLine asked, answered; PktPassword asked, answer never echoed to the log.
    {
        const Program& p = kPrograms[0];
        fx::TempDir d;
        // The word counts in any case and also inside quotes, so both settings lead to a prompt.
        board(p, d).set("OriginLine", "Ask").set("PktPassword", "\"ask\"").write(d.path());
        // Standard input answers the prompts line by line: the origin line first, then the
        // password. The blanks around the first answer must be gone in the log check below.
        fx::RunResult r = fx::run_program(p.name, d.path(), {"debug"}, kEnv, "  The Typed Board \nsecret\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("\nOriginLine: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("PktPassword: "), std::string::npos) << r.out;
        std::string log = fx::read_text(d / "VELTO.LOG");
        EXPECT_NE(log.find("  +  Reading <OriginLine> ... FOUND (The Typed Board)\n"), std::string::npos) << log;
        // Even the debug trace leaves the parentheses empty for a password, though one was typed.
        EXPECT_NE(log.find("  +  Reading <PktPassword> ... FOUND ()\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("secret"), std::string::npos);
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
    }
    // Importer: prompts come in the order of the keys; an empty answer for an
    // optional key leaves it empty, for a mandatory one ends the run.
    {
        const Program& p = kPrograms[1];
        fx::TempDir d;
        board(p, d).set("SysopName", "ask").set("AttachPath", "ASK").write(d.path());
        // The first line answers AttachPath and the empty second one SysopName, although the test
        // sets them the other way round.
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv, "ATTACH\n\n");
        EXPECT_EQ(r.exit_code, 1);
        // The two prompts stand side by side because piped input is not echoed, so no newline
        // comes between them.
        EXPECT_NE(r.out.find("AttachPath: SysopName: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Bad <"), std::string::npos) << r.out;

        fx::TempDir d2;
        board(p, d2).set("InboundPath", "Ask").write(d2.path());
        // No input at all: the end of standard input counts as an empty answer and must not leave
        // the program waiting.
        r = fx::run_program(p.name, d2.path(), {}, kEnv, "");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(ends_with(r.out, "InboundPath: VeltoIn: Bad <InboundPath> parameter in configuration file. Exiting.\n"))
            << r.out;
        EXPECT_EQ(fx::read_text(d2 / "VELTO.LOG"),
                  header(p) + " !!! Bad <InboundPath> parameter in configuration file. Exiting.\n");
    }
}

TEST(StartupE2E, LogFileLinesForCutValues) {
    const Program& p = kPrograms[0];
    fx::TempDir d;
    // 7 characters of address leave 60 for the origin line.
    board(p, d).set("OriginLine", std::string(64, 'B')).set("PktPassword", "123456789").write(d.path());
    fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
    EXPECT_EQ(r.exit_code, 1);
    std::string log = fx::read_text(d / "VELTO.LOG");
    // The 64 letters are cut to 60. The 9-character password is over its limit of 8, and its cut
    // value is left blank in the log.
    std::string want = header(p) +
                       " !!! Maximum length of <OriginLine> field is 60.\n"
                       " !!! -> Truncating to: " + std::string(60, 'B') + "\n"
                       " !!! Maximum length of <PktPassword> field is 8.\n"
                       " !!! -> Truncating to: \n";
    EXPECT_TRUE(starts_with(log, want)) << log;
    EXPECT_TRUE(ends_with(log, kEndLine)) << log;
    // Catches both the full password and its cut form, as each would contain these digits.
    EXPECT_EQ(log.find("1234"), std::string::npos);
    EXPECT_NE(r.out.find("VeltoOut: Maximum length of <OriginLine> field is 60.\n"), std::string::npos);
}

TEST(StartupE2E, LogAppendsAcrossRuns) {
    const Program& p = kPrograms[0];
    fx::TempDir d;
    fx::write_text(d / "VELTO.LOG", "earlier run\n");
    // The over-long password makes the start-up log a line, so the header must come directly after
    // the old text.
    board(p, d).set("PktPassword", "123456789").write(d.path());
    fx::run_program(p.name, d.path(), {}, kEnv);
    std::string log = fx::read_text(d / "VELTO.LOG");
    EXPECT_TRUE(starts_with(log, "earlier run\n" + header(p))) << log;
}

TEST(StartupE2E, LogFileThatCannotOpen) {
    for (const Program& p : kPrograms) {
        fx::TempDir d;
        // The directory does not exist, so the log cannot be created. The message shows the path
        // as configured, backslash included, and is the last thing printed.
        board(p, d).set("LogFile", "NODIR\\MAIL.LOG").write(d.path());
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(ends_with(r.out, std::string(p.name) + ": NODIR\\MAIL.LOG: No such file\n")) << r.out;
    }
}

TEST(StartupE2E, EmptyLogFileMeansConsoleOnly) {
    const Program& p = kPrograms[1];
    fx::TempDir d;
    // LogFile is present but empty, which is allowed; removing the key would end the run. The
    // over-long password gives a message to look for on the console.
    board(p, d).set("LogFile", "").set("PktPassword", "123456789").write(d.path());
    fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("VeltoIn: Maximum length of <PktPassword> field is 8.\n"), std::string::npos);
    for (const std::string& name : fx::list_dir(d.path())) EXPECT_EQ(name.find(".LOG"), std::string::npos) << name;
}

TEST(StartupE2E, AreasSectionMissing) {
    // The importer stops before any packet: its mail would go nowhere.
    {
        const Program& p = kPrograms[1];
        fx::TempDir d;
        board(p, d).with_areas(false).write(d.path());
        // A packet waiting in the inbound directory; it must still be there after the run, so that
        // its mail can be imported once the areas are back.
        fx::write_text(d / "INBOUND/0000FFFF.PKT", std::string(60, '\0'));
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(fx::read_text(d / "VELTO.LOG"), header(p) + " !!! No [Areas] section in VELTO.CFG ... exiting.\n");
        EXPECT_TRUE(fx::file_exists(d / "INBOUND/0000FFFF.PKT"));
    }
    // The exporter takes it as an empty table.
    {
        const Program& p = kPrograms[0];
        fx::TempDir d;
        board(p, d).with_areas(false).write(d.path());
        fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
        EXPECT_EQ(r.exit_code, 1);
        std::string log = fx::read_text(d / "VELTO.LOG");
        // With no areas there is none that fails to open, so even the warnings of idle_run_log()
        // are absent.
        EXPECT_EQ(log.find("!!!"), std::string::npos) << log;
        EXPECT_TRUE(ends_with(log, kEndLine));
    }
}

TEST(StartupE2E, MessyConfigurationFiles) {
    for (const Program& p : kPrograms) {
        // CR LF line ends and no final newline.
        {
            fx::TempDir d;
            std::string text = board(p, d).text();
            std::string crlf;
            // Turns each LF into CR LF. The two pop_back() calls then drop the last pair, so the
            // file ends in the middle of its last line.
            for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            crlf.pop_back();
            crlf.pop_back();
            fx::write_text(d / "VELTO.CFG", crlf);
            // Debug mode is needed here because the values read are traced only then.
            fx::RunResult r = fx::run_program(p.name, d.path(), {"bug"}, kEnv);
            EXPECT_EQ(r.exit_code, 1);
            std::string log = fx::read_text(d / "VELTO.LOG");
            EXPECT_NE(log.find("Reading <MsgBasePath> ... FOUND (MSGBASE)\n"), std::string::npos) << log;
            EXPECT_NE(log.find("Reading 3 areatags from CFG\n"), std::string::npos) << log;
        }
        // Binary garbage, a 10,000-character line, odd area numbers.
        {
            fx::TempDir d;
            fx::BoardConfig b = board(p, d);
            std::string garbage;
            // As 73 is odd, any 256 steps in a row give every byte value once, so the 4096 bytes
            // hold each value 16 times, NUL, CR and LF included. The first two are 11 and 84.
            for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 73 + 11) & 0xFF);
            // Without an equals sign the garbage cannot pass for a setting and change the run by
            // chance.
            garbage.erase(std::remove(garbage.begin(), garbage.end(), '='), garbage.end());
            // Goes after the sound settings, which must still be read. The second [Areas] section
            // adds a negative and a far too large number.
            b.append(std::string(10000, 'Z') + "\n" + garbage + "\n[Areas]\nBAD -5\nHUGE 999999\n");
            b.write(d.path());
            fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
            EXPECT_EQ(r.exit_code, 1) << p.name;
            EXPECT_EQ(r.out.find("Bad <"), std::string::npos) << r.out;
            // The run goes on to its end; the odd area lines are not taken.
            EXPECT_EQ(fx::read_text(d / "VELTO.LOG"), idle_run_log(p));
        }
        // Nothing but garbage: the first mandatory key is reported.
        {
            fx::TempDir d;
            std::string garbage;
            // Here the equals signs stay in, and 2000 steps still bring every byte value at least
            // seven times.
            for (int i = 0; i < 2000; ++i) garbage += static_cast<char>((i * 151 + 7) & 0xFF);
            fx::write_text(d / "VELTO.CFG", garbage);
            fx::RunResult r = fx::run_program(p.name, d.path(), {}, kEnv);
            EXPECT_EQ(r.exit_code, 1);
            // LogFile is the first mandatory key looked up, so it is the one named, and with no
            // log name the message goes to the console.
            EXPECT_TRUE(ends_with(r.out, std::string(p.name) + ": Bad <LogFile> parameter in configuration file. Exiting.\n"))
                << r.out;
        }
    }
}

}  // namespace
