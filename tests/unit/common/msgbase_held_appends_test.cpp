// Buffered appends: headers wait in memory, blocks always reach the file
// before the headers that point at them, and after a short text write only
// the messages whose blocks all landed get their headers.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/msgbase.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "kit/msgbase_fixture.h"
#include "kit/util.h"

namespace {

class HeldAppends : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        open_log();
        fx::write_area(dir_.path(), 5, {{.number = 1, .lines = {"seed"}}});
    }
    static fx::BaseMessage message(int i, std::size_t lines) {
        return fx::imported_message("Ann Lee", "All", "Re: " + std::to_string(i),
                                    std::vector<std::string>(lines, "line of " + std::to_string(i)));
    }
    // Appends m as message number n from block first on; returns the next block.
    std::uint32_t append(const fx::BaseMessage& m, std::uint32_t n, std::uint32_t first) {
        for (const std::string& l : m.lines) EXPECT_EQ(area_.append_text_block(fx::make_block(l)), AppendResult::ok);
        const std::uint32_t next = first + static_cast<std::uint32_t>(m.lines.size());
        MessageHeader h = fx::make_header(m, first, next - 1);
        h.msg_number = n;
        EXPECT_EQ(area_.append_message_header(h), AppendResult::ok);
        return next;
    }
    // The last record's number, or 0 when the area did not open.
    std::uint32_t open() { return area_.open(base_, 5, "rb+") == AreaOpen::opened ? area_.last_number() : 0; }
    // The next block's number, or 0 when begin_append failed.
    std::uint32_t begin() { return area_.begin_append(true) == AppendResult::ok ? area_.next_text_block() : 0; }
    std::size_t size_of(const char* name) { return static_cast<std::size_t>(std::filesystem::file_size(dir_ / name)); }
    MsgArea area_;
};

TEST_F(HeldAppends, HeadersWaitAndEverythingLandsAsUnbufferedAppendsWouldWrite) {
    // More messages than the hold takes headers, and texts of more than the
    // text hold, so that both fill up on the way.
    std::vector<fx::BaseMessage> all{{.number = 1, .lines = {"seed"}}};
    ASSERT_EQ(open(), 1u);
    std::uint32_t block = begin();
    ASSERT_EQ(block, 2u);
    std::size_t mes_seen = 256;
    int grew = 0;
    // The hold takes 4,096 headers.
    constexpr int kMessages = 2 * 4096 + 200;
    for (int i = 0; i < kMessages; ++i) {
        all.push_back(message(i, i == 7 ? 5000 : 3));
        block = append(all.back(), static_cast<std::uint32_t>(i + 2), block);
        if (i == 0) {
            EXPECT_EQ(size_of("5.MES"), 256u);  // held
        }
        // Whenever headers reach the file, the blocks they point at are there.
        if (std::size_t mes = size_of("5.MES"); mes != mes_seen) {
            mes_seen = mes;
            std::vector<MessageHeader> hs = fx::decode_headers(fx::read_file(dir_ / "5.MES"));
            ASSERT_LE(hs.back().last_block, size_of("5.TX") / 128) << i;
            ++grew;
        }
    }
    EXPECT_GE(grew, 2);  // the held headers went out on the way, not only at the end
    EXPECT_EQ(area_.flush_appends(), AppendResult::ok);
    EXPECT_EQ(area_.appended_headers_stored(), static_cast<std::uint32_t>(kMessages));
    area_.close();
    EXPECT_FALSE(area_.write_failed());
    EXPECT_EQ(area_.read_error(), 0);
    fx::AreaFiles want = fx::build_area(all);
    EXPECT_EQ(fx::read_file(dir_ / "5.MES"), want.mes);
    EXPECT_EQ(fx::read_file(dir_ / "5.TX"), want.tx);
}

TEST_F(HeldAppends, AShortTextWriteStoresTheHeadersWhoseBlocksLanded) {
    // A seed of 20 blocks keeps the text file the larger one, so that the
    // size limit cuts the text and leaves room for every header.
    fx::write_area(dir_.path(), 5, {{.number = 1, .lines = std::vector<std::string>(20, "seed")}});
    ASSERT_EQ(open(), 1u);
    std::uint32_t block = begin();
    ASSERT_EQ(block, 21u);
    block = append(message(1, 2), 2, block);   // blocks 21-22: land
    block = append(message(2, 4), 3, block);   // blocks 23-26: cut in block 24
    (void)append(message(3, 0), 4, block);     // no text, but after the cut
    AppendResult flushed = AppendResult::ok;
    {
        fx::ScopedFileSizeLimit limit(23 * 128 + 60);
        flushed = area_.flush_appends();
    }
    EXPECT_EQ(flushed, AppendResult::failed);
    EXPECT_EQ(area_.appended_headers_stored(), 1u);
    EXPECT_TRUE(area_.write_failed());
    EXPECT_EQ(area_.append_text_block(fx::make_block("no more")), AppendResult::failed);  // the area takes nothing more
    area_.close();
    EXPECT_TRUE(area_.write_failed());  // still known after the close
    EXPECT_EQ(area_.appended_headers_stored(), 1u);

    fx::Area a = fx::read_area(dir_.path(), 5);
    ASSERT_EQ(a.headers.size(), 2u);
    EXPECT_EQ(a.messages[1].lines, message(1, 2).lines);
    EXPECT_EQ(a.tx_tail, 60u);

    ASSERT_EQ(open(), 2u);
    EXPECT_FALSE(area_.write_failed());
    area_.close();
}

}  // namespace
