// VELTO.CFG: the key reader with its "Ask" form and length limits, and the
// [Areas] table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr std::size_t kConfigLineMax = 149;   // characters of a line
constexpr std::size_t kConfigWordMax = 29;    // characters of a first word / area tag
constexpr std::size_t kAskAnswerMax = 199;    // characters of an interactive answer

struct AreaEntry {
    char tag[30] = {};                  // at most 29 characters, NUL-terminated
    std::int16_t number = 0;            // 1..32767; 0 ends the table
};

// Returns 0 when found (also an empty value), -1 when not.
[[nodiscard]] int get_config_value(std::FILE* cfg, const char* key, char* out, std::size_t size, int ask);
// Logs "Bad <%s> parameter in configuration file. Exiting." and ends (exit 1).
[[noreturn]] void config_error(const char* key);

// The table (allocated with alloc_tracked, at least one row with number 0 at
// its end), or nullptr when the file has no [Areas] line.
[[nodiscard]] AreaEntry* load_area_table(std::FILE* cfg);
void sort_area_table(AreaEntry* table);
[[nodiscard]] std::int16_t area_number_by_tag(const AreaEntry* table, const char* tag);
[[nodiscard]] int area_index_by_tag(const AreaEntry* table, const char* tag);
[[nodiscard]] int find_section(std::FILE* cfg, const char* name);
// Reads one line (comment cut, trailing blanks removed, cut to 149 characters)
// into buffer (>= 150 bytes); -1 at the end of the file without a character.
[[nodiscard]] int read_config_line(std::FILE* cfg, char* buffer);

// One key line of the file: its number (from 1), the key as written and the
// value as the key reader takes it (before any "Ask").
struct ConfigKeyLine {
    int line = 0;
    std::string key;
    std::string value;
};
// Every key line in file order.
[[nodiscard]] std::vector<ConfigKeyLine> config_key_lines(std::FILE* cfg);
// The first line of the key (the one that counts), or nullptr.
[[nodiscard]] const ConfigKeyLine* find_key_line(const std::vector<ConfigKeyLine>& lines, const char* key);
// Whether the key's value in the file is "Ask" (the answer comes from the console).
[[nodiscard]] bool config_value_is_ask(std::FILE* cfg, const char* key);
