// The log file's exact bytes and the console line of log_line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/log.h"
#include "common/state.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Tests move time by assigning to this variable. The clock installed in SetUp() reads it at the
// moment of the call, so a change made after open_log() still counts.
std::time_t g_now = 0;

class LogFile : public fx::UnitTest {
protected:
    LogFile() : UnitTest("VeltoOut") {}
    void SetUp() override {
        UnitTest::SetUp();
        g_now = 773867319;  // 10 Jul 94  19:08:39 UTC
        // A lambda without captures is enough, because g_now has namespace scope.
        platform::set_clock({[]() { return g_now; }, nullptr});
        open_log("MAIL.LOG", "w");
    }
};

TEST_F(LogFile, HeaderLinesAndEndLine) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_line("First message", LOG_NORMAL), 0);
    // The header keeps the time of the first message, 19:08:39. These 61 seconds and the 3600
    // added further down show up only in the end line, as 20:09:40.
    g_now += 61;
    EXPECT_EQ(log_line("Something failed", LOG_ERROR), 0);
    log_line("trace", LOG_DEBUG);
    log_line("alloc", LOG_ALLOC);
    log_line("free", LOG_FREE);
    log_line("open", LOG_FOPEN);
    log_line("close", LOG_FCLOSE);
    // A level without a tag of its own leaves just two spaces before the text.
    log_line("unknown level", 7);
    // log_line adds its own line end even when the text brings one, so the log gets a blank line
    // here.
    log_line("ends in a line feed\n", LOG_NORMAL);
    // %4d widens 12 to four places and %-8.8s cuts the twelve letters to ECHOMAIL.
    EXPECT_EQ(log_fmt(LOG_NORMAL, "Base#:%4d Tag: %-8.8s", 12, "ECHOMAILAREA"), 0);
    g_now += 3600;
    // A null text asks for the end line. It goes to the log alone, since the captured console
    // output stops at the message before it.
    EXPECT_EQ(log_line(nullptr, LOG_NORMAL), 0);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(log_text(),
              "\n--------\n"
              "10 Jul 94  19:08:39  ...  VeltoOut v1.72\n"
              "  +  First message\n"
              " !!! Something failed\n"
              " DEB trace\n"
              " all alloc\n"
              " fre free\n"
              " fop open\n"
              " fcl close\n"
              "  unknown level\n"
              "  +  ends in a line feed\n\n"
              "  +  Base#:  12 Tag: ECHOMAIL\n"
              "--------   Program ended normally: 10 Jul 94  20:09:40\n");
    // The end line was written after log_fmt and must leave the formatted text in msg_buffer
    // untouched.
    EXPECT_STREQ(msg_buffer, "Base#:  12 Tag: ECHOMAIL");
    // Not a terminal: no colours, the carriage return of a line-feed text stays.
    EXPECT_EQ(out,
              "VeltoOut: First message\n"
              "VeltoOut: Something failed\n"
              "VeltoOut: trace\n"
              "VeltoOut: alloc\n"
              "VeltoOut: free\n"
              "VeltoOut: open\n"
              "VeltoOut: close\n"
              "VeltoOut: unknown level\n"
              "VeltoOut: ends in a line feed\n\r\n"
              "VeltoOut: Base#:  12 Tag: ECHOMAIL\n");
}

TEST_F(LogFile, DebugHeaderCarriesBuildStamp) {
    debug_mode = 1;
    program_name = "VeltoIn";
    testing::internal::CaptureStdout();
    log_line("x", LOG_NORMAL);
    testing::internal::GetCapturedStdout();
    std::string t = log_text();
    const std::string head = "\n--------\n10 Jul 94  19:08:39  ...  VeltoIn v1.72 Compiled: ";
    ASSERT_EQ(t.substr(0, head.size()), head);
    // The search for the line end starts after head, because head itself begins with line feeds.
    // What remains of the header line is the stamp.
    std::string stamp = t.substr(head.size(), t.find('\n', head.size()) - head.size());
    // Mmm dd yyyy hh:mm:ss, the day always two digits.
    ASSERT_EQ(stamp.size(), 20u) << stamp;
    // The compiler's __DATE__ pads a one-digit day with a space, so a stamp that copied it
    // unchanged would fail here on the first nine days of a month.
    EXPECT_NE(stamp[4], ' ');
    EXPECT_TRUE(stamp[4] >= '0' && stamp[4] <= '3') << stamp;
    EXPECT_EQ(stamp[6], ' ');
    EXPECT_EQ(stamp[11], ' ');
    EXPECT_EQ(stamp[14], ':');
    EXPECT_EQ(stamp[17], ':');
}

