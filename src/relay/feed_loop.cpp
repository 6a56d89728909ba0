/*
 * Keeps a feed going by running connection attempts one after another until one reports it is
 * finished or a stop is requested. How an attempt ended decides whether the next starts at once or
 * after a delay, and a stop cuts that delay short. While a connection is open, a watch beside it
 * races the stop, silence and resync conditions and calls the owner's interrupt for the first that
 * really comes. The watch and its owner share a state block that outlives the owner, because
 * cancelled coroutines finish later.
 */
#include "relay/feed_loop.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookglass::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The races below are built in named locals and then awaited: g++ 12 mishandles temporaries
// inside a co_await expression (net/channel.hpp has its one proven case), and an awaitable `||`
// of temporaries is kept out of it.

StopSignal::StopSignal(net::WatchReceiver shutdown) : shutdown_(std::move(shutdown)) {}

// Without a watch channel the condition is polled, so wait() may notice a stop up to one `poll`
// after it became true.
StopSignal::StopSignal(std::function<bool()> condition, Clock::duration poll)
    : condition_(std::move(condition)), poll_(poll) {}

bool StopSignal::requested() const {
    if (shutdown_) {
        // The runner only ever sets true; a runner that has gone without saying so counts too.
        return shutdown_->borrow() || !shutdown_->has_sender();
    }
    return condition_ && condition_();
}

// Returns on a stop but also when cancelled, so a return alone does not prove a stop: a caller
// that can be cancelled checks requested() afterwards, as watch() does.
asio::awaitable<void> StopSignal::wait() const {
    if (shutdown_) {
        auto watch = *shutdown_;
        for (;;) {
            if (watch.borrow() || !watch.has_sender()) {
                co_return;
            }
            const bool changed = co_await watch.changed();
            // changed() can come back because this wait was cancelled; without this test the loop
            // would go on waiting after its race was decided.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none || !changed) {
                co_return;
            }
        }
    }
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        if (requested()) {
            co_return;
        }
        timer.expires_after(poll_);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;  // cancelled
        }
    }
}

// Yields true when the stop came first or was already there, false when the full delay passed. The
// result is the index of the race's winner, so the stop has to stay the left operand.
asio::awaitable<bool> sleep_unless_stopped(const StopSignal& stop, Clock::duration delay) {
    if (stop.requested()) {
        co_return true;
    }
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(delay);
    auto stopping = stop.wait();
    auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = std::move(stopping) || std::move(sleeping);
    const auto woke = co_await std::move(first);
    co_return woke.index() == 0;
}

asio::awaitable<void> run_feed_loop(FeedLoop loop,
                                    std::function<asio::awaitable<AttemptEnd>()> attempt) {
    for (;;) {
        if (loop.stop.requested()) {
            if (loop.log_stopped) {
                loop.log_stopped();
            }
            co_return;
        }
        const auto end = co_await attempt();
        if (end == AttemptEnd::Finished) {
            co_return;
        }
        // Retries at once, with no log line and the connected flag left as it is.
        if (end == AttemptEnd::Again) {
            continue;
        }
        if (end == AttemptEnd::Resync) {
            if (loop.log_resync) {
                loop.log_resync();
            }
            continue;
        }
        if (end == AttemptEnd::Lost) {
            loop.connected->store(false, std::memory_order_relaxed);
            // Asked again here so that a connection lost during shutdown does not log that it is
            // reconnecting.
            if (loop.stop.requested()) {
                co_return;
            }
            loop.log_disconnected();
        }
        // Reached after a lost connection and by any end not handled above; the latter waits the
        // same delay without a log line or a change to the flag.
        if (co_await sleep_unless_stopped(loop.stop, loop.retry_delay)) {
            co_return;
        }
    }
}

// Shared by the watch object and its coroutines. The fields are plain and unsynchronised, so the
// object must be used and destroyed where its executor runs them. There are two signals because a
// cancellation slot holds one handler at a time.
struct ConnectionWatch::State {
    asio::cancellation_signal cancel;
    asio::cancellation_signal cancel_late;
    std::function<void()> interrupt;
    std::optional<Liveness> liveness;
    bool alive = true;
    bool fired = false;
    bool silent = false;
    bool resync = false;
};

namespace {

// Completes when the connection has been silent for ping_after + lost_after, pinging it once
// on the way; a byte received meanwhile starts the count again.
asio::awaitable<void> until_silent(Liveness liveness) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    std::optional<Clock::time_point> pinged_after;  // the silence a ping was sent for
    for (;;) {
        const auto heard = liveness.last_received();
        const auto now = Clock::now();
        if (now - heard >= liveness.ping_after + liveness.lost_after) {
            co_return;
        }
        if (now - heard >= liveness.ping_after) {
            // The time last heard identifies a silence, so an equal value means this one has had
            // its ping.
            if (pinged_after != heard) {
                pinged_after = heard;
                co_await liveness.ping();
            }
            // Counted from the last byte, not from the ping. With ping_after 5 s and lost_after 3
            // s, silence from 0 pings at 5 and ends at 8; a byte at 6 makes the wake at 8 see 2 s
            // of silence and sleep until 11.
            timer.expires_at(heard + liveness.ping_after + liveness.lost_after);
        } else {
            timer.expires_at(heard + liveness.ping_after);
        }
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;  // cancelled
        }
    }
}

