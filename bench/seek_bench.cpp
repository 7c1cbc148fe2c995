// seek_msg on a big area against a small one, at the same distance from the
// end: the cost must follow the distance, never the size of the area.
//
//   build/bench/seek_bench [--benchmark_filter=...]
//
// The areas are written once per run under $TMPDIR (1,000,000 headers are
// 256 MB) and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/msgbase.h"
#include "common/state.h"
#include "common/tracked.h"
#include "kit/msgbase_fixture.h"
#include "kit/util.h"

namespace {

// One board directory for the whole run, with one area per size.
struct Board {
    fx::TempDir dir;
    std::map<std::int64_t, int> area_of_size;

    int area(std::int64_t records) {
        auto it = area_of_size.find(records);
        if (it != area_of_size.end()) return it->second;
        int n = static_cast<int>(area_of_size.size()) + 1;
        // Numbers 1, 3, 5, ...: not consecutive, so the seek cannot simply
        // count records back from the target.
        std::vector<std::uint8_t> chunk;
        chunk.reserve(4096 * kMessageHeaderSize);
        MessageHeader h = fx::make_header({.lines = {"x"}}, 1, 1);
        std::FILE* f = std::fopen(fx::area_file(dir.path(), n, "MES").c_str(), "wb");
        for (std::int64_t i = 0; i < records; ++i) {
            h.msg_number = static_cast<std::uint32_t>(2 * i + 1);
            std::uint8_t rec[kMessageHeaderSize];
            encode_message_header(h, rec);
            chunk.insert(chunk.end(), rec, rec + sizeof rec);
            if (chunk.size() >= 4096 * kMessageHeaderSize || i + 1 == records) {
                std::fwrite(chunk.data(), 1, chunk.size(), f);
                chunk.clear();
            }
        }
        std::fclose(f);
        fx::write_file(fx::area_file(dir.path(), n, "TX"), fx::Bytes(128, 0));
        area_of_size[records] = n;
        return n;
    }
};

Board& board() {
    static Board* b = new Board;  // lives to the end of the run
    return *b;
}

// Args: records in the area, distance (records from the end).
void BM_SeekMsg(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    const std::int64_t distance = state.range(1);
    reset_program_state();
    clear_open_files();
    int n = board().area(records);
    MsgArea area;
    if (area.open(board().dir.path() + "/", static_cast<std::int16_t>(n), "rb") != AreaOpen::opened) {
        state.SkipWithError("area did not open");
        return;
    }
    const std::uint32_t last = area.last_number();
    // The record `distance` before the last; its number minus one as the
    // target, so the seek reads forward over the gap.
    std::uint32_t want = last - 2 * static_cast<std::uint32_t>(distance);
    std::uint32_t target = want - 1;
    for (auto _ : state) {
        std::uint32_t found = area.seek_msg(target);
        benchmark::DoNotOptimize(found);
        if (found != want) {
            state.SkipWithError("wrong record");
            break;
        }
    }
    area.close();
    state.counters["records"] = static_cast<double>(records);
    state.counters["distance"] = static_cast<double>(distance);
}

BENCHMARK(BM_SeekMsg)
    ->Args({1000, 1})
    ->Args({1000000, 1})
    ->Args({1000, 100})
    ->Args({1000000, 100})
    ->Args({1000, 450})
    ->Args({1000000, 450})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &board();  // removes the areas
    return 0;
}
