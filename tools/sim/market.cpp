/*
 * Simulates one symbol's market as a stream of depth changes, trades, volume, status notes and
 * price bands. A Market holds sparse rows per side on a grid of prices around an anchor; snapshot
 * gives the rows as they stand, and each step changes one of them and appends the messages that
 * result. Randomness comes from generators seeded by seed and symbol, so equal inputs repeat the
 * same stream, and adding or reordering a draw changes everything after it. While a drift is
 * queued, steps only requote rows, because the grid and the rows agree again only when the queue
 * is empty. LuldWalk is a separate walk of bands that opens at the same price.
 */
#include "sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace bookglass::sim {

namespace {

// A venue is stored as an index into this table, and pick_venue draws below venue_count, so the
// two sizes have to agree.
constexpr std::array<std::string_view, Market::venue_count> venues = {
    "NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", "BYX", "PEARL",
};

constexpr std::array<std::string_view, 6> name_endings = {
    "Holdings Inc", "Technologies Corp", "Industries Inc", "Group Ltd", "Systems Inc", "Labs Inc",
};

constexpr std::array<std::string_view, 6> categories = {
    "Technology", "Industrial", "Financial", "Consumer, Cyclical", "Communications", "Energy",
};

constexpr std::array<std::string_view, 8> industries = {
    "Semiconductors", "Software", "Banks",     "Retail",
    "Internet",       "Oil&Gas",  "Machinery", "Pharmaceuticals",
};

// Trades come about once every eight depth changes, like a busy book.
constexpr std::uint64_t trade_odds = 8;
// A depth status warning appears at this offset in each period and clears later on.
constexpr std::uint64_t status_period = 5000;
constexpr std::uint64_t status_raise = 2500;
constexpr std::uint64_t status_clear = 3000;
// How often the LULD reference follows the last trade.
constexpr std::uint64_t luld_period = 2000;
// Every this many steps the book may drift a cent (half the time).
constexpr std::uint64_t drift_period = 500;

// Mixes 64 bits one to one, so different inputs give different outputs. The unsigned arithmetic is
// meant to wrap.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Prices stay whole cents until they go into a message, which keeps comparisons and one-cent moves
// exact: 10523 becomes 105.23.
double to_price(std::int64_t cents) {
    return static_cast<double>(cents) / 100.0;
}

// Repeats the first draw of Market's constructor, from the same seed, so both open at the same
// price between 100.00 and 199.99. The two have to change together.
std::int64_t opening_cents(std::uint64_t seed, std::string_view symbol) {
    Rng rng{market_seed(seed, symbol)};
    return 10000 + static_cast<std::int64_t>(rng.below(10000));
}

}  // namespace

std::uint64_t Rng::next() {
    // splitmix keeps no state, so this addition is what makes successive numbers differ.
    state_ += 0x9e3779b97f4a7c15ULL;
    return splitmix(state_);
}

// Gives 0 to bound - 1. A bound of 0 would divide by zero, so callers that draw from a list must
// know it is not empty.
std::uint64_t Rng::below(std::uint64_t bound) {
    // The modulo bias is far below anything a market simulation could show.
    return next() % bound;
}

std::uint64_t market_seed(std::uint64_t seed, std::string_view symbol) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, stable across platforms
    for (const char c : symbol) {
        // Plain char is signed on some platforms and not on others; without the cast, bytes above
        // 127 would hash differently.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Mixing again after the XOR keeps neighbouring seeds, such as 1 and 2, from giving related
    // markets.
    return splitmix(seed ^ splitmix(hash));
}

LuldUpdate luld_bands(std::int64_t reference_cents) {
    // Five percent either way, rounded to a whole cent: a reference of 10001 gives 10501 and 9501,
    // sent as 105.01 and 95.01.
    const auto up = static_cast<std::int64_t>(std::llround(reference_cents * 1.05));
    const auto down = static_cast<std::int64_t>(std::llround(reference_cents * 0.95));
    return LuldUpdate{to_price(up), to_price(down)};
}

std::string_view Market::venue_name(int venue) {
    // No range check: `venue` must be from 0 to venue_count - 1. The view points to static text
    // and stays valid.
    return venues[static_cast<std::size_t>(venue)];
}

