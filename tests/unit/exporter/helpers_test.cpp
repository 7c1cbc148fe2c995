// The exporter's helpers whose edge cases are easier to reach directly: the
// packet date form, the address cut of names, line breaks, the wholeness
// test of an old packet, and a packet name taken while the run was busy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/journal.h"
#include "common/msgid_store.h"
#include "common/log.h"
#include "common/state.h"
#include "exporter/export.h"
#include "fixture/state_reset.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Calls the exporter's helpers directly with edge cases that are awkward to produce through a
// whole run. Dates go in as two 8-byte fields, filled with zeros when the text is short and cut
// when it is long. The other tests change a name or a line in place, judge packets written to a
// temp directory, and take one packet from opening through closing to the journal commit. That
// last test depends on the order of its calls, because a foreign file must appear after the open
// and before the close.
std::string date_of(const char* date, const char* time) {
    std::uint8_t d[8] = {}, t[8] = {};
    std::memcpy(d, date, std::min<std::size_t>(std::strlen(date), 8));
    std::memcpy(t, time, std::min<std::size_t>(std::strlen(time), 8));
    return packed_date_time(d, t);
}

// The MSGID line the packer writes and the text the importer compares an
// arriving MSGID with (msgid_text_of) are both built without the formatter.
TEST(ExporterHelpers, MsgidLineAndTextAsPrintfWritesThem) {
    const std::int16_t values[] = {0, 1, 9, 10, 250, 4095, 32767, -1, -32768};
    const std::uint32_t serials[] = {0, 1, 0xB2DA9132u, 0x0000ABCDu, 0xFFFFFFFFu};
    // One packer for every origin: the line it keeps for the last origin
    // must never stand for the next.
    const Settings settings;
    Packer packer(settings);
    for (std::int16_t zone : values)
        for (std::int16_t point : values)
            for (std::uint32_t serial : serials) {
                const auto net = static_cast<std::int16_t>(-zone);
                LinkRecord r;
                r.origin = {zone, net, 6, point};
                r.serial = serial;
                char want[80];
                if (point != 0)
                    std::snprintf(want, sizeof want, "%d:%d/%d.%d %08lX", zone, net, 6, point,
                                  static_cast<unsigned long>(serial));
                else
                    std::snprintf(want, sizeof want, "%d:%d/%d %08lX", zone, net, 6, static_cast<unsigned long>(serial));
                std::string got = "x";
                point_format_msgid(got, "MSGID", r);
                EXPECT_EQ(got, std::string("x\1MSGID: ") + want + "\r");
                std::string packed = "x";
                packer.append_msgid(packed, r);
                EXPECT_EQ(packed, got);
                EXPECT_EQ(msgid_text_of(r.origin, serial), want);
                EXPECT_TRUE(is_msgid_text_of(want, r.origin, serial)) << want;
                EXPECT_FALSE(is_msgid_text_of(want, r.origin, serial ^ 1u)) << want;
            }
}

TEST(ExporterHelpers, PackedDateTimeAlwaysHas19Characters) {
    struct Case {
        const char *date, *time, *want;
    };
    const Case cases[] = {
        {"07-10-94", "19:08:39", "10 Jul 94  19:08:39"},
        {"07/10/94", "19:08:39", "10 Jul 94  19:08:39"},
        {"01.02.00", "00:00:00", "02 Jan 00  00:00:00"},
        {"", "", "01 Jan 01  00:00:00"},
        {"13-40-94", "24:60:61", "40 Jan 94  24:60:61"},  // no month 13: its default
        {"07-10-1994", "1:2", "10 Jul 19  01:02:00"},     // only 8 bytes are read
        {"7-1-2", "5", "01 Jul 02  05:00:00"},
        {"-3--5--9", "-1:-2:-3", "01 Jan 01  00:00:00"},  // negatives take defaults
        {"99999999", "99999999", "01 Jan 01  00:00:00"},
        {"ab-cd-ef", "xx:yy:zz", "01 Jan 01  00:00:00"},
        {"07-10- 4", "19:08: 9", "10 Jul 04  19:08:09"},  // blanks before a number
        {"07-10:94", "19:08-39", "10 Jul 01  19:08:00"},  // a wrong separator ends the reading
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        std::string got = date_of(c.date, c.time);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(got.size(), 19u);
    }
}

