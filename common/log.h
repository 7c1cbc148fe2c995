// Log and console reporting: every message to the operator goes through
// log_line, coloured on the console behind the program name and appended with
// a level tag to the log file.
#pragma once

#include <cstdio>

enum LogLevel {
    LOG_NORMAL = 0,
    LOG_ERROR = 1,
    LOG_ALLOC = 2,
    LOG_FREE = 3,
    LOG_FOPEN = 4,
    LOG_FCLOSE = 5,
    LOG_DEBUG = 6,
};

// With a text: shows it on the console and appends it to the log file (header
// first, once per run); returns -1 without a log file, else the stream's
// error indicator. Without a text (nullptr): appends the end line, returns 0.
// Control bytes of the text are shown as '?', CR, LF and TAB too, but for a
// line feed that ends it (log_fmt and log_note: only when their format ends
// in one).
int log_line(const char* text, int level);

// Formats into msg_buffer with snprintf, then log_line(msg_buffer, level).
int log_fmt(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// As log_fmt, but formats into a buffer of its own and leaves msg_buffer as
// it was: for trace lines that may come in the middle of a caller's message.
int log_note(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The log stream (absent until the main function opens LogFile).
void set_log_file(std::FILE* f);
[[nodiscard]] std::FILE* get_log_file();

// The time stamp "%d %b %y  %H:%M:%S" of the given time, English month names.
void format_time_stamp(char* out, std::size_t size, long long seconds_since_1970);

void reset_log_state();
