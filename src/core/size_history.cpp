/*
 * Keeps, for each side and price key, a time-ordered list of size deltas with their running sum,
 * so a level's net change needs no rescan of the whole list. note() drops expired steps, records
 * the new delta and now and then sweeps through prune(). change_of() is const, so it discounts
 * expired steps in a local copy and leaves the removal to the next note() or prune().
 */
#include "core/size_history.hpp"

#include <algorithm>
#include <ctime>

namespace bookglass {

namespace {

// prune() indexes sides_ directly, with bids at 0 and asks at 1, so this mapping must agree with
// it.
std::size_t side_index(Side side) {
    return side == Side::Bid ? 0 : 1;
}

// The edge is inclusive: a step exactly five seconds old is already outside a five-second window.
bool has_left(SteadyTime at, SteadyTime now, std::chrono::steady_clock::duration window) {
    return now - at >= window;
}

}  // namespace

SteadyTime coarse_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return SteadyTime{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

void SizeHistory::expire(Level& level, SteadyTime now) {
    while (level.head < level.steps.size()
           && has_left(level.steps[level.head].at, now, net_change_window)) {
        level.net = saturating_sub(level.net, level.steps[level.head].delta);
        ++level.head;
    }
    // Dropping the expired front only once it is half the vector keeps each step's removal
    // constant time on average, however busy the level.
    if (level.head * 2 >= level.steps.size()) {
        // With six steps, a head of 2 leaves the vector alone (4 < 6), while a head of 3 erases
        // three.
        level.steps.erase(level.steps.begin(),
                          level.steps.begin() + static_cast<std::ptrdiff_t>(level.head));
        level.head = 0;
    }
}

void SizeHistory::note(Side side, std::int64_t key, std::int64_t delta, SteadyTime now) {
    if (delta == 0) {
        return;
    }
    Level& level = sides_[side_index(side)][key];
    // Expiring first empties the vector when no step is left in the window, and the head test
    // below then keeps back() from being called on it.
    expire(level, now);
    // One step per clock reading: a coarse clock folds a burst into a few steps.
    if (level.head < level.steps.size() && level.steps.back().at == now) {
        level.steps.back().delta = saturating_add(level.steps.back().delta, delta);
    } else {
        level.steps.push_back(Step{now, delta});
    }
    level.net = saturating_add(level.net, delta);
    level.last_change = now;
    if (size() > sweep_at_) {
        prune(now, std::nullopt, std::nullopt);
        // If 700 levels survive, the next sweep comes past 1400; if 300 do, past 1024.
        sweep_at_ = std::max(first_sweep, size() * 2);
    }
}

LevelChange SizeHistory::change_of(Side side, std::int64_t key, SteadyTime now) const {
    const Levels& levels = sides_[side_index(side)];
    const auto it = levels.find(key);
    if (it == levels.end()) {
        return {};
    }
    const Level& level = it->second;
    LevelChange change;
    change.is_recent = !has_left(level.last_change, now, recent_change_window);
    change.net = level.net;
    // With +300 six seconds old and +200 two seconds old, a stored net of 500 is reported as 200.
    for (auto i = level.head; i < level.steps.size(); ++i) {
        if (!has_left(level.steps[i].at, now, net_change_window)) {
            break;
        }
        change.net = saturating_sub(change.net, level.steps[i].delta);
    }
    return change;
}

void SizeHistory::prune(SteadyTime now,
                        std::optional<std::int64_t> lowest_bid,
                        std::optional<std::int64_t> highest_ask) {
    const auto prune_side = [now](Levels& levels, auto is_beyond) {
        for (auto it = levels.begin(); it != levels.end();) {
            auto& [key, level] = *it;
            // The newest step carries last_change as its time, so once that has left the window,
            // every step has.
            if (is_beyond(key) || has_left(level.last_change, now, net_change_window)) {
                it = levels.erase(it);
            } else {
                expire(level, now);
                ++it;
            }
        }
    };
    prune_side(sides_[0], [&](std::int64_t key) { return lowest_bid && key < *lowest_bid; });
    prune_side(sides_[1], [&](std::int64_t key) { return highest_ask && key > *highest_ask; });
}

}  // namespace bookglass
