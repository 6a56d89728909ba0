/*
 * Carries resync requests over a watch channel and turns them into permission to resync. Both the
 * waiting and the polling form first record a request in `limit.owed`, then test the interval; the
 * caller's made() clears it.
 */
#include "net/resync_requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookglass::net {

namespace asio = boost::asio;

ResyncRequests::ResyncRequests()
    : sender_(std::make_shared<WatchSender>(make_watch(false).first)) {}

void ResyncRequests::request() const {
    sender_->send(true);
}

WatchReceiver ResyncRequests::subscribe() const {
    return sender_->subscribe();
}

asio::awaitable<void> next_allowed_resync(WatchReceiver& requests, ResyncLimit& limit) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    if (!limit.owed) {
        const bool requested = co_await requests.changed();
        auto state = co_await asio::this_coro::cancellation_state;
        // Checked before `owed` is set, so that a wait cancelled by the other side of a race is
        // not taken for a request.
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        if (!requested) {
            // Nobody can ask any more: wait for the cancellation that ends this wait.
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        // Set before the timer wait: if that is cancelled, the next call skips changed() and goes
        // straight to the timer.
        limit.owed = true;
    }
    // With the last resync at 10 s and a 5 s interval, a request at 12 s waits until 15 s; one at
    // 20 s does not wait.
    timer.expires_at(limit.next_allowed(std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool resync_due(WatchReceiver& requests,
                ResyncLimit& limit,
                std::chrono::steady_clock::time_point now) {
    if (!limit.owed && requests.has_changed()) {
        requests.borrow_and_update();
        limit.owed = true;
    }
    return limit.owed && limit.allows(now);
}

}  // namespace bookglass::net
