#include "sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace bookglass::sim {

namespace {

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

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double to_price(std::int64_t cents) {
    return static_cast<double>(cents) / 100.0;
}

std::int64_t opening_cents(std::uint64_t seed, std::string_view symbol) {
    Rng rng{market_seed(seed, symbol)};
    return 10000 + static_cast<std::int64_t>(rng.below(10000));
}

}  // namespace

std::uint64_t Rng::next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return splitmix(state_);
}

std::uint64_t Rng::below(std::uint64_t bound) {
    // The modulo bias is far below anything a market simulation could show.
    return next() % bound;
}

std::uint64_t market_seed(std::uint64_t seed, std::string_view symbol) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, stable across platforms
    for (const char c : symbol) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return splitmix(seed ^ splitmix(hash));
}

LuldUpdate luld_bands(std::int64_t reference_cents) {
    const auto up = static_cast<std::int64_t>(std::llround(reference_cents * 1.05));
    const auto down = static_cast<std::int64_t>(std::llround(reference_cents * 0.95));
    return LuldUpdate{to_price(up), to_price(down)};
}

std::string_view Market::venue_name(int venue) {
    return venues[static_cast<std::size_t>(venue)];
}

Market::Market(std::uint64_t seed, std::string_view symbol)
    : rng_(market_seed(seed, symbol)), symbol_(symbol) {
    base_cents_ = 10000 + static_cast<std::int64_t>(rng_.below(10000));
    const auto best_bid = base_cents_ - static_cast<std::int64_t>(rng_.below(3));
    const auto best_ask = best_bid + 1 + static_cast<std::int64_t>(rng_.below(3));
    for (const auto side : {Side::Bid, Side::Ask}) {
        auto& side_rows = rows(side);
        const int count = 14 + static_cast<int>(rng_.below(5));
        auto cents = side == Side::Bid ? best_bid : best_ask;
        int previous_venue = -1;
        for (int p = 0; p < count; ++p) {
            // About half the rows join the price of the row before: several venues per level.
            if (p > 0 && rng_.below(100) >= 45) {
                const auto step = 1 + static_cast<std::int64_t>(rng_.below(2));
                cents += side == Side::Bid ? -step : step;
                previous_venue = -1;
            }
            const int venue = pick_venue(previous_venue);
            side_rows[static_cast<std::size_t>(p)] = Row{cents, pick_size(), venue};
            previous_venue = venue;
        }
    }
    volume_ = static_cast<double>(100 * (2000 + rng_.below(30000)));
    turnover_ = volume_ * to_price(base_cents_ + static_cast<std::int64_t>(rng_.below(41)) - 20);
    last_trade_cents_ = best_bid;
    luld_reference_cents_ = base_cents_;
}

