// A round trip: the packet VeltoOut writes for its hub, put into the hub's
// inbound, is imported by VeltoIn there with every message, MSGID and reply
// link intact.
#include "export_board.h"

namespace {

using fx::local_message;

struct Hub {
    fx::TempDir dir;
    std::string base() const { return dir / "MSGBASE"; }
    Hub() {
        fx::BoardConfig c = fx::importer_config(dir.path());
        c.set("BBSAddress", "2:250/0");
        c.write(dir.path());
        // Each area already holds one message (an area without any cannot be
        // imported into).
        fx::write_area(base(), 1, {fx::imported_message("Joe Sysop", "All", "Start", {"netmail area"})});
        fx::write_area(base(), 3, {fx::imported_message("Joe Sysop", "All", "Start", {"echo area"})});
    }
    // The mailer moves the board's packet into the hub's inbound.
    void toss(const ex::Board& board) const {
        ASSERT_EQ(board.outbound_files(), std::vector<std::string>{"00000006.PKT"});
        fx::write_file(dir / "INBOUND/00000006.PKT", board.packet());
        std::remove((board.outbound() + "/00000006.PKT").c_str());
        fx::RunResult in = fx::run_program("VeltoIn", dir.path(), {}, {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", ex::kNowText}});
        EXPECT_EQ(in.exit_code, 1);
        EXPECT_EQ(fx::list_dir(dir / "INBOUND"), std::vector<std::string>{}) << fx::read_text(dir / "VELTO.LOG");
    }
};

bool has_line(const fx::BaseMessage& m, const std::string& line) {
    for (const auto& l : m.lines)
        if (l == line) return true;
    return false;
}

TEST(ExportRoundTrip, HubImportsEveryMessageWithItsLinks) {
    // The board 2:250/6 sends to its hub 2:250/0, which runs VeltoIn.
    ex::Board board;
    Hub hub;
    std::vector<fx::BaseMessage> echo = {local_message("Ann Lee", "All", "Meeting", {"Shall we meet?", "", "Ann"}),
                                         local_message("Bob Ray", "Ann Lee", "Re: Meeting", {"Yes, at eight."})};
    board.area(3, echo);
    board.area(1, {local_message("Ann Lee", "Mary Hub 2:250/0", "Hello hub", {"Netmail for the hub."})});
    ASSERT_EQ(board.run().exit_code, 1);
    hub.toss(board);

    // Second round: answers to the first round's messages, sent in a new packet.
    echo.push_back(local_message("Ann Lee", "Bob Ray", "Re: Meeting", {"Fine."}, 2));
    echo.push_back(local_message("Cy Dee", "Ann Lee", "Re: Meeting", {"Me too."}, 1));
    board.area(3, echo);
    ASSERT_EQ(board.run().exit_code, 1);
    hub.toss(board);

    fx::Area area = fx::read_area(hub.base(), 3);
    ASSERT_EQ(area.messages.size(), 5u) << fx::read_text(hub.dir / "VELTO.LOG");
    for (std::size_t i = 0; i < echo.size(); ++i) {
        SCOPED_TRACE(i);
        const fx::BaseMessage& m = area.messages[i + 1];
        EXPECT_EQ(m.number, i + 2);
        EXPECT_EQ(m.from, echo[i].from);
        EXPECT_EQ(m.to, echo[i].to);
        EXPECT_EQ(m.subject, echo[i].subject);
        EXPECT_EQ(m.date, "07-10-94");
        EXPECT_EQ(m.time, "19:08:39");
        EXPECT_EQ(m.export_flag, 'N');
        EXPECT_TRUE(has_line(m, echo[i].lines[0])) << fx::dump_message(m);
        EXPECT_TRUE(has_line(m, " * Origin: Velto Test Board (2:250/6)")) << fx::dump_message(m);
    }
    // Replies point at the hub's own numbers of the messages they answer.
    EXPECT_EQ(area.messages[1].reply_to, 0u);
    EXPECT_EQ(area.messages[3].reply_to, 3u);
    EXPECT_EQ(area.messages[4].reply_to, 2u);

    // The hub knows every MSGID the board gave (the netmail took the first
    // serial: area 1 comes first).
    fx::Bytes links = fx::read_file(hub.base() + "/3.LNK");
    ASSERT_EQ(links.size(), 4u * 18u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        fx::Bytes r = ex::link_record("2:250/6", ex::kNow + 1 + i, 2 + i);
        // next_slot is the window's own business.
        EXPECT_EQ(fx::Bytes(links.begin() + i * 18, links.begin() + i * 18 + 16), fx::Bytes(r.begin(), r.begin() + 16));
    }

    // The netmail reached the hub's NETMAIL area.
    fx::Area net = fx::read_area(hub.base(), 1);
    ASSERT_EQ(net.messages.size(), 2u) << fx::read_text(hub.dir / "VELTO.LOG");
    EXPECT_EQ(net.messages[1].to, "Mary Hub");
    EXPECT_EQ(net.messages[1].subject, "Hello hub");
    EXPECT_TRUE(has_line(net.messages[1], "Netmail for the hub.")) << fx::dump_message(net.messages[1]);
}

}  // namespace
