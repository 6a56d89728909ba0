/*
 * Drives the bounded channel and the wake-up batching through coroutines on a real Runtime, while
 * the plain test thread looks on through futures with deadlines. Values go from copyable senders
 * to one receiver. The end of the senders reaches the receiver as an empty result after the buffer
 * is drained, and the end of the receiver reaches the senders as a failed send or a finished
 * closed(). Handles are moved into coroutines or dropped in small scopes, because their lifetime
 * is what opens and closes a channel. Tests that depend on handler order use one worker, and the
 * others use two so that both ends can run at once.
 */
#include "net/channel.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/runtime.hpp"
#include "net/wake_batch.hpp"

namespace bookglass::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Runs a coroutine on the runtime and waits for it with a deadline that fails the test.
template <typename T>
T run(Runtime& rt, awaitable<T> task) {
    // The coroutine starts on the runtime right away, and the future lets the calling thread block
    // for it. Call this from the test thread: on a one-worker runtime, blocking the worker would
    // leave nothing to run the task.
    auto fut = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    if (fut.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish within 10 s";
        // There is no T to return here, and the coroutine may still be using the caller's locals,
        // so unwinding the test is not an option.
        std::abort();
    }
    // An exception that escaped the coroutine is rethrown here, on the test thread.
    return fut.get();
}