Market::Market(std::uint64_t seed, std::string_view symbol)
    : rng_(market_seed(seed, symbol)), symbol_(symbol) {
    base_cents_ = 10000 + static_cast<std::int64_t>(rng_.below(10000));
    anchor_cents_ = base_cents_;
    for (const auto side : {Side::Bid, Side::Ask}) {
        auto& side_rows = rows(side);
        // Every level starts quoted, most by more than one venue.
        for (int p = 0; p < max_positions; ++p) {
            // The first slot of a level is filled without a draw; the others each have a 45
            // percent chance.
            if (p % venues_per_level == 0 || rng_.below(100) < 45) {
                // Braces evaluate from left to right, so the size is drawn before the venue. Rows
                // are filled in ascending order, so pick_venue already sees the earlier ones of
                // the level.
                side_rows[static_cast<std::size_t>(p)] =
                    Row{grid_cents(side, p), pick_size(), pick_venue(side, p)};
            }
        }
        // Drops rows from the deepest position inwards but spares each level's first slot, so no
        // level ends up empty. This can finish only if max_rows is at least the number of levels.
        while (row_count(side) > max_rows) {
            for (int p = max_positions - 1; p >= 0 && row_count(side) > max_rows; --p) {
                if (p % venues_per_level != 0) {
                    side_rows[static_cast<std::size_t>(p)].reset();
                }
            }
        }
    }
    volume_ = static_cast<double>(100 * (2000 + rng_.below(30000)));
    // below(41) - 20 puts the average price within 20 cents of the opening, so the first VWAP
    // looks plausible.
    turnover_ = volume_ * to_price(base_cents_ + static_cast<std::int64_t>(rng_.below(41)) - 20);
    // Has to come after the rows are filled, since best_cents needs at least one row.
    last_trade_cents_ = best_cents(Side::Bid);
    luld_reference_cents_ = base_cents_;
}

