// The two message base records against hand-placed bytes, and the
// length-byte helpers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "common/msgbase.h"
#include "kit/msgbase_fixture.h"

namespace {

using HeaderBytes = std::array<std::uint8_t, kMessageHeaderSize>;

// Every field gets its own value, placed by offset straight from the layout
// table, so an offset that encode and decode got wrong together shows.
HeaderBytes golden_header_bytes() {
    HeaderBytes b{};
    // Bytes count up from the first value, so a field read one byte off, or cut short, gives a
    // different value at its ends.
    auto fill = [&](std::size_t off, std::size_t n, std::uint8_t first) {
        for (std::size_t i = 0; i < n; ++i) b[off + i] = static_cast<std::uint8_t>(first + i);
    };
    b[0] = 0x01;              // from_len
    fill(1, 40, 0x10);        // from_name
    b[41] = 0x02;             // to_len
    fill(42, 40, 0x40);       // to_name
    b[82] = 0x03;             // private_flag
    b[83] = 0x04;             // date_len
    fill(84, 8, 0x70);        // date
    b[92] = 0x05;             // time_len
    fill(93, 8, 0x80);        // time
    fill(101, 2, 0x8A);       // unused_101
    // Numbers are stored with the lowest byte first, so 11 22 33 44 must decode to 0x44332211.
    b[103] = 0x11; b[104] = 0x22; b[105] = 0x33; b[106] = 0x44;  // first_block
    b[107] = 0x55; b[108] = 0x66; b[109] = 0x77; b[110] = 0x88;  // last_block
    b[111] = 0x06;            // subject_len
    fill(112, 50, 0x90);      // subject
    b[162] = 0x07;            // deleted_flag
    b[163] = 0x08;            // flag_163
    fill(164, 2, 0xC4);       // unused_164
    b[166] = 0x09;            // flag_166
    fill(167, 3, 0xC7);       // unused_167
    b[170] = 0x0A;            // flag_170
    fill(171, 15, 0xD0);      // unused_171
    b[186] = 0x0B;            // export_flag
    b[187] = 0xA1; b[188] = 0xA2; b[189] = 0xA3; b[190] = 0xA4;  // msg_number
    b[191] = 0xB1; b[192] = 0xB2; b[193] = 0xB3; b[194] = 0xB4;  // reply_to
    // 195 + 61 = 256 ends the record. Every offset has now been given a value, and none of the
    // values is zero.
    fill(195, 61, 0x20);      // unused_195
    return b;
}

TEST(MessageHeaderRecord, GoldenBytesDecodeFieldByFieldAndEncodeBack) {
    HeaderBytes b = golden_header_bytes();
    MessageHeader h = decode_message_header(b);
    EXPECT_EQ(h.from_len, 0x01);
    EXPECT_EQ(h.from_name[0], 0x10);
    // The first and last byte of a field are checked together: index 39 holds 0x10 + 39 = 0x37
    // only if both the start and the width of 40 are right.
    EXPECT_EQ(h.from_name[39], 0x10 + 39);
    EXPECT_EQ(h.to_len, 0x02);
    EXPECT_EQ(h.to_name[0], 0x40);
    EXPECT_EQ(h.to_name[39], 0x40 + 39);
    EXPECT_EQ(h.private_flag, 0x03);
    EXPECT_EQ(h.date_len, 0x04);
    EXPECT_EQ(h.date[0], 0x70);
    EXPECT_EQ(h.date[7], 0x77);
    EXPECT_EQ(h.time_len, 0x05);
    EXPECT_EQ(h.time[0], 0x80);
    EXPECT_EQ(h.time[7], 0x87);
    EXPECT_EQ(h.unused_101[0], 0x8A);
    EXPECT_EQ(h.unused_101[1], 0x8B);
    EXPECT_EQ(h.first_block, 0x44332211u);
    EXPECT_EQ(h.last_block, 0x88776655u);
    EXPECT_EQ(h.subject_len, 0x06);
    EXPECT_EQ(h.subject[0], 0x90);
    EXPECT_EQ(h.subject[49], 0x90 + 49);
    EXPECT_EQ(h.deleted_flag, 0x07);
    EXPECT_EQ(h.flag_163, 0x08);
    EXPECT_EQ(h.unused_164[0], 0xC4);
    EXPECT_EQ(h.unused_164[1], 0xC5);
    EXPECT_EQ(h.flag_166, 0x09);
    EXPECT_EQ(h.unused_167[0], 0xC7);
    EXPECT_EQ(h.unused_167[2], 0xC9);
    EXPECT_EQ(h.flag_170, 0x0A);
    EXPECT_EQ(h.unused_171[0], 0xD0);
    EXPECT_EQ(h.unused_171[14], 0xDE);
    EXPECT_EQ(h.export_flag, 0x0B);
    EXPECT_EQ(h.msg_number, 0xA4A3A2A1u);
    EXPECT_EQ(h.reply_to, 0xB4B3B2B1u);
    EXPECT_EQ(h.unused_195[0], 0x20);
    EXPECT_EQ(h.unused_195[60], 0x20 + 60);

    // Starts as zeros, so a byte that encoding skips stays 0 and differs from the golden record.
    // The full comparison also covers the middle bytes not checked one by one above.
    HeaderBytes out{};
    encode_message_header(h, out);
    EXPECT_EQ(out, b);
}

TEST(TextBlockRecord, GoldenBytesAndRoundTrip) {
    std::array<std::uint8_t, kTextBlockSize> b{};
    b[0] = 0x85;  // a length above 127 survives decoding: interpretation is the reader's
    // Text byte i of the struct comes from record byte i + 1, so text[0] is 0x81 and text[126] is
    // 0xFF.
    for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x80 + i);
    TextBlock t = decode_text_block(b);
    EXPECT_EQ(t.length, 0x85);
    EXPECT_EQ(t.text[0], 0x81);
    EXPECT_EQ(t.text[126], static_cast<std::uint8_t>(0x80 + 127));
    std::array<std::uint8_t, kTextBlockSize> out{};
    encode_text_block(t, out);
    EXPECT_EQ(out, b);
}

