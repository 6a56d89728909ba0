// The reconnect loop every relay feed runs, with scripted attempts: what follows each kind of
// end, how stop cuts a wait short, and the watch that interrupts a connection being served.
#include "relay/feed_loop.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/runtime.hpp"

namespace bookglass::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Script {
    std::vector<AttemptEnd> ends;  // one per attempt; past the end the attempt finishes
    std::vector<std::string> events;
    std::size_t next = 0;
};

// Runs the loop with `script`'s attempts; the connected flag is set at each attempt, as a
// feed does once subscribed.
std::vector<std::string> run(Script& script, StopSignal stop, Clock::duration delay = 1ms) {
    net::Runtime rt{1};
    auto connected = make_flag(false);
    FeedLoop loop{
        .stop = std::move(stop),
        .connected = connected,
        .retry_delay = delay,
        .log_stopped = [&] { script.events.push_back("stopped"); },
        .log_disconnected =
            [&] {
                script.events.push_back(connected->load() ? "disconnected while connected"
                                                          : "disconnected");
            },
    };
    auto attempt = [&]() -> asio::awaitable<AttemptEnd> {
        connected->store(true);
        const auto end =
            script.next < script.ends.size() ? script.ends[script.next] : AttemptEnd::Finished;
        ++script.next;
        script.events.push_back("attempt");
        co_return end;
    };
    auto done =
        asio::co_spawn(rt.executor(), run_feed_loop(std::move(loop), attempt), asio::use_future);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    return script.events;
}

TEST(FeedLoop, EachEndLeadsToItsNextStep) {
    auto [shutdown, rx] = net::make_watch(false);
    Script script{{AttemptEnd::Lost, AttemptEnd::RetryQuiet, AttemptEnd::Again}};
    const auto events = run(script, StopSignal{rx});
    // Lost: the flag goes down before the line; RetryQuiet and Again say nothing; the fourth
    // attempt finishes the task.
    EXPECT_EQ(events, (std::vector<std::string>{"attempt", "disconnected", "attempt", "attempt",
                                                "attempt"}));
}

TEST(FeedLoop, StopEndsTheLoopBeforeAnAttemptAndDuringTheWait) {
    {
        auto [shutdown, rx] = net::make_watch(true);
        Script script{{AttemptEnd::Lost}};
        EXPECT_EQ(run(script, StopSignal{rx}), std::vector<std::string>{"stopped"});
    }
    {
        // A runner gone without a word counts as stop too.
        auto [shutdown, rx] = net::make_watch(false);
        { auto gone = std::move(shutdown); }
        Script script{{AttemptEnd::Lost}};
        EXPECT_EQ(run(script, StopSignal{rx}), std::vector<std::string>{"stopped"});
    }
    {
        // An hour's wait after a lost connection, cut short by stop from another thread.
        auto [shutdown, rx] = net::make_watch(false);
        Script script{{AttemptEnd::RetryQuiet, AttemptEnd::Lost}};
        std::thread stopper{[&shutdown] {
            std::this_thread::sleep_for(50ms);
            shutdown.send(true);
        }};
        EXPECT_EQ(run(script, StopSignal{rx}, 1h), std::vector<std::string>{"attempt"});
        stopper.join();
    }
}

TEST(FeedLoop, APolledConditionStopsAFeedWithoutAWatch) {
    // The LULD feed's stop: its receiver gone, here after the second attempt. A stop found
    // after a lost connection ends the loop without the disconnect line.
    Script script{{AttemptEnd::Lost, AttemptEnd::Lost, AttemptEnd::Lost}};
    const StopSignal stop{[&script] { return script.next >= 2; }, 1ms};
    EXPECT_EQ(run(script, stop), (std::vector<std::string>{"attempt", "disconnected", "attempt"}));
}

TEST(ConnectionWatch, InterruptsOnceStopComesAndNeverAfterItIsGone) {
    net::Runtime rt{1};
    const auto ex = rt.executor();
    auto [shutdown, rx] = net::make_watch(false);
    std::atomic<int> interrupts{0};
    auto on_worker = [&](auto f) {
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                f();
                co_return;
            },
            asio::use_future)
            .get();
    };

    std::unique_ptr<ConnectionWatch> watch;
    on_worker([&] {
        watch = std::make_unique<ConnectionWatch>(ex, StopSignal{rx}, [&] { ++interrupts; });
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(interrupts.load(), 0);
    shutdown.send(true);
    for (int i = 0; i < 1000 && interrupts.load() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(interrupts.load(), 1);
    on_worker([&] {
        EXPECT_TRUE(watch->fired());
        watch.reset();
    });

    // A watch destroyed before its stop never calls back.
    auto [shutdown2, rx2] = net::make_watch(false);
    on_worker([&] {
        watch = std::make_unique<ConnectionWatch>(ex, StopSignal{rx2}, [&] { interrupts += 10; });
    });
    on_worker([&] { watch.reset(); });
    shutdown2.send(true);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(interrupts.load(), 1);
}

}  // namespace
}  // namespace bookglass::relay
