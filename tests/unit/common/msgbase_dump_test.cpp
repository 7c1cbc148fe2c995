// velto-dump on files built here: the sysop view of an area, and damaged
// files reported instead of misread.
#include <gtest/gtest.h>

#include <string>

#include "common/le.h"
#include "common/stored_msg.h"
#include "fixture/run.h"
#include "importer/progress.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "kit/util.h"

namespace {

// The program under test. The tests start it as a process of its own and judge it by its exit code
// and output.
const std::string kTool = "tools/velto-dump";

// The area as a sysop reads it: every message whole, or the numbers asked
// for; control lines only on request.
TEST(VeltoDump, AreaViewShowsEveryMessageOrARange) {
    fx::TempDir dir;
    // The messages take 4, 3 and 1 text blocks, the 8 named in the heading. The heading counts the
    // whole area even when a range is asked for.
    fx::write_area(dir.path(), 5,
                   {{.from = "Ann Lee", .to = "Bob", .subject = "Hello", .lines = {"one", "two", "three", "four"}},
                    {.subject = "Re: Hello",
                     .private_flag = 'Y',
                     .export_flag = 'N',
                     .reply_to = 1,
                     .lines = {"\x01MSGID: 2:250/1 1", "\x8E\x01PID: x", "SEEN-BY: 250/1"}},
                    {.subject = "Third", .lines = {"3"}}});
    const std::string first =
        "\n#1  07-10-94 19:08:39  to be sent\n"
        "  From: Ann Lee\n  To:   Bob\n  Subj: Hello\n"
        "  | one\n  | two\n  | three\n  | four\n";
    const std::string second =
        "\n#2  07-10-94 19:08:39  private\n"
        "  From: Sysop\n  To:   All\n  Subj: Re: Hello\n  Reply to: #1\n";
    const std::string third =
        "\n#3  07-10-94 19:08:39  to be sent\n"
        "  From: Sysop\n  To:   All\n  Subj: Third\n  | 3\n";
    const std::string head = "Area 5: 3 messages, 8 text blocks\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"area", dir.path(), "5"},
         head + first + second + "  | \\x8E^APID: x\n  | (2 control lines; --kludges shows them)\n" + third},
        {{"area", dir.path(), "5", "2", "--kludges"},
         head + second + "  | ^AMSGID: 2:250/1 1\n  | \\x8E^APID: x\n  | SEEN-BY: 250/1\n"},
        {{"area", dir.path(), "5", "2-", "--lines", "0"},
         head + second + "  | ... 1 more lines\n  | (2 control lines; --kludges shows them)\n" +
             third.substr(0, third.find("  | 3")) + "  | ... 1 more lines\n"},
        {{"area", dir.path(), "5", "1-1", "--lines", "2"},
         head + "\n#1  07-10-94 19:08:39  to be sent\n"
                "  From: Ann Lee\n  To:   Bob\n  Subj: Hello\n"
                "  | one\n  | two\n  | ... 2 more lines\n"},
    };
    for (const auto& c : cases) {
        fx::RunResult r = fx::run_program(kTool, dir.path(), c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[3];
    }
    // A range that ends before it begins is a usage error: nothing is shown.
    fx::RunResult bad = fx::run_program(kTool, dir.path(), {"area", dir.path(), "5", "3-1"});
    // Exit code 2 marks a wrong command line, apart from the 1 that damaged files give.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    // rfind() with position 0 can match only at the start, so this tests how the message begins.
    EXPECT_EQ(bad.err.rfind("usage: velto-dump ", 0), 0u) << bad.err;
}

