#include "common/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"

namespace {

using ascii::equal_nocase;
using ascii::is_blank;

void trim_right(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
}

// Reads one line of at most max characters into buffer (max + 1 bytes); the
// rest of a longer line is read and dropped, so the next read starts on the
// next line. -1 at the end of the stream without a character.
int read_raw_line(std::FILE* in, char* buffer, std::size_t max) {
    std::size_t n = 0;
    bool any = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < max) buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    // A CR before the LF belongs to the line end, not to the text.
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
    // An empty line gives 0 and only a bare end of stream gives -1, so callers loop while the
    // result is not negative. A last line without its LF still counts as a line.
    return any ? static_cast<int>(n) : -1;
}

// The first blank-delimited word of the line, cut to max characters.
void first_word(const char* line, char* word, std::size_t max) {
    const char* p = line;
    while (*p && is_blank(*p)) ++p;
    std::size_t n = 0;
    while (*p && !is_blank(*p)) {
        if (n < max) word[n++] = *p;
        ++p;
    }
    word[n] = '\0';
}

// "%s %d" over an area line: a word (cut to the tag's size) and a decimal
// number. The number is kept whole (saturated) so that range checks see it.
bool scan_area_line(const char* line, char* tag, std::size_t tag_max, long long& number) {
    const char* p = line;
    while (*p && is_blank(*p)) ++p;
    if (!*p) return false;
    std::size_t n = 0;
    while (*p && !is_blank(*p)) {
        if (n < tag_max) tag[n++] = *p;
        ++p;
    }
    // The tag is overwritten even when a missing number then makes the result false; number
    // changes only on success.
    tag[n] = '\0';
    while (*p && is_blank(*p)) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Growth stops at ten digits, so a long run of digits cannot overflow. 65537 arrives as
        // 65537 and fails the check against 32767, where a 16-bit value would have wrapped to 1.
        if (v < 1000000000LL) v = v * 10 + (*p - '0');
        ++p;
    }
    number = neg ? -v : v;
    return true;
}

// The value of such a key must not reach the log: get_config_value logs an empty string in its
// place.
bool is_hidden_key(const char* key) { return equal_nocase(key, "PktPassword"); }

// Rewinds the file past a UTF-8 byte-order mark that an editor may have put
// in front of the first key: it is no part of that key's name.
void rewind_config(std::FILE* cfg) {
    std::rewind(cfg);
    unsigned char mark[3] = {};
    if (std::fread(mark, 1, 3, cfg) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) return;
    std::rewind(cfg);
}

// A value as the key reader keeps it: blanks at both ends dropped, then one
// double quote at the start and one at the end.
std::string unquoted_value(const char* v) {
    while (*v && is_blank(*v)) ++v;
    std::string value = v;
    while (!value.empty() && is_blank(value.back())) value.pop_back();
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

}  // namespace

int read_config_line(std::FILE* cfg, char* buffer) {
    int r = read_raw_line(cfg, buffer, kConfigLineMax);
    if (r < 0 && std::ferror(cfg)) {
        // Not the file's end: a key or area after it would pass for missing.
        log_fmt(LOG_ERROR, "Read error on VELTO.CFG (%s) ... exiting.", std::strerror(errno ? errno : EIO));
        end_program(1);
    }
    if (r < 0) return -1;
    if (char* semi = std::strchr(buffer, ';')) *semi = '\0';
    trim_right(buffer);
    return static_cast<int>(std::strlen(buffer));
}

int get_config_value(std::FILE* cfg, const char* key, char* out, std::size_t size, int ask) {
    std::size_t limit = size > 0 ? size - 1 : 0;
    if (size > 0) out[0] = '\0';
    bool found = false;
    bool hidden = is_hidden_key(key);
    if (!ask) rewind_config(cfg);

    char line[kAskAnswerMax + 1];
    char word[kConfigWordMax + 1];
    std::string value;
    for (;;) {
        value.clear();
        if (!ask) {
            while (read_config_line(cfg, line) >= 0) {
                char* eq = std::strchr(line, '=');
                if (!eq) continue;
                *eq = ' ';
                first_word(line, word, kConfigWordMax);
                if (word[0] == '[' || !equal_nocase(word, key)) continue;
                value = unquoted_value(eq);
                found = true;
                break;
            }
        } else {
            std::fprintf(stdout, "%s: ", key);
            std::fflush(stdout);
            if (read_raw_line(stdin, line, kAskAnswerMax) < 0) line[0] = '\0';
            found = true;
            if (char* semi = std::strchr(line, ';')) *semi = '\0';
            value = unquoted_value(line);
        }

        if (value.size() > limit) {
            log_fmt(LOG_ERROR, "Maximum length of <%s> field is %d.", key, static_cast<int>(limit));
            value.resize(limit);
            log_fmt(LOG_ERROR, "-> Truncating to: %s", hidden ? "" : value.c_str());
        }
        if (size > 0) std::memcpy(out, value.c_str(), value.size() + 1);

        if (equal_nocase(value.c_str(), "Ask")) {
            ask = 1;
            found = false;
            if (size > 0) out[0] = '\0';
            continue;
        }
        break;
    }
    if (ask && value.empty()) found = false;
    if (debug_mode) {
        log_fmt(found ? LOG_NORMAL : LOG_ERROR, "Reading <%s> ... %s (%s)", key, found ? "FOUND" : "FAILED",
                hidden || size == 0 ? "" : out);
    }
    return found ? 0 : -1;
}

