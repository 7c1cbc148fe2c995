// The clock seam, month names, free memory and the console's terminal handling.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "fixture/scoped.h"

namespace {

using fx::ScopedEnv;

TEST(Clock, FixedTimeMakesWaitsInstantAndMovesOnBySeconds) {
    ScopedEnv fixed("VELTO_FIXED_TIME", "1000000000");
    platform::reset_clock();
    // steady_clock is outside the platform's clock seam, so it measures the real time the 30 waits
    // take; real waits would need about 30 seconds.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::now(), 1000000000);
    for (int i = 0; i < 30; ++i) platform::wait_one_second();
    EXPECT_EQ(platform::now(), 1000000030);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    platform::reset_clock();
}

TEST(Clock, WithoutAUsableFixedTimeTheHostClockRuns) {
    // The cast gives all the list's elements one type; a bare nullptr beside string literals would
    // leave the list without a deducible type. "12x" stands for a number with trailing text, which
    // has to be rejected whole and not read as 12.
    for (const char* v : {static_cast<const char*>(nullptr), "", "soon", "12x"}) {
        ScopedEnv fixed("VELTO_FIXED_TIME", v);
        platform::reset_clock();
        std::time_t host = std::time(nullptr);
        // The two clocks are read one after the other, so a second may tick over in between; the
        // margin of 2 absorbs that.
        EXPECT_LE(std::llabs(static_cast<long long>(platform::now() - host)), 2) << (v ? v : "unset");
    }
    platform::reset_clock();
}

// Globals, so that the clock hooks below can reach them without capturing anything.
std::time_t g_now = 0;
int g_waits = 0;

TEST(Clock, ATestCanReplaceTheClockInProcess) {
    // The fixed time is the default that the hooks override: it shows through again once they are
    // dropped.
    ScopedEnv fixed("VELTO_FIXED_TIME", "5");
    platform::reset_clock();
    g_now = 777;
    g_waits = 0;
    platform::Clock c;
    c.now = [] { return g_now; };
    c.wait_one_second = [] { ++g_waits; g_now += 10; };
    platform::set_clock(c);
    EXPECT_EQ(platform::now(), 777);
    platform::wait_one_second();
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(platform::now(), 787);
    // Only the hook that is given replaces the default.
    platform::Clock only_now;
    // wait_one_second is left unset, so the wait below goes to the default and g_waits stays at 1.
    only_now.now = [] { return g_now; };
    platform::set_clock(only_now);
    platform::wait_one_second();
    EXPECT_EQ(g_waits, 1);
    platform::reset_clock();
    // Back to 5, although a default wait ran just before: the reset drops the hook and starts the
    // fixed time afresh.
    EXPECT_EQ(platform::now(), 5);
}

TEST(Clock, LocalTimeAndEnglishMonthsWhateverTheLocale) {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    std::tm t = platform::local_time(1000000000);  // 2001-09-09 01:46:40 UTC
    // tm_year counts from 1900 and tm_mon from 0, so 101 and 8 mean September 2001.
    EXPECT_EQ(t.tm_year, 101);
    EXPECT_EQ(t.tm_mon, 8);
    EXPECT_EQ(t.tm_mday, 9);
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_min, 46);
    EXPECT_EQ(t.tm_sec, 40);

    const char* locale = std::setlocale(LC_ALL, "");  // whatever the host has
    const char* want[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) EXPECT_STREQ(platform::month_abbrev(m), want[m]) << locale;
    // Indexes on both sides of 0 to 11 have to give the placeholder and not read outside a table.
    for (int m : {-1, 12, 255, -32768}) EXPECT_STREQ(platform::month_abbrev(m), "???") << m;
    // The locale belongs to the whole process, so it is set back before later tests run.
    std::setlocale(LC_ALL, "C");
}

std::uint32_t tiny() { return 100; }

