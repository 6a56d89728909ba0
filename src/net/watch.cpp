/*
 * Senders and receivers share one mutex-guarded state, and a version counter rather than the
 * boolean tells a receiver that something was sent. A send updates value and version, then
 * completes the parked waits; a receiver compares the version with its own seen_. Each wait leaves
 * the shared list under the mutex, and its completion runs after the mutex is released.
 */
#include "net/watch.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookglass::net {

namespace detail {

void WatchState::wake_all(bool changed) {
    std::vector<Parked> woken;
    {
        std::lock_guard lock{mutex};
        // Emptying the list under the lock decides the race with cancellation: whoever takes a
        // waiter out completes it, so none completes twice.
        woken.swap(waiters);
    }
    for (auto& p : woken) {
        p.waiter->complete(changed);
    }
}

}  // namespace detail

WatchSender& WatchSender::operator=(WatchSender&& other) noexcept {
    if (this != &other) {
        // Waits on the old state end with false before this sender takes over the other one.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

WatchSender::~WatchSender() {
    release();
}

void WatchSender::send(bool value) {
    {
        std::lock_guard lock{state_->mutex};
        state_->value = value;
        ++state_->version;
    }
    state_->wake_all(true);
}

WatchReceiver WatchSender::subscribe() const {
    std::lock_guard lock{state_->mutex};
    // Starts at the current version, so only later sends count as changes.
    return WatchReceiver{state_, state_->version};
}

void WatchSender::release() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock{state_->mutex};
        // Set before waking: a wait not yet parked sees the flag, and one already parked is in the
        // list.
        state_->sender_alive = false;
    }
    state_->wake_all(false);
    state_.reset();
}

bool WatchReceiver::borrow() const {
    std::lock_guard lock{state_->mutex};
    return state_->value;
}

bool WatchReceiver::borrow_and_update() {
    std::lock_guard lock{state_->mutex};
    seen_ = state_->version;
    return state_->value;
}

bool WatchReceiver::has_changed() const {
    std::lock_guard lock{state_->mutex};
    return state_->version != seen_;
}

bool WatchReceiver::has_sender() const {
    std::lock_guard lock{state_->mutex};
    return state_->sender_alive;
}

boost::asio::awaitable<bool> WatchReceiver::changed() {
    auto state = state_;
    {
        std::lock_guard lock{state->mutex};
        // Tested before sender_alive, so a last value sent just before the sender went is still
        // reported.
        if (state->version != seen_) {
            seen_ = state->version;
            co_return true;
        }
        if (!state->sender_alive) {
            co_return false;
        }
    }
    // A named closure: g++ 12 destroys a closure temporary written inside a co_await
    // expression twice, which here would drop one reference to the shared state too many.
    auto park = [state, seen = seen_](auto handler) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock{state->mutex};
        // The mutex was free since the first check. If seen is 2 and a send made the version 3
        // meanwhile, parking now would miss that wake-up.
        if (state->version != seen || !state->sender_alive) {
            const bool result = state->version != seen;
            lock.unlock();
            detail::WaiterImpl<bool, Handler>{std::move(handler)}.complete(result);
            return;
        }
        const auto id = state->next_id++;
        if (slot.is_connected()) {
            // Finds the waiter by id because erasures shift positions; if a wake took it first,
            // nothing is left to do.
            slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
                auto s = weak.lock();
                if (!s) {
                    return;
                }
                std::unique_ptr<detail::Waiter<bool>> w;
                {
                    std::lock_guard l{s->mutex};
                    for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                        if (it->id == id) {
                            w = std::move(it->waiter);
                            s->waiters.erase(it);
                            break;
                        }
                    }
                }
                if (w) {
                    w->complete(false);
                }
            });
        }
        state->waiters.push_back(
            {id, std::make_unique<detail::WaiterImpl<bool, Handler>>(std::move(handler))});
    };
    const bool changed =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            std::move(park), boost::asio::use_awaitable);
    if (changed) {
        std::lock_guard lock{state->mutex};
        // Takes the version at resumption, so sends 4 and 5 arriving before it count as one
        // change.
        seen_ = state->version;
    }
    co_return changed;
}

std::pair<WatchSender, WatchReceiver> make_watch(bool initial) {
    auto state = std::make_shared<detail::WatchState>();
    state->value = initial;
    // Version and seen both start at 0, so the initial value is no change.
    return {WatchSender{state}, WatchReceiver{state, 0}};
}

}  // namespace bookglass::net
