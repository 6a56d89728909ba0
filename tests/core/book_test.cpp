/*
 * Pins down how depth rows keyed by position become price levels. The book tests feed rows through
 * apply_update, then read the raw bids and asks or the levels that aggregate and aggregated_asks
 * build from them. Rows meet in one level when price_key gives them the same integer, so the
 * rounding cases tested first decide the grouping tested later. Updates accumulate within a test,
 * so the expected counts and sizes depend on the order of the calls.
 */
#include "core/book.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bookglass {
namespace {

// DepthUpdate is filled by position in its own field order, which differs from the parameter order
// here, so a change to its fields has to be carried over to the return line.
DepthUpdate row(Side side,
                std::int32_t position,
                double price,
                std::int64_t size,
                std::string exchange = "ARCA",
                DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{std::move(exchange), price, size, position, side, op};
}

// A key is the price times 10000, rounded: 10.00005 scales to about 100000.5 and becomes 100001,
// while 9.99996 gives 99999.6 and becomes 100000. A double holds 2^63 exactly but int64 ends one
// below it, so that case must clamp too; converting it directly would be undefined behaviour.
TEST(PriceKey, RoundsHalfAwayAndSaturates) {
    const struct {
        const char* name;
        double price;
        std::int64_t key;
    } cases[] = {
        {"whole cents", 12.5, 125000},
        {"just below a level", 9.99996, 100000},
        {"just above a level", 10.00004, 100000},
        {"half away from zero", 10.00005, 100001},
        {"next level", 10.00006, 100001},
        {"negative half away from zero", -0.00005, -1},
        {"zero", 0.0, 0},
        {"nan", std::nan(""), 0},
        {"above range", 1e300, std::numeric_limits<std::int64_t>::max()},
        {"below range", -1e300, std::numeric_limits<std::int64_t>::min()},
        {"infinity", std::numeric_limits<double>::infinity(),
         std::numeric_limits<std::int64_t>::max()},
        {"minus infinity", -std::numeric_limits<double>::infinity(),
         std::numeric_limits<std::int64_t>::min()},
        {"exactly 2^63 after scaling", 9223372036854775808.0 / 10000.0,
         std::numeric_limits<std::int64_t>::max()},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(price_key(c.price), c.key);
    }
}

TEST(L2Book, AppliesInsertUpdateDeleteByPosition) {
    L2Book book{"AAPL"};
    book.apply_update(row(Side::Bid, 0, 10.00, 100));
    book.apply_update(row(Side::Bid, 1, 9.99, 200));
    // An insert at a taken position replaces the row; the row behind it does not move.
    book.apply_update(row(Side::Bid, 0, 10.01, 300, "NSDQ"));
    ASSERT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.bids.at(0).exchange, "NSDQ");
    EXPECT_EQ(book.bids.at(0).size, 300);
    EXPECT_DOUBLE_EQ(book.bids.at(1).price, 9.99);

    // Update with size 0 removes the row exactly like a delete.
    book.apply_update(row(Side::Bid, 1, 9.99, 0, "ARCA", DepthOperation::Update));
    EXPECT_EQ(book.bids.count(1), 0u);
    book.apply_update(row(Side::Bid, 0, 0, 0, "", DepthOperation::Delete));
    EXPECT_TRUE(book.bids.empty());
    // A delete of an empty position is not an error and still counts.
    book.apply_update(row(Side::Ask, 7, 0, 0, "", DepthOperation::Delete));
    // Six calls so far: three inserts, the zero-size update and two deletes.
    EXPECT_EQ(book.update_count, 6u);
    // Any 32-bit position is a valid key.
    book.apply_update(row(Side::Ask, std::numeric_limits<std::int32_t>::min(), 10.5, 1));
    EXPECT_EQ(book.asks.size(), 1u);
}

TEST(L2Book, ResetEmptiesBothSidesAndCounts) {
    L2Book book{"AAPL"};
    for (std::int32_t p = 0; p < 12; ++p) {
        book.apply_update(row(Side::Bid, p, 100.0 - p, 100));
        book.apply_update(row(Side::Ask, p, 101.0 + p, 100));
    }
    // The reset names Side::Ask, yet both sides must empty.
    book.apply_update(row(Side::Ask, 0, 0, 0, "", DepthOperation::Reset));
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    // Twelve positions on two sides make 24; the reset itself is not counted.
    EXPECT_EQ(book.update_count, 24u);
    // The next connection's two rows are then the whole book.
    book.apply_update(row(Side::Bid, 0, 50.0, 10));
    book.apply_update(row(Side::Bid, 1, 49.0, 10));
    EXPECT_EQ(book.bids.size(), 2u);
    EXPECT_EQ(book.asks.size(), 0u);
}

