// Command lines and article ranges as clients send them.
#include "common/ascii.h"
#include "nntp/nntp.h"

namespace nntp {

namespace {
constexpr std::size_t kMaxArgs = 8;

// Ten digits at most keep the 64-bit sum from overflowing; the later check narrows it to 32 bits,
// so 4294967295 passes and 4294967296 does not. *out is written only on success.
bool read_number(std::string_view s, std::uint32_t* out) {
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}
}  // namespace

bool parse_command(std::string_view line, Command* out) {
    out->verb.clear();
    out->args.clear();
    out->tail.clear();
    // The 2 stands for the CRLF already taken off, so at most 510 octets may arrive here.
    if (line.size() + 2 > kMaxCommandLine) return false;
    std::size_t i = 0;
    std::vector<std::string> words;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\0' || c == '\r' || c == '\n') return false;
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') {
            if (line[j] == '\0' || line[j] == '\r' || line[j] == '\n') return false;
            ++j;
        }
        // Tested before the word is stored: the verb and eight arguments pass, and a tenth word is
        // refused. For AUTHINFO the split just stops, as tail already holds the whole rest.
        if (words.size() > kMaxArgs && words.size() > 2) {
            // Words past the limit only in a name or password (the tail).
            if (words[0].size() == 8 && ascii::equal_nocase(words[0], "AUTHINFO")) break;
            return false;
        }
        // With the verb and first argument stored, this word is the second argument: "AUTHINFO
        // PASS my word" gives the tail "my word", inner blanks kept.
        if (words.size() == 2) out->tail = std::string(line.substr(i));
        words.emplace_back(line.substr(i, j - i));
        i = j;
    }
    if (words.empty()) return false;
    out->verb = ascii::to_upper(words[0]);
    out->args.assign(words.begin() + 1, words.end());
    return true;
}

// "5" gives 5 to 5 and "5-" gives 5 to 0xFFFFFFFF, while "-5" fails on its empty first number.
// "7-3" is accepted as it stands, so a caller must expect lo above hi.
bool parse_range(std::string_view text, std::uint32_t* lo, std::uint32_t* hi) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        if (!read_number(text, lo)) return false;
        *hi = *lo;
        return true;
    }
    if (!read_number(text.substr(0, dash), lo)) return false;
    if (dash + 1 == text.size()) {
        *hi = 0xFFFFFFFFu;
        return true;
    }
    return read_number(text.substr(dash + 1), hi);
}

}  // namespace nntp
