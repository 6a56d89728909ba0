// How the total size of each ladder level moved lately: when it last changed and its net change
// over the last few seconds. Fed where the depth updates are applied, under the book's lock, so
// no change between two frames goes unseen however fast they come; read when a frame is
// gathered. Levels are keyed per side by price_key. Pure data: callers hold the book's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/records.hpp"

namespace bookglass {

using SteadyTime = std::chrono::steady_clock::time_point;

// A level whose total changed this recently is shown as just changed.
inline constexpr std::chrono::milliseconds recent_change_window{500};
// The change column shows a level's net change over this long.
inline constexpr std::chrono::seconds net_change_window{5};

// steady_clock as of the kernel's last tick (CLOCK_MONOTONIC_COARSE): the same epoch, at most a
// few milliseconds behind, and read without a system call or a counter read, so every applied
// update can afford one.
SteadyTime coarse_now();

// One level's recent movement, as a frame shows it.
struct LevelChange {
    bool is_recent = false;  // its total changed within recent_change_window
    std::int64_t net = 0;    // its total now less its total net_change_window ago

    friend bool operator==(const LevelChange&, const LevelChange&) = default;
};

class SizeHistory {
public:
    // `delta` was added to the total of the level at `key` at `now`; a level not seen before
    // starts from nothing. Times never go back. A zero delta is no change.
    void note(Side side, std::int64_t key, std::int64_t delta, SteadyTime now);

    // Nothing for a level with no change in the net window.
    LevelChange change_of(Side side, std::int64_t key, SteadyTime now) const;

    // Forgets every level with no change in the net window, and the levels beyond the given
    // bounds: bids keyed below `lowest_bid`, asks keyed above `highest_ask` (no bound when
    // absent). Levels removed from the book stay inside the bounds, so a level that comes back
    // is measured against what it was.
    void prune(SteadyTime now,
               std::optional<std::int64_t> lowest_bid,
               std::optional<std::int64_t> highest_ask);

    // Levels remembered, both sides.
    std::size_t size() const { return sides_[0].size() + sides_[1].size(); }

private:
    struct Step {
        SteadyTime at;
        std::int64_t delta = 0;
    };

    struct Level {
        SteadyTime last_change;
        std::int64_t net = 0;     // the deltas of steps from `head` on
        std::vector<Step> steps;  // oldest first; one per clock reading
        std::size_t head = 0;     // steps before it have left the window
    };

    using Levels = std::unordered_map<std::int64_t, Level>;

    static void expire(Level& level, SteadyTime now);

    // Without frames to prune it (no screen yet), the history still stays bounded by age: a
    // sweep whenever it has doubled since the last one.
    static constexpr std::size_t first_sweep = 1024;

    std::array<Levels, 2> sides_;
    std::size_t sweep_at_ = first_sweep;
};

}  // namespace bookglass
