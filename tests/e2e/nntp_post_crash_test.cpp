// A post stopped by a power cut at any write or sync: the area holds the
// messages it had, or those and the whole new one; never a header whose text
// is missing. The next post goes in after it.
#include "nntp_board.h"

namespace {

const std::string kPost =
    "AUTHINFO USER Ann Keeper\r\nAUTHINFO PASS lighthouse\r\nPOST\r\nNewsgroups: echo1\r\n"
    "Subject: Cut\r\n\r\nFirst line\r\nSecond line\r\n.\r\nQUIT\r\n";

TEST(NntpPostCrash, PowerCutAtEveryPointOfAPost) {
    // The points a post passes (writes and syncs of the area's files).
    unsigned long points = 0;
    {
        nn::Board b;
        b.area(3, {fx::imported_message("Dora Far", "All", "Hello", {"Hi"})});
        fx::RunResult r = b.inetd(kPost, {{"VELTO_FAULT_LOG", b.dir / "points"}});
        ASSERT_NE(r.out.find("240 "), std::string::npos) << r.out;
        const std::string log = fx::read_text(b.dir / "points");
        for (char c : log) points += c == '\n';
        ASSERT_GE(points, 4u) << log;
    }
    for (unsigned long at = 1; at <= points; ++at) {
        SCOPED_TRACE("power cut at point " + std::to_string(at));
        nn::Board b;
        b.area(3, {fx::imported_message("Dora Far", "All", "Hello", {"Hi"})});
        fx::RunResult r = b.inetd(kPost, {{"VELTO_FAULT_AT", std::to_string(at)}, {"VELTO_FAULT", "cut"}});
        EXPECT_EQ(r.out.find("240 "), std::string::npos) << r.out;
        fx::Area area = fx::read_area(b.msgbase(), 3);
        ASSERT_GE(area.messages.size(), 1u);
        ASSERT_LE(area.messages.size(), 2u);
        if (area.messages.size() == 2) {
            EXPECT_EQ(area.messages[1].lines, (std::vector<std::string>{"First line", "Second line"}));
        }
        // The next post: numbered after what is there, its text whole.
        r = b.inetd(kPost);
        EXPECT_NE(r.out.find("240 Article received as #" + std::to_string(area.messages.size() + 1)), std::string::npos)
            << r.out << r.err;
        area = fx::read_area(b.msgbase(), 3);
        EXPECT_EQ(area.messages.back().lines, (std::vector<std::string>{"First line", "Second line"}));
        EXPECT_EQ(area.mes_tail, 0u);
    }
}

}  // namespace