TEST(Memory, OverridesAndTheCap) {
    {
        ScopedEnv none("VELTO_FREE_MEMORY", nullptr);
        std::uint32_t host = platform::free_memory();
        EXPECT_GT(host, 0u);
        EXPECT_LE(host, platform::kMemoryCap);
    }
    struct Case {
        const char* env;
        // False marks a value that has to be ignored in favour of the host's figure; want is not
        // looked at then. "0" is a valid override, which is why a figure above 0 shows that "-5"
        // was not taken as zero.
        bool used;
        std::uint32_t want;
    } cases[] = {
        {"0", true, 0},
        {"1079", true, 1079},
        {"20000000", true, platform::kMemoryCap},
        {"99999999999999999999999", true, platform::kMemoryCap},
        {"-5", false, 0},
        {"lots", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        ScopedEnv e("VELTO_FREE_MEMORY", c.env);
        if (c.used) {
            EXPECT_EQ(platform::free_memory(), c.want) << c.env;
        } else {
            EXPECT_GT(platform::free_memory(), 0u) << c.env;  // the host's figure
        }
    }
    ScopedEnv e("VELTO_FREE_MEMORY", "5000");
    // The function outranks the variable, 100 against 5000, and passing null brings the variable
    // back.
    platform::set_free_memory(tiny);
    EXPECT_EQ(platform::free_memory(), 100u);
    platform::set_free_memory(nullptr);
    EXPECT_EQ(platform::free_memory(), 5000u);
}

// Runs the console calls in a child whose standard output is a terminal or a
// pipe, and returns what reached the other end.
std::string console_output(bool terminal, const char* no_color) {
    int master = -1, out_read = -1, out_write = -1;
    std::string slave_name;
    if (terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side can be opened only after grantpt and unlockpt, so both run before the
        // fork.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
        slave_name = ::ptsname(master);
        out_read = master;
    } else {
        int p[2];
        if (::pipe(p) != 0) return "no pipe";
        out_read = p[0];
        out_write = p[1];
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = terminal ? ::open(slave_name.c_str(), O_RDWR | O_NOCTTY) : out_write;
        if (fd < 0) ::_exit(2);
        ::dup2(fd, 1);
        // Null removes the variable, while an empty string sets it to empty; the test below
        // expects both to leave colours on.
        if (no_color != nullptr) ::setenv("NO_COLOR", no_color, 1);
        else ::unsetenv("NO_COLOR");
        platform::set_text_color(12);
        platform::console_write("hi");
        platform::clear_to_eol();
        platform::carriage_return();
        platform::delete_line();
        // 7 + 16 is 23, and 23 & 15 is 7, so the expected escape is 0;37.
        platform::set_text_color(7 + 16);  // only the low four bits count
        std::fputs(platform::console_is_terminal() ? "T" : "F", stdout);
        std::exit(0);  // exit handlers run: the terminal gets its colours back
    }
    // The parent's own copy of the write end would keep the pipe open, and the loop would then end
    // by the poll timeout and not at end of file.
    if (out_write >= 0) ::close(out_write);
    std::string got;
    for (;;) {
        pollfd p = {out_read, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[512];
        ssize_t n = ::read(out_read, buf, sizeof buf);
        if (n <= 0) break;  // EOF on a pipe, EIO on a terminal whose child left
        got.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out_read);
    return got;
}

TEST(Console, EscapesOnlyOnATerminalAndColoursOnlyWithoutNoColor) {
    // The first \r comes from carriage_return, the second together with \033[2K from delete_line,
    // and the last escape is written at exit.
    EXPECT_EQ(console_output(true, nullptr),
              "\033[0;91mhi\033[K\r\r\033[2K\033[0;37mT\033[0m");
    EXPECT_EQ(console_output(true, ""), "\033[0;91mhi\033[K\r\r\033[2K\033[0;37mT\033[0m");
    EXPECT_EQ(console_output(true, "1"), "hi\033[K\r\r\033[2KT");
    // On a pipe only the text and the plain carriage return get through; clear_to_eol and
    // delete_line write nothing.
    EXPECT_EQ(console_output(false, nullptr), "hi\rF");
}

}  // namespace
