// Start-up of both mail programs: banner, VELTO.CFG, command line, usage.
#pragma once

#include <cstdio>

constexpr const char* kConfigFileName = "VELTO.CFG";

// Sets program_name/argv from the arguments, prints the banner, opens
// VELTO.CFG ("rt") and checks the command line. Returns the configuration
// stream or ends the program (usage, exit code 1).
[[nodiscard]] std::FILE* init_program(const char* name, int argc, char** argv);
void parse_command_line();
// An argument that holds "BUG" in any case (/bug, -DEBUG, BUG): the debug switch.
[[nodiscard]] bool is_debug_switch(const char* arg);
// The banner: the program name and version between blank lines.
void print_banner();
// Ends the run (exit code 1, a line on the console and in an existing log)
// when the board directory or one of its entries belongs to another user
// than the one running: files made now would stop that user's later runs.
// Root may run a board of another user when VELTO.CFG says AllowRoot = Yes.
void check_board_owner(std::FILE* cfg);
void print_usage();
