// A lock a coroutine may hold across waits, for tasks that all run on one executor (one worker
// thread): no atomics, no mutex. Waiters get the lock in arrival order. Not thread-safe: lock
// and release only from coroutines on the executor its users share.
#pragma once

#include <chrono>
#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookglass::net {

class AsyncLock {
public:
    // Releases the lock when destroyed, handing it straight to the first waiter.
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}

        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (lock_ != nullptr) {
                lock_->release();
            }
        }

    private:
        AsyncLock* lock_;
    };

private:
    // A parked waiter is a timer that never expires; handing over is a cancel. A waiter whose
    // coroutine is destroyed while parked (the runtime going away) takes itself off the queue.
    struct Parked {
        AsyncLock& lock;
        boost::asio::steady_timer timer;
        bool granted = false;
        std::list<Parked*>::iterator place{};

        ~Parked() {
            if (!granted) {
                lock.waiters_.erase(place);
            }
        }
    };

public:
    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    boost::asio::awaitable<Guard> lock() {
        if (!locked_) {
            locked_ = true;
            co_return Guard{this};
        }
        const auto ex = co_await boost::asio::this_coro::executor;
        Parked parked{*this,
                      boost::asio::steady_timer{ex, boost::asio::steady_timer::time_point::max()}};
        parked.place = waiters_.insert(waiters_.end(), &parked);
        while (!parked.granted) {
            auto [ignored] =
                co_await parked.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ignored;
        }
        co_return Guard{this};
    }

private:
    void release() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The lock stays taken: it passes to the first waiter.
        Parked* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
    }

    bool locked_ = false;
    std::list<Parked*> waiters_;
};

}  // namespace bookglass::net