// Stands in for a condition a watch does not have: ends only when cancelled.
asio::awaitable<void> never() {
    asio::steady_timer timer{co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max()};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Interrupts at most once. A missing condition is replaced by a wait that does not end by itself,
// so the winner's index keeps its meaning: 0 stop, 1 silence, 2 resync.
asio::awaitable<void> watch(std::shared_ptr<ConnectionWatch::State> state,
                            StopSignal stop,
                            std::optional<ResyncWatch> resync) {
    auto waiting = stop.wait();
    auto listening = state->liveness ? until_silent(*state->liveness) : never();
    // `resync` lives in this frame, so the wait may hold on to its receiver.
    auto resyncing = resync ? net::next_allowed_resync(resync->requests, *resync->limit) : never();
    auto first = std::move(waiting) || std::move(listening) || std::move(resyncing);
    const auto which = (co_await std::move(first)).index();
    // A cancelled wait also returns; only a live watch whose stop, silence or resync really
    // came interrupts. Stop wins over the others.
    if (!state->alive || (which == 0 && !stop.requested())) {
        co_return;
    }
    const bool stopping = stop.requested();
    state->silent = which == 1 && !stopping;
    state->resync = which == 2 && !stopping;
    // The reason is stored before interrupt() runs, so code it wakes can already read it.
    state->fired = true;
    state->interrupt();
}

// Asks wanted() straight away, then once per poll, and sends a single time.
asio::awaitable<void> send_when_wanted(std::shared_ptr<ConnectionWatch::State> state,
                                       LateRequest late) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (!late.wanted()) {
        timer.expires_after(late.poll);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Tested before wanted() is called again, since the connection it asks about may be gone
        // with the watch.
        if (ec || !state->alive) {
            co_return;
        }
    }
    if (state->alive) {
        co_await late.send();
    }
}

}  // namespace

ConnectionWatch::ConnectionWatch(const asio::any_io_executor& ex,
                                 StopSignal stop,
                                 std::function<void()> interrupt,
                                 std::optional<Liveness> liveness,
                                 std::optional<LateRequest> late,
                                 std::optional<ResyncWatch> resync)
    : state_(std::make_shared<State>()) {
    // Both must be in place before the spawn below, as watch() reads them from the state.
    state_->interrupt = std::move(interrupt);
    state_->liveness = std::move(liveness);
    // The completion handler keeps the state alive: a cancelled wait still touches its slot
    // after this object is gone.
    asio::co_spawn(ex, watch(state_, std::move(stop), std::move(resync)),
                   asio::bind_cancellation_slot(state_->cancel.slot(),
                                                [state = state_](std::exception_ptr) {}));
    if (late) {
        asio::co_spawn(ex, send_when_wanted(state_, std::move(*late)),
                       asio::bind_cancellation_slot(state_->cancel_late.slot(),
                                                    [state = state_](std::exception_ptr) {}));
    }
}

// True with neither silent() nor resync() set means that a stop caused the interrupt.
bool ConnectionWatch::fired() const {
    return state_->fired;
}

bool ConnectionWatch::silent() const {
    return state_->silent;
}

bool ConnectionWatch::resync() const {
    return state_->resync;
}

ConnectionWatch::~ConnectionWatch() {
    // Cleared before the signals are emitted, so a coroutine woken by them finds the watch dead
    // and does not call interrupt().
    state_->alive = false;
    state_->cancel.emit(asio::cancellation_type::terminal);
    state_->cancel_late.emit(asio::cancellation_type::terminal);
}

// The handlers keep a reference to `log` and views of `label` and `delay_text`, which must outlive
// the loop; `symbol` is copied. `delay_text` is just wording and has to be kept in step with
// `retry_delay` by the caller.
FeedLoop relay_feed_loop(StopSignal stop,
                         Flag connected,
                         Clock::duration retry_delay,
                         spdlog::logger& log,
                         std::string_view label,
                         std::string_view delay_text,
                         std::string symbol) {
    return FeedLoop{
        .stop = std::move(stop),
        .connected = std::move(connected),
        .retry_delay = retry_delay,
        .log_stopped =
            [&log, label, symbol] {
                log.info("{} task: shutdown before connect for {}", label, symbol);
            },
        .log_disconnected =
            [&log, label, delay_text, symbol] {
                log.info("{} disconnected for {}, reconnecting in {}...", label, symbol,
                         delay_text);
            },
        .log_resync = [&log, label,
                       symbol] { log.info("{} resync for {}, reconnecting now", label, symbol); },
    };
}

}  // namespace bookglass::relay
