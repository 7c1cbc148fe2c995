#include "common/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/ascii.h"

namespace {

using ascii::is_blank;

// What a name's byte is to fix_name_case_in, looked up once a byte.
enum : std::uint8_t { kBlank = 1, kAddressMark = 2 };
struct NameBytes {
    std::uint8_t kind[256] = {};
    constexpr NameBytes() {
        for (int c = 0; c < 256; ++c)
            if (is_blank(static_cast<unsigned char>(c))) kind[c] = kBlank;
        for (unsigned char c : {'@', '.', ':', '/', '!'}) kind[c] = kAddressMark;
    }
};
constexpr NameBytes kNameBytes;

// fix_name_case on len bytes in place (the result is never longer; writes
// never pass reads): returns the new length. A name is fixed for every
// message a run imports or sends, so no copies are made.
std::size_t fix_name_case_in(char* p, std::size_t n) {
    const auto kind = [p](std::size_t i) { return kNameBytes.kind[static_cast<unsigned char>(p[i])]; };
    std::size_t i = 0, out = 0;
    while (i < n) {
        while (i < n && kind(i) == kBlank) ++i;
        if (i >= n) break;
        const std::size_t start = i;
        std::uint8_t marks = 0;  // kAddressMark: a character that marks an address
        while (i < n && kind(i) != kBlank) marks |= kind(i++);
        const bool plain = marks == 0;
        if (out > 0) p[out++] = ' ';
        for (std::size_t k = start; k < i; ++k) {
            const char c = p[k];
            p[out++] = !plain ? c : k == start ? ascii::upper(c) : ascii::lower(c);
        }
    }
    return out;
}

}  // namespace

void fix_name_case(std::string& name) { name.resize(fix_name_case_in(name.data(), name.size())); }

std::size_t fix_name_case(char* name, std::size_t len) { return fix_name_case_in(name, len); }

void fix_name_case(char* name) {
    if (!name) return;
    name[fix_name_case_in(name, std::strlen(name))] = '\0';
}

void append_format(std::string& out, std::size_t most, const char* fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    const std::size_t take = std::min(static_cast<std::size_t>(n), most);
    // The first buffer serves when the part kept fits in it, even if the whole text did not: 300
    // characters cut to 80 need no second pass.
    if (take < sizeof small) {
        out.append(small, take);
        return;
    }
    // Long file names: format again into a buffer of the exact size.
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    // The first pass used up the argument list, so it is started afresh.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    out.append(big.data(), take);
}

namespace {
constexpr bool is_control(unsigned char b) { return b < 0x20 || b == 0x7F; }
}  // namespace

std::string console_safe(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (is_control(static_cast<unsigned char>(c))) c = '?';
    return r;
}

bool has_control_byte(std::string_view s) {
    for (unsigned char c : s)
        if (is_control(c)) return true;
    return false;
}

void format_pointer(char* out, const void* p) {
    // 0x12345678 gives "1234:5678": nine characters and the NUL fill the ten bytes.
    auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
    std::snprintf(out, 10, "%04X:%04X", static_cast<unsigned>(v >> 16), static_cast<unsigned>(v & 0xFFFFu));
}
