#include "core/size_history.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/book.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0 = SteadyTime{} + 1000s;

DepthUpdate row(Side side,
                std::int32_t position,
                double price,
                std::int64_t size,
                DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{"ARCA", price, size, position, side, op};
}

LevelChange change_at(const L2Book& book, Side side, double price, SteadyTime now) {
    return book.size_history.change_of(side, price_key(price), now);
}

TEST(SizeHistory, NetChangeCoversTheLastFiveSecondsExactly) {
    SizeHistory history;
    history.note(Side::Bid, 100, 100, t0);
    history.note(Side::Bid, 100, -30, t0 + 2s);
    history.note(Side::Bid, 100, 50, t0 + 4500ms);
    history.note(Side::Ask, 100, 7, t0);  // the other side's level at the same key is its own

    const struct {
        std::chrono::milliseconds after;
        std::int64_t net;
    } cases[] = {
        {4999ms, 120}, {5000ms, 20}, {6999ms, 20}, {7000ms, 50}, {9499ms, 50}, {9500ms, 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        EXPECT_EQ(history.change_of(Side::Bid, 100, t0 + c.after).net, c.net);
    }
    // Pruning drops the steps that left the window, never the ones still in it.
    history.prune(t0 + 7s, std::nullopt, std::nullopt);
    EXPECT_EQ(history.change_of(Side::Bid, 100, t0 + 7s).net, 50);
    EXPECT_EQ(history.change_of(Side::Ask, 100, t0 + 4s).net, 0);  // pruned: no change in 5 s
    EXPECT_EQ(history.size(), 1u);
}

TEST(SizeHistory, ALevelIsRecentForHalfASecondAfterEachChange) {
    SizeHistory history;
    history.note(Side::Ask, 5, 10, t0);
    EXPECT_TRUE(history.change_of(Side::Ask, 5, t0 + 499ms).is_recent);
    EXPECT_FALSE(history.change_of(Side::Ask, 5, t0 + 500ms).is_recent);
    history.note(Side::Ask, 5, -10, t0 + 3s);
    EXPECT_TRUE(history.change_of(Side::Ask, 5, t0 + 3400ms).is_recent);
    EXPECT_EQ(history.change_of(Side::Ask, 5, t0 + 3400ms).net, 0);  // back where it was
    EXPECT_EQ(history.change_of(Side::Ask, 6, t0), LevelChange{});   // never changed
    history.note(Side::Ask, 7, 0, t0);                               // no change at all
    EXPECT_EQ(history.change_of(Side::Ask, 7, t0), LevelChange{});
}

TEST(SizeHistory, PruneForgetsLevelsBeyondTheBoundsOfTheirSide) {
    SizeHistory history;
    for (std::int64_t key = 1; key <= 5; ++key) {
        history.note(Side::Bid, key, 1, t0);
        history.note(Side::Ask, key, 1, t0);
    }
    history.prune(t0, 3, 2);  // bids from 3 up, asks up to 2
    for (std::int64_t key = 1; key <= 5; ++key) {
        SCOPED_TRACE(key);
        EXPECT_EQ(history.change_of(Side::Bid, key, t0).net, key >= 3 ? 1 : 0);
        EXPECT_EQ(history.change_of(Side::Ask, key, t0).net, key <= 2 ? 1 : 0);
    }
    EXPECT_EQ(history.size(), 5u);
}

TEST(SizeHistory, StaysBoundedByAgeWithoutFrames) {
    SizeHistory history;
    // A book drifting through fresh prices, never pruned by a frame: ten thousand levels over
    // a hundred seconds, of which only the last five seconds' can be remembered.
    for (int i = 0; i < 10'000; ++i) {
        history.note(Side::Bid, i, 100, t0 + i * 10ms);
    }
    EXPECT_LT(history.size(), 2'000u);  // all ten thousand without the sweep
    EXPECT_EQ(history.change_of(Side::Bid, 9'999, t0 + 99'990ms).net, 100);
}

TEST(L2BookTracking, LevelTotalsMoveByWhatEachUpdateDid) {
    L2Book book{"AAPL"};
    book.apply_and_track(row(Side::Bid, 0, 10.00, 300), t0);
    book.apply_and_track(row(Side::Bid, 1, 10.00, 200), t0 + 1s);
    book.apply_and_track(row(Side::Bid, 1, 10.00, 250, DepthOperation::Update), t0 + 2s);
    // A row moving to another price leaves its level and joins the other.
    book.apply_and_track(row(Side::Bid, 0, 9.99, 300, DepthOperation::Update), t0 + 3s);
    // A delete of a position that holds nothing changes nothing.
    book.apply_and_track(row(Side::Ask, 4, 0.0, 0, DepthOperation::Delete), t0 + 3s);
    const SteadyTime now = t0 + 3100ms;
    EXPECT_EQ(change_at(book, Side::Bid, 10.00, now), (LevelChange{true, 250}));
    EXPECT_EQ(change_at(book, Side::Bid, 9.99, now), (LevelChange{true, 300}));
    EXPECT_EQ(book.size_history.size(), 2u);
    // The untracked form applies the rows alone.
    book.apply_update(row(Side::Bid, 2, 9.98, 100));
    EXPECT_EQ(change_at(book, Side::Bid, 9.98, now), LevelChange{});
    EXPECT_EQ(book.bids.size(), 3u);
}

TEST(L2BookTracking, ALevelRemovedAndAddedAgainIsMeasuredAgainstWhatItWas) {
    L2Book book{"AAPL"};
    book.apply_and_track(row(Side::Ask, 0, 10.01, 300), t0);
    book.apply_and_track(row(Side::Ask, 1, 10.02, 100), t0);
    // Long after: the level goes, a frame prunes, and it comes back smaller.
    book.apply_and_track(row(Side::Ask, 0, 0.0, 0, DepthOperation::Delete), t0 + 10s);
    book.size_history.prune(t0 + 10500ms, std::nullopt, price_key(10.02));
    EXPECT_EQ(change_at(book, Side::Ask, 10.01, t0 + 10500ms), (LevelChange{false, -300}));
    book.apply_and_track(row(Side::Ask, 0, 10.01, 200), t0 + 11s);
    EXPECT_EQ(change_at(book, Side::Ask, 10.01, t0 + 11200ms), (LevelChange{true, -100}));
    EXPECT_EQ(change_at(book, Side::Ask, 10.01, t0 + 15500ms), (LevelChange{false, 200}));
}

TEST(L2BookTracking, AResetAndTheSameRowsAgainChangeNoTotal) {
    L2Book book{"AAPL"};
    book.apply_and_track(row(Side::Bid, 0, 10.00, 300), t0);
    book.apply_and_track(row(Side::Bid, 1, 10.00, 100), t0);
    book.apply_and_track(row(Side::Ask, 0, 10.01, 500), t0);
    const SteadyTime later = t0 + 10s;
    book.apply_and_track(DepthUpdate{.operation = DepthOperation::Reset}, later);
    book.apply_and_track(row(Side::Bid, 0, 10.00, 400), later);
    book.apply_and_track(row(Side::Ask, 0, 10.01, 600), later + 1ms);
    EXPECT_EQ(change_at(book, Side::Bid, 10.00, later + 1s).net, 0);
    EXPECT_EQ(change_at(book, Side::Ask, 10.01, later + 1s).net, 100);
}

}  // namespace
}  // namespace bookglass
