// The line reader scans words of eight bytes at a time; it must split any
// bytes exactly as reading them one by one does: control characters that end
// nothing, code page bytes near the soft CR, stops at every place in a word,
// lines that reach the 1024-character limit, and text that ends mid-word.
// The import's form of it, which leaves a line in the stream's buffer, must
// give the same lines, also where the buffer ends inside one.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/state.h"
#include "importer/importer.h"
#include "kit/util.h"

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

// Every line by scan_packet_line; a line with an '@' must say it may hold one.
std::vector<Line> scan_all(PacketStream& s) {
    std::vector<Line> out;
    PacketLine l;
    for (;;) {
        int r = scan_packet_line(s, l);
        const std::string text(l.data(), l.len);
        EXPECT_TRUE(l.view || l.text[l.len] == '\0');
        EXPECT_TRUE(text.find('@') == std::string::npos || l.at_sign) << text;
        out.push_back({text, r});
        if (r <= 0) return out;
    }
}

std::vector<Line> scan_memory(const std::string& bytes) {
    PacketStream s;
    s.attach_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return scan_all(s);
}

// From a file whose first read is a short one: the buffer ends after 512 bytes.
std::vector<Line> scan_file(const fx::TempDir& dir, const std::string& bytes) {
    const std::string name = dir / "P.PKT";
    fx::write_text(name, bytes);
    std::FILE* f = std::fopen(name.c_str(), "rb");
    PacketStream s;
    s.attach_file(f);
    s.seek(0, 1);
    std::vector<Line> out = scan_all(s);
    s.detach();
    std::fclose(f);
    return out;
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

TEST(LineScan, LinesLeftInTheBufferAreTheSameLines) {
    reset_program_state();
    reset_log_state();
    program_name = "VeltoIn";
    fx::TempDir dir;
    const unsigned char salt[] = {0x00, 0x09, 0x0A, 0x0D, 0x0D, 0x8D, 0x80, 0xFF, ' ', '@', '@', 'X'};
    std::mt19937 rng(11);
    for (int round = 0; round < 1500; ++round) {
        std::string bytes;
        const std::size_t n = 400 + rng() % (round % 10 == 0 ? 2600 : 300);
        const unsigned rate = 1 + rng() % 30;
        for (std::size_t i = 0; i < n; ++i)
            bytes += rng() % rate == 0 ? static_cast<char>(salt[rng() % sizeof salt])
                                       : static_cast<char>('a' + rng() % 26);
        if (rng() % 2) bytes += '\0';
        const std::vector<Line> want = reference(bytes);
        ASSERT_EQ(scan_memory(bytes), want) << "round " << round;
        ASSERT_EQ(scan_file(dir, bytes), want) << "round " << round;
    }
    // Each line end at every place around the end of the first read.
    const std::string ends[] = {"\r", "\r\n", std::string("\r\0", 2), "\x8d", "\r\x8d", "\n"};
    for (const std::string& end : ends)
        for (std::size_t at = 500; at < 515; ++at) {
            const std::string bytes = std::string(at, 'p') + end + "q @Xr\r" + std::string(1, '\0');
            ASSERT_EQ(scan_file(dir, bytes), reference(bytes)) << at << " " << testing::PrintToString(end);
        }
}

// Where the stream stands after a line, and whether the line stayed in the
// buffer: the byte after a CR is the next line's, a NUL after a CR ends the
// text, a line of the full length is copied.
TEST(LineScan, WhatAScanLeavesInTheStream) {
    const std::string full(kLineMax, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t len;
        int result;
        bool view;
        std::uint64_t tell;
    } cases[] = {
        {"CR, then the next line", std::string("ab\rcd\0", 6), 2, 'c', true, 3},
        {"CR LF", std::string("ab\r\ncd\0", 7), 2, '\n', true, 4},
        {"CR NUL: the text's end", std::string("ab \r\0x", 6), 2, 0, true, 5},
        {"soft CR", std::string("ab\x8d" "c\0", 5), 2, 0x8D, true, 3},
        {"CR soft CR", std::string("ab\r\x8d" "c\0", 6), 2, 0x8D, true, 3},
        {"NUL keeps trailing blanks", std::string("ab  \0", 5), 4, 0, true, 5},
        {"a line of the full length", full + "\r\0", kLineMax, 'x', false, kLineMax},
        {"cut mid-line", "abc", 3, -1, false, 3},
    };
    for (const Case& c : cases) {
        PacketStream s;
        s.attach_memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        PacketLine l;
        EXPECT_EQ(scan_packet_line(s, l), c.result) << c.name;
        EXPECT_EQ(l.len, c.len) << c.name;
        EXPECT_EQ(l.view != nullptr, c.view) << c.name;
        EXPECT_EQ(s.tell(), c.tell) << c.name;
    }
}

}  // namespace
