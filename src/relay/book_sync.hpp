// What keeps a relay feed's book right whatever the path does to its envelopes, shared by both
// relay transports: envelopes applied in the relay's order (relay/sequencer), a new book per
// connection, and a confirmed gap turned into a stale mark, one warning and a resync (a new
// connection, whose snapshot replaces the book), at most one per net::resync_interval.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "core/market.hpp"
#include "net/resync_requests.hpp"
#include "relay/feed_loop.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay/sequencer.hpp"

namespace bookglass::relay {

class BookSync {
public:
    using Clock = std::chrono::steady_clock;

    // The transport's wording: `gap_label` begins the gap warning ("L2 QUIC", "L2"), `label`
    // the other lines ("L2 QUIC", "L2 WS"). `window` is its reorder window.
    BookSync(Cell<Staleness> stale,
             net::ResyncRequests requests,
             spdlog::logger& logger,
             std::string gap_label,
             std::string label,
             std::string symbol,
             Sequencer::Window window);

    // A new connection: its numbering and its book start afresh.
    void begin_connection();

    // Decides on one decoded envelope (Sequencer::offer); a repeat is counted and logged here.
    // An envelope to apply is dispatched by the caller, after the Reset record when
    // begins_book() says so; then, when has_released(), apply_released() follows. The hot path
    // is the caller's own coroutine: no frame is added per envelope.
    Sequencer::Verdict offer(L2Envelope& envelope, Clock::time_point now, bool on_stream = false);

    // True (once per connection) when `message` begins the connection's book: the caller sends
    // the Reset record first. The reset is counted in the staleness cell.
    bool begins_book(const L2Message& message);

    // True when `message` names another symbol than the feed's (case aside): it is counted,
    // reported now and then (at most one WARN per 10 s) and must not be dispatched. It still
    // went through offer(): the relay numbered it, so dropping it earlier would make a gap.
    bool is_foreign(const L2Message& message, Clock::time_point now);

    std::uint64_t foreign() const { return foreign_; }

    bool has_released() const { return sequencer_.has_ready(); }

    // Dispatches what the sequencer released, in order. Yields true when the feed must end (a
    // receiver it depends on is gone).
    boost::asio::awaitable<bool> apply_released(RelayFeedSenders& senders);

    // When the reorder window runs out, while something waits in it.
    std::optional<Clock::time_point> deadline() const { return sequencer_.deadline(); }

    // Nothing more came by deadline(): the holes are confirmed (apply_released() follows).
    void expire(Clock::time_point now) { sequencer_.expire(now); }

    // After offer() or expire(): when they confirmed a gap, marks the book stale (for
    // `reason`, unless the relay renumbered) and logs the gap warning. Yields true when a
    // resync may run now; when the last one is too recent, one is requested for later.
    bool gap_wants_resync(Clock::time_point now, StaleReason reason);

    // Logs the resync about to be made and starts its interval.
    void resyncing(Clock::time_point now, bool on_request);

    // For the connection's watch: requests made from now on, and the limit they wait for.
    ResyncWatch resync_watch();

private:
    Cell<Staleness> stale_;
    net::ResyncRequests requests_;
    net::ResyncLimit limit_;
    spdlog::logger* logger_;
    std::string gap_label_;
    std::string label_;
    std::string symbol_;
    Sequencer::Window window_;
    Sequencer sequencer_;
    bool book_started_ = false;
    bool warned_this_connection_ = false;
    std::uint64_t foreign_ = 0;  // over every connection
    std::optional<Clock::time_point> foreign_warned_;
};

}  // namespace bookglass::relay
