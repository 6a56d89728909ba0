#include "core/metrics.hpp"

#include <cmath>

namespace bookglass {

namespace {

constexpr std::size_t pressure_window = 20;
constexpr std::size_t z_score_min_values = 5;
constexpr std::size_t tick_window = 20;
constexpr double tick_threshold = 0.00001;

}  // namespace

MetricsTracker::MetricsTracker() = default;

void MetricsTracker::Window::push(double v) {
    values.push_back(v);
    sum += v;
    if (values.size() > limit) {
        sum -= values.front();
        values.pop_front();
    }
}

MetricsSnapshot MetricsTracker::update(const std::vector<AggregatedLevel>& bids,
                                       const std::vector<AggregatedLevel>& asks,
                                       std::optional<double> best_bid) {
    std::int64_t bid_total = 0;
    std::int64_t ask_total = 0;
    for (const auto& l : bids) {
        bid_total = saturating_add(bid_total, l.total_size);
    }
    for (const auto& l : asks) {
        ask_total = saturating_add(ask_total, l.total_size);
    }

    MetricsSnapshot snap;
    const double pressure =
        ask_total >= 1 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
    snap.pressure = pressure;

    pressure_history_.push_back(pressure);
    if (pressure_history_.size() > pressure_window) {
        pressure_history_.pop_front();
    }
    const auto count = pressure_history_.size();
    if (count >= z_score_min_values) {
        double sum = 0.0;
        pressure_history_.for_each([&](double x) { sum += x; });
        const double mean = sum / static_cast<double>(count);
        double squares = 0.0;
        pressure_history_.for_each([&](double x) { squares += (x - mean) * (x - mean); });
        const double sd = std::sqrt(squares / static_cast<double>(count));
        snap.z_score = sd > 1e-9 ? (pressure - mean) / sd : 0.0;
    }

    // In doubles: the int64 difference and sum can overflow on absurd sizes.
    const double both = static_cast<double>(bid_total) + static_cast<double>(ask_total);
    if (both >= 1.0) {
        const double imbalance =
            (static_cast<double>(bid_total) - static_cast<double>(ask_total)) / both;
        imbalance_5_.push(imbalance);
        imbalance_20_.push(imbalance);
        imbalance_100_.push(imbalance);
    }

    if (best_bid) {
        if (last_best_bid_) {
            std::int8_t direction = 0;
            if (*best_bid > *last_best_bid_ + tick_threshold) {
                direction = 1;
            } else if (*best_bid < *last_best_bid_ - tick_threshold) {
                direction = -1;
            }
            if (direction != 0) {
                tick_directions_.push_back(direction);
                if (tick_directions_.size() > tick_window) {
                    tick_directions_.pop_front();
                }
            }
        }
        last_best_bid_ = best_bid;
    }
    tick_directions_.for_each([&](std::int8_t d) {
        if (d > 0) {
            ++snap.up_ticks;
        } else if (d < 0) {
            ++snap.down_ticks;
        }
    });

    snap.cum100 = imbalance_100_.sum;
    snap.cum20 = imbalance_20_.sum;
    snap.cum5 = imbalance_5_.sum;
    return snap;
}

}  // namespace bookglass
