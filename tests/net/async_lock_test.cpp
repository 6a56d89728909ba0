#include "net/async_lock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace bookglass::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Holds the lock across a real wait, recording when it got and gave it up.
asio::awaitable<void> hold(AsyncLock& lock,
                           std::string name,
                           std::vector<std::string>& events,
                           int& holders) {
    auto guard = co_await lock.lock();
    ++holders;
    events.push_back(name + " in" + (holders > 1 ? " (shared!)" : ""));
    asio::steady_timer pause{co_await asio::this_coro::executor, 5ms};
    co_await pause.async_wait(asio::use_awaitable);
    --holders;
    events.push_back(name + " out");
}

TEST(AsyncLock, OneHolderAtATimeInArrivalOrder) {
    asio::io_context io;
    AsyncLock lock;
    std::vector<std::string> events;
    int holders = 0;
    for (const char* name : {"a", "b", "c"}) {
        asio::co_spawn(io, hold(lock, name, events, holders), asio::detached);
    }
    io.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
    // Free again: taken at once, without suspending.
    bool taken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            taken = true;
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(taken);
}

// A waiter whose coroutine is destroyed while parked (its runtime going away) leaves the queue,
// so releasing the lock afterwards touches nothing freed.
TEST(AsyncLock, AWaiterDestroyedWhileParkedLeavesTheQueue) {
    AsyncLock lock;
    std::optional<AsyncLock::Guard> held;
    {
        asio::io_context first;
        asio::co_spawn(
            first, [&]() -> asio::awaitable<void> { held.emplace(co_await lock.lock()); },
            asio::detached);
        first.run();
        ASSERT_TRUE(held);
        bool got = false;
        asio::io_context doomed;
        asio::co_spawn(
            doomed,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await lock.lock();
                got = true;
            },
            asio::detached);
        doomed.run_for(10ms);
        EXPECT_FALSE(got);
    }
    held.reset();  // with the parked waiter still queued this would wake freed memory
    asio::io_context after;
    bool got = false;
    asio::co_spawn(
        after,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            got = true;
        },
        asio::detached);
    after.run();
    EXPECT_TRUE(got);
}

}  // namespace
}  // namespace bookglass::net
