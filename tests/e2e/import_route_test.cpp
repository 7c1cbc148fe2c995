// Which area each message of a packet lands in, and in which order.
#include "import_board.h"

namespace {

using im::Board;

TEST(ImportRoute, EchoNetmailAndTrash) {
    Board b;
    b.seed();
    fx::Packet p = Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 0000ABCD", {"Hello", "World"});
    p.add_echo("UNKNOWN", "", {"To the trash"});
    p.add_netmail(im::kHub, im::kBoard, {"Private words"}).to_name("Ann Lee");
    b.packet(p);
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    for (auto& l : b.log()) std::cerr << "[" << l << "]\n";
    std::cerr << im::dump(b.new_messages(3)) << im::dump(b.new_messages(2)) << im::dump(b.new_messages(1));
}

}  // namespace
