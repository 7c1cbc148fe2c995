// The area line new-area adds to VELTO.CFG: before [Areas:END], the rest of
// the file byte for byte (its line ends, a mark before the first key).
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"

namespace {

// Compares whole strings, so a byte changed anywhere outside the added text fails a case, and
// checks separately which key is suggested for a mistyped one.
TEST(WithAreaLine, GoesIntoTheSectionAndLeavesTheRestAlone) {
    // The added line takes CR LF or LF from the file, and the end marker is found in either case.
    // A last line without an end gets one first, or the area would run on from NETMAIL 1.
    const struct {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"before the end marker", "LogFile = X\n[Areas]\nNETMAIL 1\n[areas:end]\nTAIL 9\n",
         "LogFile = X\n[Areas]\nNETMAIL 1\nFIDO.TEST     7\n[areas:end]\nTAIL 9\n"},
        {"CR LF lines", "A = 1\r\n[Areas]\r\nNETMAIL 1\r\n[Areas:END]\r\n",
         "A = 1\r\n[Areas]\r\nNETMAIL 1\r\nFIDO.TEST     7\r\n[Areas:END]\r\n"},
        {"no end marker, no last line end", "[Areas]\nNETMAIL 1", "[Areas]\nNETMAIL 1\nFIDO.TEST     7\n"},
        {"no section", "LogFile = X\n", "LogFile = X\n\n[Areas]\nFIDO.TEST     7\n[Areas:END]\n"},
        {"a commented section is none", "; [Areas]\nA = 1\n",
         "; [Areas]\nA = 1\n\n[Areas]\nFIDO.TEST     7\n[Areas:END]\n"},
        {"a mark before the section", "\xEF\xBB\xBF[Areas]\n[Areas:END]\n",
         "\xEF\xBB\xBF[Areas]\nFIDO.TEST     7\n[Areas:END]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_area_line(c.before, "FIDO.TEST", 7), c.after) << c.name;
}

// Letter case does not count, and a word close to no key gives an empty string.
TEST(NearestKnownKey, TyposAndStrangers) {
    EXPECT_EQ(nearest_known_key("PktPasword"), "PktPassword");
    EXPECT_EQ(nearest_known_key("bbsadress"), "BBSAddress");
    EXPECT_EQ(nearest_known_key("InboundPth"), "InboundPath");
    EXPECT_EQ(nearest_known_key("Colour"), "");
}

}  // namespace
