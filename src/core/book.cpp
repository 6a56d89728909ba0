#include "core/book.hpp"

#include <algorithm>
#include <cmath>

namespace bookglass {

std::int64_t price_key(double price) {
    if (std::isnan(price)) {
        return 0;
    }
    constexpr double limit = 9223372036854775808.0;  // 2^63
    const double scaled = std::round(price * 10000.0);
    if (scaled >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

namespace {

// What one update does to a row: its price and size before and after (size 0: no row).
struct RowChange {
    double price_before = 0.0;
    std::int64_t size_before = 0;
    double price_after = 0.0;
    std::int64_t size_after = 0;
};

// The row work of apply_update, saying what it did.
RowChange apply_to_rows(L2Book& book, DepthUpdate& update) {
    if (update.operation == DepthOperation::Reset) {
        // Not counted: the count is of the feed's own updates, which tests and the title follow.
        book.bids.clear();
        book.asks.clear();
        ++book.resets;
        return {};
    }
    book.filled_reset = book.resets;
    auto& side = update.side == Side::Bid ? book.bids : book.asks;
    RowChange change;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        auto& row = side[update.position];
        change = {row.price, row.size, update.price, update.size};
        row.exchange = std::move(update.exchange);
        row.price = update.price;
        row.size = update.size;
    } else if (const auto it = side.find(update.position); it != side.end()) {
        change = {it->second.price, it->second.size, 0.0, 0};
        side.erase(it);
    }
    ++book.update_count;
    return change;
}

}  // namespace

void L2Book::apply_update(DepthUpdate update) {
    apply_to_rows(*this, update);
}

void L2Book::apply_and_track(DepthUpdate update, SteadyTime now) {
    if (update.operation == DepthOperation::Reset) {
        for (const Side side : {Side::Bid, Side::Ask}) {
            for (const auto& [position, row] : side == Side::Bid ? bids : asks) {
                size_history.note(side, price_key(row.price), saturating_sub(0, row.size), now);
            }
        }
    }
    const Side side = update.side;
    const RowChange change = apply_to_rows(*this, update);
    const auto key_before = price_key(change.price_before);
    const auto key_after = price_key(change.price_after);
    // A row that keeps its price moves one level by the difference; one that changes price
    // leaves one level and joins another. A missing row (size 0) notes nothing.
    if (key_before == key_after) {
        size_history.note(side, key_after, saturating_sub(change.size_after, change.size_before),
                          now);
    } else {
        size_history.note(side, key_before, saturating_sub(0, change.size_before), now);
        size_history.note(side, key_after, change.size_after, now);
    }
}

std::vector<AggregatedLevel> aggregate(const BookSide& rows,
                                       std::size_t max_levels,
                                       bool descending) {
    // Ladders are a few dozen levels: a flat vector searched by key beats a hash map there.
    // A feed may still send thousands of positions, so large sides switch to a hash index.
    constexpr std::size_t linear_search_limit = 64;
    const bool use_index = rows.size() > linear_search_limit;
    std::vector<std::int64_t> keys;
    std::unordered_map<std::int64_t, std::size_t> index;
    std::vector<AggregatedLevel> levels;
    keys.reserve(rows.size());
    levels.reserve(rows.size());
    if (use_index) {
        index.reserve(rows.size());
    }
    for (const auto& [position, row] : rows) {
        const auto key = price_key(row.price);
        std::size_t slot = levels.size();
        if (use_index) {
            slot = index.try_emplace(key, levels.size()).first->second;
        } else if (const auto it = std::find(keys.begin(), keys.end(), key); it != keys.end()) {
            slot = static_cast<std::size_t>(it - keys.begin());
        }
        if (slot == levels.size()) {
            keys.push_back(key);
            levels.emplace_back().price = row.price;
        }
        AggregatedLevel* level = &levels[slot];
        level->total_size = saturating_add(level->total_size, row.size);
        level->venues.emplace_back(row.exchange, row.size);
    }
    for (auto& level : levels) {
        std::stable_sort(level.venues.begin(), level.venues.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    // A NaN price compares neither less nor greater, so it stays where the visit put it.
    if (descending) {
        std::stable_sort(levels.begin(), levels.end(),
                         [](const auto& a, const auto& b) { return a.price > b.price; });
    } else {
        std::stable_sort(levels.begin(), levels.end(),
                         [](const auto& a, const auto& b) { return a.price < b.price; });
    }
    if (levels.size() > max_levels) {
        levels.resize(max_levels);
    }
    return levels;
}

std::optional<double> L2Book::best_bid() const {
    if (bids.empty()) {
        return std::nullopt;
    }
    double best = -std::numeric_limits<double>::infinity();
    bool seen = false;
    for (const auto& [position, row] : bids) {
        if (!seen || row.price > best) {
            best = row.price;
            seen = true;
        }
    }
    return best;
}

std::vector<AggregatedLevel> L2Book::aggregated_asks(std::size_t max_levels) const {
    const auto best = best_bid();
    auto levels = aggregate(asks, std::numeric_limits<std::size_t>::max(), false);
    if (best && *best > 0.0) {
        std::erase_if(levels, [&](const AggregatedLevel& l) { return !(l.price > *best); });
    }
    if (levels.size() > max_levels) {
        levels.resize(max_levels);
    }
    return levels;
}

std::optional<double> L2Book::spread() const {
    if (bids.empty() || asks.empty()) {
        return std::nullopt;
    }
    double lowest_ask = 0.0;
    bool seen = false;
    for (const auto& [position, row] : asks) {
        if (!seen || row.price < lowest_ask) {
            lowest_ask = row.price;
            seen = true;
        }
    }
    return lowest_ask - *best_bid();
}

}  // namespace bookglass
