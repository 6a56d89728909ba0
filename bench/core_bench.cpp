// Book, aggregation and metrics costs per update and per frame.
#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/book.hpp"
#include "core/format.hpp"
#include "core/metrics.hpp"

namespace bookglass {
namespace {

const char* const venues[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "AMEX"};

// A book with `rows` positions per side, several venues sharing prices.
L2Book make_book(int rows) {
    L2Book book{"AAPL"};
    for (int i = 0; i < rows; ++i) {
        book.apply_update({venues[i % 8], 150.00 - 0.01 * (i / 2), 100 * (1 + i % 7), i, Side::Bid,
                           DepthOperation::Insert});
        book.apply_update({venues[(i + 3) % 8], 150.01 + 0.01 * (i / 2), 100 * (1 + i % 5), i,
                           Side::Ask, DepthOperation::Insert});
    }
    return book;
}

// A realistic stream: mostly size updates on existing positions, some deletes and re-inserts.
std::vector<DepthUpdate> make_updates(int rows, std::size_t count) {
    std::mt19937 rng{42};
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int pos = static_cast<int>(rng() % static_cast<unsigned>(rows));
        const auto side = (rng() & 1) != 0 ? Side::Bid : Side::Ask;
        const auto roll = rng() % 10;
        const auto op = roll == 0 ? DepthOperation::Delete
                                  : (roll == 1 ? DepthOperation::Insert : DepthOperation::Update);
        out.push_back({venues[rng() % 8], 150.0 + (side == Side::Bid ? -0.01 : 0.01) * pos,
                       static_cast<std::int64_t>(100 * (1 + rng() % 9)), pos, side, op});
    }
    return out;
}

void BM_ApplyUpdate(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    auto book = make_book(rows);
    const auto updates = make_updates(rows, 1 << 16);
    std::size_t i = 0;
    for (auto _ : state) {
        // The copy stands in for the record arriving by value from the channel.
        book.apply_update(updates[i]);
        i = (i + 1) & ((1 << 16) - 1);
    }
    benchmark::DoNotOptimize(book.update_count);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ApplyUpdate)->Arg(10)->Arg(50);

// The depth pump's form: each update also noted in the size history. Second argument 0: stamped
// with the coarse clock, read per update as the pump does (a burst shares a reading, as a real
// burst does); otherwise the stamp advances that many microseconds per update, so that every
// update adds a step and, once 5 s of them are held, retires one.
void BM_ApplyUpdateTracked(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const auto spacing = std::chrono::microseconds{state.range(1)};
    auto book = make_book(rows);
    const auto updates = make_updates(rows, 1 << 16);
    std::size_t i = 0;
    SteadyTime stamp = coarse_now();
    for (auto _ : state) {
        stamp = spacing.count() == 0 ? coarse_now() : stamp + spacing;
        book.apply_and_track(updates[i], stamp);
        i = (i + 1) & ((1 << 16) - 1);
    }
    benchmark::DoNotOptimize(book.update_count);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(fmt::format("{} levels remembered", book.size_history.size()));
}

BENCHMARK(BM_ApplyUpdateTracked)->Args({10, 0})->Args({50, 0})->Args({10, 100})->Args({50, 100});

// One frame's work on the book: both ladders aggregated, the metrics advanced.
void BM_FrameAggregationAndMetrics(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    const auto book = make_book(static_cast<int>(depth) * 2);
    MetricsTracker tracker;
    for (auto _ : state) {
        auto bids = aggregate(book.bids, depth, true);
        auto asks = book.aggregated_asks(depth);
        auto snap = tracker.update(bids, asks, book.best_bid());
        benchmark::DoNotOptimize(snap);
        benchmark::DoNotOptimize(book.spread());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FrameAggregationAndMetrics)->Arg(10)->Arg(50);

}  // namespace
}  // namespace bookglass
