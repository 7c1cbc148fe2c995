// The few program-wide values shared by every module of the mail programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/version.h"

// Set by the command-line debug switch; turns on the trace lines.
extern int debug_mode;

// The shared message buffer: callers format a message here, then log it.
constexpr std::size_t kMsgBufferSize = 500;
extern char msg_buffer[kMsgBufferSize];

// "VeltoOut" or "VeltoIn": set by the program entry before anything else.
extern const char* program_name;
constexpr const char* kProductWord = "Velto";

// The program's arguments after its name, for parse_command_line.
extern int program_argc;
extern char** program_argv;

// Resets the values above (tests call it, and every module's own reset).
void reset_program_state();

// Ends the program with the exit code (buffered streams are flushed).
[[noreturn]] void end_program(int code);
