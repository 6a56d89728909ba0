/*
 * Checks a value that one sender publishes and several receivers await, with the receivers running
 * as coroutines on worker threads. Each test starts a waiting coroutine, acts on the sender from
 * the test thread and reads the outcome through a future. Short timeouts show that a wait is still
 * pending, while the ten-second ones only keep a failure from hanging the run.
 */
#include "net/watch.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/runtime.hpp"

namespace bookglass::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Each call asks the runtime for another executor, so two tasks started on a two-worker runtime
// wait on different threads.
template <typename T>
std::future<T> start(Runtime& rt, awaitable<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
}

TEST(Watch, ChangedWakesEveryReceiverWithTheLatestValue) {
    Runtime rt{2};
    auto [tx, rx] = make_watch(false);
    auto rx2 = tx.subscribe();
    auto waiter = [](WatchReceiver r) -> awaitable<bool> {
        const bool changed = co_await r.changed();
        // True needs both a reported change and the new value; a wait that ended without a change
        // gives false.
        co_return changed&& r.borrow();
    };
    auto a = start(rt, waiter(rx));
    auto b = start(rt, waiter(rx2));
    // The initial value must not count as a change, so this wait has to time out.
    EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
    tx.send(true);
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST(Watch, AChangeBeforeTheWaitIsNotMissed) {
    Runtime rt{1};
    auto [tx, rx] = make_watch(false);
    // Sent before the receiver is copied into the coroutine, so the copy must still regard the
    // value as unseen.
    tx.send(true);
    auto f = start(rt, [](WatchReceiver r) -> awaitable<bool> {
        co_return co_await r.changed();
    }(rx));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(Watch, SenderGoneEndsTheWaitWithFalse) {
    Runtime rt{1};
    auto [tx, rx] = make_watch(false);
    auto f = start(rt, [](WatchReceiver r) -> awaitable<bool> {
        co_return co_await r.changed();
    }(rx));
    { auto gone = std::move(tx); }
    // The sender died with the block above, perhaps before the coroutine began to wait; either
    // order must end in false.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(rx.has_sender());
}

TEST(Watch, WaitCanLoseARaceAndBeWaitedAgain) {
    Runtime rt{2};
    auto [tx, rx] = make_watch(false);
    auto f = start(rt, [](WatchReceiver r) -> awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer{ex, 20ms};
        // The operator finishes with whichever side completes first and cancels the other. Index 1
        // is the timer, so the change wait was cancelled and the receiver must remain usable.
        auto first = co_await (r.changed() || timer.async_wait(use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        co_return co_await r.changed();
    }(rx));
    // By now the 20 ms timer has long fired, so what is still pending is the second wait.
    EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
    tx.send(true);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace bookglass::net
