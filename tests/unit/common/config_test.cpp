// The VELTO.CFG key reader, its Ask form and limits, and the area table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Runs the config reader against real files: a test writes its text to VELTO.CFG through cfg(),
// reads keys back through value() or lines through read_config_line, and compares values, return
// codes and log text. The fixture owns one open stream, cfg_, and the next cfg() call closes it,
// so an earlier pointer must not be used after that. Tests that look at the log call open_log()
// first and read it through log_body(). Area tables are loaded from the same stream and handed
// back with free_tracked().
class ConfigFile : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        // A fixed time keeps the host's clock out of whatever a test logs.
        platform::set_clock({[]() -> std::time_t { return 773867319; }, nullptr});
    }
    void TearDown() override {
        if (cfg_) std::fclose(cfg_);
        UnitTest::TearDown();
    }
    // The fixture keeps ownership of the returned stream, so callers must not close it; TearDown
    // or the next call does.
    std::FILE* cfg(const std::string& text) {
        if (cfg_) std::fclose(cfg_);
        fx::write_text(dir_ / "VELTO.CFG", text);
        cfg_ = std::fopen((dir_ / "VELTO.CFG").c_str(), "r");
        return cfg_;
    }
    // The log lines after the header.
    std::string log_body() {
        std::string t = log_text();
        std::size_t p = t.find("VeltoIn v1.72");
        if (p == std::string::npos) return t;
        // If the header line had no newline, find would give npos, and npos + 1 wraps to 0, so the
        // whole text would come back.
        return t.substr(t.find('\n', p) + 1);
    }
    // size counts the terminating NUL and must not exceed the 300 bytes of out. The buffer starts
    // uninitialised, so the "" expected for a missing key also requires the reader to terminate it
    // when it finds nothing.
    std::string value(std::FILE* f, const char* key, std::size_t size = 100, int* rc = nullptr) {
        char out[300];
        int r = get_config_value(f, key, out, size, 0);
        if (rc) *rc = r;
        return out;
    }

    std::FILE* cfg_ = nullptr;
};

TEST_F(ConfigFile, KeyLineForms) {
    std::FILE* f = cfg(
        "; comment line\n"
        "logfile = C:\\LOG\\MAIL.LOG ; main log\n"
        "MsgBasePath=C:\\MSG\n"
        "   OutboundPath =C:\\OUT\n"
        "OriginLine = \"The Board\"\n"
        "SysopName = Joe Sysop\"\n"
        "AttachPath = \"C:\\A;B\"\n"
        "MailerOutPath =\n"
        "PktPassword\n"
        "InboundPath = first\r\n"
        "InboundPath = second\n"
        "[Areas] = x\n"
        "BBSAddress = 2:250/6 = odd\n"
        "HUBAddress\t=\t\"\"\n"
        "Ask2 = no final newline");
    int rc = 9;
    EXPECT_EQ(value(f, "LogFile", 100, &rc), "C:\\LOG\\MAIL.LOG");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value(f, "MSGBASEPATH"), "C:\\MSG");
    EXPECT_EQ(value(f, "OutboundPath"), "C:\\OUT");
    EXPECT_EQ(value(f, "OriginLine"), "The Board");
    // A closing quote without an opening one is dropped as well.
    EXPECT_EQ(value(f, "SysopName"), "Joe Sysop");
    EXPECT_EQ(value(f, "AttachPath"), "C:\\A");  // cut at ';' even inside quotes
    EXPECT_EQ(value(f, "MailerOutPath", 100, &rc), "");
    EXPECT_EQ(rc, 0);  // present with an empty value
    EXPECT_EQ(value(f, "PktPassword", 9, &rc), "");
    EXPECT_EQ(rc, -1);  // no '=': not a key line
    // The PktPassword lookup before this ran through the file without a match, so finding this key
    // shows that a lookup starts again from the top.
    EXPECT_EQ(value(f, "InboundPath"), "first");  // first wins, CR dropped
    // A bracketed word is no key even with an '=' behind it, yet the section line does not end the
    // search: the keys below it are still found.
    EXPECT_EQ(value(f, "[Areas]", 100, &rc), "");
    EXPECT_EQ(rc, -1);
    // Only the first '=' separates key from value; the second belongs to the value.
    EXPECT_EQ(value(f, "BBSAddress"), "2:250/6 = odd");
    EXPECT_EQ(value(f, "HUBAddress", 100, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value(f, "Ask2"), "no final newline");
    EXPECT_EQ(value(f, "Missing", 100, &rc), "");
    EXPECT_EQ(rc, -1);
}

