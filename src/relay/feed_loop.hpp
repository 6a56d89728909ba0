// What every relay feed does around its connections: the reconnect loop (stop check, attempt,
// disconnect, fixed wait), the one way a feed learns to stop, and the watch that interrupts a
// connection being served when it must stop. The WebSocket L2 feed and the LULD feed use it, and
// the QUIC feed plugs in the same way: a transport only writes its attempt (connect, subscribe,
// receive until the end) and its log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "core/market.hpp"
#include "net/resync_requests.hpp"
#include "net/watch.hpp"

namespace bookglass::relay {

using Clock = std::chrono::steady_clock;

// How a feed learns that it must stop: the runner's `shutdown` watch (true, or its sender gone,
// means stop), or for a feed that has none a condition looked at every `poll` (the LULD feed:
// its receiver gone). Copies watch the same source.
class StopSignal {
public:
    explicit StopSignal(net::WatchReceiver shutdown);
    StopSignal(std::function<bool()> condition, Clock::duration poll);

    bool requested() const;

    // Completes once stop is requested (at once if it already is). Cancellable, so it can sit on
    // one side of `||`.
    boost::asio::awaitable<void> wait() const;

private:
    std::optional<net::WatchReceiver> shutdown_;
    std::function<bool()> condition_;
    Clock::duration poll_{};
};

// Waits `delay`; true when stop was requested first (or already).
boost::asio::awaitable<bool> sleep_unless_stopped(const StopSignal& stop, Clock::duration delay);

// What one attempt (connect, subscribe, receive until the end) came to.
enum class AttemptEnd {
    Lost,        // failed, refused, closed or lost: the disconnect line, the wait, again
    RetryQuiet,  // the wait and again, without the disconnect line (a request that failed)
    Again,       // again at once (the LULD feed, switched off)
    Resync,      // closed for a fresh book: again at once, and still connected meanwhile
    Finished,    // stop asked for, or nobody listens any more: the task ends
};

struct FeedLoop {
    StopSignal stop;
    Flag connected;
    Clock::duration retry_delay;
    std::function<void()> log_stopped;       // stop found before an attempt
    std::function<void()> log_disconnected;  // after a lost connection, before the wait
    std::function<void()> log_resync;        // after a connection closed for a fresh book
};

// Runs attempts until one finishes or stop is requested between them. After a lost connection
// the connected flag goes false, the disconnect line is logged and the loop waits `retry_delay`
// (fixed, no back-off, ended early by stop). After a resync it connects again at once, and the
// flag stays: a resync is not a disconnect.
boost::asio::awaitable<void> run_feed_loop(
    FeedLoop loop, std::function<boost::asio::awaitable<AttemptEnd>()> attempt);

// A relay feed's loop with its three log lines, "{label} task: shutdown before connect for
// {symbol}", "{label} disconnected for {symbol}, reconnecting in {delay_text}..." and "{label}
// resync for {symbol}, reconnecting now". The delay's wording stays whatever the delay is:
// tests shorten the delay, not the text.
FeedLoop relay_feed_loop(StopSignal stop,
                         Flag connected,
                         Clock::duration retry_delay,
                         spdlog::logger& log,
                         std::string_view label,
                         std::string_view delay_text,
                         std::string symbol);

// A connection can go silent without closing (a proxy or a path that stops forwarding): the
// book on screen would then look live forever. Liveness is about the connection, not about
// updates: after `ping_after` without a byte the connection is pinged, and when `lost_after`
// more pass without one it is given up. A quiet but healthy relay answers the ping.
struct Liveness {
    Clock::duration ping_after = std::chrono::seconds{15};
    Clock::duration lost_after = std::chrono::seconds{15};
    std::function<Clock::time_point()> last_received;
    std::function<boost::asio::awaitable<void>()> ping;
};

// A request that may have to wait until the connection is up: the relay sends LULD bands only
// on a connection that asked for them, and a user who switches the LULD display on while
// connected must not wait for the next reconnect. `wanted` is looked at every `poll`; once it
// holds, `send` runs once on the connection's executor.
struct LateRequest {
    std::function<bool()> wanted;
    std::function<boost::asio::awaitable<void>()> send;
    Clock::duration poll = std::chrono::seconds{1};
};

// A fresh book asked for while a connection is served (the `r` key, or a gap found while the
// last resync is too recent): the watch interrupts the connection once `limit` allows.
struct ResyncWatch {
    net::WatchReceiver requests;  // sees only requests made since the connection began
    net::ResyncLimit* limit;      // the feed's; outlives the watch
};

// Beside one connection being served: calls `interrupt` once `stop` is requested, once the
// connection is found silent (with `liveness`), or once a resync is due (with `resync`), from
// the executor it was started on (the connection's own). Destroying the watch ends it without a
// call; so the connection must outlive the watch, never the other way round.
// With `late`, it also sends that request when it becomes wanted.
class ConnectionWatch {
public:
    ConnectionWatch(const boost::asio::any_io_executor& ex,
                    StopSignal stop,
                    std::function<void()> interrupt,
                    std::optional<Liveness> liveness = std::nullopt,
                    std::optional<LateRequest> late = std::nullopt,
                    std::optional<ResyncWatch> resync = std::nullopt);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // True once the watch has called `interrupt`.
    bool fired() const;

    // True when it did so because the connection went silent (not because of stop).
    bool silent() const;

    // True when it did so for a resync (not because of stop).
    bool resync() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace bookglass::relay