TEST(MessageHeaderRecord, AnyBytesSurviveDecodeEncode) {
    // The fixed seed repeats the same records on every run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        HeaderBytes b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        HeaderBytes out{};
        // Decoding must not tidy anything: odd flags, lengths above the field width and unused
        // bytes all have to come back as they were, or rewriting a header would change it.
        encode_message_header(decode_message_header(b), out);
        ASSERT_EQ(out, b) << "round " << round;
    }
}

TEST(FieldText, LengthIsClampedToWidthAndStopsAtNul) {
    // The X behind the NUL must not appear in any result, even when the length covers it.
    const std::uint8_t field[6] = {'J', 'o', 'h', 'n', 0, 'X'};
    const std::uint8_t high[4] = {0x8E, 0x99, 0xE9, 0xFF};  // code-page bytes stay bytes
    struct Case {
        std::uint8_t len;
        const std::uint8_t* f;
        std::size_t width;
        std::string want;
    } cases[] = {
        {3, field, 6, "Joh"},
        {6, field, 6, "John"},      // ends early at the NUL
        {200, field, 3, "Joh"},     // length above the width
        {0, field, 6, ""},
        {4, high, 4, "\x8E\x99\xE9\xFF"},
    };
    // The effective length is the smaller of length and width, so 200 with width 3 gives three
    // characters, and a NUL ends the text sooner. The cast makes the length print as a number
    // instead of a character.
    for (const Case& c : cases) EXPECT_EQ(field_text(c.len, c.f, c.width), c.want) << int(c.len);
}

TEST(FieldText, SetCutsToWidthAndZeroesTheRest) {
    std::uint8_t f[5];
    // Filled with a value that is not zero, so the two NULs after "Ann" can only come from the
    // call.
    std::memset(f, 0xEE, sizeof f);
    EXPECT_EQ(set_field_text("Ann", f, 5), 3);
    // The explicit size of 5 keeps the NULs in the comparison; a plain C string would stop at the
    // first one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 5), std::string("Ann\0\0", 5));
    // The result is the length stored, not the length given: nine characters are cut to 5. A full
    // field has no closing NUL, so its length has to be kept with it.
    EXPECT_EQ(set_field_text("Annabelle", f, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 5), "Annab");
}

TEST(MsgbaseFixture, DumpNamesTheFieldThatDiffers) {
    MessageHeader a = fx::make_header(fx::BaseMessage{}, 1, 3);
    MessageHeader b = a;
    // One field is changed in a copy, so any difference between the dumps must come from it.
    b.last_block = 4;
    std::string da = fx::dump_header(a), db = fx::dump_header(b);
    EXPECT_NE(da, db);
    EXPECT_NE(da.find("last_block: 3\n"), std::string::npos);
    EXPECT_NE(db.find("last_block: 4\n"), std::string::npos);
    EXPECT_NE(da.find("from_name: \"Sysop\" + 35 NUL\n"), std::string::npos);
    EXPECT_NE(da.find("export_flag: 'Y'\n"), std::string::npos);
}

TEST(MsgbaseFixture, BuiltAreaReadsBackAsTheSameMessages) {
    fx::TempDir dir;
    std::vector<fx::BaseMessage> in = {
        {.from = "Ann Lee", .subject = "One", .lines = {"first", "second"}},
        {.to = "Bob", .number = 7, .reply_to = 1, .lines = {}},
        {.private_flag = 'Y', .export_flag = 'N', .lines = {"x"}},
    };
    // A message without a number takes the one before it plus 1, starting at 1; the explicit 7
    // therefore makes the third message number 8.
    std::vector<MessageHeader> hs = fx::write_area(dir.path(), 3, in);
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[0].first_block, 1u);
    EXPECT_EQ(hs[0].last_block, 2u);
    EXPECT_EQ(hs[1].first_block, 3u);  // no text: last = first - 1
    EXPECT_EQ(hs[1].last_block, 2u);
    EXPECT_EQ(hs[2].msg_number, 8u);

    fx::Area a = fx::read_area(dir.path(), 3);
    ASSERT_TRUE(a.exists);
    // The inputs left these numbers unset while the files hold the assigned ones, so they are
    // filled in before comparing. The second message already carries its own.
    in[0].number = 1;
    in[2].number = 8;
    EXPECT_EQ(fx::dump_messages(a.messages), fx::dump_messages(in));
    EXPECT_EQ(fx::dump_headers(a.headers), fx::dump_headers(hs));
}

}  // namespace