TEST_F(ConfigFile, TooLongValueIsCutWithTwoLines) {
    open_log();
    std::FILE* f = cfg("SysopName = 0123456789ABCDEF\nPktPassword = SECRET123\n");
    // A size of 11 leaves 10 characters beside the NUL, and that 10 is the maximum the log line
    // names.
    EXPECT_EQ(value(f, "SysopName", 11), "0123456789");
    // The caller gets the cut password, but the second log line ends after "to: " so that no part
    // of it reaches the log.
    EXPECT_EQ(value(f, "PktPassword", 9), "SECRET12");
    EXPECT_EQ(log_body(),
              " !!! Maximum length of <SysopName> field is 10.\n"
              " !!! -> Truncating to: 0123456789\n"
              " !!! Maximum length of <PktPassword> field is 8.\n"
              " !!! -> Truncating to: \n");
}

TEST_F(ConfigFile, DebugTraceHidesPassword) {
    open_log();
    debug_mode = 1;
    std::FILE* f = cfg("PktPassword = SECRET\nLogFile = X.LOG\n");
    EXPECT_EQ(value(f, "PktPassword", 9), "SECRET");
    EXPECT_EQ(value(f, "LogFile"), "X.LOG");
    EXPECT_EQ(value(f, "Nope"), "");
    std::string body = log_body();
    EXPECT_EQ(body,
              "  +  Reading <PktPassword> ... FOUND ()\n"
              "  +  Reading <LogFile> ... FOUND (X.LOG)\n"
              " !!! Reading <Nope> ... FAILED ()\n");
    EXPECT_EQ(body.find("SECRET"), std::string::npos);
}

TEST_F(ConfigFile, LongLinesNeverOverrun) {
    // A 10,000-character line, a line just over the limit, binary bytes:
    // the next line still starts right.
    std::string big(10000, 'x');
    // The second line has 154 characters, so its '=' falls behind the cut at 149 and it sets no
    // key.
    std::string text = "Junk = " + big + "\n" + std::string(149, 'y') + "Z = 1\n" + "Bin\x01\x02\xff = \x80\x81\n" +
                       std::string(40, 'K') + " = long word\n" + "SysopName = after\n";
    std::FILE* f = cfg(text);
    std::string junk = value(f, "Junk", 300);
    EXPECT_EQ(junk.size(), 142u);  // 149 characters of the line, less "Junk = "
    EXPECT_EQ(value(f, "SysopName"), "after");
    // The 0xFF byte equals EOF once that is narrowed to a char; the line must not end there.
    EXPECT_EQ(value(f, "Bin\x01\x02\xff"), "\x80\x81");
    int rc;
    value(f, std::string(40, 'K').c_str(), 100, &rc);
    EXPECT_EQ(rc, -1);  // a first word over 29 characters matches no key

    char line[kConfigLineMax + 1];
    // The lookups above leave the stream at some later position, so the line reads have to start
    // over.
    std::rewind(f);
    EXPECT_EQ(read_config_line(f, line), 149);
    // This read gives the line of y's and not more x's: what is cut from a long line is skipped up
    // to its newline.
    EXPECT_EQ(read_config_line(f, line), 149);
    EXPECT_EQ(std::string(line), std::string(149, 'y'));
}