CompanyInfo Market::company_info() const {
    Rng names{market_seed(0x5eed, symbol_)};
    std::string name;
    for (std::size_t i = 0; i < symbol_.size(); ++i) {
        const char c = symbol_[i];
        name += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    name += ' ';
    name += name_endings[names.below(name_endings.size())];
    return CompanyInfo{std::move(name), std::string{categories[names.below(categories.size())]},
                       std::string{industries[names.below(industries.size())]}};
}

SnapshotRows Market::snapshot() const {
    SnapshotRows out;
    for (const auto side : {Side::Bid, Side::Ask}) {
        const auto& side_rows = side == Side::Bid ? bids_ : asks_;
        auto& list = side == Side::Bid ? out.bids : out.asks;
        for (int p = 0; p < max_positions; ++p) {
            if (side_rows[static_cast<std::size_t>(p)]) {
                list.push_back(emit(side, p, DepthOperation::Insert));
            }
        }
    }
    return out;
}

RtVolumeUpdate Market::volume() const {
    return RtVolumeUpdate{volume_, volume_ > 0 ? turnover_ / volume_ : 0.0};
}

LuldUpdate Market::luld() const {
    return luld_bands(luld_reference_cents_);
}

int Market::row_count(Side side) const {
    const auto& side_rows = side == Side::Bid ? bids_ : asks_;
    return static_cast<int>(std::count_if(side_rows.begin(), side_rows.end(),
                                          [](const auto& row) { return row.has_value(); }));
}

std::optional<int> Market::best_position(Side side) const {
    const auto& side_rows = side == Side::Bid ? bids_ : asks_;
    for (int p = 0; p < max_positions; ++p) {
        if (side_rows[static_cast<std::size_t>(p)]) {
            return p;
        }
    }
    return std::nullopt;
}

std::int64_t Market::best_cents(Side side) const {
    const auto& side_rows = side == Side::Bid ? bids_ : asks_;
    return side_rows[static_cast<std::size_t>(*best_position(side))]->cents;
}

// Rows keep their side's price order by position (bids falling, asks rising, equal prices
// allowed), and every bid stays below every ask, so the ladder a client draws is always sane.
Market::Bounds Market::price_bounds(Side side, int position) const {
    const auto& side_rows = side == Side::Bid ? bids_ : asks_;
    std::optional<std::int64_t> inner;
    std::optional<std::int64_t> outer;
    for (int p = position - 1; p >= 0 && !inner; --p) {
        if (side_rows[static_cast<std::size_t>(p)]) {
            inner = side_rows[static_cast<std::size_t>(p)]->cents;
        }
    }
    for (int p = position + 1; p < max_positions && !outer; ++p) {
        if (side_rows[static_cast<std::size_t>(p)]) {
            outer = side_rows[static_cast<std::size_t>(p)]->cents;
        }
    }
    const std::int64_t floor = base_cents_ * 8 / 10;
    const std::int64_t ceiling = base_cents_ * 12 / 10;
    Bounds b;
    if (side == Side::Bid) {
        // The best bid may improve up to a cent below the best ask, but not run far ahead.
        b.high = inner ? *inner : best_cents(Side::Ask) - 1;
        if (!inner && outer) {
            b.high = std::min(b.high, *outer + 3);
        }
        b.low = outer ? *outer : b.high - 3;
        b.low = std::max(b.low, std::min(floor, b.high));
    } else {
        b.low = inner ? *inner : best_cents(Side::Bid) + 1;
        if (!inner && outer) {
            b.low = std::max(b.low, *outer - 3);
        }
        b.high = outer ? *outer : b.low + 3;
        b.high = std::min(b.high, std::max(ceiling, b.low));
    }
    return b;
}

std::int64_t Market::pick_price(Side side, int position) {
    const auto b = price_bounds(side, position);
    // Favour the neighbours' prices, so levels gather several venues.
    const auto roll = rng_.below(100);
    if (roll < 30) {
        return side == Side::Bid ? b.high : b.low;
    }
    if (roll < 50) {
        return side == Side::Bid ? b.low : b.high;
    }
    return b.low
           + static_cast<std::int64_t>(rng_.below(static_cast<std::uint64_t>(b.high - b.low + 1)));
}

std::int64_t Market::pick_size() {
    // Round lots, with the odd large order.
    if (rng_.below(10) == 0) {
        return 100 * (20 + static_cast<std::int64_t>(rng_.below(80)));
    }
    return 100 * (1 + static_cast<std::int64_t>(rng_.below(20)));
}

int Market::pick_venue(int avoid) {
    int venue = static_cast<int>(rng_.below(venue_count));
    if (venue == avoid) {
        venue = (venue + 1 + static_cast<int>(rng_.below(venue_count - 1))) % venue_count;
    }
    return venue;
}

DepthUpdate Market::emit(Side side, int position, DepthOperation op) const {
    const auto& row = *(side == Side::Bid ? bids_ : asks_)[static_cast<std::size_t>(position)];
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
    auto& side_rows = rows(side);
    const auto empty = positions_where(side_rows, false);
    const int p = empty.at[rng_.below(empty.count)];
    const auto cents = pick_price(side, p);
    side_rows[static_cast<std::size_t>(p)] = Row{cents, pick_size(), pick_venue(-1)};
    out = emit(side, p, DepthOperation::Insert);
}

void Market::remove_row(Side side, DepthUpdate& out) {
    auto& side_rows = rows(side);
    const auto filled = positions_where(side_rows, true);
    const int p = filled.at[rng_.below(filled.count)];
    // Some sources delete by sending a zero size; clients must treat both alike.
    if (rng_.below(5) == 0) {
        out = emit(side, p, DepthOperation::Update);
        out.size = 0;
    } else {
        out = emit(side, p, DepthOperation::Delete);
    }
    side_rows[static_cast<std::size_t>(p)].reset();
}

void Market::update_row(Side side, DepthUpdate& out) {
    auto& side_rows = rows(side);
    const auto filled = positions_where(side_rows, true);
    const int p = filled.at[rng_.below(filled.count)];
    auto& row = *side_rows[static_cast<std::size_t>(p)];
    const auto roll = rng_.below(10);
    auto op = DepthOperation::Update;
    if (roll < 6) {
        row.size = pick_size();
    } else if (roll < 9) {
        row.cents = pick_price(side, p);
        row.size = pick_size();
    } else {
        // An insert on a taken position replaces the row there; nothing behind it moves.
        row = Row{pick_price(side, p), pick_size(), pick_venue(row.venue)};
        op = DepthOperation::Insert;
    }
    out = emit(side, p, op);
}

void Market::trade(std::vector<MarketMessage>& out) {
    const auto bid = best_cents(Side::Bid);
    const auto ask = best_cents(Side::Ask);
    std::int64_t cents = rng_.below(2) == 0 ? bid : ask;
    if (ask - bid > 1 && rng_.below(4) == 0) {
        cents = bid + 1;  // inside the spread
    }
    const std::int64_t size = rng_.below(5) == 0
                                  ? 1 + static_cast<std::int64_t>(rng_.below(99))
                                  : 100 * (1 + static_cast<std::int64_t>(rng_.below(10)));
    TradeUpdate t;
    t.exchange = std::string{venue_name(pick_venue(-1))};
    t.price = to_price(cents);
    t.size = size;
    out.emplace_back(std::move(t));
    volume_ += static_cast<double>(size);
    turnover_ += to_price(cents) * static_cast<double>(size);
    last_trade_cents_ = cents;
    out.emplace_back(volume());
}

void Market::step(std::vector<MarketMessage>& out) {
    const Side side = rng_.below(2) == 0 ? Side::Bid : Side::Ask;
    const int count = row_count(side);
    const auto roll = rng_.below(100);
    DepthUpdate change;
    if (roll < 15 && count < max_positions) {
        insert_row(side, change);
    } else if (roll < 30 && count > min_rows) {
        remove_row(side, change);
    } else {
        update_row(side, change);
    }
    out.emplace_back(std::move(change));
    ++steps_;

    if (rng_.below(trade_odds) == 0) {
        trade(out);
    }
    if (steps_ % status_period == status_raise) {
        out.emplace_back(
            DepthStatus{"Depth from " + std::string{venue_name(pick_venue(-1))} + " delayed"});
    } else if (steps_ % status_period == status_clear) {
        out.emplace_back(DepthStatus{});
    }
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
    reference_cents_ += static_cast<std::int64_t>(rng_.below(3)) - 1;
    return current();
}

}  // namespace bookglass::sim
