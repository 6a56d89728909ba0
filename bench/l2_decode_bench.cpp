// Envelope decoding on its own, as a connection's reader does it for every binary message.
// Heap allocations are counted and reported per envelope.
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "relay/l2_decode.hpp"
#include "relay_envelopes.hpp"

namespace {

using namespace bookglass;
using namespace bookglass::relay;
using namespace bookglass::bench;

void BM_DecodeDepth(benchmark::State& state) {
    const auto bytes = depth_envelope();
    const auto before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto envelope = decode_l2_envelope(bytes);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_envelope"] =
        benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - before)
                           / static_cast<double>(state.iterations()));
}

void BM_DecodeTrade(benchmark::State& state) {
    const auto bytes = trade_envelope();
    for (auto _ : state) {
        auto envelope = decode_l2_envelope(bytes);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DecodeDepth);
BENCHMARK(BM_DecodeTrade);
