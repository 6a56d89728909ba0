/*
 * Checks a set of worker threads through the executors it hands out: which thread runs the work,
 * and what happens to unfinished coroutines on shutdown. Work is started on an executor, and
 * promises or futures bring thread ids and results back to the test thread, which runs no handlers
 * itself. The last test holds only a weak pointer into a suspended coroutine, so it can tell from
 * outside when that coroutine's frame is gone.
 */
#include "net/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/channel.hpp"

namespace bookglass::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Blocks until the posted handler has run, which keeps the captured promise in scope for it.
// Calling this from the executor's own single thread would wait forever.
std::thread::id thread_of(const asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(Runtime, HandsOutItsWorkersInTurnEachOnItsOwnThread) {
    Runtime rt{2};
    ASSERT_EQ(rt.size(), 2u);
    const auto first = rt.executor();
    const auto second = rt.executor();
    const auto third = rt.executor();
    EXPECT_NE(thread_of(first), thread_of(second));
    // With two workers, calls one, two and three yield the first, the second and the first again.
    EXPECT_EQ(thread_of(first), thread_of(third));
    EXPECT_NE(thread_of(first), std::this_thread::get_id());
}

// A feed and its pumps hand records over many times; on one worker every hand-off stays on
// that worker's thread, however often the consumer parks and is woken.
TEST(Runtime, TasksOnOneWorkerNeverChangeThread) {
    Runtime rt{2};
    const auto worker = rt.executor();
    auto [tx, rx] = make_channel<int>(4);
    // The lambda captures nothing and takes its channel end by value, so the coroutine frame owns
    // the sender and releases it when the coroutine finishes.
    auto producer = [](Sender<int> out) -> asio::awaitable<std::set<std::thread::id>> {
        std::set<std::thread::id> seen;
        for (int i = 0; i < 1000; ++i) {
            seen.insert(std::this_thread::get_id());
            auto sending = out.send(i);
            co_await std::move(sending);
        }
        co_return seen;
    };
    auto consumer = [](Receiver<int> in) -> asio::awaitable<std::set<std::thread::id>> {
        std::set<std::thread::id> seen;
        int expected = 0;
        // An empty result ends the loop, and it comes once the producer's sender is gone. The
        // running counter catches lost, repeated or reordered values.
        while (auto v = co_await in.recv()) {
            EXPECT_EQ(*v, expected++);
            seen.insert(std::this_thread::get_id());
        }
        EXPECT_EQ(expected, 1000);
        co_return seen;
    };
    auto consumed = asio::co_spawn(worker, consumer(std::move(rx)), asio::use_future);
    auto produced = asio::co_spawn(worker, producer(std::move(tx)), asio::use_future);
    const auto producer_threads = produced.get();
    const auto consumer_threads = consumed.get();
    ASSERT_EQ(producer_threads.size(), 1u);
    EXPECT_EQ(producer_threads, consumer_threads);
}

// Tasks parked on one worker may own objects of another worker's context (a timer here);
// stopping destroys them, while every context still exists.
TEST(Runtime, StopDestroysTasksParkedAcrossWorkers) {
    Runtime rt{2};
    const auto a = rt.executor();
    const auto b = rt.executor();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::promise<void> parked;
    auto task = [](asio::any_io_executor other, std::shared_ptr<int> keep,
                   std::promise<void>& ready) -> asio::awaitable<void> {
        // The coroutine runs on one worker while its timer belongs to the other, and an hour is
        // far longer than the test lasts.
        asio::steady_timer timer{other, 1h};
        ready.set_value();
        co_await timer.async_wait(asio::use_awaitable);
        ++*keep;
    };
    // Moving the pointer leaves the coroutine as its only owner, so the weak pointer expires
    // exactly when the frame is destroyed.
    asio::co_spawn(a, task(b, std::move(held), parked), asio::detached);
    parked.get_future().wait();
    EXPECT_FALSE(watch.expired());
    rt.stop();
    EXPECT_TRUE(watch.expired()) << "the parked task was not destroyed";
}

}  // namespace
}  // namespace bookglass::net
