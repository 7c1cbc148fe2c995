// The import pass's read-ahead: the stream gives the same bytes, line results
// and read errors with the worker reading ahead as without it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture/unit_test.h"
#include "importer/importer.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

// What the read function does: fail the first read at an offset or cut short
// every read there, and
// count the reads made off the main thread.
std::atomic<std::uint64_t> g_fail_at{~0ull};
std::atomic<std::uint64_t> g_short_at{~0ull};
std::atomic<int> g_worker_reads{0};
std::thread::id g_main;

platform::ReadResult test_read(std::FILE* f, std::uint64_t offset, void* buf, std::size_t n) {
    if (std::this_thread::get_id() != g_main) ++g_worker_reads;
    // Once: an error the stream must keep, not try again.
    std::uint64_t fail = offset;
    if (g_fail_at.compare_exchange_strong(fail, ~0ull)) {
        errno = EIO;
        return {0, platform::ReadStatus::error};
    }
    if (offset == g_short_at) {
        const platform::ReadResult r = platform::read_at(f, offset, buf, n / 3);
        return {r.got, platform::ReadStatus::short_read};
    }
    return platform::read_at(f, offset, buf, n);
}

class ReadAheadTest : public fx::UnitTest {
protected:
    void SetUp() override {
        fx::UnitTest::SetUp();
        g_main = std::this_thread::get_id();
        g_fail_at = g_short_at = ~0ull;
        g_worker_reads = 0;
        // Messages of the three rows interleaved as areas are in a packet: short
        // and long ones, one longer than the stream's largest read, and small
        // neighbours of one row that a single read holds together.
        std::string bytes = "HEAD";
        // More than the worker's ring holds, so that it waits for room and wraps.
        for (int i = 0; i < 3000; ++i) {
            PackedMessage m;
            m.offset = static_cast<std::uint32_t>(bytes.size());
            m.body_skip = 4;
            bytes += "AREA";
            const int lines = i == 40 ? 16000 : i >= 60 && i < 66 ? 1 : 1 + (i * 37) % 90;
            for (int l = 0; l < lines; ++l) bytes += "m" + std::to_string(i) + " line " + std::to_string(l) + " text\r";
            bytes += '\0';
            m.end = bytes.size();
            const std::size_t row = i >= 60 && i < 66 ? 0 : static_cast<std::size_t>(i % 3);
            rows_[row].push_back(m);
        }
        bytes += "TAIL";
        file_bytes_.assign(bytes.begin(), bytes.end());
    }

    // The import's walk over the rows: a seek to each message not passed over,
    // its body's lines read to the NUL; for some, a second pass over the text
    // as a netmail hand-over makes. One line of the transcript per message.
    std::vector<std::string> walk(bool ahead, std::uint64_t truncate_to, const std::set<std::uint64_t>& passed) {
        const std::string path = dir_ / "TEST.PKT";
        fx::write_file(path, file_bytes_);
        if (truncate_to) std::filesystem::resize_file(path, truncate_to);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        PacketStream s;
        s.allow_read_ahead(ahead);
        s.set_read_function(test_read);
        s.attach_file(f);
        std::vector<std::string> out;
        for (const std::vector<PackedMessage>& row : rows_) {
            s.read_ahead(row);
            // Time for the worker to fill its ring and wait for room: a piece
            // it overwrote too early would then show. (Nothing here depends on
            // how far it got.)
            if (ahead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const PackedMessage& m : row) {
                if (passed.count(m.offset)) continue;
                s.seek(m.offset, m.end - m.offset);
                s.skip(m.body_skip);
                std::string t = std::to_string(m.offset) + ":";
                PacketLine line;
                int r;
                do {
                    r = read_packet_line(s, line);
                    t += std::string(line.text, line.len) + "|" + std::to_string(r) + " ";
                } while (r > 0);
                if (m.offset % 5 == 0) {
                    s.seek(m.text());
                    t += s.skip_to_nul() ? "again " : "short ";
                }
                t += "error " + std::to_string(s.read_error()) + "/" + std::to_string(s.read_errno());
                out.push_back(t);
            }
            s.end_read_ahead();
        }
        s.detach();
        std::fclose(f);
        return out;
    }

    fx::Bytes file_bytes_;
    std::vector<PackedMessage> rows_[3];
};

TEST_F(ReadAheadTest, SameResultsAsReadingEachMessage) {
    const PackedMessage& longest = rows_[1][13];  // message 40
    ASSERT_GT(longest.end - longest.offset, PacketStream::kChunk + 2000);
    const std::uint64_t in_long = longest.offset + PacketStream::kChunk + 1000;  // past its first read
    struct Case {
        const char* what;
        std::uint64_t fail_at = ~0ull;
        std::uint64_t short_at = ~0ull;
        std::uint64_t truncate_to = 0;
        bool pass_some = false;
    } cases[] = {
        {"whole file"},
        {"messages passed over", ~0ull, ~0ull, 0, true},
        {"a read fails", rows_[2][5].offset},
        {"a read comes short", ~0ull, rows_[1][4].offset},
        {"the file became shorter inside a message", ~0ull, ~0ull, rows_[0][20].offset + 7},
        {"the file became shorter inside the long message", ~0ull, ~0ull, in_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::uint64_t> passed;
        if (c.pass_some)
            for (const auto& row : rows_)
                for (std::size_t i = 0; i < row.size(); i += 4) passed.insert(row[i].offset);
        g_fail_at = c.fail_at;
        g_short_at = c.short_at;
        const std::vector<std::string> plain = walk(false, c.truncate_to, passed);
        EXPECT_EQ(g_worker_reads, 0);
        g_fail_at = c.fail_at;
        const std::vector<std::string> ahead = walk(true, c.truncate_to, passed);
        EXPECT_GT(g_worker_reads, 0) << "the worker read nothing";
        g_worker_reads = 0;
        EXPECT_EQ(ahead, plain);
    }
}

TEST_F(ReadAheadTest, ReadsOnTheMainThreadWhenTheFaultSeamCountsThem) {
    const std::vector<std::string> plain = walk(false, 0, {});
    platform::IoFault f;
    f.ops = platform::kReadOps;
    platform::set_io_fault(f);
    EXPECT_EQ(walk(true, 0, {}), plain);
    EXPECT_EQ(g_worker_reads, 0);
}

}  // namespace