// A stored netmail as it reads: names with their addresses (zones and points
// from the kludges), the flags by name, the text without kludges.
TEST(VeltoDump, StoredMessageReadsAsAMessage) {
    fx::TempDir dir;
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Hub Sysop");
    set_stored_text(h.toUserName, "Ann Keeper");
    set_stored_text(h.subject, "For the sysop");
    set_stored_text(h.dateTime, "03 Jan 27  19:08:39");
    // The header fields give net and node. Zone 2 comes from the INTL line, which names the
    // receiver before the sender, and point 3 comes from the TOPT line.
    h.origNet = 250;
    h.origNode = 1;
    h.destNet = 250;
    h.destNode = 101;
    // The three bits add up to 0x0181, the value the raw view prints below, and appear by name as
    // Private, KillSent and Local.
    h.attribute = 0x0001 | 0x0080 | 0x0100;
    // A carriage return ends a line in stored text. The two in a row become an empty line in the
    // view.
    const std::string text = "\x01INTL 2:250/101 2:250/1\r\x01TOPT 3\rAnn, a word.\r\rBye.\r";
    fx::Bytes b = fx::stored_message_bytes(h, text);
    fx::write_file(dir / "1.MSG", b);

    fx::RunResult r = fx::run_program(kTool, dir.path(), {"1.MSG"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "From:    Hub Sysop (2:250/1)\n"
              "To:      Ann Keeper (2:250/101.3)\n"
              "Subject: For the sysop\n"
              "Date:    03 Jan 27  19:08:39\n"
              "Flags:   Private KillSent Local\n"
              "\n"
              "Ann, a word.\n\nBye.\n"
              "(2 control lines; --kludges shows them)\n");
    r = fx::run_program(kTool, dir.path(), {"--kludges", "1.MSG"});
    EXPECT_NE(r.out.find("\n^AINTL 2:250/101 2:250/1\n^ATOPT 3\nAnn, a word.\n"), std::string::npos) << r.out;
    r = fx::run_program(kTool, dir.path(), {"--raw", "1.MSG"});
    EXPECT_NE(r.out.find("attribute: 0x0181\n"), std::string::npos) << r.out;
}

// The MSGID file, the progress file and a journal, entry by entry; a torn
// or damaged end is named.
TEST(VeltoDump, MsgidProgressAndJournalFiles) {
    fx::TempDir dir;
    fx::write_text(dir / "5.MID", "17 2:250/1 b2da9132\r\n21 <r1@news.example.org> 1a2b3c41\r\n22 2:2");
    // Builds one record: a type byte, the payload length in four bytes, low byte first, the
    // payload, and a check sum over everything before it. An unsound record has the lowest bit of
    // its sum flipped.
    auto record = [](std::uint8_t type, fx::Bytes payload, bool sound) {
        fx::Bytes r = {type, 0, 0, 0, 0};
        put_le32(r.data() + 1, static_cast<std::uint32_t>(payload.size()));
        r.insert(r.end(), payload.begin(), payload.end());
        // The sum is taken before the record grows by four bytes, so it does not cover its own
        // place.
        std::uint32_t sum = static_cast<std::uint32_t>(progress::check_sum(r.data(), r.size())) ^ (sound ? 0 : 1);
        r.resize(r.size() + 4);
        put_le32(r.data() + r.size() - 4, sum);
        return r;
    };
    // The payload reads, low byte first, as area 3 in two bytes, then 2 headers and current high 7
    // in four bytes each.
    fx::Bytes vip = record(5, {3, 0, 2, 0, 0, 0, 7, 0, 0, 0}, true);
    fx::Bytes bad = record(6, {3, 0}, false);
    vip.insert(vip.end(), bad.begin(), bad.end());
    fx::write_file(dir / "00000001.VIP", vip);
    fx::write_text(dir / "VELTO.JNL",
                   "R\tVT00000001.TMP\tPOINTERS.IDX\nP\tVT00000002.TMP\tOUTBOUND\\00000064.PKT\nEND 2\n");

    const struct {
        const char* file;
        // Damage gives exit code 1 even though the entries before it are still listed. The journal
        // is whole and gives 0.
        int code;
        std::string out;
    } cases[] = {
        {"5.MID", 1,
         "#17  MSGID: 2:250/1 b2da9132\n#21  MSGID: <r1@news.example.org> 1a2b3c41\n"
         "--- 6 bytes after the last line end: an append cut short (no entry)\n"},
        {"00000001.VIP", 1,
         "record 1: area done, area 3: 2 headers stored, current high 7\n"
         "record 2: links saved, area 3  -- wrong check sum: the file ends here for VeltoIn\n"},
        {"VELTO.JNL", 0,
         "R  VT00000001.TMP -> POINTERS.IDX  (renamed over its name)\n"
         "P  VT00000002.TMP -> OUTBOUND\\00000064.PKT  (linked to a free name of its series)\n"
         "END 2 (the journal is whole when this counts its 2 entries)\n"},
    };
    for (const auto& c : cases) {
        fx::RunResult r = fx::run_program(kTool, dir.path(), {c.file});
        EXPECT_EQ(r.exit_code, c.code) << c.file;
        EXPECT_EQ(r.out, c.out) << c.file;
    }
}

TEST(VeltoDump, DamagedFilesAreNamedAndExitOne) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 2, {{.lines = {"a"}}});
    fx::Bytes mes = fx::read_file(dir / "2.MES");
    // Seven more bytes do not make a record, so both the record view and the area view must
    // mention them.
    mes.resize(mes.size() + 7, 0);
    fx::write_file(dir / "2.MES", mes);
    fx::Packet p("2:250/1", "2:250/101");
    p.add_echo("FIDO.TEST", "2:250/1 0000ABCD", {"Hello"});
    fx::Bytes pkt = p.bytes();
    pkt.resize(pkt.size() - 12);  // cut inside the text
    fx::write_file(dir / "CUT.PKT", pkt);
    // Two bytes are fewer than the serial needs, so the dump must report that instead of reading
    // past the end.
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
        // Each kind of damage still lets the tool print its report on standard output, but the
        // exit code tells a script that something was wrong.
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST(VeltoDump, HeaderFieldsOnePerLine) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 1, {{.number = 42, .lines = {"x"}}});
    fx::RunResult r = fx::run_program(kTool, dir.path(), {"1.MES"});
    EXPECT_EQ(r.exit_code, 0);
    // Records are counted from 0 by their place in the file, independent of the message number 42.
    // The name field shows 5 letters and 35 NULs, its full 40 bytes.
    EXPECT_NE(r.out.find("--- record 0 (offset 0)\nfrom_len: 5\nfrom_name: \"Sysop\" + 35 NUL\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nmsg_number: 42\n"), std::string::npos);
}

