// The open area: open, seek, read, close, and the appender, on small boards.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/msgbase.h"
#include "common/state.h"
#include "fixture/unit_test.h"
#include "kit/msgbase_fixture.h"
#include "fixture/scoped.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// Fixture for one MsgArea on small areas written to the test's own directory. Tests write the
// files first, open the area, work on it, close it, and then read the files back to compare them.
class AreaTest : public fx::UnitTest {
protected:
    // The log is opened because many tests read the area's traces and error lines back from it.
    void SetUp() override {
        UnitTest::SetUp();
        open_log();
    }
    // Each message has a single short line and so takes one text block. With n messages the area
    // holds n headers of 256 bytes and n blocks of 128, which the size sums in the tests rely on.
    void write_numbers(int area, const std::vector<std::uint32_t>& numbers) {
        std::vector<fx::BaseMessage> ms;
        for (std::uint32_t n : numbers) ms.push_back({.number = n, .lines = {"line of " + std::to_string(n)}});
        fx::write_area(dir_.path(), area, ms);
    }
    // The last record's number, or 0 when the area did not open.
    std::uint32_t open(const std::string& path, int n, const char* mode) {
        // Returning 0 for a failed open is unambiguous, because an area whose last record is
        // numbered 0 is refused by open().
        return area_.open(path, static_cast<std::int16_t>(n), mode) == AreaOpen::opened ? area_.last_number() : 0;
    }
    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value. After a failed read the caller gets the header as it then stands.
    MessageHeader next_header() {
        MessageHeader h;
        EXPECT_TRUE(area_.read_message_header(h));
        return h;
    }
    // No read or write of the area failed.
    void expect_clean() {
        EXPECT_EQ(area_.read_error(), 0);
        EXPECT_FALSE(area_.write_failed());
    }
    // Several tests open this one object more than once, so open() has to start afresh after a
    // close or a failed open.
    MsgArea area_;
};

TEST_F(AreaTest, SeekOnTenTwentyThirty) {
    write_numbers(4, {10, 20, 30});
    ASSERT_EQ(open(base_, 4, "rb"), 30u);
    // A seek finds the first record whose number is not below the target: 15 lands on 20 and 21 on
    // 30. The targets go up and down, so the result may not depend on where the previous read
    // stopped.
    struct Case {
        std::uint32_t target, found, next_read;
    } cases[] = {
        {15, 20, 20}, {1, 10, 10}, {0, 10, 10},  // start clamped to the first record
        {10, 10, 10}, {20, 20, 20}, {21, 30, 30}, {30, 30, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(area_.seek_msg(c.target), c.found) << "target " << c.target;
        EXPECT_EQ(next_header().msg_number, c.next_read) << "target " << c.target;
    }
    // No record reaches 31, so the result is 0, yet the file position is still defined: the next
    // read gives record 30 and the one after it meets the end.
    EXPECT_EQ(area_.seek_msg(31), 0u);
    EXPECT_EQ(next_header().msg_number, 30u);  // left on the last record
    MessageHeader h;
    EXPECT_FALSE(area_.read_message_header(h));
    area_.close();
    // Meeting the end of the file is not a read error, and both states can still be asked for
    // after close().
    expect_clean();
}

TEST_F(AreaTest, HundredAndHundredOne) {
    write_numbers(1, {1, 2, 50, 99, 100});
    ASSERT_EQ(open(base_, 1, "rb"), 100u);
    EXPECT_EQ(area_.seek_msg(100), 100u);
    EXPECT_EQ(next_header().msg_number, 100u);
    EXPECT_EQ(area_.seek_msg(101), 0u);
    // The largest 32-bit number must compare as unsigned. Taken as signed it would be -1, lie
    // below the stored numbers and seem to be found.
    EXPECT_EQ(area_.seek_msg(0xFFFFFFFFu), 0u);
    area_.close();
}

TEST_F(AreaTest, SeekReadsOnlyTheTailItCanReach) {
    // Records before the reachable tail are garbage: a seek that scanned from
    // the start would stop on the first of them.
    std::vector<MessageHeader> hs;
    // Numbers rise through an area, so the distance to the last number limits how far back a
    // target can lie. With 7 last, 6 is at most one record before it and 5 at most two, which
    // stops just short of 900001.
    for (std::uint32_t n : {900000u, 900001u, 5u, 6u, 7u}) hs.push_back(fx::make_header({.number = n}, 1, 0));
    fx::write_area_raw(dir_.path(), 2, hs, {});
    ASSERT_EQ(open(base_, 2, "rb"), 7u);
    EXPECT_EQ(area_.seek_msg(6), 6u);
    EXPECT_EQ(next_header().msg_number, 6u);
    EXPECT_EQ(area_.seek_msg(5), 5u);
    area_.close();
}

TEST_F(AreaTest, HighNumbersPrintAsThirtyTwoBitLongInTrace) {
    // The numbers lie on both sides of the signed 32-bit limit. The seek compares them unsigned,
    // so 0x80000001 is the first one not below 0x7FFFFFFF, while the trace prints the same bits
    // signed, as -2147483647.
    write_numbers(1, {0x7FFFFFFEu, 0x80000001u, 0x80000002u});
    debug_mode = 1;
    ASSERT_EQ(open(base_, 1, "rb"), 0x80000002u);
    EXPECT_EQ(area_.seek_msg(0x7FFFFFFFu), 0x80000001u);
    area_.close();
    auto lines = log_lines(" + ");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "seek_msg() ... Seeking 2147483647 ... found -2147483647"),
              lines.end())
        << log_text();
}

