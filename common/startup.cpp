/*
 * Brings a mail program up to the point where its settings can be read. init_program stores the
 * name and arguments in the shared globals first, because the banner, print_usage and
 * parse_command_line take them from there.
 */
#include "common/startup.h"

#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

std::FILE* init_program(const char* name, int argc, char** argv) {
    platform::keep_freed_memory();
    program_name = name;
    program_argc = argc > 0 ? argc - 1 : 0;
    program_argv = argc > 0 ? argv + 1 : argv;

    std::fprintf(stdout, "\n\n           %s v%d.%d\n\n", program_name, kVersionMajor, kVersionMinor);
    std::fflush(stdout);

    std::string cfg_name = kConfigFileName;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    // Checked before the missing configuration is dealt with; a bad argument ends the run inside
    // the call, so the usage text is printed once.
    parse_command_line();
    if (!cfg) {
        print_usage();
        end_program(1);
    }
    return cfg;
}

void parse_command_line() {
    debug_mode = 0;
    for (int i = 0; i < program_argc; ++i) {
        char* arg = program_argv[i];
        if (!arg) continue;
        // Changes the argument in place. Any argument containing "bug" in any case, such as
        // -debug, then turns on the trace.
        ascii::make_upper(arg);
        if (std::strstr(arg, "BUG")) {
            debug_mode = 1;
            continue;
        }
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
