// ASCII classes and folding: only a-z and A-Z fold, whatever the host's locale.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

#include "common/ascii.h"

namespace {

// Every byte, against the C library in the "C" locale (the rule the programs
// were written against); bytes of the upper half are never letters, blanks
// or marks.
TEST(Ascii, ClassesAndFoldsMatchTheCLocaleForEveryByte) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    for (int b = 0; b < 256; ++b) {
        const auto u = static_cast<unsigned char>(b);
        const auto c = static_cast<char>(b);
        EXPECT_EQ(ascii::is_blank(u), std::isspace(b) != 0) << b;
        EXPECT_EQ(ascii::is_punct(u), std::ispunct(b) != 0) << b;
        EXPECT_EQ(ascii::upper(u), static_cast<unsigned char>(std::toupper(b))) << b;
        EXPECT_EQ(ascii::upper(c), static_cast<char>(std::toupper(b))) << b;
        EXPECT_EQ(ascii::lower(c), static_cast<char>(std::tolower(b))) << b;
    }
}

TEST(Ascii, EqualAndCompareWithoutRegardToCase) {
    struct Case {
        std::string a, b;
        int order;  // sign of compare_nocase; 0 also means equal_nocase
    };
    const Case cases[] = {
        {"NETMAIL", "netmail", 0},
        {"Fido.Test", "FIDO.TEST", 0},
        {"", "", 0},
        {"TRASH", "TRASH2", -1},        // a prefix sorts first and is not equal
        {"ab", "A", 1},
        {"_", "a", 1},                  // the fold is to upper case: '_' (0x5F) after 'A' (0x41)
        {"\x84re", "\x8Ere", -1},       // the upper half is not folded
        {std::string("a\0b", 3), std::string("A\0B", 3), 0},
        {std::string("a\0b", 3), "A", 1},
    };
    for (const Case& c : cases) {
        const int got = ascii::compare_nocase(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " / " << c.b;
        EXPECT_EQ(ascii::equal_nocase(c.a, c.b), c.order == 0) << c.a << " / " << c.b;
        EXPECT_EQ(ascii::compare_nocase(c.b, c.a), -got) << c.a << " / " << c.b;
    }
    std::string s = "Abc \x84z";
    ascii::make_upper(s);
    EXPECT_EQ(s, "ABC \x84Z");
    char arg[] = "-debug";
    ascii::make_upper(arg);
    EXPECT_STREQ(arg, "-DEBUG");
}

// The length of the first piece of a line broken at width: where the
// importer cuts a long line into text blocks.
TEST(Ascii, WrapPoint) {
    struct Case {
        std::string line;
        std::size_t width, cut;
    };
    const Case cases[] = {
        {std::string(70, 'a') + " " + std::string(9, 'b'), 78, 71},   // after the last blank
        {"abc def ghi", 5, 4},                                         // the last blank at or before width
        {std::string(10, 'd') + ",ee", 10, 11},                        // a mark at width itself
        {"ab,cd efgh", 7, 6},                                          // the later of mark and blank
        {" " + std::string(20, 'f'), 10, 0},                           // index 0 is never taken
        {std::string(80, 'x'), 78, 0},                                 // no place at all
        {std::string(5, 'x') + "\x84" + std::string(5, 'x'), 8, 0},    // upper-half bytes are not marks
        {"a\tb", 1, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(ascii::wrap_point(c.line, c.width), c.cut) << c.line;
}

}  // namespace