TEST(ExporterHelpers, AddressIsCutOffTheName) {
    struct Case {
        const char* in;
        bool found;
        const char* name;
        const char* address;
    };
    // The address begins at the digits before the colon, and the character in front of it is
    // dropped as the separating blank. "Dr:Who" has no digits there, so the address is ":Who" and
    // the r is lost, leaving "D". When the address begins at the first character, the name stays
    // whole. Letter case is corrected just when an address was found.
    const Case cases[] = {
        {"John Smith 2:250/101.3", true, "John Smith", "2:250/101.3"},
        {"jOHN sMITH 2:250/101", true, "John Smith", "2:250/101"},
        {"jOHN sMITH", false, "jOHN sMITH", ""},
        {"Dr:Who", true, "D", ":Who"},
        {"2:250/6", true, "2:250/6", "2:250/6"},
        {"::::", true, "::::", "::::"},
        {"Ann@x 1:2/3", true, "Ann@x", "1:2/3"},
        {"x", false, "x", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string name = c.in, address;
        EXPECT_EQ(split_name_address(name, address), c.found);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(address, c.address);
    }
}

TEST(ExporterHelpers, LineBreaksSpendTheBudget) {
    struct Case {
        const char* in;
        int budget;
        const char* out;
        int after;
    };
    const Case cases[] = {
        {"a\x01" "b\x01" "c\x01" "d", 5, "a\rb\rc\rd", 2},
        {"a\x01" "b\x01" "c", 1, "a\rb\x01" "c", 0},   // stops when it reaches 0
        {"a\x01" "b\x01" "c", 0, "a\rb\x01" "c", -1},  // 0 still pays for one
        {"a\x01" "b", -1, "a\x01" "b", -1},
        {"plain", 3, "plain", 3},
    };
    for (const auto& c : cases) {
        char line[130];
        std::snprintf(line, sizeof line, "%s", c.in);
        std::int32_t budget = c.budget;
        break_lines(line, std::strlen(line), budget);
        EXPECT_STREQ(line, c.out);
        EXPECT_EQ(budget, c.after);
    }
}

std::time_t fixed_now() { return 774990519; }

TEST(ExporterHelpers, NewPacketNeverGoesOverAFileThatTookItsNameMeanwhile) {
    fx::reset_all_state();
    platform::set_clock({fixed_now, nullptr});
    program_name = "VeltoOut";
    fx::TempDir d;
    const std::string dir = d.path() + "/";
    NetAddress board{2, 250, 6, 0}, hub{2, 250, 0, 0};
    journal_begin();
    PacketWriter packet("");
    ASSERT_EQ(packet.open(dir, board, hub), PacketResult::ok);
    ASSERT_TRUE(packet.is_open());
    // The mailer (or another run) puts a file under the name meanwhile.
    fx::write_text(d / "00000006.PKT", "not ours");
    ASSERT_EQ(packet.close(), PacketResult::ok);
    EXPECT_FALSE(packet.is_open());
    std::string failed;
    ASSERT_TRUE(journal_commit(&failed)) << failed;
    EXPECT_FALSE(fx::file_exists("VELTO.JNL"));
    EXPECT_EQ(fx::read_text(d / "00000006.PKT"), "not ours");
    fx::Packet want("2:250/6", "2:250/0");
    want.time(1994, 6, 23, 19, 8, 39);
    EXPECT_EQ(fx::read_file(d / "00001006.PKT"), want.bytes());
    EXPECT_EQ(fx::list_dir(d.path()), (std::vector<std::string>{"00000006.PKT", "00001006.PKT"}));
    platform::reset_clock();
}

}  // namespace
