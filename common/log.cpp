#include "common/log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "common/state.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

struct LevelRow {
    const char* tag;
    int color;
};

// Indexed by level; any level outside the table takes the end row.
constexpr LevelRow kLevels[] = {
    {" + ", 7},   // LOG_NORMAL
    {"!!!", 12},  // LOG_ERROR
    {"all", 9},   // LOG_ALLOC
    {"fre", 1},   // LOG_FREE
    {"fop", 10},  // LOG_FOPEN
    {"fcl", 2},   // LOG_FCLOSE
    {"DEB", 14},  // LOG_DEBUG
};
constexpr LevelRow kEndRow = {"", 0};

const LevelRow& level_row(int level) {
    if (level < 0 || level >= static_cast<int>(sizeof kLevels / sizeof kLevels[0])) return kEndRow;
    return kLevels[level];
}

struct LogState {
    std::FILE* file = nullptr;
    int header_written = 0;
};
LogState g_log;

// Texts carry outside input (names, subjects, received file names, paths):
// no control byte of theirs may reach the terminal or the log, where a line
// feed or carriage return would start a line that looks like one of ours.
// Only a line feed that ends the text as its format wrote it stays (the
// empty line after the lines that ask for one).
std::string shown_text(const char* text, bool keep_final_lf) {
    std::string s = console_safe(text);
    if (keep_final_lf && !s.empty() && text[s.size() - 1] == '\n') s.back() = '\n';
    return s;
}

// "Mmm dd yyyy hh:mm:ss" of the build; __DATE__ pads a one-digit day with a blank.
std::string build_stamp() {
    std::string date = __DATE__;  // "Mmm dd yyyy"
    if (date.size() > 4 && date[4] == ' ') date[4] = '0';
    return date + " " + __TIME__;
}

// One line (or the header with its first line) is one write of the log,
// flushed at once.
bool log_write(const std::string& text) {
    if (platform::write_stream(g_log.file, text.data(), text.size()) != text.size()) return false;
    return std::fflush(g_log.file) == 0;
}

}  // namespace

void format_time_stamp(char* out, std::size_t size, long long seconds_since_1970) {
    std::tm t = platform::local_time(static_cast<std::time_t>(seconds_since_1970));
    std::snprintf(out, size, "%02d %s %02d  %02d:%02d:%02d", t.tm_mday, platform::month_abbrev(t.tm_mon),
                  ((t.tm_year % 100) + 100) % 100, t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

int write_line(const char* text, int level, bool keep_final_lf) {
    const LevelRow& row = level_row(level);
    char stamp[64];
    format_time_stamp(stamp, sizeof stamp, static_cast<long long>(platform::now()));

    if (text == nullptr) {
        if (g_log.file) {
            std::string end = std::string("--------   Program ended normally: ") + stamp + "\n";
            log_write(end);
        }
        return 0;
    }

    std::string shown = shown_text(text, keep_final_lf);
    const char* name = program_name ? program_name : "";

    std::fprintf(stdout, "%s: ", name);
    platform::set_text_color(row.color);
    platform::console_write(shown.c_str());
    platform::set_text_color(7);
    if (shown.find('\n') != std::string::npos) {
        platform::carriage_return();
        platform::clear_to_eol();
    }
    std::fputs("\n", stdout);

    if (!g_log.file) return -1;
    std::string out;
    if (!g_log.header_written) {
        std::string compiled = debug_mode ? " Compiled: " + build_stamp() : std::string();
        char head[160];
        std::snprintf(head, sizeof head, "\n--------\n%s  ...  %s v%d.%d", stamp, name, kVersionMajor, kVersionMinor);
        out = head + compiled + "\n";
        g_log.header_written = 1;
    }
    out += std::string(" ") + row.tag + " " + shown + "\n";
    return log_write(out) ? std::ferror(g_log.file) : 1;
}

// Formatted apart first: an argument may itself point into msg_buffer. With
// into_msg_buffer the line is left there too, where log_fmt's callers read it.
// A line feed at the end stays only when the format put it there.
int log_formatted(int level, bool into_msg_buffer, const char* fmt, va_list ap) {
    char tmp[kMsgBufferSize];
    std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    const std::size_t n = std::strlen(fmt);
    const bool final_lf = n > 0 && fmt[n - 1] == '\n';
    if (!into_msg_buffer) return write_line(tmp, level, final_lf);
    std::memcpy(msg_buffer, tmp, sizeof tmp);
    return write_line(msg_buffer, level, final_lf);
}

}  // namespace

int log_line(const char* text, int level) { return write_line(text, level, true); }

int log_fmt(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = log_formatted(level, true, fmt, ap);
    va_end(ap);
    return r;
}

int log_note(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = log_formatted(level, false, fmt, ap);
    va_end(ap);
    return r;
}

void set_log_file(std::FILE* f) { g_log.file = f; }
std::FILE* get_log_file() { return g_log.file; }

void reset_log_state() { g_log = LogState{}; }
