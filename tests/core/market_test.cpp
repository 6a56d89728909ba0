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
