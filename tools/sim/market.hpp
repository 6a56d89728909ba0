// The simulator's synthetic market: a seeded, deterministic Level II book for any symbol, with
// trades near the inside, day volume and VWAP, company data, LULD bands and now and then a depth
// status. Pure: no I/O, no clocks (trade times are left for the sender to fill in).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"

namespace bookglass::sim {

// All rows of a snapshot, each side by position (0 nearest the inside).
struct SnapshotRows {
    std::vector<DepthUpdate> bids;
    std::vector<DepthUpdate> asks;
};

struct DepthStatus {
    std::string message;  // empty clears the client's warning line
};

// One relay message as the market produces it; the sender adds "seq" and "symbol".
using MarketMessage = std::variant<DepthUpdate,
                                   TradeUpdate,
                                   RtVolumeUpdate,
                                   CompanyInfo,
                                   SnapshotRows,
                                   DepthStatus,
                                   LuldUpdate>;

// Small, fast and identical on every platform (the standard distributions are not).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next();

    // Uniform in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound);

private:
    std::uint64_t state_;
};

// The mixed seed of a symbol's market: equal inputs give equal markets.
std::uint64_t market_seed(std::uint64_t seed, std::string_view symbol);

// The book is a grid: position p of a side quotes the price (p / venues_per_level) cents away
// from the side's anchor, so positions run from the inside outwards, several venues share each
// price, and a row never needs to move. The inside moves as the nearest levels fill and empty;
// the whole book drifts a cent at a time by requoting every row in an order that keeps the
// ladder sane at each step.
class Market {
public:
    static constexpr int price_levels = 20;
    static constexpr int venues_per_level = 3;
    static constexpr int max_positions = price_levels * venues_per_level;
    static constexpr int min_rows = 24;
    static constexpr int max_rows = 48;
    static constexpr int min_levels = 10;  // a ladder of depth ten is always full
    static constexpr int venue_count = 9;

    struct Row {
        std::int64_t cents = 0;
        std::int64_t size = 0;
        int venue = 0;
    };

    using SideRows = std::array<std::optional<Row>, max_positions>;

    Market(std::uint64_t seed, std::string_view symbol);

    CompanyInfo company_info() const;
    SnapshotRows snapshot() const;
    RtVolumeUpdate volume() const;
    LuldUpdate luld() const;

    // Advances by one depth change, which is always the first message appended to `out`; it may
    // be followed by a trade and the day's new totals, a band change or a depth status.
    void step(std::vector<MarketMessage>& out);

    const SideRows& bids() const { return bids_; }

    const SideRows& asks() const { return asks_; }

    std::uint64_t steps() const { return steps_; }

    static std::string_view venue_name(int venue);

private:
    SideRows& rows(Side side) { return side == Side::Bid ? bids_ : asks_; }

    const SideRows& rows(Side side) const { return side == Side::Bid ? bids_ : asks_; }

    std::int64_t grid_cents(Side side, int position) const;
    int row_count(Side side) const;
    int level_count(Side side) const;
    int rows_at_level(Side side, int level) const;
    std::int64_t best_cents(Side side) const;
    std::int64_t pick_size();
    int pick_venue(Side side, int position);
    DepthUpdate emit(Side side, int position, DepthOperation op) const;

    void insert_row(Side side, DepthUpdate& out);
    void remove_row(Side side, DepthUpdate& out);
    void update_row(Side side, DepthUpdate& out);
    void start_drift();
    void drift_row(DepthUpdate& out);
    void trade(std::vector<MarketMessage>& out);

    Rng rng_;
    std::string symbol_;
    std::int64_t base_cents_ = 0;    // the opening price; the book stays near it
    std::int64_t anchor_cents_ = 0;  // the best bid the grid allows; asks start a cent above
    SideRows bids_;
    SideRows asks_;
    // A drift in progress: the rows still to requote, in order, and the direction (+1 or -1).
    std::vector<std::pair<Side, int>> drift_queue_;
    std::size_t drift_next_ = 0;
    int drift_direction_ = 0;
    double volume_ = 0.0;
    double turnover_ = 0.0;  // sum of price x size, for the VWAP
    std::int64_t last_trade_cents_ = 0;
    std::int64_t luld_reference_cents_ = 0;
    std::uint64_t steps_ = 0;
};

// Bands of the LULD endpoint: a slow walk of the reference price around the symbol's market.
class LuldWalk {
public:
    LuldWalk(std::uint64_t seed, std::string_view symbol);

    LuldUpdate current() const;

    // Moves the reference by at most a cent and returns the new bands.
    LuldUpdate next();

private:
    Rng rng_;
    std::int64_t reference_cents_;
};

// Bands of 5% around a reference price, in whole cents.
LuldUpdate luld_bands(std::int64_t reference_cents);

}  // namespace bookglass::sim