[[noreturn]] void config_error(const char* key) {
    log_fmt(LOG_ERROR, "Bad <%s> parameter in configuration file. Exiting.", key);
    end_program(1);
}

int find_section(std::FILE* cfg, const char* name) {
    rewind_config(cfg);
    char line[kConfigLineMax + 1];
    char word[kConfigWordMax + 1];
    while (read_config_line(cfg, line) >= 0) {
        first_word(line, word, kConfigWordMax);
        if (equal_nocase(word, name)) return 1;
    }
    return 0;
}

// The first pass counts candidate lines, the second fills the rows. Without an end marker the
// section runs to the end of the file.
AreaEntry* load_area_table(std::FILE* cfg) {
    char section[40];
    std::snprintf(section, sizeof section, "[%s]", "Areas");
    if (!find_section(cfg, section)) return nullptr;
    long start = std::ftell(cfg);
    char end_marker[40];
    std::snprintf(end_marker, sizeof end_marker, "[%s:END]", "Areas");

    char line[kConfigLineMax + 1];
    char word[kConfigWordMax + 1];
    char tag[sizeof AreaEntry::tag];
    long long number = 0;

    std::size_t count = 0;
    while (read_config_line(cfg, line) >= 0) {
        first_word(line, word, kConfigWordMax);
        if (equal_nocase(word, end_marker)) break;
        if (scan_area_line(line, tag, sizeof tag - 1, number)) ++count;
    }

    // The count includes lines refused later, so it is an upper bound: numbers 5, 0 and 40000 give
    // four rows, of which one is filled. Nothing here writes the other rows, so the 0 that ends
    // the table relies on the memory alloc_tracked returns.
    auto* table = static_cast<AreaEntry*>(alloc_tracked((count + 1) * sizeof(AreaEntry)));
    std::fseek(cfg, start, SEEK_SET);
    std::size_t filled = 0;
    while (filled < count && read_config_line(cfg, line) >= 0) {
        first_word(line, word, kConfigWordMax);
        if (equal_nocase(word, end_marker)) break;
        // A row numbered 0 would end the table early, so such a line is passed over without a
        // message.
        if (!scan_area_line(line, tag, sizeof tag - 1, number) || number == 0) continue;
        // Area numbers name files and index the high pointers: one outside
        // 1..32767 would reach past them, so such a line is refused aloud.
        if (number < 1 || number > 32767) {
            log_fmt(LOG_ERROR, "Area %s has a bad number %lld (1 to 32767 allowed)... skipping.", tag, number);
            continue;
        }
        AreaEntry& row = table[filled++];
        std::memcpy(row.tag, tag, std::strlen(tag) + 1);
        row.number = static_cast<std::int16_t>(number);
    }
    if (debug_mode)
        log_fmt(filled > 0 ? LOG_NORMAL : LOG_ERROR, "Reading %d areatags from CFG", static_cast<int>(filled));
    return table;
}

void sort_area_table(AreaEntry* table) {
    if (!table) return;
    // The end row must stay outside the sorted range: its 0 is the lowest number and would move to
    // the front, making the table look empty.
    std::size_t n = 0;
    while (table[n].number != 0) ++n;
    // Equal numbers keep their file order, so runs are repeatable.
    std::stable_sort(table, table + n,
                     [](const AreaEntry& a, const AreaEntry& b) { return a.number < b.number; });
}

// The first row with the tag wins when it occurs twice. An index holds only until the table is
// sorted.
int area_index_by_tag(const AreaEntry* table, const char* tag) {
    if (!table || !tag) return -1;
    for (int i = 0; table[i].number != 0; ++i)
        if (equal_nocase(table[i].tag, tag)) return i;
    return -1;
}

// 0 can mean "no such area" because the loader stores no row with that number.
std::int16_t area_number_by_tag(const AreaEntry* table, const char* tag) {
    int i = area_index_by_tag(table, tag);
    return i < 0 ? 0 : table[i].number;
}

std::vector<ConfigKeyLine> config_key_lines(std::FILE* cfg) {
    std::vector<ConfigKeyLine> lines;
    rewind_config(cfg);
    char line[kConfigLineMax + 1];
    char word[kConfigWordMax + 1];
    for (int number = 1; read_config_line(cfg, line) >= 0; ++number) {
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = ' ';
        first_word(line, word, kConfigWordMax);
        if (word[0] == '[' || word[0] == '\0') continue;
        lines.push_back({number, word, unquoted_value(eq)});
    }
    return lines;
}

const ConfigKeyLine* find_key_line(const std::vector<ConfigKeyLine>& lines, const char* key) {
    for (const ConfigKeyLine& l : lines)
        if (equal_nocase(l.key.c_str(), key)) return &l;
    return nullptr;
}

bool config_value_is_ask(std::FILE* cfg, const char* key) {
    std::vector<ConfigKeyLine> lines = config_key_lines(cfg);
    const ConfigKeyLine* l = find_key_line(lines, key);
    return l && equal_nocase(l->value.c_str(), "Ask");
}
