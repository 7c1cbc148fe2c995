// Addresses, name casing and the small string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"

namespace {

// One row of the parse table. addr is what parse_address must leave in the caller's variable, also
// in the rows whose result is 0.
struct AddressCase {
    const char* text;
    int result;
    NetAddress addr;
};

TEST(Address, ParseTable) {
    // A text that fails keeps the numbers read up to that point: "1:2" leaves zone 1 and net 2,
    // and "250/6" leaves 250 in the zone, because the first number is stored before the missing
    // colon is noticed. In the wrapping row 65535 becomes -1 and 70000 becomes 70000 - 65536 =
    // 4464.
    const AddressCase cases[] = {
        {"1:2/3.4", 1, {1, 2, 3, 4}},
        {"1:2/3", 1, {1, 2, 3, 0}},
        {"  2:250/6", 1, {2, 250, 6, 0}},
        {"2:250/6.1 some comment", 1, {2, 250, 6, 1}},
        {"2:250/6@fidonet", 1, {2, 250, 6, 0}},
        {"1:2", 0, {1, 2, 0, 0}},
        {"250/6", 0, {250, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0}},
        {"garbage", 0, {0, 0, 0, 0}},
        {"2: 250/ 6", 1, {2, 250, 6, 0}},     // a number may follow blanks
        {"2 :250/6", 0, {2, 0, 0, 0}},        // a separator may not
        {"-1:65535/70000.1", 1, {-1, -1, 4464, 1}},  // 16-bit fields wrap
        {"2:250/6.", 1, {2, 250, 6, 0}},
        {"99999999999999999999:1/1", 1, {}},  // no overflow; the zone is whatever wraps
    };
    for (const auto& c : cases) {
        // The 9s show that the parser sets all four fields itself: one it left alone would still
        // be 9 where the table wants 0, even for the empty text.
        NetAddress a{9, 9, 9, 9};
        EXPECT_EQ(parse_address(c.text, a), c.result) << c.text;
        // Only the result is pinned for the overflowing zone. The test goes by the first four
        // characters, so a new row starting with 9999 would skip the address check too.
        if (std::strncmp(c.text, "9999", 4) != 0) {
            EXPECT_EQ(a, c.addr) << c.text;
        }
    }
}

// As printf's "%d:%d/%d.%d" writes them, the point left off when it is 0
// unless asked for; appended, never replacing what is there.
TEST(Address, TextOfEveryFieldRange) {
    // The fourth row takes net and node to the two ends of a signed 16-bit field, and its point of
    // -5 counts as set because it is not 0.
    const struct {
        NetAddress addr;
        PointShown point;
        const char* text;
    } cases[] = {
        {{2, 250, 6, 0}, PointShown::when_set, "2:250/6"},
        {{2, 250, 6, 0}, PointShown::always, "2:250/6.0"},
        {{2, 250, 6, 7}, PointShown::when_set, "2:250/6.7"},
        {{-1, -32768, 32767, -5}, PointShown::when_set, "-1:-32768/32767.-5"},
        {{0, 0, 0, 0}, PointShown::when_set, "0:0/0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_text(c.addr, c.point), c.text);
        std::string out = "MSGID: ";
        append_address(out, c.addr, c.point);
        EXPECT_EQ(out, std::string("MSGID: ") + c.text);
    }
}

TEST(Address, SameNodeIgnoresPoint) {
    // The first pair differs in the point alone and matches. The others differ in one field each
    // (node, zone, net), so dropping one of these from the comparison fails a line.
    EXPECT_EQ(same_node({2, 250, 6, 1}, {2, 250, 6, 0}), 1);
    EXPECT_EQ(same_node({2, 250, 6, 0}, {2, 250, 7, 0}), 0);
    EXPECT_EQ(same_node({1, 250, 6, 0}, {2, 250, 6, 0}), 0);
    EXPECT_EQ(same_node({2, 251, 6, 0}, {2, 250, 6, 0}), 0);
}

TEST(TextHelpers, FixNameCase) {
    // Blanks, tabs included, shrink to one between words and vanish at both ends. Not every word
    // gains a capital: "a.b." and "joe@host" come back as they were, and "1ST" is only lowered.
    const std::pair<const char*, const char*> cases[] = {
        {"JOHN   SMITH", "John Smith"},
        {"mary o'neil", "Mary O'neil"},
        {"ANN a.b. 2:250/6", "Ann a.b. 2:250/6"},
        {"  lead and trail  ", "Lead And Trail"},
        {"joe@host", "joe@host"},
        {"1ST PLACE", "1st Place"},
        {"\x8e\x9aLLER", "\x8e\x9aller"},  // code-page letters are left alone
        {"", ""},
        {"   ", ""},
        {"tab\tsep", "Tab Sep"},
    };
    for (const auto& [in, want] : cases) {
        std::string s = in;
        fix_name_case(s);
        EXPECT_EQ(s, want) << in;
        // The character array form must agree with the string form. strcpy checks no length, so a
        // row has to fit in 64 bytes with its NUL.
        char buf[64];
        std::strcpy(buf, in);
        fix_name_case(buf);
        EXPECT_STREQ(buf, want) << in;
    }
}

TEST(TextHelpers, MakePath) {
    reset_program_state();
    // An empty path stays empty, since a lone backslash would name the root directory instead.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\MSG", "C:\\MSG\\"},
        {"C:\\MSG\\", "C:\\MSG\\"},
        {"", ""},
        {"msgbase", "msgbase\\"},
        {"/srv/bbs/", "/srv/bbs/"},  // '/' already ends a directory here
    };
    for (const auto& [in, want] : cases) {
        std::string p = in;
        make_path(p);
        EXPECT_EQ(p, want) << in;
    }
}

TEST(TextHelpers, FormatPointer) {
    char buf[16];
    // The upper and lower 16 bits are printed as two groups of four hex digits, 12AB and 34CD.
    format_pointer(buf, reinterpret_cast<const void*>(std::uintptr_t{0x12AB34CDu}));
    EXPECT_STREQ(buf, "12AB:34CD");
    format_pointer(buf, nullptr);
    EXPECT_STREQ(buf, "0000:0000");
    // The larger value needs a 64-bit pointer. Only its low 32 bits, 00000001, are shown, and the
    // 7FFF above them is dropped.
    if (sizeof(void*) == 8) {
        format_pointer(buf, reinterpret_cast<const void*>(std::uintptr_t{0x7FFF00000001ull}));
        EXPECT_STREQ(buf, "0000:0001");
    }
}

TEST(TextHelpers, AppendFormatCutsAfterMost) {
    const std::string long_name(300, 'n');  // past the first buffer: formatted again
    const struct {
        std::size_t most;
        const std::string& arg;
        // The smaller of the limit and 301, which is 300 letters and the "!". At 159 the "!" is
        // among what is cut.
        std::size_t want;  // characters of "<arg>!" appended
    } cases[] = {
        {std::string::npos, long_name, 301},
        {159, long_name, 159},
        {400, long_name, 301},
        {0, long_name, 0},
    };
    for (const auto& c : cases) {
        std::string out = "ab";
        append_format(out, c.most, "%s!", c.arg.c_str());
        // The limit counts appended characters only, so "ab" survives even a limit of 0.
        EXPECT_EQ(out, "ab" + (c.arg + "!").substr(0, c.want)) << c.most;
    }
    std::string out;
    append_format(out, 159, "%cMSGID: %d:%d/%d %08x\r", 1, 2, 250, 6, 0x1234u);
    EXPECT_EQ(out, "\x01MSGID: 2:250/6 00001234\r");
}

TEST(TextHelpers, ConsoleSafeShowsControlBytesAsQuestionMarks) {
    EXPECT_EQ(console_safe(std::string("A\x1b[2JB\x7f\x80\xff\tC", 11)), "A?[2JB?\x80\xff?C");
    // The length is given because a string built from the bare literal would end at the NUL.
    EXPECT_EQ(console_safe(std::string("x\0y", 3)), "x?y");
    EXPECT_EQ(console_safe(""), "");
}

}  // namespace
