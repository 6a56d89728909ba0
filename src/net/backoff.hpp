// Waits between attempts to reach a peer that went away: the first is short, so a restart is
// caught at once; each next one doubles up to a cap, drawn from its upper half so that many
// clients cut off together do not come back in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace bookglass::net {

class Backoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    Backoff(Duration first, Duration cap) : first_(first), cap_(std::max(first, cap)) {}

    // The wait before the next attempt: `first` exactly, then a value in (d/2, d] where d doubles
    // each time up to the cap.
    Duration next() {
        if (!started_) {
            started_ = true;
            step_ = first_;
            return first_;
        }
        step_ = std::min(step_ * 2, cap_);
        const auto full = step_.count();
        std::uniform_int_distribution<Duration::rep> upper{full / 2 + 1,
                                                           std::max<Duration::rep>(full, 1)};
        return Duration{upper(random_)};
    }

    // After an attempt that worked: the next wait is `first` again.
    void reset() { started_ = false; }

private:
    Duration first_;
    Duration cap_;
    Duration step_ = first_;
    bool started_ = false;
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace bookglass::net