TEST(L2Book, AggregatesVenuesAtOnePriceLargestFirst) {
    L2Book book{"AAPL"};
    book.apply_update(row(Side::Bid, 0, 10.00, 300, "ARCA"));
    book.apply_update(row(Side::Bid, 1, 10.00004, 500, "NSDQ"));
    book.apply_update(row(Side::Bid, 2, 9.99, 100, "EDGX"));
    book.apply_update(row(Side::Bid, 3, 10.00006, 50, "BATS"));
    // The keys are 100000, 100000, 99900 and 100001, so ARCA and NSDQ share a level of 300 + 500 =
    // 800, while BATS, only 0.00002 above NSDQ, gets its own on top.
    const auto levels = aggregate(book.bids, 10, true);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(price_key(levels[0].price), 100001);
    EXPECT_EQ(levels[1].total_size, 800);
    ASSERT_EQ(levels[1].venues.size(), 2u);
    EXPECT_EQ(levels[1].venues[0], (std::pair<std::string, std::int64_t>{"NSDQ", 500}));
    EXPECT_EQ(levels[1].venues[1], (std::pair<std::string, std::int64_t>{"ARCA", 300}));
    EXPECT_DOUBLE_EQ(levels[2].price, 9.99);

    // The limit counts levels, not rows, and may exceed what the book holds.
    EXPECT_EQ(aggregate(book.bids, 1, true).size(), 1u);
    EXPECT_EQ(aggregate(book.bids, 100, true).size(), 3u);
    const auto ascending = aggregate(book.bids, 10, false);
    EXPECT_DOUBLE_EQ(ascending.front().price, 9.99);
}

TEST(L2Book, CrossedBookHidesAsksAtOrBelowBestBidButSpreadGoesNegative) {
    L2Book book{"AAPL"};
    book.apply_update(row(Side::Bid, 0, 10.00, 100));
    book.apply_update(row(Side::Ask, 0, 9.99, 100));
    book.apply_update(row(Side::Ask, 1, 10.00, 100));
    book.apply_update(row(Side::Ask, 2, 10.01, 100));
    const auto asks = book.aggregated_asks(10);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_DOUBLE_EQ(asks[0].price, 10.01);
    ASSERT_TRUE(book.spread().has_value());
    // The spread uses the unfiltered best ask, 9.99 - 10.00; the one ask still shown would give
    // +0.01.
    EXPECT_NEAR(*book.spread(), -0.01, 1e-9);
}

TEST(L2Book, OneSidedBooks) {
    L2Book book{"AAPL"};
    EXPECT_FALSE(book.spread().has_value());
    EXPECT_FALSE(book.best_bid().has_value());
    // Position 0 holds the dearer ask, so the order checked below has to come from price, not
    // position.
    book.apply_update(row(Side::Ask, 0, 10.02, 100));
    book.apply_update(row(Side::Ask, 1, 10.01, 100));
    // No bids: every ask level is shown, lowest first.
    const auto asks = book.aggregated_asks(10);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_DOUBLE_EQ(asks[0].price, 10.01);
    EXPECT_FALSE(book.spread().has_value());
    EXPECT_EQ(book.aggregated_asks(1).size(), 1u);
}

TEST(L2Book, NonFinitePricesAndHugeSizesNeverBreakAggregation) {
    L2Book book{"AAPL"};
    book.apply_update(row(Side::Bid, 0, std::nan(""), 100));
    book.apply_update(row(Side::Bid, 1, std::numeric_limits<double>::infinity(), 100));
    book.apply_update(row(Side::Bid, 2, 10.0, std::numeric_limits<std::int64_t>::max()));
    book.apply_update(row(Side::Bid, 3, 10.0, std::numeric_limits<std::int64_t>::max()));
    book.apply_update(row(Side::Ask, 0, std::nan(""), 100));
    book.apply_update(row(Side::Ask, 1, 11.0, 100));
    const auto bids = aggregate(book.bids, 10, true);
    // NaN has key 0, infinity the largest key and both 10.0 rows key 100000, which makes three
    // levels.
    EXPECT_EQ(bids.size(), 3u);
    // The level is found by price, which leaves its place among the non-finite ones open. Its two
    // maximal sizes must clamp, since a plain sum would overflow.
    for (const auto& l : bids) {
        if (l.price == 10.0) {
            EXPECT_EQ(l.total_size, std::numeric_limits<std::int64_t>::max());
        }
    }
    // The infinite best bid filters every finite ask; the NaN ask is never "above" anything.
    EXPECT_TRUE(book.aggregated_asks(10).empty());
    (void)book.spread();
}

TEST(L2Book, ManyPositionsAggregateLikeFew) {
    // Past the linear-search limit the hash index must give the same grouping.
    L2Book book{"AAPL"};
    // Rows i and i + 50 share a price, so 500 rows make 50 levels of ten and equal prices never
    // sit at neighbouring positions.
    for (int i = 0; i < 500; ++i) {
        book.apply_update(row(Side::Ask, i, 100.0 + (i % 50) * 0.01, 1 + i % 3));
    }
    const auto levels = book.aggregated_asks(1000);
    ASSERT_EQ(levels.size(), 50u);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Every row names ARCA, so ten entries mean that rows of one venue are listed separately,
        // not merged.
        EXPECT_EQ(levels[i].venues.size(), 10u);
        total += levels[i].total_size;
        if (i > 0) {
            EXPECT_LT(levels[i - 1].price, levels[i].price);
        }
    }
    // 166 full cycles give 996, and the last two rows add 1 and 2.
    EXPECT_EQ(total, 999);  // sizes cycle 1, 2, 3 over 500 rows
}

}  // namespace
}  // namespace bookglass
