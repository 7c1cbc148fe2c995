// velto-dump on files built here: the sysop view of an area, and damaged
// files reported instead of misread.
#include <gtest/gtest.h>

#include <string>

#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

// Runs the dump program as a separate process on files the fixtures build in a temporary
// directory, then checks its exit code and standard output. Whole files must give 0; damaged ones
// must give 1 and still print a line that names the damage. Each test owns its directory, so the
// tests share nothing but this program path.
const std::string kTool = "tools/velto-dump";

TEST(VeltoDump, AreaViewShowsMessagesWithTheirFirstLines) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 5,
                   {{.from = "Ann Lee", .to = "Bob", .subject = "Hello", .lines = {"one", "two", "three", "four"}},
                    {.subject = "Re: Hello", .private_flag = 'Y', .export_flag = 'N', .reply_to = 1,
                     .lines = {"\x8E\x01PID: x"}}});
    // The last argument limits the text lines shown per message: of four lines two are printed and
    // the rest becomes "2 more lines".
    fx::RunResult r = fx::run_program(kTool, dir.path(), {"area", dir.path(), "5", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Area 5: 2 messages, 5 text blocks\n"
              "\n#1  07-10-94 19:08:39  to be sent\n"
              "  From: Ann Lee\n  To:   Bob\n  Subj: Hello\n"
              "  | one\n  | two\n  | ... 2 more lines\n"
              "\n#2  07-10-94 19:08:39  private\n"
              "  From: Sysop\n  To:   All\n  Subj: Re: Hello\n  Reply to: #1\n"
              "  | \\x8E^APID: x\n");
}

TEST(VeltoDump, DamagedFilesAreNamedAndExitOne) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 2, {{.lines = {"a"}}});
    fx::Bytes mes = fx::read_file(dir / "2.MES");
    // Seven bytes after the only whole record. The same file is checked twice below, as a plain
    // file and through the area view, because the two word the damage differently.
    mes.resize(mes.size() + 7, 0);
    fx::write_file(dir / "2.MES", mes);
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("FIDO.TEST", "2:250/1 0000ABCD", {"Hello"});
    fx::Bytes pkt = p.bytes();
    pkt.resize(pkt.size() - 12);  // cut inside the text
    fx::write_file(dir / "CUT.PKT", pkt);
    fx::write_file(dir / "POINTERS.IDX", {1, 2});

    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"2.MES"}, "--- 7 trailing bytes: part of a record\n"},
        {{"CUT.PKT"}, "--- the packet ends inside the text\n"},
        {{"POINTERS.IDX"}, "--- 2 bytes: too short for the serial\n"},
        {{"area", dir.path(), "2"}, "(7 trailing bytes in the header file: part of a record)\n"},
    };
    for (const Case& c : cases) {
        fx::RunResult r = fx::run_program(kTool, dir.path(), c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST(VeltoDump, HeaderFieldsOnePerLine) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 1, {{.number = 42, .lines = {"x"}}});
    fx::RunResult r = fx::run_program(kTool, dir.path(), {"1.MES"});
    EXPECT_EQ(r.exit_code, 0);
    // The name field is 40 bytes wide: 5 for "Sysop" and 35 NUL.
    EXPECT_NE(r.out.find("--- record 0 (offset 0)\nfrom_len: 5\nfrom_name: \"Sysop\" + 35 NUL\n"), std::string::npos)
        << r.out;
    // The leading newline ties the match to the start of a line, so a longer field name ending the
    // same way cannot satisfy it.
    EXPECT_NE(r.out.find("\nmsg_number: 42\n"), std::string::npos);
}

TEST(VeltoDump, PacketPasswordIsShownOnlyWhenAskedFor) {
    fx::TempDir dir;
    fx::Packet p("2:250/1", "2:250/101");
    p.password("SECRET");
    p.add_echo("FIDO.TEST", "", {"Hi"});
    p.write(dir / "IN.PKT");
    fx::RunResult hidden = fx::run_program(kTool, dir.path(), {"IN.PKT"});
    EXPECT_EQ(hidden.exit_code, 0);
    // The whole output is searched, so the password may not leak through another line either; only
    // its length is told.
    EXPECT_EQ(hidden.out.find("SECRET"), std::string::npos);
    EXPECT_NE(hidden.out.find("password: (set, 6 bytes"), std::string::npos) << hidden.out;
    EXPECT_NE(hidden.out.find("line 2: \"Hi\"\n--- end word at offset"), std::string::npos) << hidden.out;
    fx::RunResult shown = fx::run_program(kTool, dir.path(), {"--show-password", "IN.PKT"});
    // The field is 8 bytes wide: 6 characters and 2 NUL.
    EXPECT_NE(shown.out.find("password: \"SECRET\" + 2 NUL"), std::string::npos) << shown.out;
}

}  // namespace
