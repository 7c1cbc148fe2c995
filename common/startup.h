// Start-up of both mail programs: banner, VELTO.CFG, command line, usage.
#pragma once

#include <cstdio>

constexpr const char* kConfigFileName = "VELTO.CFG";

// Sets program_name/argv from the arguments, prints the banner, opens
// VELTO.CFG ("rt") and checks the command line. Returns the configuration
// stream or ends the program (usage, exit code 1).
[[nodiscard]] std::FILE* init_program(const char* name, int argc, char** argv);
void parse_command_line();
void print_usage();
