// The built-in product table against the CSV it was generated from: a stale
// or hand-edited table shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/gazer.h"

namespace {

// Splits at each comma with no handling of quotes, so a cell can't hold a comma itself. Empty
// cells are kept: "7,,x" gives "7", "" and "x". A file that can't be opened gives no rows, which
// the row count check in MatchesTheCsv then reports.
std::vector<std::vector<std::string>> read_csv() {
    std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/viewer/data/ftsc-products.csv", std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        // The stream is binary, so a CRLF file would otherwise leave a CR on the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = line.find(',', start);
            cells.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

// The column holds the value cut to width - 1 bytes, then NULs to the end.
void expect_column(const char* col, std::size_t width, const std::string& value, int code, const char* what) {
    std::string want = value.substr(0, width - 1);
    // strnlen stops at width, so a column without a NUL isn't read past its end; it then comes out
    // longer than want and fails the comparison.
    std::string have(col, ::strnlen(col, width));
    EXPECT_EQ(have, want) << "code " << code << " " << what;
    for (std::size_t i = have.size(); i < width; ++i) {
        ASSERT_EQ(col[i], '\0') << "code " << code << " " << what << " byte " << i;
    }
}

TEST(ProductTable, MatchesTheCsv) {
    auto rows = read_csv();
    // ASSERT, not EXPECT: the indexing of rows below relies on this count.
    ASSERT_EQ(rows.size(), 257u);  // heading and codes 0..255
    ASSERT_EQ(rows[0], (std::vector<std::string>{"code", "name", "os", "function", "author", "contact"}));
    for (int code = 0; code < 256; ++code) {
        const auto& r = rows[static_cast<std::size_t>(code) + 1];
        // Guards r[1] to r[5] in the same way.
        ASSERT_EQ(r.size(), 6u) << "csv row of code " << code;
        const ProductEntry& e = product_table[code];
        ASSERT_EQ(e.code, code);
        EXPECT_EQ(std::stoi(r[0]), code);
        expect_column(e.name, sizeof e.name, r[1], code, "name");
        expect_column(e.os, sizeof e.os, r[2], code, "os");
        expect_column(e.function, sizeof e.function, r[3], code, "function");
        expect_column(e.author, sizeof e.author, r[4], code, "author");
        expect_column(e.contact, sizeof e.contact, r[5], code, "contact");
    }
}

TEST(ProductTable, ShapeAndCutRows) {
    // 256 codes and the end entry, which has code 0xFFFF and empty columns.
    EXPECT_EQ(sizeof product_table / sizeof product_table[0], 257u);
    const ProductEntry& end = product_table[256];
    EXPECT_EQ(end.code, 0xFFFF);
    for (const char* col : {end.name, end.os, end.function, end.author, end.contact}) EXPECT_STREQ(col, "");

    for (int code : {254, 255}) {
        const ProductEntry& e = product_table[code];
        EXPECT_STREQ(e.name, "Reserved");
        for (const char* col : {e.os, e.function, e.author, e.contact}) EXPECT_STREQ(col, "") << code;
    }
    // Values longer than their column keep 19 (os) and 14 (contact) characters.
    EXPECT_STREQ(product_table[22].os, "MS-DOS/Unix/Coheren");
    EXPECT_STREQ(product_table[129].os, "MS-DOS/DOS DPMI/OS2");
    EXPECT_STREQ(product_table[208].contact, "gates@sasknet.");
    EXPECT_STREQ(product_table[12].name, "FrontDoor");
    EXPECT_STREQ(product_table[20].os, "????");
}

TEST(ProductTable, Lookup) {
    EXPECT_EQ(find_product(0), &product_table[0]);
    EXPECT_EQ(find_product(255), &product_table[255]);
    // 256 is the index of the end entry and 0xFFFF its code, yet neither may be found. 261 is 256
    // + 5, so a lookup that kept only the low byte would wrongly return entry 5.
    for (unsigned code : {256u, 261u, 0x7FFFu, 0xFFFEu, 0xFFFFu}) {
        EXPECT_EQ(find_product(static_cast<std::uint16_t>(code)), nullptr) << code;
    }
}

}  // namespace
