// The line reader scans words of eight bytes at a time; it must split any
// bytes exactly as reading them one by one does: control characters that end
// nothing, code page bytes near the soft CR, stops at every place in a word,
// lines that reach the 1024-character limit, and text that ends mid-word.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/state.h"
#include "importer/importer.h"

namespace {

struct Line {
    std::string text;
    int result;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) { *os << testing::PrintToString(l.text) << "|" << l.result; }

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The reader's rules, one byte at a time.
std::vector<Line> reference(const std::string& bytes) {
    std::vector<Line> out;
    std::size_t i = 0;
    int look = -1;
    auto next = [&]() -> int {
        if (look >= 0) {
            int c = look;
            look = -1;
            return c;
        }
        return i < bytes.size() ? static_cast<unsigned char>(bytes[i++]) : -1;
    };
    for (;;) {
        std::string t;
        bool after_cr = false;
        int r;
        bool trim = true;
        for (;;) {
            int c = next();
            if (c < 0) { r = -1; break; }
            if (after_cr) {
                if (c == 0x8D || (c != 0x0A && c != 0)) look = c;
                r = c;
                break;
            }
            if (c == 0x0D) { after_cr = true; continue; }
            if (c == 0x0A || c == 0x8D) { r = c; break; }
            if (c == 0) { r = 0; trim = false; break; }
            t += static_cast<char>(c);
            if (t.size() == kLineMax) { r = c; break; }
        }
        if (trim)
            while (!t.empty() && blank(static_cast<unsigned char>(t.back()))) t.pop_back();
        out.push_back({t, r});
        if (r <= 0) return out;
    }
}

std::vector<Line> read_all(const std::string& bytes) {
    PacketStream s;
    s.attach_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::vector<Line> out;
    PacketLine l;
    for (;;) {
        int r = read_packet_line(s, l);
        out.push_back({std::string(l.text, l.len), r});
        if (r <= 0) return out;
    }
}

TEST(LineScan, SameLinesAsReadingByteByByte) {
    reset_program_state();
    reset_log_state();
    program_name = "VeltoIn";
    // Mostly ordinary text, so that whole words are scanned, salted with the
    // bytes that end lines and those that look like them.
    const unsigned char salt[] = {0x00, 0x01, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x1F,
                                  0x7F, 0x80, 0x8A, 0x8C, 0x8D, 0x8E, 0x9D, 0xFF, ' '};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const std::size_t n = rng() % (round % 10 == 0 ? 3000 : 200);
        const unsigned rate = 1 + rng() % 40;  // one salt byte in `rate`
        for (std::size_t i = 0; i < n; ++i)
            bytes += rng() % rate == 0 ? static_cast<char>(salt[rng() % sizeof salt])
                                       : static_cast<char>('a' + rng() % 26);
        if (rng() % 2) bytes += '\0';
        ASSERT_EQ(read_all(bytes), reference(bytes)) << "round " << round;
    }
}

}  // namespace
