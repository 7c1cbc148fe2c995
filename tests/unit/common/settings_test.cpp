// The settings each program reads, in-process: values, limits, origin text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/settings.h"
#include "common/state.h"
#include "common/tracked.h"
#include "fixture/unit_test.h"
#include "kit/board_config.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Writes a board's configuration into a temporary directory, reads it back with read_settings as
// exporter or importer, and checks the values, the length limits and the messages. The tests go
// through read(), which writes and opens VELTO.CFG and keeps the console output in console_ to be
// searched. The clock is fixed, so log lines with dates can be compared as text. Each test ends
// its settings with finish_run, which gives up the area table and, where a log is open, writes the
// closing line.
class ReadSettings : public fx::UnitTest {
protected:
    ReadSettings() : UnitTest("VeltoOut") {}
    void SetUp() override {
        UnitTest::SetUp();
        // This second is 10 Jul 94 19:08:39 in UTC, the time the log lines below expect.
        platform::set_clock({[]() -> std::time_t { return 773867319; }, nullptr});
    }
    void TearDown() override {
        if (std::FILE* f = get_log_file()) close_tracked(f);  // the log the settings opened
        UnitTest::TearDown();
    }
    Settings read(const fx::BoardConfig& c, ProgramKind kind) {
        c.write(dir_.path());
        std::string name = dir_ / "VELTO.CFG";
        std::FILE* cfg = open_tracked(name, "rt");
        EXPECT_NE(cfg, nullptr);
        // The capture spans the call to read_settings alone, so console_ holds what that call
        // printed and nothing from the set-up.
        testing::internal::CaptureStdout();
        Settings s = read_settings(cfg, kind);
        console_ = testing::internal::GetCapturedStdout();
        return s;
    }
    // The tests configure velto.log in lower case but read VELTO.LOG, so the name on disk must be
    // in upper case.
    std::string board_log() { return fx::read_text(dir_ / "VELTO.LOG"); }

    std::string console_;
};

TEST_F(ReadSettings, ExporterValues) {
    fx::BoardConfig c = fx::exporter_config(dir_.path());
    c.set("LogFile", dir_ / "velto.log").set("MsgBasePath", "C:\\BBS\\MSG").set("MailerOutPath", "")
        .set("PktPassword", "pw").set("BBSAddress", "2:250/6.3");
    // The areas are given out of order, 7, 1, 3, and must come out sorted by number, with an entry
    // of number 0 closing the table.
    c.areas.clear();
    c.area("ECHO2", 7).area("NETMAIL", 1).area("ECHO1", 3);
    Settings s = read(c, ProgramKind::exporter);
    EXPECT_EQ(s.msg_base_path, "C:\\BBS\\MSG\\");
    EXPECT_EQ(s.outbound_path, "OUTBOUND\\");
    EXPECT_EQ(s.mailer_out_path, "");  // empty: the current directory, no backslash
    EXPECT_EQ(s.bbs_address_text, "2:250/6.3");
    EXPECT_EQ(s.bbs_address, (NetAddress{2, 250, 6, 3}));
    EXPECT_EQ(s.hub_address, (NetAddress{2, 250, 0, 0}));
    EXPECT_EQ(s.origin_text, "Velto Test Board (2:250/6.3)");
    // Nine bytes are compared, the 8 a password may have and one more, so everything after "pw"
    // must be zero.
    EXPECT_EQ(std::memcmp(s.pkt_password, "pw\0\0\0\0\0\0\0", 9), 0);
    ASSERT_NE(s.areas, nullptr);
    EXPECT_EQ(s.areas[0].number, 1);
    EXPECT_EQ(s.areas[1].number, 3);
    EXPECT_EQ(s.areas[2].number, 7);
    EXPECT_EQ(s.areas[3].number, 0);
    // The inbound path and the sysop name stay empty in an exporter's settings.
    EXPECT_TRUE(s.inbound_path.empty());
    EXPECT_TRUE(s.sysop_name.empty());
    EXPECT_NE(get_log_file(), nullptr);
    finish_run(s);
    EXPECT_EQ(s.areas, nullptr);
    EXPECT_EQ(board_log(), "--------   Program ended normally: 10 Jul 94  19:08:39\n");
}

TEST_F(ReadSettings, OriginLineRoomShrinksWithTheAddress) {
    // Address text of 17 characters leaves 50 for the origin line.
    fx::BoardConfig c = fx::exporter_config(dir_.path());
    // The limit is 70 characters less a space, two parentheses and the address as typed: 70 - 3 -
    // 17 = 50, so 60 letters lose 10. The text itself shows the parsed address, which is shorter
    // than the typed one.
    c.set("LogFile", "").set("BBSAddress", "2:250/6     .0001").set("OriginLine", std::string(60, 'O'));
    Settings s = read(c, ProgramKind::exporter);
    EXPECT_EQ(s.origin_line, std::string(50, 'O'));
    EXPECT_EQ(s.origin_text, std::string(50, 'O') + " (2:250/6)");  // "     .0001" is no point
    EXPECT_NE(console_.find("VeltoOut: Maximum length of <OriginLine> field is 50.\n"), std::string::npos);
    finish_run(s);
}

