// The importer's packet reading without the file system: the routing pass and
// the line reader over the benchmark's hub packet (50,000 messages over 50
// areas) held in memory, so that their share of a whole import
// (bench/import_bench.sh) can be told apart from the share of the I/O.
//
//   build-bench/bench/import_reader_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/config.h"
#include "common/state.h"
#include "kit/packet_builder.h"
#include "import_packet_gen.h"
#include "importer/importer.h"

namespace {

constexpr long kMessages = 50000;
constexpr long kAreas = 50;

const fx::Bytes& packet() {
    static const fx::Bytes bytes = [] {
        fx::Bytes b = fx::header_bytes(fx::make_header(fx::Addr(2, 250, 1), fx::Addr(2, 250, 6)));
        bench_gen::Rng r{1994};
        for (long i = 0; i < kMessages; ++i)
            bench_gen::put_echo(b, r, bench_gen::area_tag(i % kAreas), 100000 + i, i % 4 == 0 ? 99000 + i : -1,
                                r.in(10, 40));
        b.push_back(0);
        b.push_back(0);
        return b;
    }();
    return bytes;
}

// NETMAIL, TRASH and the echo areas, ended by the row of number 0.
std::vector<AreaEntry> area_table() {
    std::vector<AreaEntry> t(static_cast<std::size_t>(kAreas + 3));
    std::strcpy(t[0].tag, "NETMAIL");
    t[0].number = 1;
    std::strcpy(t[1].tag, "TRASH");
    t[1].number = 2;
    for (long i = 0; i < kAreas; ++i) {
        std::snprintf(t[static_cast<std::size_t>(i + 2)].tag, sizeof t[0].tag, "%s", bench_gen::area_tag(i).c_str());
        t[static_cast<std::size_t>(i + 2)].number = static_cast<std::int16_t>(i + 3);
    }
    return t;
}

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet().size()));
}

// One routing pass: every message read once into its value (header, control
// lines, where its text lies) and filed under its area.
void BM_RouteMessages(benchmark::State& state) {
    const fx::Bytes& p = packet();
    std::vector<AreaEntry> table = area_table();
    PacketStream s;
    RouteTable routes;
    for (auto _ : state) {
        s.attach_memory(p.data(), p.size());
        s.seek(kPacketHeaderSize);
        RouteResult r = route_messages(s, table.data(), routes);
        benchmark::DoNotOptimize(r.routed);
        routes.clear();
    }
    count(state);
}
BENCHMARK(BM_RouteMessages)->Unit(benchmark::kMillisecond);

// Every header and every text line of the packet, as the import pass reads
// them (without the filters and the writes).
void BM_ReadAllLines(benchmark::State& state) {
    const fx::Bytes& p = packet();
    PacketStream s;
    PackedMessageHeader h;
    PacketLine line;
    for (auto _ : state) {
        s.attach_memory(p.data(), p.size());
        s.seek(kPacketHeaderSize);
        std::size_t lines = 0;
        while (read_packed_header(s, h) == HeaderRead::whole) {
            while (read_packet_line(s, line) > 0) ++lines;
            ++lines;
            s.reset_line();
        }
        benchmark::DoNotOptimize(lines);
    }
    count(state);
}
BENCHMARK(BM_ReadAllLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
