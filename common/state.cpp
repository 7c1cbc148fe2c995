/*
 * Holds the values shared across the program and its common way out, which deletes this process's
 * uncommitted temporary files before it flushes the streams and exits.
 */
#include "common/state.h"

#include "common/tracked.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int debug_mode = 0;
char msg_buffer[kMsgBufferSize] = {};
const char* program_name = "";
int program_argc = 0;
char** program_argv = nullptr;

void reset_program_state() {
    debug_mode = 0;
    std::memset(msg_buffer, 0, sizeof msg_buffer);
    program_name = "";
    program_argc = 0;
    program_argv = nullptr;
}

[[noreturn]] void end_program(int code) {
    remove_own_temporaries();
    std::fflush(nullptr);
    std::exit(code);
}