TEST(VeltoDump, PacketPasswordIsShownOnlyWhenAskedFor) {
    fx::TempDir dir;
    fx::Packet p("2:250/1", "2:250/101");
    // Six letters in a field of eight, so the open view shows two NULs after them.
    p.password("SECRET");
    p.add_echo("FIDO.TEST", "", {"Hi"});
    p.write(dir / "IN.PKT");
    fx::RunResult hidden = fx::run_program(kTool, dir.path(), {"IN.PKT"});
    EXPECT_EQ(hidden.exit_code, 0);
    // The whole output is searched, so the password may not slip out through another field either.
    // The line that replaces it gives only its length.
    EXPECT_EQ(hidden.out.find("SECRET"), std::string::npos);
    EXPECT_NE(hidden.out.find("password: (set, 6 bytes"), std::string::npos) << hidden.out;
    EXPECT_NE(hidden.out.find("line 2: \"Hi\"\n--- end word at offset"), std::string::npos) << hidden.out;
    fx::RunResult shown = fx::run_program(kTool, dir.path(), {"--show-password", "IN.PKT"});
    EXPECT_NE(shown.out.find("password: \"SECRET\" + 2 NUL"), std::string::npos) << shown.out;
}

// A read of an area that fails, or brings less than the file holds, is not
// taken as its end: the view names the file and exits 1.
TEST(VeltoDump, AreaViewSaysAFileCouldNotBeRead) {
    fx::TempDir dir;
    fx::write_area(dir.path(), 2, {{.lines = {"first"}}, {.lines = {"second"}}});
    const struct {
        const char* what;
        // With one block per message the reads run header, text, header, text. Read 1 is the first
        // header, 2 the first text and 3 the second header.
        const char* at;  // the read that fails: the header reads and block reads take turns
        const char* fault;
        std::string file;
    } cases[] = {
        {"the first header", "1", "eio", "2.MES"},
        {"the second header, cut short", "3", "short", "2.MES"},
        {"the first message's text", "2", "eio", "2.TX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::RunResult r =
            fx::run_program(kTool, dir.path(), {"area", dir.path(), "2"},
                            {{"VELTO_FAULT_OPS", "read"}, {"VELTO_FAULT_AT", c.at}, {"VELTO_FAULT", c.fault}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err,
                  "velto-dump: area 2: " + dir.path() + "/" + c.file + ": cannot be read (Input/output error)\n");
        // In all three cases the fault comes before the second text is read, so none of it may
        // appear.
        EXPECT_EQ(r.out.find("second"), std::string::npos) << r.out;
    }
    // The same files read without a fault give 0, which shows that the exit codes above came from
    // the failed reads and not from the area.
    EXPECT_EQ(fx::run_program(kTool, dir.path(), {"area", dir.path(), "2"}).exit_code, 0);
}

}  // namespace
