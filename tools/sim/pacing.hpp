// How the simulator's writers pace what they send, on every endpoint: the send mode a server is
// given and the turns it implies.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "sim/publisher.hpp"

namespace bookglass::sim {

// How market messages go out.
enum class SendMode {
    // Every 10 ms, all that is due in one socket write: the most a loopback client can take.
    Batched,
    // Each message in its own frame and its own socket write as soon as it is due, with depth
    // updates paced evenly at the rate: what a live relay does with Nagle off, so the client
    // pays one packet per message.
    PerMessage,
};

// How a writer paces its turns. Batched: a tick's worth at a time. Per message: each message as
// soon as it is due.
struct Pacing {
    // Batched sends go out once per tick: at 200,000 updates a second that is 2,000 messages a
    // write.
    static constexpr std::chrono::milliseconds tick{10};
    // Market steps a per-message writer takes per turn: enough to keep up at any rate, few enough
    // that control messages and stop() are never kept waiting behind a burst.
    static constexpr std::size_t per_message_steps = 64;
    // A batched turn's bound, for absurd rates: 20 million steps a second, a few dozen megabytes
    // a write.
    static constexpr std::size_t batched_steps = 200'000;

    explicit Pacing(SendMode mode) : per_message(mode == SendMode::PerMessage) {}

    bool per_message;

    // The market steps one turn may take.
    std::size_t steps() const { return per_message ? per_message_steps : batched_steps; }

    // When the turn after one at `now` is due, the feed owing its next step at `next_due`. A
    // batched writer ticks; a per-message one wakes when the next step is owed (the tick still
    // bounds the wait, for keep-alives and bands).
    Clock::time_point next_turn(Clock::time_point now, Clock::time_point next_due) const {
        return per_message ? std::min(now + tick, next_due) : now + tick;
    }
};

}  // namespace bookglass::sim