TEST_F(ConfigFile, ReadConfigLineEnds) {
    std::FILE* f = cfg("a ; c\n\n  \t\nlast");
    char line[kConfigLineMax + 1];
    EXPECT_EQ(read_config_line(f, line), 1);
    EXPECT_STREQ(line, "a");
    // An empty line and one of blanks both give 0, and only the end of the file gives -1, so a
    // reading loop must stop on negative results, not on 0.
    EXPECT_EQ(read_config_line(f, line), 0);
    EXPECT_EQ(read_config_line(f, line), 0);
    EXPECT_GE(read_config_line(f, line), 0);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(read_config_line(f, line), -1);
}

TEST_F(ConfigFile, AskReadsStandardInput) {
    std::string answers = dir_ / "answers";
    fx::write_text(answers, "ask\n  Typed Name  ; comment\n" + std::string(250, 'L') + "\nnext\n\n");
    ASSERT_NE(std::freopen(answers.c_str(), "r", stdin), nullptr);
    // The word is recognised in any case, and also inside quotes.
    std::FILE* f = cfg("SysopName = Ask\nLogFile = \"ASK\"\nMsgBasePath = ask\nOutboundPath = ask\n");

    // Capturing has to start before the first lookup, since the prompts go to standard output.
    testing::internal::CaptureStdout();
    int rc = 9;
    // "ask" as an answer asks again.
    EXPECT_EQ(value(f, "SysopName", 41, &rc), "Typed Name");
    EXPECT_EQ(rc, 0);
    // An answer over 199 characters is cut there, and its rest is not the next answer.
    EXPECT_EQ(value(f, "LogFile", 300, &rc), std::string(199, 'L'));
    EXPECT_EQ(value(f, "MsgBasePath", 100, &rc), "next");
    // An empty answer counts as not found, as does the end of the input.
    EXPECT_EQ(value(f, "OutboundPath", 100, &rc), "");
    // The blank line after "next" gave this result; the call below finds the input used up and
    // gives the same.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(value(f, "OutboundPath", 100, &rc), "");
    EXPECT_EQ(rc, -1);
    std::string out = testing::internal::GetCapturedStdout();
    // SysopName is prompted twice within one call because its first answer was "ask"; OutboundPath
    // is prompted once in each of its two calls.
    EXPECT_EQ(out, "SysopName: SysopName: LogFile: MsgBasePath: OutboundPath: OutboundPath: ");
    // stdin belongs to the whole process, so it is pointed away from this test's answers file
    // before later tests run.
    std::freopen("/dev/null", "r", stdin);
}

TEST_F(ConfigFile, ConfigErrorEndsTheRun) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program; the
    // empty pattern accepts any error output.
    EXPECT_EXIT(config_error("MsgBasePath"), testing::ExitedWithCode(1),
                "");
}

TEST_F(ConfigFile, AReadErrorEndsTheRunInsteadOfEndingTheFile) {
    // A stream that cannot be read: its error flag, not its end.
    const std::string name = dir_ / "W";
    // Opened for writing only, so that a read fails with the error flag set.
    std::FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    char line[256];
    EXPECT_EXIT((open_log(), (void)read_config_line(f, line)), testing::ExitedWithCode(1), "");
    std::fclose(f);
}

