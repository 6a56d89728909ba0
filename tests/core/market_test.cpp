#include "core/market.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace bookglass {
namespace {

MarketCells fresh() {
    return MarketCells::create("AAPL", 10, false, false, nullptr);
}

TEST(MarketCells, StartWithTheRunsInitialValues) {
    auto flag = make_flag(true);
    const auto c = MarketCells::create("MSFT", 7, true, false, flag);
    EXPECT_EQ(c.book_cell->lock()->symbol, "MSFT");
    EXPECT_EQ(c.display_depth->load(), 7u);
    EXPECT_EQ(c.connected_flag, flag);
    EXPECT_TRUE(c.luld_enabled_flag->load());
    EXPECT_FALSE(c.chart_enabled_flag->load());
    EXPECT_EQ(c.trades_cell->lock()->capacity(), max_trades);
    EXPECT_EQ(c.price_history_cell->lock()->capacity(), max_prices);
    EXPECT_FALSE(c.company_info_cell->get().has_value());
}

TEST(TradePump, KeepsTheLatest200TradesAnd300Prices) {
    auto c = fresh();
    for (int i = 1; i <= 500; ++i) {
        store_trade(*c.price_history_cell, *c.trades_cell,
                    TradeUpdate{"09:30:00", "ARCA", static_cast<double>(i), i});
        if (i == 201) {
            auto trades = c.trades_cell->lock();
            EXPECT_EQ(trades->size(), 200u);
            EXPECT_EQ(trades->front().size, 2);
        }
    }
    auto trades = c.trades_cell->lock();
    ASSERT_EQ(trades->size(), 200u);
    EXPECT_EQ(trades->front().size, 301);
    EXPECT_EQ(trades->back().size, 500);
    auto prices = c.price_history_cell->lock();
    ASSERT_EQ(prices->size(), 300u);
    EXPECT_DOUBLE_EQ(prices->front(), 201.0);
    EXPECT_DOUBLE_EQ(prices->back(), 500.0);
}

TEST(VolumePump, StoresOnlyPositiveFigures) {
    auto c = fresh();

    const struct {
        const char* name;
        RtVolumeUpdate update;
        double volume;
        double vwap;
    } steps[] = {
        {"both", {1000, 10.0}, 1000, 10.0},
        {"zero volume changes only the vwap", {0, 12.5}, 1000, 12.5},
        {"negative vwap ignored", {2000, -1}, 2000, 12.5},
        {"nan ignored", {std::nan(""), std::nan("")}, 2000, 12.5},
    };

    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        store_volume(*c.total_volume_cell, *c.vwap_cell, s.update);
        EXPECT_DOUBLE_EQ(c.total_volume_cell->get(), s.volume);
        EXPECT_DOUBLE_EQ(c.vwap_cell->get(), s.vwap);
    }
}

TEST(CompanyAndStatusPumps, AbsentInfoKeepsTheLineAndEmptyStatusClears) {
    auto c = fresh();
    store_company_info(*c.company_info_cell, CompanyInfo{"Apple Inc", "Tech", "Hardware"});
    store_company_info(*c.company_info_cell, std::nullopt);
    ASSERT_TRUE(c.company_info_cell->get().has_value());
    EXPECT_EQ(c.company_info_cell->get()->long_name, "Apple Inc");
    store_depth_status(*c.depth_status_cell, "Depth refused");
    EXPECT_EQ(c.depth_status_cell->get(), "Depth refused");
    store_depth_status(*c.depth_status_cell, "");
    EXPECT_EQ(c.depth_status_cell->get(), "");
}

