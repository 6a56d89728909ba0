#include "tui/depth_map.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "render_support.hpp"
#include "tui/palette.hpp"

namespace bookglass::tui {
namespace {

using namespace std::chrono_literals;
using testing::dump;
using testing::row_of;
using testing::text_at;
using Levels = std::vector<std::pair<double, std::int64_t>>;

L2Book book_of(const Levels& bids, const Levels& asks) {
    L2Book book{"TEST"};
    std::int32_t position = 0;
    for (const auto& [price, size] : bids) {
        book.bids[position++] = BookRow{"NSDQ", price, size};
    }
    for (const auto& [price, size] : asks) {
        book.asks[position++] = BookRow{"ARCA", price, size};
    }
    return book;
}

// A book one cent wide around `mid`, so that its sample is centred on it.
L2Book book_around(double mid) {
    const double tick = mid >= 1.0 ? 0.01 : 0.0001;
    return book_of({{mid - tick, 100}}, {{mid + tick, 100}});
}

TEST(DepthHistory, KeepsTheLastSamplesAcrossTheWrapAndRepeatsFromTheRightSlot) {
    DepthHistory history{3};
    const std::int64_t bid = price_key(10.00);
    for (int i = 1; i <= 5; ++i) {
        history.sample(book_of({{10.00, 100 * i}}, {{10.02, 7}}));
    }
    EXPECT_EQ(history.taken(), 5U);
    EXPECT_EQ(history.size(), 3U);
    EXPECT_EQ(history.at(2).size_at(bid), 300);
    EXPECT_EQ(history.at(4).size_at(bid), 500);
    EXPECT_EQ(history.at(4).size_at(price_key(10.02)), -7);

    history.note_trade(10.01);
    history.repeat_last();  // into the slot sample 2 held, from the one sample 4 holds
    EXPECT_EQ(history.at(5).size_at(bid), 500);
    EXPECT_EQ(history.at(3).size_at(bid), 400);
    EXPECT_EQ(history.at(5).trade_low, price_key(10.01));
    EXPECT_EQ(history.at(4).trade_low, no_price);
    history.repeat_last();  // a trade marks one sample only
    EXPECT_EQ(history.at(6).trade_high, no_price);

    DepthHistory single{1};
    single.repeat_last();  // nothing to repeat yet
    EXPECT_EQ(single.taken(), 0U);
    single.sample(book_of({{10.00, 9}}, {}));
    single.repeat_last();
    EXPECT_EQ(single.at(1).size_at(bid), 9);
}

TEST(DepthSampler, OneSamplePerPeriodOnTheTickAndNoReadWhileTheBookIsUnchanged) {
    Locked<L2Book> book{book_of({{10.00, 100}}, {{10.02, 100}})};
    DepthSampler sampler;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const std::int64_t bid = price_key(10.00);

    const struct {
        std::chrono::milliseconds at;
        std::uint64_t changes;
        std::int64_t bid_size;  // what the book holds from this tick on
        std::uint64_t taken;
        std::int32_t newest;  // the newest sample's size at the bid
    } steps[] = {
        {0ms, 1, 100, 1, 100},     // the first at once
        {100ms, 2, 200, 1, 100},   // not due: the tick passes without a sample
        {250ms, 2, 200, 2, 200},   // due, and the count moved since the last: read
        {500ms, 2, 300, 3, 200},   // the count did not move: repeated without a read
        {1500ms, 3, 300, 7, 300},  // three missed while stalled repeat the last, then a read
    };

    for (const auto& step : steps) {
        book.lock()->bids[0].size = step.bid_size;
        sampler.tick(book, step.changes, t0 + step.at);
        const DepthHistory& history = sampler.history();
        ASSERT_EQ(history.taken(), step.taken) << step.at.count();
        EXPECT_EQ(history.at(history.taken() - 1).size_at(bid), step.newest) << step.at.count();
    }
    EXPECT_EQ(sampler.history().at(5).size_at(bid), 200);
}

TEST(DepthSampler, MarksEachTradeOnceOnTheNextSample) {
    Locked<L2Book> book{book_of({{10.00, 100}}, {{10.02, 100}})};
    DepthSampler sampler;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    RingBuffer<TradeUpdate> trades{3};
    trades.push_back({"10:00:00", "NSDQ", 10.01, 5});
    trades.push_back({"10:00:00", "NSDQ", 10.03, 5});
    sampler.see_trades(trades);
    sampler.see_trades(trades);  // nothing new
    sampler.tick(book, std::nullopt, t0);
    EXPECT_EQ(sampler.history().at(0).trade_low, price_key(10.01));
    EXPECT_EQ(sampler.history().at(0).trade_high, price_key(10.03));

    trades.push_back({"10:00:01", "NSDQ", 10.02, 5});
    trades.push_back({"10:00:01", "NSDQ", 10.00, 1});  // the ring drops the oldest
    sampler.see_trades(trades);
    sampler.tick(book, std::nullopt, t0 + 250ms);
    EXPECT_EQ(sampler.history().at(1).trade_low, price_key(10.00));
    EXPECT_EQ(sampler.history().at(1).trade_high, price_key(10.02));
}

TEST(DepthHistory, RowsFollowThePriceGridOfTheMid) {
    const struct {
        Levels bids;
        Levels asks;
        double probe;
        std::int32_t size;
        std::int64_t tick;
    } cases[] = {
        {{{187.23, 100}}, {{187.25, 200}}, 187.23, 100, 100},
        {{{187.23, 100}}, {{187.25, 200}}, 187.25, -200, 100},
        {{{187.23, 100}}, {{187.25, 200}}, 187.24, 0, 100},
        {{{187.23, 100}}, {{187.25, 200}}, 187.235, 0, 100},  // off the cent grid
        // A sub-penny quote rests on the nearest cent.
        {{{187.23, 100}, {187.2301, 50}}, {{187.25, 200}}, 187.23, 150, 100},
        // Beyond 200 ticks of the mid nothing is kept.
        {{{187.23, 100}, {184.00, 50}}, {{187.25, 200}}, 184.00, 0, 100},
        {{{187.23, 100}, {185.24, 50}}, {{187.25, 200}}, 185.24, 50, 100},
        // Under a dollar the grid is a hundredth of a cent.
        {{{0.5123, 100}}, {{0.5127, 200}}, 0.5123, 100, 1},
        {{{0.5123, 100}}, {{0.5127, 200}}, 0.5127, -200, 1},
        {{{0.5123, 100}}, {{0.5127, 200}}, 0.5124, 0, 1},
        // An ask at or below the best bid is not a level, as on the ladder.
        {{{10.00, 100}}, {{9.99, 30}, {10.01, 200}}, 9.99, 0, 100},
    };

    for (const auto& c : cases) {
        DepthHistory history{1};
        history.sample(book_of(c.bids, c.asks));
        const DepthSample s = history.at(0);
        EXPECT_EQ(s.tick, c.tick) << c.probe;
        EXPECT_EQ(s.centre % c.tick, 0) << c.probe;
        EXPECT_EQ(s.size_at(price_key(c.probe)), c.size) << c.probe;
    }
}

TEST(DepthMapView, RecentresWhenTheMidLeavesTheMiddleThird) {
    // 36 rows: the range holds 18 ticks below its centre; the middle third is the 12 rows from
    // 6 ticks below the centre.
    const struct {
        std::vector<double> mids;
        std::size_t samples_per_bucket;
        double centre;
    } cases[] = {
        {{10.00, 10.05}, 1, 10.00},
        {{10.00, 10.06}, 1, 10.06},
        {{10.00, 9.94}, 1, 10.00},
        {{10.00, 9.93}, 1, 9.93},
        {{10.00, 10.06, 10.02}, 1, 10.06},
        {{10.00, 10.06, 10.20, 10.14}, 1, 10.20},
        // Only the mids at the buckets' ends count.
        {{10.00, 10.10, 10.00, 10.04}, 2, 10.10},
        {{0.5000, 0.5005}, 1, 0.5000},
        {{0.5000, 0.5006}, 1, 0.5006},
    };

    for (const auto& c : cases) {
        DepthHistory history{16};
        for (const double mid : c.mids) {
            history.sample(book_around(mid));
        }
        EXPECT_EQ(view_centre(history, c.samples_per_bucket, 36), price_key(c.centre))
            << c.mids.back();
    }
}

TEST(DepthMapView, TheScaleIsAHighPercentileSoOneHugeOrderDoesNotWashOutTheRest) {
    const struct {
        std::vector<std::int32_t> sizes;
        int percent;
        std::int32_t scale;
    } cases[] = {
        {{}, 95, 1},
        {{7}, 95, 7},
        {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 5000},
         95,
         10},
        {{5, 1, 4, 2, 3}, 50, 3},
        {{5, 1, 4, 2, 3}, 100, 5},
    };

