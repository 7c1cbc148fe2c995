// A link file that is there but cannot be read (another node holds it) is
// never taken as empty: both programs leave it as it is and keep what they
// could not do for the next run, which then finds its records.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "export_board.h"
#include "import_board.h"

namespace {

using S = std::vector<std::string>;

// Holds an exclusive lock on a file, as another program using it would.
struct Held {
    int fd = -1;
    explicit Held(const std::string& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Held() { release(); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LinksUnreadable, VeltoInKeepsThePacketAndTheLinkFile) {
    im::Board b;
    b.seed();
    const fx::Bytes old = fx::link_file({{im::kHub, 0xCAFE, 1}});
    fx::write_file(b.msgbase() + "/3.LNK", old);
    fx::Packet p = im::Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 0000CAFE", {"known"});
    p.add_echo("ECHO1", "2:250/1 0000BEEF", {"new"});
    b.packet(p);

    Held held(b.msgbase() + "/3.LNK");
    b.run();
    EXPECT_EQ(b.links(3), old);
    EXPECT_TRUE(b.new_messages(3).empty());
    EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
    const std::vector<std::string> log = b.log();
    EXPECT_NE(std::find(log.begin(), log.end(), im::error("MSGBASE\\3.LNK exists but cannot be read... the packet is kept.")),
              log.end())
        << ::testing::PrintToString(log);
    EXPECT_EQ(std::find(log.begin(), log.end(), im::kDeleted), log.end());

    // Readable again: the known message is a duplicate, the new one is filed.
    held.release();
    b.run();
    ASSERT_EQ(b.new_messages(3).size(), 1u);
    EXPECT_EQ(b.new_messages(3)[0].lines.at(0), "new");
    EXPECT_EQ(b.links(3), fx::link_file({{im::kHub, 0xBEEF, 2}, {im::kHub, 0xCAFE, 1}}));
    EXPECT_TRUE(b.inbound_files().empty());
}

fx::BaseMessage echo(const std::string& line, std::uint32_t reply_to = 0) {
    fx::BaseMessage m;
    m.from = "Ann Lee";
    m.to = "All";
    m.subject = "Subj";
    m.lines = {line};
    m.reply_to = reply_to;
    return m;
}

fx::Message packed(const std::string& area, std::uint32_t serial, const std::string& line, std::uint32_t reply = 0) {
    return ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text(area, serial, {line}, reply));
}

TEST(LinksUnreadable, VeltoOutStopsAndTheNextRunExports) {
    ex::Board b;
    b.cfg.areas = {{"NETMAIL", 1}, {"TRASH", 2}, {"ECHO1", 3}, {"ECHO2", 4}};
    b.area(3, {echo("Hi")});
    b.area(4, {echo("Sent before"), echo("Re sent before", 1)});
    const std::uint32_t serial = ex::kNow + 5;
    fx::write_pointers(b.dir.path(), {serial, {0, 0, 0, 1}});
    const fx::Bytes old = ex::link_record("2:250/6", 0x55, 1);
    fx::write_file(b.msgbase() + "/4.LNK", old);

    Held held(b.msgbase() + "/4.LNK");
    fx::RunResult r = b.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(b.links(4), old);
    EXPECT_TRUE(contains(b.log(), " !!! MSGBASE\\4.LNK exists but cannot be read... exiting.\n")) << b.log();
    // What went before is sent and recorded; the area waits.
    fx::Packet want = ex::board_packet();
    want.add(packed("ECHO1", serial, "Hi"));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    EXPECT_EQ(b.pointers(), (fx::PointersFile{serial + 1, {0, 0, 1, 1}}));
    EXPECT_EQ(b.links(3), ex::link_record("2:250/6", serial, 1));

    // Readable again: the answer finds its original's MSGID in the old record.
    held.release();
    b.run();
    fx::Packet next = ex::board_packet();
    next.add(packed("ECHO2", serial + 1, "Re sent before", 0x55));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
    EXPECT_EQ(ex::str(b.packet("00001006.PKT")), ex::str(next.bytes()));
    EXPECT_EQ(b.pointers(), (fx::PointersFile{serial + 2, {0, 0, 1, 2}}));
    EXPECT_EQ(b.links(4), ex::cat({ex::link_record("2:250/6", 0x55, 1, 0xFFFF), ex::link_record("2:250/6", serial + 1, 2)}));
}

}  // namespace
