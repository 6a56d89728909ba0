// The Level II book of one symbol, rows keyed by position per side, and its aggregation by price
// into ladder levels. Pure data: callers hold the book cell's lock around every call.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.hpp"
#include "core/size_history.hpp"

namespace bookglass {

struct BookRow {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

using BookSide = std::unordered_map<std::int32_t, BookRow>;

// One ladder line: every row quoting this price.
struct AggregatedLevel {
    std::vector<std::pair<std::string, std::int64_t>> venues;  // largest size first
    double price = 0.0;                                        // price of the row that created it
    std::int64_t total_size = 0;
};

// round(price * 10000), halves away from zero, saturated to the int64 range; NaN gives 0. Rows
// group into one level exactly when their keys are equal (a hundredth of a cent).
std::int64_t price_key(double price);

struct L2Book {
    std::string symbol;
    BookSide bids;
    BookSide asks;
    std::uint64_t update_count = 0;  // records applied, whatever their effect
    // Reset records applied, and the number of the last one that rows have followed: a book is
    // whole again only once its fresh rows are in, not when the old ones are wiped.
    std::uint64_t resets = 0;
    std::uint64_t filled_reset = 0;

    // How the level totals moved lately; only apply_and_track writes it.
    SizeHistory size_history;

    explicit L2Book(std::string symbol_text) : symbol(std::move(symbol_text)) {}

    // Insert/Update with a non-zero size stores the row at its position; Delete or a zero size
    // removes it. Each of these bumps update_count, which is how the frame notices a change.
    // Reset empties both sides without counting (it counts in `resets`).
    void apply_update(DepthUpdate update);

    // apply_update, with what it does to the level totals noted in size_history at `now`. A
    // Reset takes every level to nothing, so the rows that follow it are measured against the
    // book they replace.
    void apply_and_track(DepthUpdate update, SteadyTime now);

    // Asks cut to max_levels, without any level at or below the best bid (when it is positive).
    std::vector<AggregatedLevel> aggregated_asks(std::size_t max_levels) const;

    // Lowest ask minus highest bid on the raw rows; negative for a crossed book.
    std::optional<double> spread() const;

    // Highest bid row price; absent when there are no bids.
    std::optional<double> best_bid() const;
};

// Merges one side's rows by price_key, venues largest first, levels by price (highest first when
// descending), cut to max_levels. The result is a copy: usable after the lock is released.
std::vector<AggregatedLevel> aggregate(const BookSide& rows,
                                       std::size_t max_levels,
                                       bool descending);

}  // namespace bookglass
