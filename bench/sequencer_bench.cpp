// What putting envelopes in order costs a connection's reader: the normal path (each envelope
// the next one, nothing waiting) is paid for every envelope and must stay within tens of
// nanoseconds; a swap (one envelope overtaken by the next) shows the held path.
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "relay/sequencer.hpp"

namespace {

using namespace bookglass;
using namespace bookglass::relay;

void BM_SequencerInOrder(benchmark::State& state) {
    relay::Sequencer sequencer;
    L2Envelope envelope{.seq = 0, .message = relay::DepthMessage{}};
    std::uint64_t seq = 0;
    const auto now = relay::Sequencer::Clock::now();
    const auto before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        envelope.seq = ++seq;
        auto verdict = sequencer.offer(envelope, now);
        benchmark::DoNotOptimize(verdict);
        while (auto next = sequencer.next_ready()) {
            benchmark::DoNotOptimize(next);
        }
        auto gap = sequencer.take_gap();
        benchmark::DoNotOptimize(gap);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_envelope"] =
        benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - before)
                           / static_cast<double>(state.iterations()));
}

// Pairs arrive swapped (2, 1, 4, 3, ...): every other envelope waits for the one before it.
void BM_SequencerSwappedPairs(benchmark::State& state) {
    relay::Sequencer sequencer;
    L2Envelope envelope{.seq = 0, .message = relay::DepthMessage{}};
    std::uint64_t base = 0;
    bool second = false;
    const auto now = relay::Sequencer::Clock::now();
    envelope.seq = 1;
    (void)sequencer.offer(envelope, now);
    base = 1;
    for (auto _ : state) {
        envelope.seq = second ? base + 1 : base + 2;
        envelope.message = relay::DepthMessage{};
        auto verdict = sequencer.offer(envelope, now);
        benchmark::DoNotOptimize(verdict);
        while (auto next = sequencer.next_ready()) {
            benchmark::DoNotOptimize(next);
        }
        if (second) {
            base += 2;
        }
        second = !second;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SequencerInOrder);
BENCHMARK(BM_SequencerSwappedPairs);
