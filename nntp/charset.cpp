// The board's code page (437) and UTF-8.
#include <array>
#include <cstdint>

#include "nntp/nntp.h"

namespace nntp {

namespace {

// Code points of the bytes 0x80 to 0xFF.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes, which is enough for the callers here: the table goes no higher than
// 0x25A0, and Latin-1 ends at 0xFF. 0x2588 becomes E2 96 88.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The next code point of UTF-8 text; a malformed sequence is one U+FFFD per byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // i moves on by at least one byte in each call, so a caller's loop ends even on malformed
    // text. i must be below the size on entry.
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    // The lead byte tells how many bytes follow. A stray continuation byte, C0 and C1 (which could
    // only begin overlong forms) and F5 upward give -1.
    int more = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    // Keeps the lead byte's own bits: 5, 4 or 3 of them for one, two or three bytes to follow.
    std::uint32_t cp = b & (0x3F >> more);
    std::size_t j = i;
    for (int k = 0; k < more; ++k, ++j) {
        // i still stands just after the lead byte here, so the bytes behind it are looked at again
        // on their own.
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    i = j;
    return cp;
}

}  // namespace

// Bytes below 0x80 pass unchanged, control bytes included, so article_body() filters them out
// beforehand.
std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        put_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
    }
    return out;
}

// Latin-1 bytes have the same values as their code points, so no table is needed.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) put_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

std::string utf8_to_cp437(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t cp = next_code_point(text, i);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // Stands for a character the code page lacks, and for each U+FFFD of malformed input.
        // U+00E9 is found at index 2 and becomes 0x82; the euro sign is not in the table and
        // becomes a single "?".
        char got = '?';
        for (std::size_t k = 0; k < kCp437High.size(); ++k)
            if (kCp437High[k] == cp) got = static_cast<char>(0x80 + k);
        out.push_back(got);
    }
    return out;
}

}  // namespace nntp
