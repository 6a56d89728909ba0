// Envelope decoding plus dispatch into the feed's channels, as one connection's reading task
// does it for every binary message: depth, trade and a 20-row snapshot. The record is taken off
// the channel in the same loop, standing in for the pump. Heap allocations are counted with a
// replaced global operator new and reported per envelope.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/support/msgpack_builder.hpp"
#include "relay/l2_types.hpp"

namespace {

// Code under test is measured by the difference between two readings, so the counter is never
// reset. Relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> allocations{0};

// Out of line, so g++ does not pair a visible free() with operator new and warn.
[[gnu::noinline]] void* counted_alloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which operator new would take for exhaustion and throw; asking
    // for one byte avoids that. The count has already gone up, so a failed attempt counts too.
    return std::malloc(size == 0 ? 1 : size);
}

[[gnu::noinline]] void release(void* p) {
    std::free(p);
}

}  // namespace

// Replaces the allocator for the whole program, library code included. The default array and
// nothrow forms call this one and are counted with it; the forms for over-aligned types are not.
void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) {
        return p;
    }
    throw std::bad_alloc{};
}

void operator delete(void* p) noexcept {
    release(p);
}

// The compiler may pick this sized form when it knows the object's size. free needs only the
// pointer, so the size is dropped.
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using namespace bookglass;
using namespace bookglass::test;

// The member order and encodings a relay sends.
std::vector<std::uint8_t> depth_envelope() {
    return map({{"seq", u64(123456)},
                {"type", str("depth")},
                {"symbol", str("AAPL")},
                {"position", u64(4)},
                {"operation", u64(1)},
                {"side", str("bid")},
                {"price", f64(189.27)},
                {"size", u64(300)},
                {"exchange", str("NSDQ")}})
        .bytes;
}

std::vector<std::uint8_t> trade_envelope() {
    return map({{"seq", u64(123457)},
                {"type", str("trade")},
                {"symbol", str("AAPL")},
                {"time", str("14:30:01")},
                {"price", f64(189.28)},
                {"size", u64(100)},
                {"exchange", str("ARCA")}})
        .bytes;
}

// Bids step down from 189.00 and asks up from 189.01, so position 0 is the best price on each side
// and the sides never cross. With 10 rows per side, bids end at 188.91 and asks at 189.10.
std::vector<std::uint8_t> snapshot_envelope(int rows_per_side) {
    std::vector<Packed> bids;
    std::vector<Packed> asks;
    for (int i = 0; i < rows_per_side; ++i) {
        bids.push_back(map({{"position", u64(static_cast<std::uint64_t>(i))},
                            {"side", str("bid")},
                            {"price", f64(189.0 - 0.01 * i)},
                            {"size", u64(100 + static_cast<std::uint64_t>(i))},
                            {"exchange", str("EDGX")}}));
        asks.push_back(map({{"position", u64(static_cast<std::uint64_t>(i))},
                            {"side", str("ask")},
                            {"price", f64(189.01 + 0.01 * i)},
                            {"size", u64(200 + static_cast<std::uint64_t>(i))},
                            {"exchange", str("BATS")}}));
    }
    return map({{"seq", u64(1)},
                {"type", str("snapshot")},
                {"symbol", str("AAPL")},
                {"bids", array(bids)},
                {"asks", array(asks)}})
        .bytes;
}

// Runs the benchmark loop inside one coroutine, as the feed's reading task would.
template <typename Drain>
void run_decode_dispatch(benchmark::State& state,
                         const std::vector<std::uint8_t>& bytes,
                         Drain drain) {
    // One thread does everything: the coroutine first runs inside ctx.run() below, on the
    // benchmark's thread. Its by-reference captures hold because run() does not return before the
    // coroutine has finished.
    boost::asio::io_context ctx;
    auto [tx, rx] = make_relay_feed();
    std::uint64_t allocs = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
            // Warm up Asio's frame recycling and the channel before counting.
            for (int i = 0; i < 16; ++i) {
                auto warm = decode_l2_envelope(bytes);
                auto warm_dispatch = dispatch_l2_message(std::move(warm->message), tx);
                co_await std::move(warm_dispatch);
                // The same coroutine sends and receives, so nobody else would empty the channel.
                // Draining after each dispatch keeps records from piling up from one envelope to
                // the next.
                drain(rx);
            }
            // Read after the warm-up, so one-time allocations made there stay out of the figure.
            const auto before = allocations.load(std::memory_order_relaxed);
            for (auto _ : state) {
                auto envelope = decode_l2_envelope(bytes);
                if (!envelope) {
                    state.SkipWithError(envelope.error().message().c_str());
                    // SkipWithError only marks the run as failed; leaving the loop is up to the
                    // caller.
                    break;
                }
                auto dispatch = dispatch_l2_message(std::move(envelope->message), tx);
                const bool stop = co_await std::move(dispatch);
                // The result is not acted on; it is only kept observable so that the optimizer
                // cannot discard it.
                benchmark::DoNotOptimize(stop);
                drain(rx);
            }
            // Taken before the coroutine ends, so tearing down its frame and building the counters
            // below are not counted.
            allocs = allocations.load(std::memory_order_relaxed) - before;
        },
        boost::asio::detached);
    ctx.run();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    // An average over the timed iterations: 3000 allocations in 1000 iterations would be reported
    // as 3.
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
    // Ten rows per side make the 20 rows of the benchmark's name.
    const auto bytes = snapshot_envelope(10);
    run_decode_dispatch(state, bytes, [](RelayFeedHandles& rx) {
        // One snapshot envelope can leave many rows in the depth channel, so this drain repeats
        // until it is empty, where the depth and trade benchmarks take a single record.
        while (auto row = rx.depth.try_recv()) {
            benchmark::DoNotOptimize(row);
        }
    });
}

// Decoding alone, for comparison with the full path.
void BM_DecodeDepth(benchmark::State& state) {
    const auto bytes = depth_envelope();
    // Read once the envelope is built, which leaves the builder's allocations out. There is no
    // warm-up here, so whatever the first decode allocates is averaged in.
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

}  // namespace

BENCHMARK(BM_DecodeDispatchDepth);
BENCHMARK(BM_DecodeDispatchTrade);
BENCHMARK(BM_DecodeDispatchSnapshot20);
BENCHMARK(BM_DecodeDepth);
