// TWS depth decoding on one core, as a connection's reader does it: a socket read's worth of
// updateMktDepthL2 frames goes into the frame splitter, every whole frame is decoded into its
// typed row and the size is turned into a share count. Reported as rows per second.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/tws_codec.hpp"

namespace {

using namespace bookglass::tws;

// `count` L2 rows for one request at server version 187, venues, sides, operations and sizes
// varying as a SMART book's do.
std::string l2_stream(int count) {
    const char* venues[] = {"ARCA", "BATS", "NSDQ", "EDGX", "IEX", "NYSE", "MEMX", "BYX"};
    const char* sizes[] = {"100", "300", "25", "1200", "0.5", "7"};
    std::string out;
    for (int i = 0; i < count; ++i) {
        MessageWriter w;
        const auto price = format_double(189.0 + 0.01 * (i % 97));
        w.add(13).add(1).add(1001).add(i % 10).add(venues[i % 8]).add(i % 3).add(i % 2);
        w.add(std::string_view{price}).add(sizes[i % 6]).add(true);
        out += *std::move(w).finish();
    }
    return out;
}

void BM_DecodeDepthL2Stream(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const auto bytes = l2_stream(rows);
    std::int64_t shares = 0;
    for (auto _ : state) {
        FrameSplitter splitter;
        splitter.feed(bytes);
        for (;;) {
            auto next = splitter.next();
            if (!next || !*next) {
                break;
            }
            auto message = decode_message(**next, max_server_version);
            if (message) {
                if (const auto* row = std::get_if<MarketDepthL2>(&*message)) {
                    shares += row->size.shares();
                }
            }
        }
    }
    benchmark::DoNotOptimize(shares);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_DecodeOneDepthL2(benchmark::State& state) {
    const auto bytes = l2_stream(1);
    const std::string_view payload = std::string_view{bytes}.substr(4);
    for (auto _ : state) {
        auto message = decode_message(payload, max_server_version);
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// 1,000 rows is about 33 kB: half of one 64 kB socket read.
BENCHMARK(BM_DecodeDepthL2Stream)->Arg(1000);
BENCHMARK(BM_DecodeOneDepthL2);
