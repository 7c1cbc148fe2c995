// Stored netmail messages: the 190-byte header, the names, and a writer that
// never shows the mailer a partial message nor overwrites one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

using fx::Bytes;

// Checks stored messages from the header bytes up to the finished file. Numbered names come from a
// counter that is kept between calls until reset_stored_msg_state clears it. A writer is used in a
// fixed order: begin_stored_message, any number of stored_write calls, then finish_stored_message
// or abandon_stored_message. The text gathers under a temporary name, and the finish gives it its
// number. The tests do not look for write errors at stored_write; they show as a false result from
// the finish. Failures are forced with a file size limit and with no file handles left, and the
// directory is then searched for leftovers.
std::time_t test_now() { return 800000000; }
void test_wait() {}

// next_msg_name returns the whole path in upper case, directory included, so expected names are
// built with this. It changes a to z alone and leaves other bytes as they are, whatever the
// locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(StoredHeader, GoldenBytes) {
    // The text fields start at 0, 36, 72 and 144, and the part of each field after its text stays
    // zero. The numbers begin at 164, with eight plain bytes between them at 176.
    Bytes golden(kStoredHeaderSize, 0);
    auto put_text = [&](std::size_t at, const char* t) {
        for (std::size_t i = 0; t[i]; ++i) golden[at + i] = static_cast<std::uint8_t>(t[i]);
    };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        golden[at] = static_cast<std::uint8_t>(v);
        golden[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put_text(0, "From Me");
    put_text(36, "To You");
    // A byte above 0x7F must pass through unchanged.
    put_text(72, "Subject \x8e");
    put_text(144, "07 Oct 94  19:08:39");
    // Low byte first, so 0x0102 is stored as 02 01. Each number has a value of its own, so two
    // fields swapped by mistake would show.
    put16(164, 0x0102);
    put16(166, 0x0304);
    put16(168, 0x0506);
    put16(170, 0x0708);
    put16(172, 0x090A);
    put16(174, 0x0B0C);
    for (std::size_t i = 0; i < 8; ++i) golden[176 + i] = static_cast<std::uint8_t>(0xE0 + i);
    put16(184, 0x0D0E);
    put16(186, 0x8181);
    put16(188, 0x0F10);

    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "From Me");
    set_stored_text(h.toUserName, "To You");
    set_stored_text(h.subject, "Subject \x8e");
    set_stored_text(h.dateTime, "07 Oct 94  19:08:39");
    h.timesRead = 0x0102;
    h.destNode = 0x0304;
    h.origNode = 0x0506;
    h.cost = 0x0708;
    h.origNet = 0x090A;
    h.destNet = 0x0B0C;
    for (std::size_t i = 0; i < 8; ++i) h.fill[i] = static_cast<std::uint8_t>(0xE0 + i);
    h.replyTo = 0x0D0E;
    h.attribute = 0x8181;
    h.nextReply = 0x0F10;

    Bytes b(kStoredHeaderSize);
    encode_stored_header(h, std::span<std::uint8_t, kStoredHeaderSize>(b.data(), kStoredHeaderSize));
    EXPECT_EQ(b, golden);
    // Decodes the hand-built bytes, not the encoder's output, so the same mistake in both
    // directions cannot cancel itself out.
    EXPECT_EQ(decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(golden.data(), kStoredHeaderSize)),
              h);
}

TEST(StoredHeader, TextFieldsAreCutAndZeroFilled) {
    StoredMessageHeader h;
    // Filled with 0xAA beforehand, so a byte left unset would not pass for a zero.
    h.fromUserName.fill(0xAA);
    const std::string forty(40, 'N');
    set_stored_text(h.fromUserName, forty.c_str());
    // The field has 36 bytes: 35 for text and one for the closing zero, so 40 letters lose 5.
    EXPECT_EQ(std::string(h.fromUserName.begin(), h.fromUserName.begin() + 35), forty.substr(0, 35));
    EXPECT_EQ(h.fromUserName[35], 0);

    // A short text over a longer one: the N's left from before must be cleared up to the end of
    // the field, not just ended by one zero.
    set_stored_text(h.fromUserName, "Ann");
    EXPECT_EQ(h.fromUserName[2], 'n');
    for (std::size_t i = 3; i < 36; ++i) EXPECT_EQ(h.fromUserName[i], 0) << i;

    const std::string long_subject(100, 's');
    // The same rule at other widths: the subject keeps 71 of its 100 letters, and the date keeps
    // 19 characters, ending with the seconds.
    set_stored_text(h.subject, long_subject.c_str());
    EXPECT_EQ(h.subject[70], 's');
    EXPECT_EQ(h.subject[71], 0);
    set_stored_text(h.dateTime, "07 Oct 94  19:08:39 and more");
    EXPECT_EQ(h.dateTime[18], '9');
    EXPECT_EQ(h.dateTime[19], 0);
}

class StoredMsg : public fx::UnitTest {
protected:
    std::string out_path = base_;  // as MailerOutPath, ending in a separator

    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({test_now, test_wait});
    }

    std::vector<std::string> names() const { return fx::list_dir(dir_.path()); }
};

