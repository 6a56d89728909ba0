/*
 * Checks the figures a MetricsTracker derives from successive order book updates. Each test feeds
 * one tracker synthetic bid and ask ladders plus an optional best bid, then compares the returned
 * snapshot with values worked out by hand. The tracker carries history from one update to the
 * next, so the order and number of calls decide the expected windows, z-score and tick counts.
 */
#include "core/metrics.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace bookglass {
namespace {

// Prices climb by a cent from 10.0 for bids and asks alike. The expectations follow from the sizes
// and from the best bid, which is passed to update separately.
std::vector<AggregatedLevel> ladder(std::initializer_list<std::int64_t> sizes) {
    std::vector<AggregatedLevel> out;
    double price = 10.0;
    for (auto s : sizes) {
        AggregatedLevel l;
        l.price = price;
        l.total_size = s;
        l.venues.emplace_back("ARCA", s);
        out.push_back(l);
        price += 0.01;
    }
    return out;
}

TEST(MetricsTracker, PressureAndImbalanceFromDisplayedLadders) {
    MetricsTracker t;
    const auto snap = t.update(ladder({300, 100}), ladder({100, 100}), 10.0);
    EXPECT_DOUBLE_EQ(snap.pressure, 2.0);
    // Bids total 400 and asks 200, so the imbalance is (400 - 200) / 600. After a single update
    // the three windows hold the same one sample.
    EXPECT_DOUBLE_EQ(snap.cum5, 200.0 / 600.0);
    EXPECT_DOUBLE_EQ(snap.cum20, snap.cum5);
    EXPECT_DOUBLE_EQ(snap.cum100, snap.cum5);
    EXPECT_FALSE(snap.z_score.has_value());
}

TEST(MetricsTracker, EmptyBookGivesNeutralPressureAndNoImbalance) {
    MetricsTracker t;
    const auto snap = t.update({}, {}, std::nullopt);
    EXPECT_DOUBLE_EQ(snap.pressure, 1.0);
    EXPECT_DOUBLE_EQ(snap.cum100, 0.0);
    EXPECT_EQ(snap.up_ticks + snap.down_ticks, 0u);
}

TEST(MetricsTracker, BidsOnlySaturatesTheFiveWindow) {
    MetricsTracker t;
    MetricsSnapshot snap;
    for (int i = 0; i < 8; ++i) {
        snap = t.update(ladder({100}), {}, 10.0);
        // With no asks there is no ratio to take, so pressure stays at the neutral 1.0 while each
        // update still adds a full imbalance of 1.
        EXPECT_DOUBLE_EQ(snap.pressure, 1.0);
    }
    EXPECT_DOUBLE_EQ(snap.cum5, 5.0);
    EXPECT_DOUBLE_EQ(snap.cum20, 8.0);
    EXPECT_DOUBLE_EQ(snap.cum100, 8.0);
}

TEST(MetricsTracker, ZScoreAppearsAtTheFifthObservation) {
    MetricsTracker t;
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(t.update(ladder({100}), ladder({100}), std::nullopt).z_score.has_value());
    }
    const auto fifth = t.update(ladder({100}), ladder({100}), std::nullopt);
    ASSERT_TRUE(fifth.z_score.has_value());
    // Five identical pressures: deviation below the threshold gives 0, not absent.
    EXPECT_DOUBLE_EQ(*fifth.z_score, 0.0);
    // A jump stands out against the history it joins (population deviation, current included).
    const auto jump = t.update(ladder({600}), ladder({100}), std::nullopt);
    ASSERT_TRUE(jump.z_score.has_value());
    // history 1,1,1,1,1,6: mean 11/6, deviation sqrt(125/36)
    EXPECT_NEAR(*jump.z_score, (6.0 - 11.0 / 6.0) / std::sqrt(125.0 / 36.0), 1e-12);
}

TEST(MetricsTracker, TicksNeedAReferenceAndAThreshold) {
    MetricsTracker t;

    const struct {
        const char* name;
        std::optional<double> best_bid;
        std::uint32_t up;
        std::uint32_t down;
    } steps[] = {
        {"first best bid only sets the reference", 10.00, 0, 0},
        {"drift below the threshold records nothing", 10.000005, 0, 0},
        {"from the new reference, a real move up", 10.01, 1, 0},
        {"no best bid leaves the state alone", std::nullopt, 1, 0},
        {"down", 10.00, 1, 1},
        {"down again", 9.99, 1, 2},
    };

    // The steps share one tracker, so counts accumulate and order matters. The step without a best
    // bid must keep 10.01 as the reference, or the following 10.00 would not count as a down move.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto snap = t.update(ladder({100}), ladder({100}), s.best_bid);
        EXPECT_EQ(snap.up_ticks, s.up);
        EXPECT_EQ(snap.down_ticks, s.down);
    }
}

TEST(MetricsTracker, WindowsSlide) {
    MetricsTracker t;
    MetricsSnapshot snap;
    double price = 10.0;
    // 25 upward moves: only the last 20 count.
    for (int i = 0; i < 26; ++i) {
        // The first pass only sets the reference price, so 26 updates make 25 moves.
        snap = t.update(ladder({100}), ladder({300}), price);
        price += 0.01;
    }
    EXPECT_EQ(snap.up_ticks, 20u);
    EXPECT_EQ(snap.down_ticks, 0u);
    // Each imbalance is -0.5; the 100-window holds 26 of them.
    EXPECT_NEAR(snap.cum100, -13.0, 1e-9);
    EXPECT_NEAR(snap.cum20, -10.0, 1e-9);
    EXPECT_NEAR(snap.cum5, -2.5, 1e-9);
    // 200 updates push out every earlier -0.5, leaving 100 samples of +0.5.
    for (int i = 0; i < 200; ++i) {
        snap = t.update(ladder({300}), ladder({100}), price);
    }
    EXPECT_NEAR(snap.cum100, 50.0, 1e-9);
}

}  // namespace
}  // namespace bookglass
