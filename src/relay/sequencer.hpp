// Puts one relay connection's envelopes back into the relay's order. Datagrams may be lost,
// reordered or duplicated on the way, and the same envelope may come both as a datagram and on
// a stream; a book built from them as they arrive would be silently wrong. So an envelope is
// applied only in `seq` order, at once when it is the next one; a later one waits a little for
// the ones before it; a number already applied is dropped (a trade counted twice is a wrong
// volume and VWAP); and a hole that the wait does not fill is a confirmed gap, after which the
// book is known to be wrong. Pure: time is passed in, nothing here reads a clock or logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "relay/l2_decode.hpp"

namespace bookglass::relay {

// How long an envelope that came early may wait for the ones before it: at most `max_held`
// envelopes, for at most `max_wait` after the first of them. A transport that never
// reorders (TCP) uses a window of zero: every hole is a gap at once.
struct ReorderWindow {
    std::size_t max_held = 64;
    std::chrono::steady_clock::duration max_wait = std::chrono::milliseconds{20};
    // The same while a connection has applied nothing yet. Its book is empty then, so holding
    // longer loses nothing, and a snapshot sent on a stream may trail the first datagrams by a
    // burst's worth: starting the count without it would cost a gap and a resync.
    std::size_t start_max_held = 4096;
    std::chrono::steady_clock::duration start_max_wait = std::chrono::milliseconds{100};
    // A number more than this far below the last one is no late copy: the relay has started
    // counting again.
    std::uint64_t renumber_distance = 64;
};

class Sequencer {
public:
    using Clock = std::chrono::steady_clock;

    using Window = ReorderWindow;

    // Holes given up on since the last take_gap(), summed. `last` and `got` are the numbers on
    // either side of the first of them, for the log line.
    struct Gap {
        std::uint64_t missed = 0;
        std::uint64_t last = 0;
        std::uint64_t got = 0;
        bool renumbered = false;  // the relay started counting again: the old book is lost
    };

    enum class Verdict {
        Apply,      // the next in order: apply it now, then whatever next_ready() hands out
        Taken,      // kept (moved out of the caller's envelope); apply what next_ready() hands out
        Duplicate,  // already applied (or already waiting): drop it
        Late,       // from before the number this connection was taken to start at: the book
                    // went on without it, so it is dropped and counted as a gap
    };

    explicit Sequencer(Window window = {}) : window_(window) {}

    // Decides on one decoded envelope arriving at `now`. Seq 0 carries no number: it is applied
    // at once and the next envelope, whatever its number, is taken as the new reference, as is
    // the first one of a connection when it is 1. A first envelope above 1 waits in the window,
    // so that a lower one overtaken on the way (a snapshot on a stream) still goes first.
    // `on_stream`: it came on a stream, where the relay's copy of an envelope it also sent as a
    // datagram may arrive any number of envelopes late; a low number there is never taken for
    // a renumbering.
    Verdict offer(L2Envelope& envelope, Clock::time_point now, bool on_stream = false);

    // The next envelope that may be applied now, lowest number first.
    std::optional<L2Envelope> next_ready();

    // When the window's time has run out at `now`, the holes in it are confirmed and everything
    // held becomes ready. The reader calls it when nothing more has arrived by deadline(); its
    // count alone is checked on each arrival.
    void expire(Clock::time_point now);

    // True when next_ready() has something to hand out.
    bool has_ready() const {
        return !ready_.empty()
               || (has_reference_ && !held_.empty() && held_.begin()->first == last_ + 1);
    }

    // When the wait for a hole ends; nothing while nothing is held.
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    std::optional<Gap> take_gap();

    std::uint64_t duplicates() const { return duplicates_; }

    std::uint64_t last_applied() const { return last_; }

private:
    void hold(L2Envelope& envelope, Clock::time_point now);
    void release_held();
    void note_gap(std::uint64_t missed, std::uint64_t last, std::uint64_t got, bool renumbered);

    Window window_;
    std::uint64_t last_ = 0;  // the last number applied or released; 0: no reference yet
    bool has_reference_ = false;
    // Where the count was taken to begin when the window gave up waiting for anything lower:
    // a number below it that still comes (a snapshot on a slow stream) was never applied.
    std::optional<std::uint64_t> assumed_start_;
    std::map<std::uint64_t, L2Envelope> held_;
    std::deque<L2Envelope> ready_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Gap> gap_;
    std::uint64_t duplicates_ = 0;
};

}  // namespace bookglass::relay
