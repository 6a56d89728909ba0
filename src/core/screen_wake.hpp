// How the screen learns that a cell changed while it sleeps. While the market moves the screen
// draws ten frames a second; once a frame shows nothing new it sleeps longer, and the first
// change after that wakes it at once, so a quiet program costs a few wake-ups a second instead
// of ten, and the first update after a quiet spell is drawn without waiting for the next tick.
// Any thread calls changed(); the rest belongs to the screen's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace bookglass {

class ScreenWake {
public:
    // Wakes the screen (a plain function, set once by the screen; it must be safe to call from
    // any thread and at any time, so it never refers to anything that may go away).
    using Waker = void (*)();

    // After writing a cell.
    void changed() noexcept {
        changes_.fetch_add(1);
        if (asleep_.load() && asleep_.exchange(false)) {
            if (const auto wake = waker_.load()) {
                wake();
            }
        }
    }

    std::uint64_t changes() const noexcept { return changes_.load(); }

    // Before a long sleep: false when a change came since `seen` (then draw instead). Both sides
    // write one atomic and then read the other's, so a change never slips past unseen.
    bool sleep_if_unchanged(std::uint64_t seen) noexcept {
        asleep_.store(true);
        if (changes_.load() != seen) {
            asleep_.store(false);
            return false;
        }
        return true;
    }

    void awake() noexcept { asleep_.store(false); }

    void set_waker(Waker waker) noexcept { waker_.store(waker); }

private:
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<Waker> waker_{nullptr};
};

}  // namespace bookglass
