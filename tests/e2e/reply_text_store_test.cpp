// VeltoOut's REPLY lines from a damaged <n>.MID: a text with a NUL or a CR
// inside would end the packed text or the kludge line early; such a line
// stands for nothing, and the reply gets the link record's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_board.h"
#include "import_board.h"

namespace {

TEST(ReplyTextStore, DamagedTextsGiveTheRecordsForm) {
    struct Case {
        const char* what;
        std::string line;  // the store's line for message 1
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"sound", "1 2:250/1@fidonet b2da0001\r\n", "2:250/1@fidonet b2da0001"},
        {"NUL", std::string("1 2:250/1\0junk b2da0001\r\n", 25), "2:250/1 B2DA0001"},
        {"CR", "1 2:250/1 00\r1 b2da0001\r\n", "2:250/1 B2DA0001"},
        {"CR before the serial", "1 2:250/1 b2da0001\r99\r\n", "2:250/1 B2DA0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ex::Board out;
        out.area(3, {fx::imported_message("Hub User", "All", "Original", {"o"}),
                     fx::local_message("Joe Sysop", "Hub User", "Re: Original", {"the answer"}, 1)});
        fx::write_file(out.msgbase() + "/3.LNK", fx::link_file({{im::kHub, 0xB2DA0001, 1}}));
        fx::write_file(out.msgbase() + "/3.MID", fx::Bytes(c.line.begin(), c.line.end()));
        fx::write_pointers(out.dir.path(), fx::PointersFile{0, {0, 0, 1}});
        ASSERT_EQ(out.run().exit_code, 1);
        const std::string pkt = ex::str(out.packet());
        const std::size_t at = pkt.find("\x01REPLY: ");
        ASSERT_NE(at, std::string::npos) << fx::escape_bytes(pkt);
        EXPECT_EQ(pkt.substr(at + 8, pkt.find('\r', at) - at - 8), c.reply);
        // The text goes on to its end: the answer and the origin line follow.
        EXPECT_NE(pkt.find("the answer\r", at), std::string::npos) << fx::escape_bytes(pkt);
        EXPECT_NE(pkt.find(" * Origin: ", at), std::string::npos) << fx::escape_bytes(pkt);
    }
}

}  // namespace