TEST_F(StoredMsg, NamesGoOnFromTheLastNumberUsed) {
    for (const char* n : {"1.MSG", "2.msg", "3.MSG"}) fx::write_text(dir_ / n, "taken");
    // The lower-case 2.msg counts as taken too, so the search goes past 1, 2 and 3.
    EXPECT_EQ(next_msg_name(out_path), upper(out_path) + "4.MSG");
    std::remove((dir_ / "2.msg").c_str());  // a gap the mailer leaves
    // The gap at 2 is not filled, and 4 counts as used although no 4.MSG was made: asking for a
    // name is enough to use up its number.
    EXPECT_EQ(next_msg_name(out_path), upper(out_path) + "5.MSG");
    fx::write_text(dir_ / "7.MSG", "taken");
    EXPECT_EQ(next_msg_name(out_path), upper(out_path) + "6.MSG");
    // 7.MSG exists, so the count goes from 6 to 8.
    EXPECT_EQ(next_msg_name(out_path), upper(out_path) + "8.MSG");
    reset_stored_msg_state();  // a new run starts again from 1
    EXPECT_EQ(next_msg_name(out_path), upper(out_path) + "2.MSG");
}

TEST_F(StoredMsg, WrittenWholeUnderItsName) {
    StoredMessageWriter w;
    ASSERT_TRUE(begin_stored_message(w, out_path));
    EXPECT_EQ(w.name, upper(out_path) + "1.MSG");
    EXPECT_FALSE(fx::file_exists(dir_ / "1.MSG"));  // nothing the mailer could pick up yet
    // A carriage return, a 0x01 and a closing zero must arrive as they are, and the two writes
    // must join without a seam, so the data is neither converted nor treated as a string.
    const Bytes text = {'H', 'i', 0x0D, 0x01, 'X', 0x0D, 0x00};
    stored_write(w, text.data(), 3);
    stored_write(w, text.data() + 3, text.size() - 3);
    ASSERT_TRUE(finish_stored_message(w, out_path));
    EXPECT_EQ(fx::read_file(dir_ / "1.MSG"), text);
    EXPECT_EQ(names(), std::vector<std::string>{"1.MSG"});
}

TEST_F(StoredMsg, NameTakenMeanwhileIsNeverOverwritten) {
    StoredMessageWriter w;
    ASSERT_TRUE(begin_stored_message(w, out_path));
    stored_write(w, "ours", 4);
    // Both names appear after the writer chose 1.MSG but before it finishes. The finish must try
    // again, pass 1 and the lower-case 2, and put the name it got into w.name.
    fx::write_text(dir_ / "1.MSG", "mailer one");
    fx::write_text(dir_ / "2.msg", "mailer two");
    ASSERT_TRUE(finish_stored_message(w, out_path));
    EXPECT_EQ(w.name, upper(out_path) + "3.MSG");
    EXPECT_EQ(fx::read_text(dir_ / "1.MSG"), "mailer one");
    EXPECT_EQ(fx::read_text(dir_ / "2.msg"), "mailer two");
    EXPECT_EQ(fx::read_text(dir_ / "3.MSG"), "ours");
    EXPECT_EQ(names().size(), 3u);  // no temporary file left
}

TEST_F(StoredMsg, AbandonedLeavesNothing) {
    StoredMessageWriter w;
    ASSERT_TRUE(begin_stored_message(w, out_path));
    stored_write(w, "half", 4);
    abandon_stored_message(w);
    EXPECT_TRUE(names().empty());
    // An abandoned writer has nothing to finish, so a finish after it must return false and not
    // make a message.
    EXPECT_FALSE(finish_stored_message(w, out_path));
}

TEST_F(StoredMsg, FailedWritesLeaveNoMessage) {
    // A full disk, found by a write itself (a large message) or only when the
    // file is flushed (a small one).
    for (std::size_t size : {std::size_t{10}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        StoredMessageWriter w;
        ASSERT_TRUE(begin_stored_message(w, out_path));
        {
            // Set after the begin, so the temporary file already exists when the disk seems full.
            // The limit ends with the block, before the directory is checked.
            fx::ScopedFileSizeLimit full(0);
            std::vector<char> text(size, 'x');
            stored_write(w, text.data(), text.size());
            EXPECT_FALSE(finish_stored_message(w, out_path));
        }
        // No abandon is called here: a finish that fails must remove the temporary file itself.
        EXPECT_TRUE(names().empty());
    }
}

TEST_F(StoredMsg, TemporaryFileThatCannotBeMade) {
    StoredMessageWriter w;
    bool began = false;
    {
        // Handles are refused during the begin alone, since listing the directory afterwards needs
        // one.
        fx::ScopedNoMoreFiles no_files;
        began = begin_stored_message(w, out_path);
    }
    EXPECT_FALSE(began);
    EXPECT_EQ(w.name, upper(out_path) + "1.MSG");  // for the caller's message
    // Abandoning a writer whose begin failed must be allowed, so a caller can clean up the same
    // way in both cases.
    abandon_stored_message(w);
    EXPECT_TRUE(names().empty());

    // A missing directory: the same.
    EXPECT_FALSE(begin_stored_message(w, out_path + "NOWHERE/"));
}

}  // namespace