TEST_F(ConfigFile, AreaTableLoadSortLookup) {
    std::FILE* f = cfg(
        "LogFile = X\n"
        "[areas] ; lower case opens it\n"
        "ECHO1 5\n"
        "ECHO2\n"
        "ECHO3 0\n"
        "  ECHO4 2 extra words\n"
        "; comment\n"
        "\n"
        "THIS_TAG_IS_THIRTY_FIVE_CHARS_LONG_ 7\n"
        "[Areas:END]\n"
        "AFTER 9\n");
    // ECHO2 has no number and ECHO3 has 0, so neither gets an entry; the words after ECHO4's
    // number are ignored, and AFTER lies behind the end line.
    AreaEntry* t = load_area_table(f);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t[0].tag, "ECHO1");
    EXPECT_EQ(t[0].number, 5);
    EXPECT_STREQ(t[1].tag, "ECHO4");
    EXPECT_EQ(t[1].number, 2);
    // The tag is cut to its first 29 characters.
    EXPECT_STREQ(t[2].tag, "THIS_TAG_IS_THIRTY_FIVE_CHARS");
    EXPECT_EQ(t[2].number, 7);
    // An entry with number 0 ends the table.
    EXPECT_EQ(t[3].number, 0);

    sort_area_table(t);
    EXPECT_STREQ(t[0].tag, "ECHO4");
    EXPECT_STREQ(t[1].tag, "ECHO1");
    EXPECT_EQ(t[2].number, 7);
    // The end entry stays last although its 0 is the lowest number; otherwise the table would look
    // empty after sorting.
    EXPECT_EQ(t[3].number, 0);

    EXPECT_EQ(area_number_by_tag(t, "echo1"), 5);
    EXPECT_EQ(area_index_by_tag(t, "Echo1"), 1);
    EXPECT_EQ(area_number_by_tag(t, "AFTER"), 0);
    // A missing tag gives index -1 because 0 is a valid index, while the number lookup can use 0,
    // which no area has.
    EXPECT_EQ(area_index_by_tag(t, "ECHO3"), -1);
    free_tracked(t);
}

TEST_F(ConfigFile, AreaTableEdges) {
    open_log();
    debug_mode = 1;
    // No section at all: no table, nothing logged.
    EXPECT_EQ(load_area_table(cfg("LogFile = X\nECHO1 5\n")), nullptr);
    // A section without areas: an empty table and the count 0 at LOG_ERROR.
    AreaEntry* t = load_area_table(cfg("[Areas]\n; none\n[Areas:END]\n"));
    // Callers can tell a section without areas from a missing one: here the table exists and holds
    // just its end entry.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].number, 0);
    free_tracked(t);
    // Numbers outside 1..32767 are refused aloud; the section ends at the
    // end of the file without its end line.
    t = load_area_table(cfg("[Areas]\nNEG -4\nHUGE 99999\nBIG 40000000000000\nOK 32767\nONE 1"));
    ASSERT_NE(t, nullptr);
    sort_area_table(t);
    EXPECT_STREQ(t[0].tag, "ONE");
    EXPECT_STREQ(t[1].tag, "OK");
    EXPECT_EQ(t[1].number, 32767);
    EXPECT_EQ(t[2].number, 0);
    free_tracked(t);
    std::string body = log_body();
    EXPECT_NE(body.find(" !!! Reading 0 areatags from CFG\n"), std::string::npos);
    EXPECT_NE(body.find(" !!! Area NEG has a bad number -4 (1 to 32767 allowed)... skipping.\n"), std::string::npos);
    EXPECT_NE(body.find(" !!! Area HUGE has a bad number 99999"), std::string::npos);
    // Only accepted areas are counted: OK and ONE, not the three refused ones.
    EXPECT_NE(body.find("  +  Reading 2 areatags from CFG\n"), std::string::npos);
}

TEST_F(ConfigFile, SortKeepsFileOrderOfEqualNumbers) {
    AreaEntry* t = load_area_table(cfg("[Areas]\nC 3\nA 1\nB 3\nD 2\nE 1\n"));
    sort_area_table(t);
    // A and E share number 1, C and B share 3; each pair stays in the order of its lines.
    const char* want[] = {"A", "E", "D", "C", "B"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(t[i].tag, want[i]) << i;
    EXPECT_EQ(t[5].number, 0);
    free_tracked(t);
}

TEST_F(ConfigFile, FindSection) {
    std::FILE* f = cfg("x = 1\n  [AREAS]  ; here\nNEXT 1\n");
    EXPECT_EQ(find_section(f, "[Areas]"), 1);
    char line[kConfigLineMax + 1];
    // find_section leaves the stream just behind the header line, so the next read gives the
    // section's first line.
    ASSERT_GE(read_config_line(f, line), 0);
    EXPECT_STREQ(line, "NEXT 1");
    EXPECT_EQ(find_section(f, "[Other]"), 0);
}

}  // namespace