// Outside text (a name, a subject) never starts a line of its own in the log
// or on the console; the line feed a format ends with stays.
TEST_F(LogFile, ControlBytesShownAsQuestionMarks) {
    struct Case {
        const char* what;
        std::function<void()> log;
        std::string want;  // the log's line(s) after the tag
        std::string console;
    };
    // A line feed at the end of an argument becomes a question mark, while one at the end of the
    // format stays. The formatted text alone cannot tell the two apart, so log_fmt has to look at
    // the format too.
    const Case cases[] = {
        {"escape, DEL, 0x01, tab, CR", [] { log_line("a\x1b[31mb\x7f\x01\tc\rd\x9b\xe9", LOG_NORMAL); },
         "a?[31mb???c?d\x9b\xe9\n",  // 0x80-0xFF stay: code-page text
         "a?[31mb???c?d\x9b\xe9\n"},
        {"a forged line in a name", [] { log_fmt(LOG_NORMAL, "Received %s", "x.pkt\n !!! forged\r\n"); },
         "Received x.pkt? !!! forged??\n", "Received x.pkt? !!! forged??\n"},
        {"the format's own line feed", [] { log_fmt(LOG_NORMAL, "Deleted %s.\n", "a\nb"); }, "Deleted a?b.\n\n",
         "Deleted a?b.\n\r\n"},
        {"a text that ends in one", [] { log_line("All mail.\n", LOG_NORMAL); }, "All mail.\n\n", "All mail.\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows from case to case, so the old length marks where this case's output
        // begins.
        const std::size_t before = log_text().size();
        testing::internal::CaptureStdout();
        c.log();
        std::string out = testing::internal::GetCapturedStdout();
        std::string t = log_text().substr(before);
        // Searching for the tag skips the header, which stands before the message in the first
        // case only.
        EXPECT_EQ(t.substr(t.find("  +  ")), "  +  " + c.want);
        EXPECT_EQ(out, "VeltoOut: " + c.console);
    }
}

TEST_F(LogFile, WithoutLogFile) {
    set_log_file(nullptr);
    testing::internal::CaptureStdout();
    // The message still reaches the console, and -1 reports that the log did not take it. The end
    // line below has no console part and returns 0 even without a log.
    EXPECT_EQ(log_line("console only", LOG_ERROR), -1);
    EXPECT_EQ(log_line(nullptr, LOG_NORMAL), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VeltoOut: console only\n");
    EXPECT_EQ(log_text(), "");
}

// Opening the log writes nothing. The header comes with the first message, so a run without one
// leaves the end line with no header above it.
TEST_F(LogFile, RunWithoutMessagesWritesOnlyTheEndLine) {
    log_line(nullptr, LOG_NORMAL);
    EXPECT_EQ(log_text(), "--------   Program ended normally: 10 Jul 94  19:08:39\n");
}

TEST_F(LogFile, TimeStampForms) {
    char buf[32];
    // The year is cut to two digits, so 2000 reads as 00, and two spaces part the date from the
    // time. That makes 19 characters and the NUL.
    format_time_stamp(buf, sizeof buf, 946684800);  // 1 Jan 2000 00:00:00
    EXPECT_STREQ(buf, "01 Jan 00  00:00:00");
    format_time_stamp(buf, sizeof buf, 1700000000);
    EXPECT_STREQ(buf, "14 Nov 23  22:13:20");
}

TEST_F(LogFile, LongTextsAreWrittenWhole) {
    // 2000 characters are well over what msg_buffer holds, so log_line must write the caller's
    // text without passing it through that buffer.
    std::string long_text(2000, 'w');
    testing::internal::CaptureStdout();
    log_line(long_text.c_str(), LOG_NORMAL);
    testing::internal::GetCapturedStdout();
    std::string t = log_text();
    EXPECT_NE(t.find("  +  " + long_text + "\n"), std::string::npos);
    // log_fmt cuts at the buffer's 499 characters.
    testing::internal::CaptureStdout();
    log_fmt(LOG_NORMAL, "%s", long_text.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(msg_buffer), std::string(499, 'w'));
    // An argument inside msg_buffer itself is safe.
    testing::internal::CaptureStdout();
    // Formatting straight into msg_buffer would make source and target overlap, which the printf
    // family leaves undefined. The five letters must come from the old contents.
    log_fmt(LOG_NORMAL, "again: %.5s", msg_buffer);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(msg_buffer, "again: wwwww");
}

}  // namespace