CompanyInfo Market::company_info() const {
    // A generator of its own with a fixed seed: the company depends on the symbol alone, not on
    // the market's seed, and asking for it does not disturb rng_.
    Rng names{market_seed(0x5eed, symbol_)};
    std::string name;
    for (std::size_t i = 0; i < symbol_.size(); ++i) {
        const char c = symbol_[i];
        // Keeps the first character and lowers the rest, so "ABCD" becomes "Abcd"; characters
        // outside A to Z pass unchanged.
        name += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    name += ' ';
    name += name_endings[names.below(name_endings.size())];
    return CompanyInfo{std::move(name), std::string{categories[names.below(categories.size())]},
                       std::string{industries[names.below(industries.size())]}};
}

// Rows come out in position order with empty positions left out, so positions in a list can have
// gaps and a row's place in the list is not its position.
SnapshotRows Market::snapshot() const {
    SnapshotRows out;
    for (const auto side : {Side::Bid, Side::Ask}) {
        auto& list = side == Side::Bid ? out.bids : out.asks;
        for (int p = 0; p < max_positions; ++p) {
            if (rows(side)[static_cast<std::size_t>(p)]) {
                list.push_back(emit(side, p, DepthOperation::Insert));
            }
        }
    }
    return out;
}

RtVolumeUpdate Market::volume() const {
    // The test avoids dividing by zero when nothing has traded.
    return RtVolumeUpdate{volume_, volume_ > 0 ? turnover_ / volume_ : 0.0};
}

LuldUpdate Market::luld() const {
    return luld_bands(luld_reference_cents_);
}

std::int64_t Market::grid_cents(Side side, int position) const {
    // Whole division gives all slots of one level the same price. With the anchor at 10000 the
    // first bid level is 10000 and the first ask level 10001; the next are 9999 and 10002.
    const std::int64_t level = position / venues_per_level;
    return side == Side::Bid ? anchor_cents_ - level : anchor_cents_ + 1 + level;
}

int Market::row_count(Side side) const {
    const auto& side_rows = rows(side);
    return static_cast<int>(std::count_if(side_rows.begin(), side_rows.end(),
                                          [](const auto& row) { return row.has_value(); }));
}

int Market::rows_at_level(Side side, int level) const {
    int count = 0;
    for (int slot = 0; slot < venues_per_level; ++slot) {
        count += rows(side)[static_cast<std::size_t>(level * venues_per_level + slot)] ? 1 : 0;
    }
    return count;
}

int Market::level_count(Side side) const {
    int count = 0;
    for (int level = 0; level < price_levels; ++level) {
        count += rows_at_level(side, level) > 0 ? 1 : 0;
    }
    return count;
}

// Looks at every row, because the top level may be empty and during a drift the rows are off the
// grid.
std::int64_t Market::best_cents(Side side) const {
    std::optional<std::int64_t> best;
    for (const auto& row : rows(side)) {
        if (row && (!best || (side == Side::Bid ? row->cents > *best : row->cents < *best))) {
            best = row->cents;
        }
    }
    // The side must have a row. step keeps to that by removing only while the side has more than
    // min_rows.
    return *best;
}

std::int64_t Market::pick_size() {
    // Round lots, with the odd large order.
    if (rng_.below(10) == 0) {
        // One order in ten is 2,000 to 9,900 shares; the others are 100 to 2,000.
        return 100 * (20 + static_cast<std::int64_t>(rng_.below(80)));
    }
    return 100 * (1 + static_cast<std::int64_t>(rng_.below(20)));
}

// A venue not already quoting this position's level, so a level lists distinct venues.
int Market::pick_venue(Side side, int position) {
    const int first = position / venues_per_level * venues_per_level;
    // Draws until a venue is free, which needs at least as many venues as a level has slots.
    for (;;) {
        const int venue = static_cast<int>(rng_.below(venue_count));
        bool taken = false;
        for (int p = first; p < first + venues_per_level; ++p) {
            const auto& row = rows(side)[static_cast<std::size_t>(p)];
            // The position's own row does not count as taken, so a replacement may draw the venue
            // that is already there.
            taken = taken || (p != position && row && row->venue == venue);
        }
        if (!taken) {
            return venue;
        }
    }
}

DepthUpdate Market::emit(Side side, int position, DepthOperation op) const {
    // The position must be filled. Callers therefore write a row before emitting it and clear it
    // only afterwards.
    const auto& row = *rows(side)[static_cast<std::size_t>(position)];
    DepthUpdate u;
    u.exchange = std::string{venue_name(row.venue)};
    u.price = to_price(row.cents);
    u.size = row.size;
    u.position = position;
    u.side = side;
    u.operation = op;
    return u;
}

namespace {

// Positions on one side that are empty (or taken), without allocating: steps run at up to
// hundreds of thousands a second.
struct Positions {
    std::array<int, Market::max_positions> at{};
    // Only the first `count` entries of `at` mean anything; the rest stay zero, which would read
    // as position 0.
    std::size_t count = 0;
};

Positions positions_where(const Market::SideRows& rows, bool taken) {
    Positions out;
    for (int p = 0; p < Market::max_positions; ++p) {
        if (rows[static_cast<std::size_t>(p)].has_value() == taken) {
            out.at[out.count++] = p;
        }
    }
    return out;
}

}  // namespace

void Market::insert_row(Side side, DepthUpdate& out) {
    const auto empty = positions_where(rows(side), false);
    // step calls this only below max_rows, so there is an empty position to draw from.
    const int p = empty.at[rng_.below(empty.count)];
    const int venue = pick_venue(side, p);
    rows(side)[static_cast<std::size_t>(p)] = Row{grid_cents(side, p), pick_size(), venue};
    out = emit(side, p, DepthOperation::Insert);
}

void Market::remove_row(Side side, DepthUpdate& out) {
    const auto filled = positions_where(rows(side), true);
    const int p = filled.at[rng_.below(filled.count)];
    // Refuses to empty a level once only min_levels are left. The update that takes its place
    // draws a row afresh, so it may change a different one.
    if (rows_at_level(side, p / venues_per_level) == 1 && level_count(side) <= min_levels) {
        update_row(side, out);  // emptying this level would leave a short ladder
        return;
    }
    // Some sources delete by sending a zero size; clients must treat both alike.
    if (rng_.below(5) == 0) {
        out = emit(side, p, DepthOperation::Update);
        // Changes only the message; the stored row keeps its size until it is cleared below.
        out.size = 0;
    } else {
        out = emit(side, p, DepthOperation::Delete);
    }
    rows(side)[static_cast<std::size_t>(p)].reset();
}

void Market::update_row(Side side, DepthUpdate& out) {
    const auto filled = positions_where(rows(side), true);
    const int p = filled.at[rng_.below(filled.count)];
    auto op = DepthOperation::Update;
    // In 85 percent of cases only the size changes; otherwise venue and size do. The price stays,
    // so the row remains on the grid.
    if (rng_.below(100) < 85) {
        const auto size = pick_size();
        rows(side)[static_cast<std::size_t>(p)]->size = size;
    } else {
        // An insert on a taken position replaces the row there; nothing behind it moves.
        const int venue = pick_venue(side, p);
        const auto size = pick_size();
        auto& row = *rows(side)[static_cast<std::size_t>(p)];
        row.venue = venue;
        row.size = size;
        op = DepthOperation::Insert;
    }
    out = emit(side, p, op);
}

// Moving the whole book a cent means requoting every row, one change at a time. The order keeps
// each intermediate book sane: going up, the asks move first from the outside in (so they never
// come below the bids and stay in order), then the bids from the inside out; going down, the
// mirror image.
void Market::start_drift() {
    const auto gap = static_cast<double>(anchor_cents_ - base_cents_) / base_cents_;
    // Drawn back towards the opening price, the further the more.
    const auto up_percent = std::clamp(50.0 - gap * 500.0, 5.0, 95.0);
    drift_direction_ = static_cast<double>(rng_.below(100)) < up_percent ? 1 : -1;
    drift_queue_.clear();
    drift_next_ = 0;
    const Side first = drift_direction_ > 0 ? Side::Ask : Side::Bid;
    const Side second = drift_direction_ > 0 ? Side::Bid : Side::Ask;
    for (int p = max_positions - 1; p >= 0; --p) {
        // The queue holds positions, not prices. They stay filled until their turn because step
        // makes no other change while the queue lasts.
        if (rows(first)[static_cast<std::size_t>(p)]) {
            drift_queue_.emplace_back(first, p);
        }
    }
    for (int p = 0; p < max_positions; ++p) {
        if (rows(second)[static_cast<std::size_t>(p)]) {
            drift_queue_.emplace_back(second, p);
        }
    }
}

void Market::drift_row(DepthUpdate& out) {
    const auto [side, p] = drift_queue_[drift_next_++];
    rows(side)[static_cast<std::size_t>(p)]->cents += drift_direction_;
    out = emit(side, p, DepthOperation::Update);
    // The anchor moves only once the last row has. With the anchor at 10000 and a rise, asks go
    // from 10001 to 10002 and bids from 10000 to 10001; then the anchor becomes 10001 and
    // grid_cents fits the rows again.
    if (drift_next_ == drift_queue_.size()) {
        anchor_cents_ += drift_direction_;
        drift_queue_.clear();
        drift_next_ = 0;
    }
}

void Market::trade(std::vector<MarketMessage>& out) {
    const auto bid = best_cents(Side::Bid);
    const auto ask = best_cents(Side::Ask);
    std::int64_t cents = rng_.below(2) == 0 ? bid : ask;
    // The spread is wider than a cent part-way through a drift or when a top level is empty.
    if (ask - bid > 1 && rng_.below(4) == 0) {
        cents = bid + 1;  // inside the spread
    }
    // One trade in five is an odd lot of 1 to 99 shares; the others are 100 to 1,000.
    const std::int64_t size = rng_.below(5) == 0
                                  ? 1 + static_cast<std::int64_t>(rng_.below(99))
                                  : 100 * (1 + static_cast<std::int64_t>(rng_.below(10)));
    TradeUpdate t;
    t.exchange = std::string{venue_name(static_cast<int>(rng_.below(venue_count)))};
    t.price = to_price(cents);
    t.size = size;
    out.emplace_back(std::move(t));
    // The totals are updated before volume() is called, so the volume message sent after a trade
    // already includes it.
    volume_ += static_cast<double>(size);
    turnover_ += to_price(cents) * static_cast<double>(size);
    last_trade_cents_ = cents;
    out.emplace_back(volume());
}

void Market::step(std::vector<MarketMessage>& out) {
    DepthUpdate change;
    // A running drift goes first and takes one row per step, so inserts and removals never see a
    // half-moved book.
    if (drift_next_ < drift_queue_.size()) {
        drift_row(change);
    } else if (steps_ % drift_period == drift_period - 1 && rng_.below(2) == 0) {
        start_drift();
        drift_row(change);
    } else {
        const Side side = rng_.below(2) == 0 ? Side::Bid : Side::Ask;
        const int count = row_count(side);
        const auto roll = rng_.below(100);
        // A roll under 15 on a full side falls through to the removal, so a full side shrinks 30
        // percent of the time. A side at min_rows gets an update in place of a removal.
        if (roll < 15 && count < max_rows) {
            insert_row(side, change);
        } else if (roll < 30 && count > min_rows) {
            remove_row(side, change);
        } else {
            update_row(side, change);
        }
    }
    out.emplace_back(std::move(change));
    // Counted before the checks below, so they see the number of this step: a warning comes when
    // steps_ reaches 2500 and clears at 3000, then again at 7500 and 8000.
    ++steps_;

    if (rng_.below(trade_odds) == 0) {
        trade(out);
    }
    if (steps_ % status_period == status_raise) {
        const auto venue = venue_name(static_cast<int>(rng_.below(venue_count)));
        out.emplace_back(DepthStatus{"Depth from " + std::string{venue} + " delayed"});
    } else if (steps_ % status_period == status_clear) {
        out.emplace_back(DepthStatus{});
    }
    // Sends nothing when the last trade left the reference where it was, since the bands would be
    // the same.
    if (steps_ % luld_period == 0 && last_trade_cents_ != luld_reference_cents_) {
        luld_reference_cents_ = last_trade_cents_;
        out.emplace_back(luld());
    }
}

LuldWalk::LuldWalk(std::uint64_t seed, std::string_view symbol)
    : rng_(market_seed(seed ^ 0x1d1dULL, symbol)), reference_cents_(opening_cents(seed, symbol)) {}

LuldUpdate LuldWalk::current() const {
    return luld_bands(reference_cents_);
}

LuldUpdate LuldWalk::next() {
    // Moves by -1, 0 or +1 cent. The cast comes before the subtraction, since an unsigned 0 - 1
    // would wrap.
    reference_cents_ += static_cast<std::int64_t>(rng_.below(3)) - 1;
    return current();
}

}  // namespace bookglass::sim