TEST(Channel, ReceiverDrainsBufferedValuesAfterTheLastSenderIsGone) {
    Runtime rt{2};
    auto [tx, rx] = make_channel<std::string>(4);
    auto tx2 = tx;
    auto result = run(rt,
                      [](Sender<std::string> a, Sender<std::string> b,
                         Receiver<std::string> r) -> awaitable<std::vector<std::string>> {
                          // Four slots hold both values, so neither send has to wait although
                          // nobody is receiving yet.
                          EXPECT_TRUE(co_await a.send("one"));
                          EXPECT_TRUE(co_await b.send("two"));
                          {
                              // Parameters would live as long as the coroutine does. Moving them
                              // into this block ends both senders at its closing brace; otherwise
                              // the loop below would wait for a third value forever.
                              auto gone_a = std::move(a);
                              auto gone_b = std::move(b);
                          }
                          std::vector<std::string> got;
                          while (auto v = co_await r.recv()) {
                              got.push_back(*v);
                          }
                          co_return got;
                      }(std::move(tx), std::move(tx2), std::move(rx)));
    EXPECT_EQ(result, (std::vector<std::string>{"one", "two"}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    Runtime rt{1};
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Dropping the receiver shows at once on the sender's side, with no coroutine having to run in
    // between.
    EXPECT_TRUE(tx.is_closed());
    // The single slot is still free, so the false result comes from the missing receiver and not
    // from a full buffer.
    EXPECT_FALSE(run(rt, [](Sender<int> s) -> awaitable<bool> {
        co_return co_await s.send(1);
    }(tx)));
}

TEST(Channel, FullChannelMakesTheSenderWaitAndWakesItInOrder) {
    Runtime rt{2};
    auto [tx, rx] = make_channel<int>(2);
    auto producer = boost::asio::co_spawn(
        rt.executor(),
        [](Sender<int> s) -> awaitable<bool> {
            // Values 0 and 1 take the two slots and send(2) has to wait. Once the receiver starts,
            // the space it frees lets 2, 3 and 4 through in turn.
            for (int i = 0; i < 5; ++i) {
                if (!co_await s.send(i)) {
                    co_return false;
                }
            }
            // The coroutine owns the last sender, so its end is also what ends the receiver's
            // loop.
            co_return true;
        }(std::move(tx)),
        boost::asio::use_future);
    // The producer cannot finish while only two slots exist and nobody receives.
    EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
    auto got = run(rt, [](Receiver<int> r) -> awaitable<std::vector<int>> {
        std::vector<int> out;
        // The condition tests the optional and not the number in it, so the leading 0 does not
        // stop the loop.
        while (auto v = co_await r.recv()) {
            out.push_back(*v);
        }
        co_return out;
    }(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(producer.get());
}

TEST(Channel, CancelledReceiveLosesNothing) {
    Runtime rt{2};
    auto [tx, rx] = make_channel<int>(4);
    auto got = run(rt, [](Sender<int> s, Receiver<int> r) -> awaitable<std::optional<int>> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer{ex, 20ms};
        // The timer wins; the receive is cancelled and must not swallow a later value.
        auto first = co_await (timer.async_wait(use_awaitable) || r.recv());
        // The index is the position in the || expression: 0 for the timer, 1 for the receive. The
        // sender is alive and has sent nothing, so the receive had no reason to finish first.
        EXPECT_EQ(first.index(), 0u);
        EXPECT_TRUE(co_await s.send(7));
        // If the cancelled receive were still registered and took the 7, this one would stay
        // parked until run() hits its deadline.
        co_return co_await r.recv();
    }(std::move(tx), std::move(rx)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
}

// A producer idle on its own input must still notice that its consumer left.
TEST(Channel, ClosedWakesAProducerWhenTheReceiverGoesAndCanBeCancelled) {
    Runtime rt{2};
    // Nothing is ever sent on this channel and its sender is kept to the end of the test, so
    // input.recv() can neither deliver nor report an end.
    auto [in_tx, in_rx] = make_channel<int>(4);
    auto [out_tx, out_rx] = make_channel<int>(4);
    auto waiting = boost::asio::co_spawn(
        rt.executor(),
        [](Receiver<int> input, Sender<int> output) -> awaitable<std::size_t> {
            auto ex = co_await boost::asio::this_coro::executor;
            // A cancelled wait leaves nothing behind: the channel still carries values.
            boost::asio::steady_timer timer{ex, 10ms};
            auto timed = co_await (timer.async_wait(use_awaitable) || output.closed());
            EXPECT_EQ(timed.index(), 0u);
            EXPECT_TRUE(co_await output.send(1));
            // Both sides can park here. As the input stays silent, the way out is closed(), at
            // index 1.
            auto idle = co_await (input.recv() || output.closed());
            co_return idle.index();
        }(std::move(in_rx), out_tx),
        boost::asio::use_future);
    // The receiver is passed by reference so that it stays with the test, which chooses when to
    // drop it.
    auto first = run(rt, [](Receiver<int>& r) -> awaitable<std::optional<int>> {
        co_return co_await r.recv();
    }(out_rx));
    EXPECT_EQ(first, std::optional<int>{1});
    { auto gone = std::move(out_rx); }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1u);
    EXPECT_TRUE(out_tx.is_closed());
    EXPECT_TRUE(run(rt, out_tx.closed()));  // already gone: at once
    (void)in_tx;
}

// A consumer parked in recv() that ends only when its producer does, and a producer that ends only
// when its consumer does: closing from outside releases both.
TEST(Channel, ACloserEndsAParkedReceiveAndTellsTheProducer) {
    Runtime rt{2};
    auto [tx, rx] = make_channel<int>(1);
    // Made before rx is moved into the consumer. The closer still works after that move, so it is
    // tied to the channel and not to this particular variable.
    const ReceiverCloser<int> closer{rx};
    auto consumer = boost::asio::co_spawn(
        rt.executor(),
        [](Receiver<int> r) -> awaitable<int> {
            int received = 0;
            while (co_await r.recv()) {
                ++received;
            }
            co_return received;
        }(std::move(rx)),
        boost::asio::use_future);
    auto producer = boost::asio::co_spawn(
        rt.executor(),
        [](Sender<int> s) -> awaitable<bool> {
            EXPECT_TRUE(co_await s.send(1));
            co_return co_await s.closed();
        }(tx),
        boost::asio::use_future);
    // By now the consumer has taken the 1 and is parked again. The test keeps tx, so the loss of
    // the senders cannot be what ends it.
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    closer.close();
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
    // The value sent before the close was counted, and the close itself arrives as an empty
    // result, not as another value.
    EXPECT_EQ(consumer.get(), 1);
    ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    EXPECT_FALSE(run(rt, tx.send(2)));
    closer.close();  // again, and after the receiver is gone: nothing happens
}

TEST(WakeBatch, HeldWakeUpsRunInOrderWhenTheOutermostScopeEndsWithWhatTheyHold) {
    std::vector<std::string> log;
    EXPECT_FALSE(WakeBatch::active());
    {
        const WakeBatch outer;
        // Inside a scope the callable is stored, not run. It captures log by reference, so log has
        // to outlive the outer scope.
        WakeBatch::hold([&] {
            log.emplace_back("first");
            // Held while the list runs: joins it, after what was already there.
            WakeBatch::hold([&] { log.emplace_back("held by first"); });
        });
        {
            // A nested scope adds to the list of the outer one, and its end runs nothing.
            const WakeBatch inner;
            WakeBatch::hold([&] { log.emplace_back("second"); });
        }
        EXPECT_TRUE(log.empty()) << "an inner scope ran what the outer one holds";
        log.emplace_back("body");
    }
    EXPECT_FALSE(WakeBatch::active());
    // "body" is written directly while two callables are held. At the end of the outer scope
    // "first" runs and appends a third, so the list goes on with "second" and then "held by
    // first".
    EXPECT_EQ(log, (std::vector<std::string>{"body", "first", "second", "held by first"}));
}

// A producer's gulp inside a batch wakes the consumer once, at the batch's end and in the same
// handler, and the consumer then takes every value of the gulp in order.
TEST(Channel, AConsumerWokenInABatchDrainsTheGulpBeforeTheProducersHandlerReturns) {
    // One worker runs one handler at a time, which is what lets log go without a lock and fixes
    // the order of the entries.
    Runtime rt{1};
    auto [tx, rx] = make_channel<int>(16);
    std::vector<std::string> log;  // only touched on the one worker
    std::promise<void> parked;
    boost::asio::co_spawn(
        rt.executor(),
        [](Receiver<int> r, std::vector<std::string>& out,
           std::promise<void>& ready) -> awaitable<void> {
            ready.set_value();
            while (auto v = co_await r.recv()) {
                out.push_back("got " + std::to_string(*v));
            }
        }(std::move(rx), log, parked),
        boost::asio::detached);
    parked.get_future().wait();
    std::promise<std::vector<std::string>> seen;
    // Posted after the consumer parked: same worker, so it runs once the consumer waits.
    boost::asio::post(rt.executor(), [&, sender = std::move(tx)]() mutable {
        {
            const WakeBatch batch;
            for (int i = 1; i <= 3; ++i) {
                int v = i;
                EXPECT_EQ(sender.try_send(v), Sender<int>::TrySend::Sent);
            }
            // This comes before any "got" entry, which shows that try_send() did not run the
            // consumer on the spot.
            log.emplace_back("gulp sent");
        }
        // The copy is taken after the batch scope has closed but before this handler returns. The
        // "got" entries can be in it only if the consumer ran as part of closing the batch.
        // Handing over a copy also keeps the test thread away from log.
        seen.set_value(log);
    });
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"gulp sent", "got 1", "got 2", "got 3"}));
}

TEST(Channel, ManyProducersOnManyThreadsDeliverEverythingInPerProducerOrder) {
    Runtime rt{2};
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    // 80,000 values pass through 64 slots, so producers keep running into a full channel.
    auto [tx, rx] = make_channel<std::pair<int, int>>(64);
    for (int p = 0; p < producers; ++p) {
        spawn_logged(
            rt.executor(),
            [](Sender<std::pair<int, int>> s, int id) -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    co_await s.send({id, i});
                }
            }(tx, p),
            "producer");
    }
    { auto last = std::move(tx); }
    auto ok = run(rt, [](Receiver<std::pair<int, int>> r) -> awaitable<bool> {
        // next[p] is the number expected from producer p. Values of different producers may
        // interleave freely; only the order within one producer is checked.
        std::vector<int> next(producers, 0);
        int total = 0;
        while (auto v = co_await r.recv()) {
            if (v->second != next[v->first]) {
                co_return false;
            }
            ++next[v->first];
            ++total;
        }
        // A missing tail would not upset the order check, so the total must also reach 4 * 20000 =
        // 80000.
        co_return total == producers* per_producer;
    }(std::move(rx)));
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace bookglass::net
