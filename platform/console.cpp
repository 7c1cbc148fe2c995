// The PC text console on a host terminal: colours and line editing as ANSI
// escapes, only when standard output is a terminal.
#include "platform/platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

struct Console {
    bool decided = false;
    bool terminal = false;
    bool colour = false;
    bool coloured = false;  // a colour was set: put the terminal back at exit
};

Console& console() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static Console& c = *new Console;
    if (!c.decided) {
        c.decided = true;
        c.terminal = ::isatty(STDOUT_FILENO) == 1;
        const char* nc = std::getenv("NO_COLOR");
        c.colour = c.terminal && (nc == nullptr || *nc == '\0');
    }
    return c;
}

void restore_colour() {
    std::fputs("\033[0m", stdout);
    std::fflush(stdout);
}

// The sixteen PC colours in ANSI terms: the low eight as normal, the high
// eight as bright. The PC order (blue before green, red at 4) is not ANSI's.
const char* const kAnsi[16] = {
    "\033[0;30m", "\033[0;34m", "\033[0;32m", "\033[0;36m",
    "\033[0;31m", "\033[0;35m", "\033[0;33m", "\033[0;37m",
    "\033[0;90m", "\033[0;94m", "\033[0;92m", "\033[0;96m",
    "\033[0;91m", "\033[0;95m", "\033[0;93m", "\033[0;97m",
};

// On a terminal each console write shows at once, as on the PC screen; the
// progress line of a wait ends in a carriage return, not a line feed.
void show(Console& c) {
    if (c.terminal) std::fflush(stdout);
}

}  // namespace

void set_text_color(int pc_color) {
    Console& c = console();
    if (!c.colour) return;
    if (!c.coloured) {
        c.coloured = true;
        std::atexit(restore_colour);
    }
    std::fputs(kAnsi[pc_color & 0x0F], stdout);
}

void console_write(const char* text) {
    Console& c = console();
    if (text != nullptr) std::fputs(text, stdout);
    show(c);
}

void carriage_return() {
    Console& c = console();
    std::fputc('\r', stdout);
    show(c);
}

void clear_to_eol() {
    Console& c = console();
    if (!c.terminal) return;
    std::fputs("\033[K", stdout);
    show(c);
}

void delete_line() {
    Console& c = console();
    if (!c.terminal) return;
    std::fputs("\r\033[2K", stdout);
    show(c);
}

bool console_is_terminal() { return console().terminal; }

}  // namespace platform