TEST_F(AreaTest, TraceLinesOfOpenSeekAndClosingTwice) {
    write_numbers(12, {10, 20, 30});
    debug_mode = 1;
    ASSERT_EQ(open(base_, 12, "rb"), 30u);
    EXPECT_EQ(area_.seek_msg(30), 30u);  // found on the last record: no trace
    EXPECT_EQ(area_.seek_msg(11), 20u);
    area_.close();
    // A second close() does nothing but write its own trace line.
    area_.close();
    std::vector<std::string> want = {
        "open_area() ... path:\"" + base_ + "\" area:12 mode:\"rb\" .. OK",
        "seek_msg() ... Seeking 11 ... found 20",
        "close_area() ... OK",
        "close_area() ... ALREADY CLOSED",
    };
    // The whole list is compared, so a trace from the seek for 30 would fail the test as well.
    EXPECT_EQ(log_lines(" + "), want) << log_text();
    EXPECT_EQ(area_.header_file(), nullptr);
    EXPECT_EQ(area_.text_file(), nullptr);
}

TEST_F(AreaTest, AreasThatCannotBeOpened) {
    // The make functions capture nothing and therefore convert to plain function pointers. They
    // get the directory as an argument because every case has its own.
    struct Case {
        const char* name;
        void (*make)(const std::string& dir);
        AreaOpen want;
    } cases[] = {
        {"empty .MES",
         [](const std::string& d) {
             fx::write_file(d + "/3.MES", {});
             fx::write_file(d + "/3.TX", {});
         },
         AreaOpen::no_last_record},
        {"part record only",
         [](const std::string& d) {
             // One byte less than a header record, so the file holds no whole record to take a
             // last number from.
             fx::write_file(d + "/3.MES", fx::Bytes(255, 1));
             fx::write_file(d + "/3.TX", {});
         },
         AreaOpen::no_last_record},
        {"missing .TX", [](const std::string& d) { fx::write_file(d + "/3.MES", fx::Bytes(256, 1)); },
         AreaOpen::no_file},
        {"missing .MES", [](const std::string& d) { fx::write_file(d + "/3.TX", {}); }, AreaOpen::no_file},
        {"last record numbered 0",
         [](const std::string& d) {
             // Only the last record decides. The sound number 4 before it does not help.
             fx::write_area_raw(d, 3, {fx::make_header({.number = 4}, 1, 0), fx::make_header({.number = 0}, 1, 0)}, {});
         },
         AreaOpen::numbered_zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps the files of one case from supplying what the next one
        // wants missing.
        fx::TempDir d;
        c.make(d.path());
        debug_mode = 1;
        EXPECT_EQ(area_.open(d.path() + "/", 3, "rb+"), c.want);
        EXPECT_FALSE(area_.is_open());
        // Whichever step failed, neither file may stay open behind a refused area.
        EXPECT_EQ(area_.header_file(), nullptr);
        EXPECT_EQ(area_.text_file(), nullptr);
        debug_mode = 0;
        area_.close();  // nothing open: harmless
    }
}

TEST_F(AreaTest, MissingTextFileNeverOpensTheHeaderFile) {
    // The area has a header file but no text file. The test learns from the debug trace which
    // files were touched, and the header file's name must not appear in it.
    fx::write_file(dir_ / "3.MES", fx::Bytes(256, 1));
    debug_mode = 1;
    EXPECT_EQ(open(base_, 3, "rb"), 0u);
    EXPECT_EQ(log_text().find("3.MES"), std::string::npos) << log_text();
}

TEST_F(AreaTest, TornHeaderFileReadsTheLastWholeRecordAsTheLast) {
    write_numbers(6, {3, 4, 5});
    fx::Bytes mes = fx::read_file(dir_ / "6.MES");
    // The file is now 3 * 256 + 100 = 868 bytes. Dividing by the record size gives three whole
    // records, so number 5 stays the last one.
    mes.insert(mes.end(), 100, 0x77);
    fx::write_file(dir_ / "6.MES", mes);
    ASSERT_EQ(open(base_, 6, "rb"), 5u);
    EXPECT_EQ(area_.seek_msg(4), 4u);
    EXPECT_EQ(next_header().msg_number, 4u);
    EXPECT_EQ(next_header().msg_number, 5u);
    MessageHeader h;
    EXPECT_FALSE(area_.read_message_header(h));  // the part record is the end
    EXPECT_EQ(area_.seek_msg(6), 0u);
    area_.close();
    // A part record ends the reading like a normal end of file and does not count as a read error.
    expect_clean();
}

TEST_F(AreaTest, ReadTextBlock) {
    TextBlock clamp;
    // A block is 128 bytes, one for the length and 127 for text. A length of 200 taken at its word
    // would run past the block and past the caller's buffer.
    clamp.length = 200;  // more than a block holds: 127 bytes
    clamp.text.fill('z');
    TextBlock nul = fx::make_block("ab");
    nul.length = 10;  // ends early at the NUL after "ab"
    fx::write_area_raw(dir_.path(), 8, {fx::make_header({.number = 1}, 1, 3)},
                       {fx::make_block("Hello, \x01world\x8E"), clamp, nul});
    ASSERT_EQ(open(base_, 8, "rb"), 1u);
    // Room for the longest text, 127 characters, and its NUL.
    char out[128];
    EXPECT_EQ(area_.read_text_block(out), 1);
    EXPECT_STREQ(out, "Hello, \x01world\x8E");
    EXPECT_EQ(area_.read_text_block(out), 1);
    EXPECT_EQ(std::string(out), std::string(127, 'z'));
    EXPECT_EQ(area_.read_text_block(out), 1);
    EXPECT_STREQ(out, "ab");
    // Old contents make it visible that a read at the end of the file empties the buffer.
    std::strcpy(out, "stale");
    EXPECT_EQ(area_.read_text_block(out), -1);  // nothing left to read
    EXPECT_STREQ(out, "");
    area_.close();
}

TEST_F(AreaTest, ReadTextBlockKeepsWhatATornLastBlockHolds) {
    // The first block is all zeros and reads as an empty text. The second has 40 of its 128 bytes:
    // a length byte that claims 60, and 39 bytes of text area.
    fx::Bytes tx(128 + 40, 0);
    tx[128] = 60;
    std::memcpy(tx.data() + 129, "cut short", 9);
    fx::write_area(dir_.path(), 9, {{.lines = {}}});
    // This replaces the text file that write_area made, while the header file stays so that the
    // area can be opened.
    fx::write_file(dir_ / "9.TX", tx);
    ASSERT_EQ(open(base_, 9, "rb"), 1u);
    char out[128];
    EXPECT_EQ(area_.read_text_block(out), 1);
    // The result says the block was not whole, but the buffer still holds the text found up to the
    // first NUL.
    EXPECT_EQ(area_.read_text_block(out), -1);
    EXPECT_STREQ(out, "cut short");
    area_.close();
}

// Appends one message the way the importer does: blocks, then the header.
// Returns its first block, 0 when an append failed.
std::uint32_t append_message(MsgArea& area, std::uint32_t number, const std::vector<std::string>& lines,
                             MessageHeader* made = nullptr) {
    // begin_append() comes first because it mends torn file ends. The next block number is settled
    // only after that.
    if (area.begin_append() != AppendResult::ok) return 0;
    // Blocks are counted from 1, which leaves 0 free to mean failure.
    const std::uint32_t first = area.next_text_block();
    for (const std::string& l : lines)
        if (area.append_text_block(fx::make_block(l)) != AppendResult::ok) return 0;
    // The last block is counted from the first: 11 with three lines gives 11 + 3 - 1 = 13. An
    // empty list would put the last block before the first, so callers pass at least one line.
    MessageHeader h = fx::make_header(fx::imported_message("Ann Lee", "All", "Re: test", lines), first,
                                      first + static_cast<std::uint32_t>(lines.size()) - 1);
    h.msg_number = number;
    // The copy is made before the header is appended, so it is filled even when that append then
    // fails.
    if (made) *made = h;
    return area.append_message_header(h) == AppendResult::ok ? first : 0;
}

TEST_F(AreaTest, AppendAfterTenBlocksGetsBlocksElevenToThirteen) {
    std::vector<fx::BaseMessage> old;
    // Ten messages of one line each fill blocks 1 to 10, or 1280 bytes, so the next free block is
    // 11.
    for (int i = 0; i < 10; ++i) old.push_back({.lines = {"old " + std::to_string(i)}});
    fx::write_area(dir_.path(), 5, old);
    ASSERT_EQ(fx::read_file(dir_ / "5.TX").size(), 1280u);

    ASSERT_EQ(open(base_, 5, "rb+"), 10u);
    MessageHeader made;
    EXPECT_EQ(append_message(area_, 11, {"one", "two", "three"}, &made), 11u);
    EXPECT_EQ(made.first_block, 11u);
    EXPECT_EQ(made.last_block, 13u);
    EXPECT_EQ(append_message(area_, 12, {"four"}), 14u);
    // Appended data may still sit in a buffer, so the files are compared only after the close.
    area_.close();
    expect_clean();

    std::vector<fx::BaseMessage> want = old;
    want.push_back(fx::imported_message("Ann Lee", "All", "Re: test", {"one", "two", "three"}));
    want.push_back(fx::imported_message("Ann Lee", "All", "Re: test", {"four"}));
    // The same twelve messages built in one go must give the same bytes as ten built and two
    // appended.
    fx::AreaFiles expected = fx::build_area(want);
    // The readable dump is compared first, so that a difference shows as a named field before the
    // byte comparison fails.
    EXPECT_EQ(fx::dump_headers(fx::decode_headers(fx::read_file(dir_ / "5.MES"))), fx::dump_headers(expected.headers));
    EXPECT_EQ(fx::read_file(dir_ / "5.MES"), expected.mes);
    EXPECT_EQ(fx::read_file(dir_ / "5.TX"), expected.tx);
    EXPECT_TRUE(log_lines("!!!").empty()) << log_text();
}

TEST_F(AreaTest, TornTextFileIsPaddedToTheNextBlockOnce) {
    fx::write_area(dir_.path(), 5, {{.lines = {"a", "b"}}});
    fx::Bytes tx = fx::read_file(dir_ / "5.TX");
    tx.insert(tx.end(), 20, 0x41);  // 276 bytes: a torn block
    fx::write_file(dir_ / "5.TX", tx);

    ASSERT_EQ(open(base_, 5, "rb+"), 1u);
    MessageHeader made;
    // 276 bytes are filled up with 108 NULs to 384, which is three blocks. The torn block keeps
    // its number 3 and no header points to it.
    EXPECT_EQ(append_message(area_, 2, {"new"}, &made), 4u);  // blocks 1, 2, the padded 3, then 4
    EXPECT_EQ(append_message(area_, 3, {"newer"}), 5u);
    area_.close();
    expect_clean();

    fx::Bytes after = fx::read_file(dir_ / "5.TX");
    ASSERT_EQ(after.size(), 5u * 128);
    // The 20 torn bytes are kept as they were, and only the rest of the block is filled.
    EXPECT_EQ(fx::Bytes(after.begin() + 256, after.begin() + 384),
              [] { fx::Bytes b(20, 0x41); b.resize(128, 0); return b; }());
    fx::Area a = fx::read_area(dir_.path(), 5);
    ASSERT_EQ(a.messages.size(), 3u);
    EXPECT_EQ(a.messages[1].lines, std::vector<std::string>{"new"});
    EXPECT_EQ(a.messages[2].lines, std::vector<std::string>{"newer"});
    auto errors = log_lines("!!!");
    // Two messages were appended but the file was mended once. The second begin_append() finds
    // whole blocks and has nothing to report.
    ASSERT_EQ(errors.size(), 1u) << log_text();
    EXPECT_NE(errors[0].find("5.TX ends inside a text block: padded with 108 NUL bytes."), std::string::npos);
}

TEST_F(AreaTest, TornHeaderFileIsCutBackBeforeTheNextHeaderOnce) {
    write_numbers(7, {1, 2});
    fx::Bytes mes = fx::read_file(dir_ / "7.MES");
    // The file is 2 * 256 + 130 = 642 bytes. Unlike the text file it is cut back, to 512, because
    // a padded part would count as a record of its own.
    mes.insert(mes.end(), 130, 0x55);
    fx::write_file(dir_ / "7.MES", mes);

    ASSERT_EQ(open(base_, 7, "rb+"), 2u);
    EXPECT_EQ(append_message(area_, 3, {"x"}), 3u);
    EXPECT_EQ(append_message(area_, 4, {"y"}), 4u);
    area_.close();

    fx::Area a = fx::read_area(dir_.path(), 7);
    EXPECT_EQ(a.mes_tail, 0u);
    ASSERT_EQ(a.headers.size(), 4u);
    // Number 3 has to start at byte 512. Written after the torn part, it and number 4 would be
    // misread from there on.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a.headers[i].msg_number, i + 1);
    EXPECT_EQ(a.messages[3].lines, std::vector<std::string>{"y"});
    auto errors = log_lines("!!!");
    ASSERT_EQ(errors.size(), 1u) << log_text();
    EXPECT_NE(errors[0].find("7.MES ends inside a header record: 130 trailing bytes cut off."), std::string::npos);
}

TEST_F(AreaTest, TornHeaderFileIsCutEvenWhenNothingIsAppended) {
    write_numbers(7, {1});
    fx::Bytes mes = fx::read_file(dir_ / "7.MES");
    mes.insert(mes.end(), 10, 0x55);
    fx::write_file(dir_ / "7.MES", mes);
    ASSERT_EQ(open(base_, 7, "rb+"), 1u);
    // The mending belongs to begin_append(), not to the first header written, so the cut happens
    // although no append follows.
    ASSERT_EQ(area_.begin_append(), AppendResult::ok);
    EXPECT_EQ(area_.next_text_block(), 2u);
    area_.close();
    EXPECT_EQ(fx::read_file(dir_ / "7.MES").size(), 256u);
}

TEST_F(AreaTest, FailedTextWriteStopsTheAreaBeforeItsHeader) {
    // The text file is a device that is always full: the blocks are taken
    // into the buffer, then refused when they must reach the file.
    if (!fx::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_numbers(5, {1});
    fx::Bytes mes_before = fx::read_file(dir_ / "5.MES");
    std::remove((dir_ / "5.TX").c_str());
    // The link stands in for 5.TX. Opening it works, and writes that reach the device fail for
    // lack of space.
    ASSERT_EQ(symlink("/dev/full", (dir_ / "5.TX").c_str()), 0);

    ASSERT_EQ(open(base_, 5, "rb+"), 1u);
    // The text must be pushed out to its file before the header is written. With both left in
    // buffers, the header could land although its blocks were lost.
    EXPECT_EQ(append_message(area_, 2, {"lost?"}), 0u);
    EXPECT_TRUE(area_.write_failed());
    // The failure sticks to the open area: later appends are refused at once and add no further
    // error line.
    EXPECT_EQ(append_message(area_, 3, {"again"}), 0u);  // no further appends in this area
    EXPECT_EQ(area_.append_text_block(fx::make_block("x")), AppendResult::failed);
    area_.close();
    EXPECT_EQ(fx::read_file(dir_ / "5.MES"), mes_before);  // no header points at missing blocks
    auto errors = log_lines("!!!");
    ASSERT_EQ(errors.size(), 1u) << log_text();
    EXPECT_NE(errors[0].find("Write error on"), std::string::npos);
}

TEST_F(AreaTest, FailedHeaderWriteIsReportedAndTheNextRunCutsItsPart) {
    // A file size limit makes the header file refuse to grow while the text
    // file still can: the message's blocks land, its header does not.
    write_numbers(5, {1, 2, 3, 4});  // 1024 bytes of headers, 512 of text
    ASSERT_EQ(open(base_, 5, "rb+"), 4u);
    std::uint32_t got = 0;
    {
        // The header file may grow by 100 bytes, less than one record. The text file needs just 5
        // * 128 = 640 bytes and stays under the limit.
        fx::ScopedFileSizeLimit limit(1024 + 100);
        got = append_message(area_, 5, {"does not fit"});
    }
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(area_.write_failed());
    area_.close();
    // The limit was lifted before close(), and the file is still 1024 + 100 bytes long, so closing
    // does not write the rest of the record.
    EXPECT_EQ(fx::read_file(dir_ / "5.MES").size(), 1124u);  // a part record was left

    // The 1124 bytes hold four whole records, so number 4 is still the last one and 5 can be given
    // again.
    ASSERT_EQ(open(base_, 5, "rb+"), 4u);
    EXPECT_EQ(append_message(area_, 5, {"fits now"}), 6u);  // after the unused block 5
    area_.close();
    // Opening the area again has cleared the earlier write failure.
    expect_clean();
    fx::Area a = fx::read_area(dir_.path(), 5);
    EXPECT_EQ(a.mes_tail, 0u);
    ASSERT_EQ(a.messages.size(), 5u);
    EXPECT_EQ(a.messages[4].lines, std::vector<std::string>{"fits now"});
    auto errors = log_lines("!!!");
    ASSERT_EQ(errors.size(), 2u) << log_text();
    EXPECT_NE(errors[0].find("Write error on"), std::string::npos);
    EXPECT_NE(errors[1].find("5.MES ends inside a header record: 100 trailing bytes cut off."), std::string::npos);
}

TEST_F(AreaTest, AppendsPastTheLargestBlockNumberAreFullThenFailed) {
    // Full is told apart from a failed write once, at the append that found
    // no number left; the area takes nothing more after it.
    struct Case {
        const char* what;
        // Held in 64 bits so that the product with the block size below is computed in 64 bits
        // too.
        std::uint64_t blocks;  // in 5.TX before the appends
        AppendResult begin, first_block, second_block;
    } cases[] = {
        {"one block left", kLargestBlock - 1, AppendResult::ok, AppendResult::ok, AppendResult::full},
        {"none left", kLargestBlock, AppendResult::full, AppendResult::failed, AppendResult::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_numbers(5, {1});
        std::error_code ec;
        // Growing the file this way normally takes no disk space, as the new part is a hole. A
        // file system that refuses the size skips the test instead of failing it.
        std::filesystem::resize_file(dir_ / "5.TX", c.blocks * kTextBlockSize, ec);
        if (ec) GTEST_SKIP() << "no sparse files this large here";
        ASSERT_EQ(open(base_, 5, "rb+"), 1u);
        EXPECT_EQ(area_.begin_append(), c.begin);
        EXPECT_EQ(area_.append_text_block(fx::make_block("a")), c.first_block);
        EXPECT_EQ(area_.append_text_block(fx::make_block("b")), c.second_block);
        // Running out of block numbers sets the same state as a failed write, so callers need to
        // ask only one question.
        EXPECT_TRUE(area_.write_failed());
        area_.close();
        std::filesystem::resize_file(dir_ / "5.TX", 0);  // free the space before the next case
    }
    // A header whose first block wrapped to 0 could not point at its text.
    write_numbers(6, {1});
    ASSERT_EQ(open(base_, 6, "rb+"), 1u);
    ASSERT_EQ(area_.begin_append(), AppendResult::ok);
    MessageHeader h = fx::make_header({.number = 2}, 0, 0);
    EXPECT_EQ(area_.append_message_header(h), AppendResult::full);
    area_.close();
    // The header was refused before a byte of it was written, so the file still has its one
    // record.
    EXPECT_EQ(fx::read_file(dir_ / "6.MES").size(), kMessageHeaderSize);
}

// All three append calls report failure when no file is open, so a caller that ignored a failed
// open() is told at the first append.
TEST_F(AreaTest, AppendWithoutAnOpenAreaFails) {
    EXPECT_EQ(area_.begin_append(), AppendResult::failed);
    EXPECT_EQ(area_.append_text_block(fx::make_block("x")), AppendResult::failed);
    EXPECT_EQ(area_.append_message_header(MessageHeader{}), AppendResult::failed);
}

}  // namespace
