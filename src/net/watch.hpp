// A watch signal of one boolean: one sender, many receivers. Receivers read the latest value at
// any time and wait for a change; a wait also completes when the sender is gone. Used for a
// runner's `shutdown` (false = run, true = stop). Thread-safe; waits support cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/channel.hpp"

namespace bookglass::net {

namespace detail {

struct WatchState {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;

    struct Parked {
        std::uint64_t id;
        std::unique_ptr<Waiter<bool>> waiter;
    };

    std::vector<Parked> waiters;
    std::uint64_t next_id = 1;

    void wake_all(bool changed);
};

}  // namespace detail

class WatchReceiver;

class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender();

    // Stores the value and wakes every waiting receiver (even when the value is the same).
    void send(bool value);

    WatchReceiver subscribe() const;

private:
    friend std::pair<WatchSender, WatchReceiver> make_watch(bool initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

    void release();

    std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
public:
    // The latest value, without marking it seen.
    bool borrow() const;

    // The latest value, marking it seen.
    bool borrow_and_update();

    // Completes with true when a value newer than the last seen one exists (at once if one
    // already does) and marks it seen; with false when the sender is gone or the wait was
    // cancelled.
    boost::asio::awaitable<bool> changed();

    bool has_sender() const;

    // True when a value newer than the last seen one exists, without marking it seen.
    bool has_changed() const;

private:
    friend class WatchSender;
    friend std::pair<WatchSender, WatchReceiver> make_watch(bool initial);

    WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState> state_;
    std::uint64_t seen_ = 0;
};

std::pair<WatchSender, WatchReceiver> make_watch(bool initial);

}  // namespace bookglass::net
