// Trade-flow figures computed from successive displayed ladders: size pressure and its z-score,
// cumulative imbalance over 100/20/5 observations, best-bid up and down ticks. Pure data; the
// frame calls update() with the metrics cell locked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/book.hpp"
#include "core/ring.hpp"

namespace bookglass {

struct MetricsSnapshot {
    std::optional<double> z_score;  // absent while fewer than 5 pressure values are known
    double pressure = 1.0;          // bid size / ask size on the displayed ladder
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t up_ticks = 0;
    std::uint32_t down_ticks = 0;
};

class MetricsTracker {
public:
    MetricsTracker();

    // One observation: the ladders exactly as displayed (cut to the display depth) and the raw
    // book's best bid. Allocates nothing; the windows were sized at construction.
    MetricsSnapshot update(const std::vector<AggregatedLevel>& bids,
                           const std::vector<AggregatedLevel>& asks,
                           std::optional<double> best_bid);

private:
    // A window with an incrementally kept sum: add on entry, subtract on exit.
    struct Window {
        RingBuffer<double> values;
        std::size_t limit;
        double sum = 0.0;

        explicit Window(std::size_t max) : values(max + 1), limit(max) {}

        void push(double v);
    };

    std::optional<double> last_best_bid_;
    RingBuffer<double> pressure_history_{21};
    Window imbalance_5_{5};
    Window imbalance_20_{20};
    Window imbalance_100_{100};
    RingBuffer<std::int8_t> tick_directions_{21};
};

}  // namespace bookglass