TEST(LuldPump, RelayFormKeepsBandsOnlyWhileConnected) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        auto c = fresh();
        c.connected_flag->store(connected);
        store_luld_marked(*c.luld_received_flag, *c.limit_up_cell, *c.limit_down_cell,
                          LuldUpdate{11.0, 9.0});
        EXPECT_TRUE(c.luld_received_flag->load());
        EXPECT_DOUBLE_EQ(c.limit_up_cell->get(), 11.0);
        EXPECT_DOUBLE_EQ(c.limit_down_cell->get(), 9.0);
        end_luld_stream(*c.luld_received_flag, *c.connected_flag);
        EXPECT_EQ(c.luld_received_flag->load(), connected);
    }
    auto c = fresh();
    store_luld_bands(*c.limit_up_cell, *c.limit_down_cell, LuldUpdate{5.0, 4.0});
    EXPECT_FALSE(c.luld_received_flag->load());
    EXPECT_DOUBLE_EQ(c.limit_up_cell->get(), 5.0);
}

// The feed's side (marks, resets sent) and the depth pump's (a reset filled by rows), in the
// order they happen; the mark must outlive every fill but the fresh book's own.
TEST(Staleness, EndsOnlyWhenTheFreshBooksRowsAreIn) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto c = fresh();
    auto& stale = *c.stale_cell;
    std::uint64_t filled = 0;
    // What the depth pump does with a Reset and its first row.
    const auto book_arrives = [&] {
        filled = apply_depth(*c.book_cell, DepthUpdate{.operation = DepthOperation::Reset});
        EXPECT_EQ(filled, c.book_cell->lock()->resets - 1) << "a reset alone fills nothing";
        filled = apply_depth(*c.book_cell,
                             DepthUpdate{"ARCA", 10.0, 100, 0, Side::Bid, DepthOperation::Insert});
        settle_stale(stale, filled);
    };

    // The first book of the run.
    note_reset_sent(stale);
    book_arrives();
    EXPECT_FALSE(stale.get().is_stale());

    // A gap, then a second one: the time and reason of the first stay, the counts add up.
    mark_stale(stale, StaleReason::Gap, 3, t0);
    mark_stale(stale, StaleReason::DatagramOverflow, 4, t0 + 1s);
    EXPECT_EQ(stale.get().since, t0);
    EXPECT_EQ(stale.get().reason, StaleReason::Gap);
    EXPECT_EQ(stale.get().missed, 7u);
    // Rows of the old book still arriving do not end it.
    settle_stale(stale, apply_depth(*c.book_cell, DepthUpdate{"ARCA", 10.1, 5, 1, Side::Bid,
                                                              DepthOperation::Insert}));
    EXPECT_TRUE(stale.get().is_stale());

    // The resync's reset is queued, then another gap comes before its rows are applied: that
    // book is no good either, so only the book after the next reset ends the mark.
    note_reset_sent(stale);
    mark_stale(stale, StaleReason::Gap, 1, t0 + 2s);
    book_arrives();
    EXPECT_TRUE(stale.get().is_stale());
    note_reset_sent(stale);
    book_arrives();
    EXPECT_FALSE(stale.get().is_stale());
    EXPECT_EQ(stale.get().missed, 0u);

    // The broker's lost connectivity: no fresh book ends it, only its restoration.
    mark_stale(stale, StaleReason::BrokerConnectivity, 0, t0 + 3s, false);
    note_reset_sent(stale);
    book_arrives();
    EXPECT_TRUE(stale.get().is_stale());
    clear_stale(stale);
    EXPECT_FALSE(stale.get().is_stale());
    // Restored with the data lost: the re-requested depth's rows end it.
    mark_stale(stale, StaleReason::BrokerConnectivity, 0, t0 + 4s, false);
    clear_on_fresh_book(stale);
    note_reset_sent(stale);
    book_arrives();
    EXPECT_FALSE(stale.get().is_stale());
}

TEST(SaturatingSize, TruncatesAndClamps) {
    const struct {
        double in;
        std::int64_t out;
    } cases[] = {{12.9, 12},        {-12.9, -12},       {std::nan(""), 0},
                 {1e19, INT64_MAX}, {-1e19, INT64_MIN}, {0.0, 0}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(saturating_size(c.in), c.out);
    }
}

}  // namespace
}  // namespace bookglass
