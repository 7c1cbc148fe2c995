// The packet stream, the packed header and line readers, and the date
// conversion, on bytes in memory and in files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/state.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "importer/importer.h"

namespace {

// Runs the packet readers over bytes in memory. The fixture keeps its own copy of the input, so a
// test may pass a temporary to attach and go on reading after that call.
class ReaderTest : public fx::UnitTest {
protected:
    // The copy comes first because the stream is given a pointer into data_, not into the
    // argument. Assigning data_ may move its memory, so each new input must be attached again.
    void attach(const std::string& bytes) {
        data_ = bytes;
        s_.attach_memory(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size());
    }
    // Every line until the end of the text (or file): "text|result" each.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        PacketLine l;
        for (;;) {
            int r = read_packet_line(s_, l);
            out.push_back(std::string(l.text, l.len) + "|" + std::to_string(r));
            // A result above 0 is a byte value and means that more may follow; 0 is the NUL that
            // ends the text and -1 the end of the input. The line is stored before this test, so
            // the last one is in the list too.
            if (r <= 0) return out;
        }
    }
    // Declared before s_ and so destroyed after it: the bytes outlive the stream that points at
    // them.
    std::string data_;
    PacketStream s_;
};

using V = std::vector<std::string>;

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string B(const char (&s)[N]) {
    // N counts the NUL the compiler adds, and N - 1 drops just that one: "a\rb\0" gives four
    // bytes, the last a written NUL. Building from the bare pointer would stop at the first NUL.
    return std::string(s, N - 1);
}

TEST_F(ReaderTest, LineEnds) {
    struct Case {
        const char* what;
        std::string text;
        V expect;
    };
    // The number is the byte that settled the line's end. After a CR the reader must look at one
    // more byte, so "a\rb" gives 98, the 'b', which then starts the next line. An LF or NUL there
    // is consumed with the CR, while a soft CR (141) is kept and ends an empty line of its own.
    // Blanks before a NUL stay unless a CR stands between.
    const std::vector<Case> cases = {
        {"CR", B("a\rb\0"), {"a|98", "b|0"}},
        {"CR LF", B("a\r\nb\0"), {"a|10", "b|0"}},
        {"LF", B("a\nb\0"), {"a|10", "b|0"}},
        {"soft CR", B("a\x8d" "b\0"), {"a|141", "b|0"}},
        {"CR soft CR: a line, then an empty one", B("a\r\x8d" "b\0"), {"a|141", "|141", "b|0"}},
        {"CR CR: an empty line", B("a\r\rb\0"), {"a|13", "|98", "b|0"}},
        {"CR NUL ends the text, NUL consumed", std::string("a\r\0x", 4), {"a|0"}},
        {"trailing blanks go", B("a \t\rb  \r\0"), {"a|98", "b|0"}},
        {"NUL directly after the text keeps blanks", std::string("a  \0", 4), {"a  |0"}},
        {"end of the file", B("a\rb"), {"a|98", "b|-1"}},
        {"end of the file after CR", B("a\r"), {"a|-1"}},
        {"empty text", std::string("\0", 1), {"|0"}},
    };
    for (const Case& c : cases) {
        attach(c.text);
        EXPECT_EQ(lines(), c.expect) << c.what;
    }
}

TEST_F(ReaderTest, LongLineComesInPiecesOf1024) {
    std::string text(1500, 'x');
    // Index 1023 is the last place in the first piece. The 'y' shows that a full piece returns its
    // own last character, not the one after it.
    text[1023] = 'y';
    attach(text + "\r" + std::string(1, '\0'));
    PacketLine l;
    EXPECT_EQ(read_packet_line(s_, l), 'y');
    EXPECT_EQ(l.len, 1024u);
    EXPECT_EQ(read_packet_line(s_, l), 0);
    // 1500 - 1024 = 476 characters are left, and the CR with the NUL after it gives the result 0.
    EXPECT_EQ(l.len, 476u);
}

TEST_F(ReaderTest, LookAheadIsForgottenOnReset) {
    attach(std::string("ab\rcd\0", 6));
    PacketLine l;
    EXPECT_EQ(read_packet_line(s_, l), 'c');
    // The 'c' was already taken from the stream to see what followed the CR. Resetting drops it
    // for good, so the next line is "d" and not "cd".
    s_.reset_line();
    EXPECT_EQ(read_packet_line(s_, l), 0);
    EXPECT_STREQ(l.text, "d");
}

