// One pump round trip: a producer coroutine sends records through the bounded channel and a
// consumer on another worker thread receives them, as a feed and its pump do.
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/records.hpp"
#include "net/channel.hpp"
#include "net/runtime.hpp"

namespace bookglass::net {
namespace {

// Channel set-up and both spawns fall inside the timed loop, but 100000 records per iteration
// spread that cost thin. The batch is 100 times the channel's 1000, so the run covers a sender
// that has to wait for its consumer as well as one that finds room.
void BM_ChannelSendReceiveAcrossThreads(benchmark::State& state) {
    constexpr std::int64_t batch = 100000;
    Runtime rt{2};
    for (auto _ : state) {
        auto [tx, rx] = make_channel<DepthUpdate>(1000);
        auto consumer = boost::asio::co_spawn(
            rt.executor(),
            [](Receiver<DepthUpdate> r) -> boost::asio::awaitable<std::int64_t> {
                std::int64_t n = 0;
                for (;;) {
                    // Takes whatever is already queued without suspending; the coroutine awaits
                    // only once try_recv comes back empty.
                    for (auto v = r.try_recv(); v; v = r.try_recv()) {
                        ++n;
                    }
                    // An empty result is the only way out of the loop. The sender was moved into
                    // the producer's coroutine, so it goes away when that coroutine has sent its
                    // batch.
                    auto next = co_await r.recv();
                    if (!next) {
                        co_return n;
                    }
                    ++n;
                }
            }(std::move(rx)),
            boost::asio::use_future);
        boost::asio::co_spawn(
            rt.executor(),
            [](Sender<DepthUpdate> s) -> boost::asio::awaitable<void> {
                for (std::int64_t i = 0; i < batch; ++i) {
                    DepthUpdate u{"ARCA",    150.0,
                                  100,       static_cast<std::int32_t>(i % 10),
                                  Side::Bid, DepthOperation::Update};
                    co_await s.send(std::move(u));
                }
            }(std::move(tx)),
            boost::asio::detached);
        if (consumer.get() != batch) {
            state.SkipWithError("lost records");
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// Wall time is the measure because the benchmark's own thread mostly blocks in consumer.get()
// while the runtime's workers do the work.
BENCHMARK(BM_ChannelSendReceiveAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bookglass::net