    for (auto c : cases) {
        EXPECT_EQ(percentile_size(c.sizes, c.percent), c.scale) << c.sizes.size();
    }
}

// One bucket of 0.25 s per column; the best bid climbs a cent per sample. Each column shows the
// bid of its bucket's last sample.
TEST(DepthMapView, EachColumnShowsItsBucketsLastSample) {
    use_theme(Theme::Dark);
    use_colors(256);
    DepthHistory history{64};
    for (int i = 0; i < 10; ++i) {
        const double bid = 10.00 + 0.01 * i;
        history.sample(book_of({{bid, 100}}, {{bid + 0.02, 100}}));
    }
    const std::int16_t bid_line = palette_entry(role().map_bid_line.fg);
    // The bid line's price row in column x, counted from the bottom row; -1 when none.
    const auto line_row = [&](const Buffer& buf, int x, Rect inner) {
        for (int y = 0; y < inner.height; ++y) {
            const Cell& cell = buf.at(x, inner.y + y);
            const int upper = 2 * (inner.height - y) - 1;
            const bool is_upper = cell.symbol == U'▀' ? cell.style.fg_entry == bid_line : false;
            const bool is_lower = cell.symbol == U'▀' ? cell.style.bg_entry == bid_line
                                                      : cell.style.fg_entry == bid_line;
            if (is_upper) {
                return upper;
            }
            if (is_lower && cell.symbol != U' ') {
                return upper - 1;
            }
        }
        return -1;
    };

    const struct {
        std::size_t bucket;
        std::vector<int> cents;  // the bid of each column, newest first, in cents above 10.00
    } cases[] = {
        {0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {1, {7, 3}},
        {2, {}},
    };

    for (const auto& c : cases) {
        Buffer buf{Rect{0, 0, 30, 24}};
        render_depth_map(history, c.bucket, buf.area(), buf);
        const Rect inner = buf.area().inner();
        const int graph_right = inner.right() - 6;  // the label column and the axis
        EXPECT_EQ(row_of(buf, fmt::format(" Depth map {} ", bucket_text(c.bucket))), 0);
        const std::string bottom_label = text_at(buf, inner.right() - 5, inner.bottom() - 1, 5);
        const int bottom_cents =
            c.cents.empty() ? 0 : static_cast<int>(std::lround(std::stod(bottom_label) * 100));
        for (std::size_t col = 0; col < c.cents.size(); ++col) {
            EXPECT_EQ(line_row(buf, graph_right - 1 - static_cast<int>(col), inner),
                      1000 + c.cents[col] - bottom_cents)
                << "bucket " << c.bucket << " column " << col << "\n"
                << dump(buf);
        }
        EXPECT_EQ(line_row(buf, graph_right - 1 - static_cast<int>(c.cents.size()), inner), -1)
            << "bucket " << c.bucket << "\n"
            << dump(buf);
    }
}

TEST(DepthMapView, WaitsForABucketEndedWithAPrice) {
    const struct {
        std::vector<bool> quoted;  // per sample: the book has rows, or is empty
        std::size_t bucket;
        bool waits;
    } cases[] = {
        {{}, 0, true},
        {{false, false}, 0, true},
        {{true, false}, 0, false},
        {{true, true, true}, 1, true},  // no second yet
        {{false, false, false, true}, 1, false},
    };

    for (const auto& c : cases) {
        DepthHistory history{8};
        for (const bool quoted : c.quoted) {
            history.sample(quoted ? book_around(10.0) : book_of({}, {}));
        }
        Buffer buf{Rect{0, 0, 30, 10}};
        render_depth_map(history, c.bucket, buf.area(), buf);
        EXPECT_EQ(row_of(buf, " Waiting for the book...") == 1, c.waits) << c.quoted.size() << "\n"
                                                                         << dump(buf);
    }
}

// Four samples of one book, a trade at 10.01 in the last. A panel of 6 inner rows shows 12
// price rows, 9.95 at the bottom to 10.06 at the top: the ask of 300 at 10.03 is the largest
// size (the scale), the bid of 50 at 9.99 a sixth of it.
TEST(DepthMapView, DrawsHeatLinesAndTradesAtEachColourDepth) {
    const Style ask_line_mono = mono_palette.map_ask_line;

    const struct {
        Theme theme;
        int colors;
        Cell ask_heat;           // y 1: 10.04 empty over the ask of 300
        Cell ask_line_trade;     // y 2: the best ask over the trade (newest column)
        Cell ask_line;           // y 2 of the column before: the best ask over nothing
        Cell bid_line_bid_heat;  // y 3: the best bid over the bid of 50
    } cases[] = {
        {Theme::Dark,
         256,
         {U'▄', {.fg_entry = 217}},
         {U'▀', {.fg_entry = 3, .bg_entry = 15}},
         {U'▀', {.fg_entry = 3}},
         {U'▀', {.fg_entry = 6, .bg_entry = 28}}},
        {Theme::Dark,
         16,
         {U'▄', {.fg_entry = 11}},
         {U'▀', {.fg_entry = 3, .bg_entry = 15}},
         {U'▀', {.fg_entry = 3}},
         {U'▀', {.fg_entry = 6, .bg_entry = 4}}},
        {Theme::Mono,
         256,
         {U'█', {}},
         {U'•', {.bold = true, .reverse = true}},
         {U'▀', ask_line_mono},
         {U'▀', {.bold = true}}},
    };

    for (const auto& c : cases) {
        use_theme(c.theme);
        use_colors(c.colors);
        DepthHistory history{8};
        const L2Book book = book_of({{10.00, 100}, {9.99, 50}}, {{10.02, 100}, {10.03, 300}});
        for (int i = 0; i < 4; ++i) {
            if (i == 3) {
                history.note_trade(10.01);
            }
            history.sample(book);
        }
        Buffer buf{Rect{0, 0, 20, 8}};
        render_depth_map(history, 0, buf.area(), buf);
        const std::string name{theme_name(c.theme)};
        EXPECT_EQ(row_of(buf, "┌ Depth map 0.25s "), 0) << dump(buf);
        EXPECT_EQ(text_at(buf, 14, 1, 5), "10.06") << dump(buf);
        EXPECT_EQ(text_at(buf, 14, 6, 4), "9.95") << dump(buf);
        const int newest = 12;
        EXPECT_EQ(buf.at(newest, 2), c.ask_heat) << name << c.colors << "\n" << dump(buf);
        EXPECT_EQ(buf.at(newest, 3), c.ask_line_trade) << name << c.colors;
        EXPECT_EQ(buf.at(newest - 1, 3), c.ask_line) << name << c.colors;
        EXPECT_EQ(buf.at(newest, 4), c.bid_line_bid_heat) << name << c.colors;
        EXPECT_EQ(buf.at(newest, 1), Cell{}) << name << c.colors;
        EXPECT_EQ(buf.at(newest - 4, 2), Cell{}) << name << c.colors;  // four columns only
    }
    use_theme(Theme::Dark);
    use_colors(256);
}

}  // namespace
}  // namespace bookglass::tui
