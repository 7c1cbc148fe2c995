// String helpers: names, formatted appends, console-safe text, pointers shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Re-cases a personal name in place (words joined by single blanks).
void fix_name_case(std::string& name);
void fix_name_case(char* name);  // NUL-terminated, result never longer
// The same on len bytes (no NUL needed): returns the new length.
[[nodiscard]] std::size_t fix_name_case(char* name, std::size_t len);

// Appends the printf-formatted text to out, cut after `most` characters
// (std::string::npos: all of it).
void append_format(std::string& out, std::size_t most, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The text with its control bytes (ESC sequences among them) shown as '?':
// for names from outside that go straight to the terminal.
[[nodiscard]] std::string console_safe(const std::string& s);
// A byte below 0x20 or DEL (a line end among them): what console_safe shows
// as '?', and what no name may carry into a flow file or a state file.
[[nodiscard]] bool has_control_byte(std::string_view s);

// "%Fp": the low 32 bits of an address as two groups of four hex digits.
void format_pointer(char* out /* >= 10 bytes */, const void* p);
