// A packet that is kept is read again by the next run: that run files or
// hands over only what did not go in the first time, with or without MSGID.
// A packet still being written by the mailer never gets its last message
// filed cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "import_round.h"

namespace {

using round_fx::RoundBoard;
using S = std::vector<std::string>;

struct KeptCase {
    const char* what;
    std::function<void(const RoundBoard&)> spoil;   // before the first run
    std::function<void(const RoundBoard&)> mend;    // before the rerun
};

TEST(ImportRerun, KeptPacketRunAgainFilesOnlyWhatDidNotGoIn) {
    const KeptCase cases[] = {
        {"an area that cannot be opened",
         [](const RoundBoard& b) {
             std::filesystem::rename(b.msgbase() + "/4.MES", b.msgbase() + "/4.MES.away");
         },
         [](const RoundBoard& b) {
             std::filesystem::rename(b.msgbase() + "/4.MES.away", b.msgbase() + "/4.MES");
         }},
        {"a mailer directory that is not there",
         [](const RoundBoard& b) { std::filesystem::remove_all(b.mailer()); },
         [](const RoundBoard& b) { std::filesystem::create_directory(b.mailer()); }},
        {"an area that cannot be opened, the progress file's last record torn",
         [](const RoundBoard& b) {
             std::filesystem::rename(b.msgbase() + "/4.MES", b.msgbase() + "/4.MES.away");
         },
         [](const RoundBoard& b) {
             std::filesystem::rename(b.msgbase() + "/4.MES.away", b.msgbase() + "/4.MES");
             // A record cut short (type, a length, part of its payload).
             fx::Bytes v = fx::read_file(b.dir / "00000001.VIP");
             ASSERT_FALSE(v.empty());
             v.insert(v.end(), {2, 22, 0, 0, 0, 4, 0});
             fx::write_file(b.dir / "00000001.VIP", v);
         }},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.what);
        RoundBoard b;
        b.packet(round_fx::round_packet());
        c.spoil(b);
        b.run();
        c.mend(b);
        ASSERT_EQ(b.inbound_files(), S{"00000001.PKT"});
        // The rerun brings in the rest; one more run finds nothing to do.
        b.run();
        b.run();
        round_fx::expect_round_complete(b);
        // The reply still points at the message it answers.
        std::vector<fx::BaseMessage> echo1 = b.new_messages(3);
        for (const fx::BaseMessage& m : echo1) {
            if (m.lines == S{"m5"}) {
                EXPECT_EQ(m.reply_to, 1u);
            }
        }
    }
}

TEST(ImportRerun, KeptPacketRunTwiceWhileStillSpoiled) {
    RoundBoard b;
    b.packet(round_fx::round_packet());
    std::filesystem::rename(b.msgbase() + "/4.MES", b.msgbase() + "/4.MES.away");
    b.run();
    b.run();
    EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
    std::map<std::string, int> n = round_fx::token_counts(b);
    for (int k : {1, 2, 3, 5, 6, 8, 9}) EXPECT_EQ(n[round_fx::token(k)], 1) << k;
    std::filesystem::rename(b.msgbase() + "/4.MES.away", b.msgbase() + "/4.MES");
    b.run();
    round_fx::expect_round_complete(b);
}

// The packet as the mailer has written it so far: cut at some byte of the
// last message, then whole.
struct GrowCase {
    const char* what;
    long cut;  // bytes before the end of the whole packet (the end word is 2)
    bool last_filed_early;  // the last message is whole in the cut packet
};

TEST(ImportRerun, GrowingPacketNeverFilesItsLastMessageCutShort) {
    const GrowCase cases[] = {
        {"inside the last message's text", 5, false},
        {"inside the last message's header", 40, false},
        {"after the last message's NUL, before the end word", 2, true},
        {"inside the end word", 1, true},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        RoundBoard b;
        fx::Bytes whole = round_fx::round_packet().bytes();
        fx::Bytes part(whole.begin(), whole.end() - c.cut);
        fx::write_file(b.inbound() + "/00000001.PKT", part);
        b.run();
        EXPECT_EQ(b.inbound_files(), S{"00000001.PKT"});
        std::map<std::string, int> n = round_fx::token_counts(b);
        for (int k = 1; k <= 8; ++k) EXPECT_EQ(n[round_fx::token(k)], 1) << k;
        EXPECT_EQ(n.count("m9") ? n["m9"] : 0, c.last_filed_early ? 1 : 0);
        // Nothing cut short went into the base.
        for (const fx::BaseMessage& m : b.new_messages(3))
            for (const std::string& l : m.lines) EXPECT_TRUE(l.size() >= 2) << l;

        fx::write_file(b.inbound() + "/00000001.PKT", whole);
        b.run();
        round_fx::expect_round_complete(b);
    }
}

// A kept packet replaced by another of its name, laid out alike (its messages
// at the same offsets) but of other bytes: its progress file spoke for the
// one before, so the new one is read as itself and every message goes in.
TEST(ImportRerun, KeptPacketReplacedByAnotherOfItsNameIsReadAsItself) {
    auto packet = [](char tag) {
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", "", {std::string{tag, '1'}});
        p.add_echo("ECHO2", "", {std::string{tag, '2'}});
        return p;
    };
    auto lines = [](const RoundBoard& b, int area) {
        S got;
        for (const fx::BaseMessage& m : b.new_messages(area)) got.insert(got.end(), m.lines.begin(), m.lines.end());
        return got;
    };
    RoundBoard b;
    b.packet(packet('m'));
    std::filesystem::rename(b.msgbase() + "/4.MES", b.msgbase() + "/4.MES.away");
    b.run();
    ASSERT_EQ(lines(b, 3), S{"m1"});
    ASSERT_TRUE(std::filesystem::exists(b.dir / "00000001.VIP"));
    std::filesystem::rename(b.msgbase() + "/4.MES.away", b.msgbase() + "/4.MES");
    const fx::Bytes other = packet('x').bytes();
    ASSERT_EQ(other.size(), packet('m').bytes().size());
    fx::write_file(b.inbound() + "/00000001.PKT", other);
    b.run();
    EXPECT_EQ(lines(b, 3), (S{"m1", "x1"}));
    EXPECT_EQ(lines(b, 4), S{"x2"});
    EXPECT_EQ(b.inbound_files(), S{});
    EXPECT_FALSE(std::filesystem::exists(b.dir / "00000001.VIP"));
}

}  // namespace
