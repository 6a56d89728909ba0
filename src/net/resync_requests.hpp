// How a feed is asked for a fresh book, and how often it may fetch one. The `r` key asks from
// the interface's thread; a feed that found a gap asks itself when it may not resync yet. One
// request or many before the feed acts are one resync. At most one resync per `interval`: a
// book that keeps breaking must not turn into a reconnect storm against the relay or the TWS.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/watch.hpp"

namespace bookglass::net {

inline constexpr auto resync_interval = std::chrono::seconds{5};

// Copies share one signal. Any thread.
class ResyncRequests {
public:
    ResyncRequests();

    void request() const;

    // Sees only requests made from now on.
    WatchReceiver subscribe() const;

private:
    std::shared_ptr<WatchSender> sender_;
};

// When the last resync was made; the next may follow `interval` later. `owed` holds a request
// taken but not yet served, so that a wait cut short by something else does not lose it.
struct ResyncLimit {
    std::chrono::steady_clock::duration interval = resync_interval;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool owed = false;

    // The resync is being made now.
    void made(std::chrono::steady_clock::time_point now) {
        last = now;
        owed = false;
    }

    std::chrono::steady_clock::time_point next_allowed(
        std::chrono::steady_clock::time_point now) const {
        return last && *last + interval > now ? *last + interval : now;
    }

    bool allows(std::chrono::steady_clock::time_point now) const {
        return next_allowed(now) <= now;
    }
};

// Completes once a resync is owed (a request newer than `requests` has seen, or one already
// owed) and `limit` allows it, waiting until it does; the caller then makes it and calls
// limit.made(). Never completes while nothing is owed and the requests' sender is gone.
// Cancellable, so it can sit on one side of `||`; both arguments must outlive the wait.
boost::asio::awaitable<void> next_allowed_resync(WatchReceiver& requests, ResyncLimit& limit);

// Without waiting: takes a request made since the last look, and says whether a resync is owed
// and allowed at `now`. For a loop that may never wait while work keeps coming.
bool resync_due(WatchReceiver& requests,
                ResyncLimit& limit,
                std::chrono::steady_clock::time_point now);

}  // namespace bookglass::net
