// Message base files past 4 GiB and at the largest block number, on sparse
// files: lengths and block numbers stay exact, and an append that would pass
// the largest block number is refused with the packet kept.
#include <filesystem>
#include <fstream>

#include "export_board.h"
#include "import_board.h"

namespace {

using S = std::vector<std::string>;
namespace fs = std::filesystem;

// At 128 bytes a block this is 33,554,432 (2^25) blocks. A length cut to 32 bits would come out as
// 0 here.
constexpr std::uint64_t k4GiB = 0x100000000ull;

// Makes path size bytes long without writing them; false where the file
// system cannot (the test then skips).
bool grow_sparse(const std::string& path, std::uint64_t size) {
    // With an error_code, resize_file reports failure without throwing. It does not create files,
    // so path must exist already; a missing one gives false too, and the test would be skipped.
    std::error_code ec;
    fs::resize_file(path, size, ec);
    return !ec;
}

// Blocks count from 1, so block n starts at byte (n - 1) * 128. Opening for both reading and
// writing keeps the contents; writing alone would cut the grown file to nothing.
void write_blocks_at(const std::string& path, std::uint64_t first_block, const S& lines) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((first_block - 1) * kTextBlockSize));
    for (const std::string& l : lines) {
        std::uint8_t raw[kTextBlockSize];
        encode_text_block(fx::make_block(l), std::span<std::uint8_t, kTextBlockSize>(raw));
        f.write(reinterpret_cast<const char*>(raw), sizeof raw);
    }
}

TextBlock block_at(const std::string& path, std::uint64_t block) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>((block - 1) * kTextBlockSize));
    // Zeroed first, so that a read past the end of the file decodes as NUL bytes and not as
    // whatever was on the stack.
    std::uint8_t raw[kTextBlockSize] = {};
    f.read(reinterpret_cast<char*>(raw), sizeof raw);
    return decode_text_block(std::span<const std::uint8_t, kTextBlockSize>(raw));
}

std::vector<MessageHeader> headers_of(const fx::TempBoard& b, int area) {
    return fx::decode_headers(fx::read_file(fx::area_file(b.msgbase(), area, "MES")));
}

TEST(MessageBaseLimits, ImportPastFourGiB) {
    im::Board b;
    b.seed();
    const std::string tx = fx::area_file(b.msgbase(), 3, "TX");
    // 4 GiB is a whole number of blocks, so the file ends 5 bytes into one and 128 - 5 = 123 are
    // missing.
    if (!grow_sparse(tx, k4GiB + 5)) GTEST_SKIP() << "no sparse files here";
    fx::Packet p = im::Board::hub_packet();
    p.add_echo("ECHO1", "2:250/1 00000001", {"one", "two"});
    b.packet(p);
    b.run();
    // The padding is the rest of the block, and the blocks count on past 2^25.
    EXPECT_EQ(b.log().at(1), im::error("MSGBASE\\3.TX ends inside a text block: padded with 123 NUL bytes."));
    // The padded block is number 33,554,433, so the text starts at 33,554,434. A length cut to 32
    // bits would be 5, which needs the same padding but would give block 2; the log line alone
    // cannot tell the two apart.
    const std::uint64_t first = (k4GiB + 128) / 128 + 1;
    const std::vector<MessageHeader> hs = headers_of(b, 3);
    // The seeded message comes first, the imported one second.
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[1].first_block, first);
    EXPECT_EQ(hs[1].last_block, first + 1);
    EXPECT_EQ(fs::file_size(tx), (first + 1) * 128);
    EXPECT_EQ(block_at(tx, first), fx::make_block("one"));
    EXPECT_EQ(block_at(tx, first + 1), fx::make_block("two"));
    EXPECT_TRUE(b.inbound_files().empty());
}

TEST(MessageBaseLimits, ExportPastFourGiB) {
    ex::Board b;
    fx::BaseMessage m = fx::local_message("Ann Lee", "All", "Subj", {"far", "away"});
    m.number = 1;
    // Block 33,554,439 starts at byte 4 GiB + 768. An offset cut to 32 bits would read at 768,
    // inside the empty part of the file, and the packet would lack both lines.
    const std::uint64_t first = k4GiB / 128 + 7;
    // Only the header is written with its block numbers; the text list is empty because the lines
    // go in below, once the file has been grown.
    fx::write_area_raw(b.msgbase(), 3, {fx::make_header(m, static_cast<std::uint32_t>(first),
                                                        static_cast<std::uint32_t>(first + 1))}, {});
    const std::string tx = fx::area_file(b.msgbase(), 3, "TX");
    if (!grow_sparse(tx, (first + 1) * 128)) GTEST_SKIP() << "no sparse files here";
    write_blocks_at(tx, first, m.lines);
    b.run();
    fx::Packet want = ex::board_packet();
    want.add(ex::echo_msg("Ann Lee", "All", "Subj", ex::echo_text("ECHO1", ex::kNow, {"far", "away"})));
    EXPECT_EQ(ex::str(b.packet()), ex::str(want.bytes()));
}

TEST(MessageBaseLimits, AppendsStopAtTheLargestBlockNumber) {
    const std::string refused =
        im::error("MSGBASE\\3.TX holds the largest block number (4294967295): no more text can be appended.");
    // The one message that can be filed has one line and so takes one block, which lets filed
    // count both messages and blocks in the checks below.
    struct Case {
        const char* what;
        std::uint64_t blocks;  // whole blocks in 3.TX before the run
        std::size_t filed;     // messages that go in
    };
    const std::vector<Case> cases = {
        {"one block left", kLargestBlock - 1, 1},
        {"full", kLargestBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        im::Board b;
        b.seed();
        const std::string tx = fx::area_file(b.msgbase(), 3, "TX");
        // Skipping leaves the whole test, not just this case. The files are sparse but nearly 512
        // GiB long, more than some file systems allow.
        if (!grow_sparse(tx, c.blocks * 128)) GTEST_SKIP() << "no sparse files this large here";
        fx::Packet p = im::Board::hub_packet();
        p.add_echo("ECHO1", "2:250/1 00000001", {"takes the last block"});
        p.add_echo("ECHO1", "2:250/1 00000002", {});  // no text: its first block would be 2^32
        p.add_echo("ECHO1", "2:250/1 00000003", {"no room"});
        b.packet(p);
        b.run();
        const S log = b.log();
        // Two or three messages find no room, depending on the case, yet the refusal is logged
        // once.
        EXPECT_EQ(std::count(log.begin(), log.end(), refused), 1);
        // The log ends with an empty line, so the last message is the one before it.
        EXPECT_EQ(log.at(log.size() - 2), im::error("An error has been found in " + b.pkt() + "."));
        EXPECT_EQ(b.inbound_files(), (S{"00000001.PKT"}));
        const std::vector<MessageHeader> hs = headers_of(b, 3);
        ASSERT_EQ(hs.size(), 1 + c.filed);
        if (c.filed) {
            EXPECT_EQ(hs[1].first_block, kLargestBlock);
            EXPECT_EQ(hs[1].last_block, kLargestBlock);
            EXPECT_EQ(block_at(tx, kLargestBlock), fx::make_block("takes the last block"));
        }
        // Refused messages must not leave any text behind: the file grows by one block in the
        // first case and keeps its length in the second.
        EXPECT_EQ(fs::file_size(tx), (c.blocks + c.filed) * 128);
    }
}

}  // namespace
