// Envelope decoding plus dispatch into the feed's channels, as a relay connection does it for
// every binary message: depth, trade and a 20-row snapshot. The record is taken off the channel
// in the same loop, standing in for the pump. Heap allocations are counted and reported per
// envelope.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alloc_counter.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay_envelopes.hpp"

namespace {

using namespace bookglass;
using namespace bookglass::relay;
using namespace bookglass::bench;

// Runs the benchmark loop inside one coroutine, as the feed's reading task would.
template <typename Drain>
void run_decode_dispatch(benchmark::State& state,
                         const std::vector<std::uint8_t>& bytes,
                         Drain drain) {
    boost::asio::io_context ctx;
    auto [tx, rx] = net::make_feed();
    std::uint64_t allocs = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
            // Warm up Asio's frame recycling and the channel before counting.
            for (int i = 0; i < 16; ++i) {
                auto warm = decode_l2_envelope(bytes);
                auto warm_dispatch = dispatch_l2_message(std::move(warm->message), tx);
                co_await std::move(warm_dispatch);
                drain(rx);
            }
            const auto before = allocations.load(std::memory_order_relaxed);
            for (auto _ : state) {
                auto envelope = decode_l2_envelope(bytes);
                if (!envelope) {
                    state.SkipWithError(envelope.error().message().c_str());
                    break;
                }
                auto dispatch = dispatch_l2_message(std::move(envelope->message), tx);
                const bool stop = co_await std::move(dispatch);
                benchmark::DoNotOptimize(stop);
                drain(rx);
            }
            allocs = allocations.load(std::memory_order_relaxed) - before;
        },
        boost::asio::detached);
    ctx.run();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["allocs_per_envelope"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_DecodeDispatchDepth(benchmark::State& state) {
    const auto bytes = depth_envelope();
    run_decode_dispatch(state, bytes, [](RelayFeedHandles& rx) {
        auto update = rx.depth.try_recv();
        benchmark::DoNotOptimize(update);
    });
}

void BM_DecodeDispatchTrade(benchmark::State& state) {
    const auto bytes = trade_envelope();
    run_decode_dispatch(state, bytes, [](RelayFeedHandles& rx) {
        auto trade = rx.trade.try_recv();
        benchmark::DoNotOptimize(trade);
    });
}

void BM_DecodeDispatchSnapshot20(benchmark::State& state) {
    const auto bytes = snapshot_envelope(10);
    run_decode_dispatch(state, bytes, [](RelayFeedHandles& rx) {
        while (auto row = rx.depth.try_recv()) {
            benchmark::DoNotOptimize(row);
        }
    });
}

}  // namespace

BENCHMARK(BM_DecodeDispatchDepth);
BENCHMARK(BM_DecodeDispatchTrade);
BENCHMARK(BM_DecodeDispatchSnapshot20);
