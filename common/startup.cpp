/*
 * Takes a program from its raw arguments to an open configuration on a board whose files belong to
 * the user running it. init_program first stores the name and arguments in shared globals, which
 * the banner, the switch parser and the usage text then read. A bad argument, a missing
 * configuration or a foreign owner ends the run with exit code 1.
 */
#include "common/startup.h"

#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/config.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"
#include "platform/users.h"

std::FILE* init_program(const char* name, int argc, char** argv) {
    platform::keep_freed_memory();
    program_name = name;
    // The program's own name is skipped: argc 3 gives a count of 2, starting at argv[1]. With argc
    // 0 the count is 0 and the parser's loop never runs.
    program_argc = argc > 0 ? argc - 1 : 0;
    program_argv = argc > 0 ? argv + 1 : argv;

    print_banner();

    std::string cfg_name = kConfigFileName;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    // Parsed before the ownership check, so debug_mode is already set when that check reads keys
    // and logs.
    parse_command_line();
    if (!cfg) {
        print_usage();
        end_program(1);
    }
    check_board_owner(cfg);
    return cfg;
}

namespace {

// A key that cannot be read comes back empty, which callers treat as not set: no AllowRoot means
// no permission, no LogFile means no log.
std::string config_text(std::FILE* cfg, const char* key) {
    char buf[100] = {};
    if (get_config_value(cfg, key, buf, sizeof buf, 0) != 0) return "";
    return buf;
}

}  // namespace

void check_board_owner(std::FILE* cfg) {
    const long me = platform::current_user();
    std::string dir, path;
    long owner = -1;
    // VELTO.CFG is only read: whoever wrote it, it changes nothing on disk.
    if (!platform::foreign_entry(".", me, {kConfigFileName}, &dir, &path, &owner)) return;
    // The setting is looked at only for root; another user is refused whatever it says.
    if (me == 0 && ascii::equal_nocase(config_text(cfg, "AllowRoot").c_str(), "Yes")) return;

    // The line goes to the log only where the log is there already and may be
    // written: creating it now would leave one more file of the wrong owner.
    std::string log = config_text(cfg, "LogFile");
    if (!log.empty() && platform::file_exists(log) && platform::writable(log).empty()) {
        if (std::FILE* f = open_tracked(log, "at")) set_log_file(f);
    }
    const std::string mine = platform::user_name(me), theirs = platform::user_name(owner);
    // The remedy depends on who runs: root is told to switch to the owner, anyone else to have the
    // directory handed over to them.
    if (me == 0)
        log_fmt(LOG_ERROR,
                "%s belongs to %s, but this run is root's: run it as %s (runuser -u %s -- ...), or set AllowRoot = "
                "Yes in %s ... exiting.",
                path.c_str(), theirs.c_str(), theirs.c_str(), theirs.c_str(), kConfigFileName);
    else
        log_fmt(LOG_ERROR, "%s belongs to %s, not to %s who runs this: as root, chown -R %s %s ... exiting.",
                path.c_str(), theirs.c_str(), mine.c_str(), mine.c_str(), dir.c_str());
    end_program(1);
}

void print_banner() {
    std::fprintf(stdout, "\n\n           %s v%d.%d\n\n", program_name, kVersionMajor, kVersionMinor);
    // Flushed at once, because stdout is buffered when redirected and the banner could otherwise
    // appear after later output.
    std::fflush(stdout);
}

// Matches BUG anywhere in any letter case, so -debug and /BUG both count. It works on a copy, and
// a null argument becomes an empty string that matches nothing.
bool is_debug_switch(const char* arg) {
    std::string a = arg ? arg : "";
    ascii::make_upper(a);
    return a.find("BUG") != std::string::npos;
}

void parse_command_line() {
    debug_mode = 0;
    for (int i = 0; i < program_argc; ++i) {
        char* arg = program_argv[i];
        if (!arg) continue;
        // Changes the argument in place, so later readers of program_argv see it in upper case.
        ascii::make_upper(arg);
        if (is_debug_switch(arg)) {
            debug_mode = 1;
            continue;
        }
        // Any argument that is not a debug switch stops the run, even after a valid one.
        print_usage();
        end_program(1);
    }
}

void print_usage() {
    std::fprintf(stdout, "                          Usage: %s\n\n", program_name);
    std::fprintf(stdout, "      %s reads ALL the necessary parameters from %s\n", program_name, kConfigFileName);
    std::fputs("                 See documentation for more info.\n", stdout);
    std::fflush(stdout);
}
