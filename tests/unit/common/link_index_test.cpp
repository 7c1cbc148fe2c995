// The side index of a big link file: its bytes, and that no damaged or
// foreign index passes for one.
#include <gtest/gtest.h>

#include <vector>

#include "common/link_index.h"
#include "common/stored_msg.h"

namespace {

// Pins the index's byte layout and shows that decoding refuses altered input. A filled index must
// encode to exactly the expected bytes and decode back to an equal one; then copies with one
// flipped bit, a missing last byte or no bytes at all must be refused.
TEST(LinkFileIndex, GoldenBytesAndDamageRefused) {
    LinkFileIndex x;
    x.lnk_bytes = 0x0102030405060708ull;
    x.tail_sum = 0x1112131415161718ull;
    x.last_serial = 0x21222324;
    x.has_empty = true;
    x.block_first = {0x31323334, 0x41424344};
    std::vector<std::uint8_t> want = {'V',  'L',  'I',  'X',  0x00, 0x01, 0x00, 0x00,  // magic, block
                                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // length
                                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // tail sum
                                      0x24, 0x23, 0x22, 0x21, 0x01, 0x00, 0x00, 0x00,  // last serial, flags
                                      0x02, 0x00, 0x00, 0x00, 0x34, 0x33, 0x32, 0x31,  // count, blocks
                                      0x44, 0x43, 0x42, 0x41};
    // The digest covers the 44 bytes before it and follows them low byte first, 52 bytes in all.
    const std::uint64_t sum = stored_digest(want.data(), want.size());
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    EXPECT_EQ(encode_link_index(x), want);
    LinkFileIndex back;
    ASSERT_TRUE(decode_link_index(want, back));
    EXPECT_EQ(back, x);

    // One byte each from the magic, block, length and count fields and from the digest itself, so
    // a changed field is refused even where its new value would be plausible.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{9}, std::size_t{33}, want.size() - 1}) {
        std::vector<std::uint8_t> bad = want;
        bad[at] ^= 0x01;
        EXPECT_FALSE(decode_link_index(bad, back)) << "byte " << at;
    }
    std::vector<std::uint8_t> cut(want.begin(), want.end() - 1);
    EXPECT_FALSE(decode_link_index(cut, back));
    EXPECT_FALSE(decode_link_index({}, back));
}

}  // namespace