TEST_F(ReadSettings, OriginTextIsCutToSeventy) {
    // High address numbers make the parenthesis longer than the value's room.
    fx::BoardConfig c = fx::exporter_config(dir_.path());
    // The typed address has 11 characters, so the room is 70 - 3 - 11 = 56 and the line is kept
    // whole. Each -1 is printed as 65535, which makes 56 + 1 + 25 = 82 characters, and the final
    // cut to 70 removes the last 12.
    c.set("LogFile", "").set("BBSAddress", "-1:-1/-1.-1").set("OriginLine", std::string(56, 'o'));
    Settings s = read(c, ProgramKind::exporter);
    EXPECT_EQ(s.origin_line, std::string(56, 'o'));
    std::string full = std::string(56, 'o') + " (65535:65535/65535.65535)";
    EXPECT_EQ(s.origin_text, full.substr(0, 70));
    finish_run(s);
}

// The address as typed has 88 characters, more than the whole line may hold. The limit stops at 0
// instead of going negative, so "Board" is dropped, while the parsed address still appears after
// its space.
TEST_F(ReadSettings, AddressWithNoRoomLeavesAnEmptyOriginLine) {
    fx::BoardConfig c = fx::exporter_config(dir_.path());
    c.set("LogFile", "").set("BBSAddress", "2:250/6 " + std::string(80, 'x')).set("OriginLine", "Board");
    Settings s = read(c, ProgramKind::exporter);
    EXPECT_EQ(s.origin_line, "");
    EXPECT_EQ(s.origin_text, " (2:250/6)");
    EXPECT_NE(console_.find("Maximum length of <OriginLine> field is 0."), std::string::npos);
    finish_run(s);
}

// No areas still gives a table, not a null pointer: its first entry is the closing one, so a loop
// up to number 0 simply does nothing.
TEST_F(ReadSettings, ExporterWithoutAreasHasAnEmptyTable) {
    fx::BoardConfig c = fx::exporter_config(dir_.path());
    c.set("LogFile", "").with_areas(false);
    Settings s = read(c, ProgramKind::exporter);
    ASSERT_NE(s.areas, nullptr);
    EXPECT_EQ(s.areas[0].number, 0);
    finish_run(s);
}

TEST_F(ReadSettings, ImporterValuesAndHiddenPassword) {
    // Set before the read, because the log header written during the read carries the program's
    // name.
    program_name = "VeltoIn";
    fx::BoardConfig c = fx::importer_config(dir_.path());
    c.set("LogFile", dir_ / "velto.log").set("AttachPath", "C:\\FILES\\ATTACH").set("PktPassword", "TOPSECRET99");
    c.remove("SysopName");
    Settings s = read(c, ProgramKind::importer);
    EXPECT_EQ(s.inbound_path, "INBOUND\\");
    EXPECT_EQ(s.attach_path, "C:\\FILES\\ATTACH\\");
    EXPECT_EQ(s.sysop_name, "");
    EXPECT_EQ(s.bbs_address, (NetAddress{2, 250, 6, 0}));
    EXPECT_EQ(std::string(s.pkt_password), "TOPSECRE");
    EXPECT_TRUE(s.origin_text.empty());
    finish_run(s);
    std::string log = board_log();
    // The password is cut from 11 characters to 8, and the log says so, but the line that would
    // show the shortened value ends empty. Comparing the whole log proves that the password is
    // nowhere in it; the console is searched separately.
    EXPECT_EQ(log,
              "\n--------\n10 Jul 94  19:08:39  ...  VeltoIn v1.72\n"
              " !!! Maximum length of <PktPassword> field is 8.\n"
              " !!! -> Truncating to: \n"
              "--------   Program ended normally: 10 Jul 94  19:08:39\n");
    EXPECT_EQ(console_.find("TOPSECRE"), std::string::npos);
}

// The path limits include the backslash added at the end: 45 letters become 39 and a backslash, 40
// in all, and 85 become 79 and a backslash, 80 in all. The sysop name gets no such ending and
// keeps 40 letters.
TEST_F(ReadSettings, ImporterPathLimits) {
    program_name = "VeltoIn";
    fx::BoardConfig c = fx::importer_config(dir_.path());
    c.set("LogFile", "").set("AttachPath", std::string(45, 'A')).set("InboundPath", std::string(85, 'I'))
        .set("SysopName", std::string(41, 'S'));
    Settings s = read(c, ProgramKind::importer);
    EXPECT_EQ(s.attach_path, std::string(39, 'A') + "\\");
    EXPECT_EQ(s.inbound_path, std::string(79, 'I') + "\\");
    EXPECT_EQ(s.sysop_name, std::string(40, 'S'));
    finish_run(s);
}

}  // namespace
