// ASCII character classes and case folding for names, keys, tags and
// kludges. Only a-z and A-Z fold: texts are code-page bytes, the upper half
// is compared as it is, and no locale decides anything. Header-only, so the
// platform layer and GAZER use it without the common library.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr unsigned char upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Upper-cases s in place; the copying form returns the result.
inline void make_upper(std::string& s) {
    for (char& c : s) c = upper(c);
}
inline void make_upper(char* s) {
    for (; *s; ++s) *s = upper(*s);
}
inline std::string to_upper(std::string s) {
    make_upper(s);
    return s;
}

// Equal without regard to case: same length, same letters.
constexpr bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The value of a hex digit in either case, -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Ends in tail, without regard to case (an extension, say).
constexpr bool ends_with_nocase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && equal_nocase(s.substr(s.size() - tail.size()), tail);
}

// Orders by the upper-cased bytes, taken as unsigned: <0, 0 or >0.
constexpr int compare_nocase(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = upper(static_cast<unsigned char>(a[i]));
        const unsigned char y = upper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Space, tab, CR, LF, VT and FF: what separates words on a line.
constexpr bool is_blank(unsigned char c) {
    // Tab, LF, VT, FF and CR are 9 to 13.
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}
// One "%d" as sscanf reads it: blanks, an optional sign, at least one
// digit; a value past INT_MAX is held there. On success p is moved past the
// number; without a digit p stays and out is left alone.
constexpr bool scan_int(const char*& p, int& out) {
    const char* q = p;
    while (is_blank(static_cast<unsigned char>(*q))) ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    while (*q >= '0' && *q <= '9') {
        if (v < INT_MAX) v = v * 10 + (*q - '0');
        ++q;
    }
    if (v > INT_MAX) v = INT_MAX;
    out = static_cast<int>(neg ? -v : v);
    p = q;
    return true;
}
// The printable ASCII marks: ! to /, : to @, [ to `, { to ~.
constexpr bool is_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Where a line longer than width is broken: the length of its first piece,
// which ends just after the last blank or mark at or before index width (a
// word may end exactly at the margin); 0 when there is no such place after
// the first byte. The line must be longer than width.
constexpr std::size_t wrap_point(std::string_view line, std::size_t width) {
    for (std::size_t i = width; i >= 1; --i)
        if (is_blank(static_cast<unsigned char>(line[i])) || is_punct(static_cast<unsigned char>(line[i])))
            return i + 1;
    return 0;
}

}  // namespace ascii
