// String helpers: names, line wrapping, edits, byte swaps, pointers shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Re-cases a personal name in place (words joined by single blanks).
void fix_name_case(std::string& name);
void fix_name_case(char* name);  // NUL-terminated, result never longer

// 0 when short enough or broken (a '\n' plus indent-1 blanks inserted after
// the break character), -1 when there is no place to break.
[[nodiscard]] int wrap_line(std::string& text, int width, int indent);

// Inserts s at position at; returns the position just after it.
[[nodiscard]] std::size_t insert_string(std::string& text, std::size_t at, const std::string& s);
// Drops the first n characters: 0; when the text is shorter, empties it: 1.
[[nodiscard]] int delete_chars(std::string& text, std::size_t n);
// Replaces every character of set by c; returns how many were replaced.
[[nodiscard]] int replace_chars(std::string& text, const char* set, char c);
void swap_bytes(void* a, void* b, std::size_t n);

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
