// <n>.MID, the MSGID texts messages arrived with: its lines as the importer's
// window writes them, and how a line reads back.
#include <gtest/gtest.h>

#include <string>

#include "common/links_in.h"
#include "common/msgid_store.h"
#include "fixture/unit_test.h"
#include "kit/util.h"

namespace {

class MidStore : public fx::UnitTest {
protected:
    MidStore() : UnitTest("VeltoIn") {}
};

// A file made by the window of area 3: one entry for each text worth a line,
// in the order the messages came, and none for a text that could not be
// given back whole (empty, with a line end, longer than 1024 bytes) or whose
// message was taken back.
TEST_F(MidStore, GoldenBytesOfAFileTheImporterWrites) {
    const NetAddress from{2, 250, 1, 0};
    {
        LinksIn in(base_, kDefaultLinkHistory);
        ASSERT_EQ(in.open(3, 8), LinksOpen::opened);
        const struct {
            std::uint32_t number;
            std::string text;
        } added[] = {
            {17, "2:250/1 b2da9132"},
            {18, "2:250/1.0 2da91100"},
            {19, ""},
            {20, "2:250/1 bad\r00000014"},
            {21, "<r1.15918@news.example.org> 1a2b3c41"},
            {22, std::string(1024, 'x')},
            {23, std::string(1025, 'y')},
            {24, "2:250/1 00000018"},
        };
        for (const auto& a : added) {
            in.add(from, 0x100 + a.number, a.number);
            in.add_msgid_text(a.number, a.text);
        }
        in.discard_above(3, 23);  // message 24 was not filed after all
        ASSERT_EQ(in.save(), LinksSave::saved);
    }
    const std::string golden =
        "17 2:250/1 b2da9132\r\n"
        "18 2:250/1.0 2da91100\r\n"
        "21 <r1.15918@news.example.org> 1a2b3c41\r\n"
        "22 " +
        std::string(1024, 'x') + "\r\n";
    EXPECT_EQ(fx::read_text(dir_ / "3.MID"), golden);

    // The codec gives those bytes, and reads them back.
    const MidEntry entries[] = {{17, "2:250/1 b2da9132"},
                                {18, "2:250/1.0 2da91100"},
                                {21, "<r1.15918@news.example.org> 1a2b3c41"},
                                {22, std::string(1024, 'x')}};
    std::string encoded;
    for (const MidEntry& e : entries) encode_mid_entry(e, encoded);
    EXPECT_EQ(encoded, golden);
    std::size_t at = 0;
    for (const MidEntry& e : entries) {
        const std::size_t lf = golden.find('\n', at);
        ASSERT_NE(lf, std::string::npos);
        EXPECT_EQ(decode_mid_line(std::string_view(golden).substr(at, lf - at)), e);
        at = lf + 1;
    }
}

// Lines a sysop's editor or a damaged disk may leave: only digits, then one
// blank, make an entry, and its text is everything after that blank.
TEST(MidLine, WhatALineReadsAs) {
    const struct {
        const char* line;
        MidEntry want;
    } cases[] = {
        {"17 2:250/1 b2da9132", {17, "2:250/1 b2da9132"}},
        {"17 2:250/1 b2da9132\r", {17, "2:250/1 b2da9132"}},  // the CR before the LF
        {"17  two blanks", {17, " two blanks"}},
        {"17 a\r\r", {17, "a\r"}},              // one CR only
        {"99999999999 a", {0xFFFFFFFFu, "a"}},  // stops at 32 bits
        {"17", {}},
        {"17x a", {}},
        {" 17 a", {}},
        {"0 a", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_mid_line(c.line), c.want) << c.line;
}

}  // namespace