// The fixed part of a packed message: seven 16-bit words, with the type first. The 1, 6 and 0x11
// come back below as origNode, destNode and attribute.
fx::Bytes fixed(std::uint16_t type) {
    fx::Bytes b;
    // The casts give the list one element type; a plain 1 would be an int and the loop would not
    // compile.
    for (std::uint16_t w : {type, std::uint16_t(1), std::uint16_t(6), std::uint16_t(250), std::uint16_t(250),
                            std::uint16_t(0x11), std::uint16_t(0)})
        fx::put16(b, w);
    return b;
}
std::string str(const fx::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(ReaderTest, PackedHeaderFieldsAndLimits) {
    std::string b = str(fixed(2));
    b += std::string("05 Jul 94  19:08:39 and more") + '\0';
    // Three of the four strings are longer than their fields: the date is cut to 19 characters, 70
    // T's to 59 and 80 S's to 71. Each must still be read through to its NUL, or the rest of it
    // would turn up in the next field.
    b += std::string(70, 'T') + '\0';
    b += std::string("From") + '\0';
    b += std::string(80, 'S') + '\0';
    b += "text";
    attach(b);
    PackedMessageHeader h;
    EXPECT_EQ(read_packed_header(s_, h), HeaderRead::whole);
    EXPECT_EQ(h.fixed.origNode, 1);
    EXPECT_EQ(h.fixed.destNode, 6);
    EXPECT_EQ(h.fixed.attribute, 0x11);
    EXPECT_STREQ(h.dateTime, "05 Jul 94  19:08:39");
    EXPECT_EQ(std::string(h.toUserName), std::string(59, 'T'));
    EXPECT_STREQ(h.fromUserName, "From");
    EXPECT_EQ(std::string(h.subject), std::string(71, 'S'));
    // The stream stands just after the subject's NUL, on the first byte of the message text.
    EXPECT_EQ(s_.get(), 't');
}

TEST_F(ReaderTest, PackedHeaderEnds) {
    PackedMessageHeader h;
    bool end_word = false;
    // The end word, then the end of the file: incomplete, without a report.
    attach(std::string(2, '\0'));
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::incomplete);
    EXPECT_TRUE(end_word);
    EXPECT_EQ(s_.invalid_headers, 0u);
    // Nothing at all, or one byte: the end of the file.
    attach("");
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::end_of_file);
    // One byte cannot fill the 16-bit type, so this counts as the end of the file and not as a
    // header cut short.
    attach("\x02");
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::end_of_file);
    // Cut inside the strings: incomplete, not an end word.
    attach(str(fixed(2)) + "05 Jul");
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::incomplete);
    // The flag was true after the first case, so false here shows that it does not stick from one
    // call to a later one.
    EXPECT_FALSE(end_word);
    EXPECT_EQ(s_.invalid_headers, 0u);
    // A zero word followed by two more bytes is version 0, reported.
    attach(std::string(4, '\0') + "xyz");
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::incomplete);
    EXPECT_EQ(s_.invalid_headers, 1u);
    // Reading stops after the four zero bytes; "xyz" is left in the stream.
    EXPECT_EQ(s_.tell(), 4u);
    // Versions print signed, as the 16-bit field reads.
    attach(str(fixed(0xFFFF)));
    EXPECT_EQ(read_packed_header(s_, h, &end_word), HeaderRead::incomplete);
    EXPECT_EQ(s_.invalid_headers, 1u);
}

TEST(ConvertPacketDate, Forms) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The output puts the month first and keeps two digits of the year, 1994 becoming 94. An
    // unknown month becomes 01, but a missing day becomes 00. The huge day ends as 47, the last
    // two digits of 2147483647, the largest signed 32-bit number.
    const Case cases[] = {
        {"05 Jul 94  19:08:39", "07-05-94 19:08:39"},
        {"Tue 05 Jul 94 19:08", "07-05-94 19:08:00"},
        {"", "01-00-00 00:00:00"},
        {"5 dec 1994 1:2:3", "12-05-94 01:02:03"},
        {"05 Foo 94  19:08:39", "01-05-94 19:08:39"},
        {"31 Jan 2000 23:59", "01-31-00 23:59:00"},
        {"05 Jul 94", "07-05-94 00:00:00"},
        {"99999999999 Jul 94", "07-47-94 00:00:00"},
        {"garbage", "01-00-00 00:00:00"},
    };
    for (const Case& c : cases) {
        // The conversion works in place. Twenty bytes hold the 19 characters of the result and a
        // NUL, and snprintf would cut a longer input.
        char d[20] = {};
        std::snprintf(d, sizeof d, "%s", c.in);
        convert_packet_date(d);
        EXPECT_STREQ(d, c.out) << c.in;
    }
}

// The stream over a real file: seeks inside and outside the buffer, reads
// across chunk borders, and a skip over a text longer than a chunk.
TEST(PacketStreamFile, SeeksAndChunks) {
    fx::TempDir dir;
    std::string path = dir / "X.PKT";
    std::string data;
    for (int i = 0; i < 3 * static_cast<int>(PacketStream::kChunk) + 77; ++i)
        data += static_cast<char>('a' + i % 26);
    // The only NUL in the data, five bytes into the second chunk, so that both the skip and the
    // copy below must cross a chunk border to find it.
    data[PacketStream::kChunk + 5] = '\0';
    fx::write_text(path, data);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    PacketStream s;
    s.attach_file(f);
    EXPECT_TRUE(s.skip_to_nul());
    EXPECT_EQ(s.tell(), PacketStream::kChunk + 6);
    // The offsets go back to the first chunk, ahead into the third, back again, one byte on, and
    // last to the final byte. That one must stay last: the read after the loop expects the end of
    // the file.
    for (std::uint64_t off : {std::uint64_t(10), std::uint64_t(PacketStream::kChunk * 2 + 3), std::uint64_t(11),
                              std::uint64_t(12), std::uint64_t(data.size() - 1)}) {
        s.seek(off, 100);
        EXPECT_EQ(s.get(), static_cast<unsigned char>(data[off])) << off;
        EXPECT_EQ(s.tell(), off + 1);
    }
    EXPECT_EQ(s.get(), -1);
    s.seek(20);
    std::string copied;
    // The callback appends because the text may arrive in more than one piece.
    EXPECT_TRUE(s.copy_to_nul([&](const std::uint8_t* p, std::size_t n) { copied.append(reinterpret_cast<const char*>(p), n); }));
    // The copy ends before the NUL, which is not handed over.
    EXPECT_EQ(copied, data.substr(20, PacketStream::kChunk + 5 - 20));
    // Having met the end of the file above does not count as a read error.
    EXPECT_FALSE(s.read_error());
    // The stream lets go of the file before it is closed, so it never holds a closed handle.
    s.detach();
    std::fclose(f);
}

}  // namespace
