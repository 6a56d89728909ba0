// Frames: what one gathers from the cells, when two show the same screen, and drawing from the
// copy.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/market.hpp"
#include "render_support.hpp"
#include "scene_support.hpp"
#include "tui/palette.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {
namespace {

using namespace std::chrono_literals;
using namespace scene;
using testing::column_of;
using testing::dump;
using testing::has_style;
using testing::row_of;
using testing::text_at;

// The loop skips composing a frame the terminal already shows; a change to any field the
// screen draws must count as a change.
TEST(SameScreen, EveryFieldTheScreenShowsCounts) {
    // The scene fills every container that a change below reaches into: two venues on the first
    // bid for venues[1], one ask, one trade and a company. Without them those entries would index
    // past the end or dereference an empty optional instead of testing the comparison.
    Scene scene;
    scene.bids = {level(10.0, {{"ARCA", 100}, {"NSDQ", 200}})};
    scene.asks = {level(10.01, {{"EDGX", 300}})};
    scene.trades.push_back(TradeUpdate{"10:00:01", "ARCA", 10.0, 100});
    scene.prices.push_back(10.0);
    scene.company_info = CompanyInfo{"Test Corp", "Tech", "Software"};
    scene.spread = 0.01;
    const FrameData base = scene.frame();
    // Two frames built from one untouched scene must compare equal. Without this check, a
    // same_screen that always answered false would pass the whole loop below.
    EXPECT_TRUE(same_screen(base, scene.frame()));

    using Change = void (*)(FrameData&);
    // Each entry changes one thing in a copy of the base frame, and its name is printed when the
    // comparison misses it. The lambdas capture nothing, so they convert to the plain function
    // pointer. A new field that the screen draws needs an entry here, because nothing else in this
    // test would notice that it is not compared.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"symbol",
         [](FrameData& f) {
             f.symbol = "OTHER";
         }},
        {"update count",
         [](FrameData& f) {
             ++f.update_count;
         }},
        {"has rows",
         [](FrameData& f) {
             f.has_rows = false;
         }},
        {"spread",
         [](FrameData& f) {
             // The base has a spread of 0.01, so this goes from a value to no value, which must
             // differ just as two unequal numbers do.
             f.spread.reset();
         }},
        {"display depth",
         [](FrameData& f) {
             f.display_depth = 5;
         }},
        {"connected",
         [](FrameData& f) {
             f.is_connected = false;
         }},
        {"bid size",
         [](FrameData& f) {
             f.bids[0].total_size += 1;
         }},
        {"bid venue",
         [](FrameData& f) {
             // The price and the total size stay the same here, so only a comparison that goes
             // down to the venues of a level can see it.
             f.bids[0].venues[1].first = "BATS";
         }},
        {"ask price",
         [](FrameData& f) {
             f.asks[0].price = 10.02;
         }},
        {"ask level added",
         [](FrameData& f) {
             f.asks.push_back(level(10.05, {{"ARCA", 1}}));
         }},
        {"volume",
         [](FrameData& f) {
             f.total_volume = 5.0;
         }},
        {"vwap",
         [](FrameData& f) {
             f.vwap = 9.5;
         }},
        {"limit up",
         [](FrameData& f) {
             f.limit_up = 11.0;
         }},
        {"limit down",
         [](FrameData& f) {
             f.limit_down = 9.0;
         }},
        {"metrics",
         [](FrameData& f) {
             f.metrics.up_ticks = 3;
         }},
        {"z score",
         [](FrameData& f) {
             f.metrics.z_score = 1.5;
         }},
        {"trade",
         [](FrameData& f) {
             f.trades[0].size = 200;
         }},
        {"trade added",
         [](FrameData& f) {
             f.trades.push_back(TradeUpdate{"", "", 10.0, 1});
         }},
        {"company",
         [](FrameData& f) {
             f.company_info->industry = "Hardware";
         }},
        {"luld received",
         [](FrameData& f) {
             f.luld_received = true;
         }},
        {"luld enabled",
         [](FrameData& f) {
             f.luld_enabled = true;
         }},
        {"chart enabled",
         [](FrameData& f) {
             f.chart_enabled = true;
         }},
        {"price history",
         [](FrameData& f) {
             // The chart is off in the base frame, as the chart entry above needs in order to be a
             // change, yet the history still counts. Only the depth map's fields are excused while
             // hidden, which the next test covers.
             f.price_history.push_back(10.01);
         }},
        {"depth status",
         [](FrameData& f) {
             f.depth_status = "refused";
         }},
        {"stale since",
         [](FrameData& f) {
             f.stale_seconds = 3;
         }},
        {"stale missed",
         [](FrameData& f) {
             f.stale_missed = 12;
         }},
        {"stale broker",
         [](FrameData& f) {
             f.stale_broker = true;
         }},
        {"bid size just changed",
         [](FrameData& f) {
             // A level's change has two halves: whether it is recent, and its net size. This entry
             // sets only the first and the next one only the second, so each half has to be
             // compared.
             f.bid_changes = {{true, 0}};
         }},
        {"ask net change",
         [](FrameData& f) {
             f.ask_changes = {{false, -5}};
         }},
        {"change column switched on",
         [](FrameData& f) {
             f.changes_enabled = true;
         }},
    };
    for (const auto& [what, change] : changes) {
        // Every change starts from a fresh copy of the base. If the changes piled up in one frame,
        // the first difference would hide every later field that is not compared.
        FrameData changed = base;
        change(changed);
        EXPECT_FALSE(same_screen(base, changed)) << what;
    }
}

// The map scrolls once per bucket while it is shown: its bucket width and the buckets done
// count only then, so a hidden map costs no redraw.
TEST(SameScreen, TheDepthMapsFieldsCountOnlyWhereItIsShown) {
    using Change = void (*)(FrameData&);
    // Named because several cases below share it: the same finished bucket must count in one panel
    // state and be ignored in the others.
    const Change bucket_done = [](FrameData& f) {
        ++f.map_buckets_done;
    };

    // The map is on screen only when the chart panel is open and the map is chosen for it, so both
    // flags are set per case. The last column is the expected answer: true means that the change
    // must not cause a redraw.
    const struct {
        const char* name;
        bool chart;
        bool map;
        Change change;
        bool same;
    } cases[] = {
        {"map switched on", true, false, [](FrameData& f) { f.map_enabled = true; }, false},
        {"a bucket done, map shown", true, true, bucket_done, false},
        {"bucket width, map shown", true, true, [](FrameData& f) { f.map_bucket = 3; }, false},
        {"a bucket done, chart shown", true, false, bucket_done, true},
        {"a bucket done, panel off", false, true, bucket_done, true},
    };

    for (const auto& c : cases) {
        Scene scene;
        scene.chart_enabled = c.chart;
        FrameData base = scene.frame();
        // The map flag is set before the copy is made, so both frames agree on it and differ only
        // by the case's change. Set after the copy, it would itself be the difference.
        base.map_enabled = c.map;
        FrameData changed = base;
        c.change(changed);
        EXPECT_EQ(same_screen(base, changed), c.same) << c.name;
    }
}

TEST(DepthMapMoved, OnlyWhenABucketOfTheShownWidthIsDone) {
    MarketCells cells = MarketCells::create("TEST", 10, false, true, make_flag(true));
    // The row is written straight into the locked book, without going through apply_depth. The
    // lock is a temporary and is released at the end of this statement, so the sampler can read
    // the book later.
    cells.book_cell->lock()->bids[0] = BookRow{"NSDQ", 10.0, 100};
    cells.map_enabled_flag->store(true);
    FrameState state;
    gather_frame(cells, state);
    set_depth_map(state, 1);  // 1 s: four samples
    // This copy stands for what the terminal shows. The state's sampler moves on below while the
    // copy keeps the old bucket count, and the difference between them is what depth_map_moved
    // reports.
    const FrameData shown = state.frame;
    FrameData chart_shown = shown;
    chart_shown.map_enabled = false;
    const auto t0 = std::chrono::steady_clock::now();
    // With four samples to a bucket, the ticks at 0, 1, 2 and 3 periods fill one. The check comes
    // before each tick, so it sees zero to three samples taken and must answer no each time; the
    // fourth tick completes the bucket.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(depth_map_moved(state, shown)) << i;
        state.depth_sampler.tick(*cells.book_cell, std::nullopt, t0 + i * depth_sample_period);
    }
    EXPECT_TRUE(depth_map_moved(state, shown));
    // The same finished bucket means nothing to a frame that shows the chart instead of the map.
    EXPECT_FALSE(depth_map_moved(state, chart_shown));
    // Setting the map again brings the state's frame up to date with the finished bucket. Compared
    // with that frame nothing has moved, so one bucket causes one redraw and not an endless run of
    // them.
    set_depth_map(state, 1);
    EXPECT_FALSE(depth_map_moved(state, state.frame));
}

// While no pump signals, the loop neither gathers nor compares; whatever is written without a
// signal must still make it look again, and a stale line must keep its seconds counting.
TEST(UnsignalledChange, FlagsWrittenWithoutASignalAndAStaleBookAreSeen) {
    using Write = void (*)(MarketCells&);
    // The cells below start connected, with the bands, chart, change column and map off, depth 10
    // and a book that is not stale. Each write therefore moves one cell away from the value that
    // was gathered; writing the starting value again would prove nothing.
    const std::vector<std::pair<const char*, Write>> writes = {
        {"connection lost",
         [](MarketCells& c) {
             c.connected_flag->store(false);
         }},
        {"bands received",
         [](MarketCells& c) {
             c.luld_received_flag->store(true);
         }},
        {"bands switched on",
         [](MarketCells& c) {
             c.luld_enabled_flag->store(true);
         }},
        {"chart switched on",
         [](MarketCells& c) {
             c.chart_enabled_flag->store(true);
         }},
        {"depth changed",
         [](MarketCells& c) {
             c.display_depth->store(5);
         }},
        {"change column switched on",
         [](MarketCells& c) {
             c.changes_enabled_flag->store(true);
         }},
        {"depth map switched on",
         [](MarketCells& c) {
             c.map_enabled_flag->store(true);
         }},
        {"book marked stale",
         [](MarketCells& c) {
             mark_stale(*c.stale_cell, StaleReason::Gap, 3, std::chrono::steady_clock::now());
         }},
    };
    for (const auto& [what, write] : writes) {
        // New cells for each write, so that an earlier change cannot answer for a later one that
        // goes unseen.
        MarketCells cells = MarketCells::create("TEST", 10, false, false, make_flag(true));
        FrameState frame_state;
        gather_frame(cells, frame_state);
        // Before the write the answer must be no. Otherwise the loop would gather on every pass
        // even when idle, and the check after the write would pass for the wrong reason.
        EXPECT_FALSE(unsignalled_change(cells, frame_state.frame)) << what;
        write(cells);
        EXPECT_TRUE(unsignalled_change(cells, frame_state.frame)) << what;
    }

    MarketCells cells = MarketCells::create("TEST", 10, false, false, make_flag(true));
    mark_stale(*cells.stale_cell, StaleReason::Gap, 3, std::chrono::steady_clock::now());
    FrameState frame_state;
    // The stale mark is already in the gathered frame, so nothing has been written since. The
    // answer must still be yes, because the age in the stale line grows with the clock alone.
    gather_frame(cells, frame_state);
    EXPECT_TRUE(unsignalled_change(cells, frame_state.frame)) << "the seconds count on";
}

// A size shown as just changed, or a net change in the column, goes away with time alone.
TEST(UnsignalledChange, ShownSizeChangesFadeWithoutASignal) {
    const SteadyTime t0 = std::chrono::steady_clock::now();
    // The run without the column has only the bold mark to wait for; the run with it also has the
    // net change, which lasts longer. The times are handed to gather_frame, so the test covers
    // five seconds without sleeping.
    for (const bool column : {false, true}) {
        SCOPED_TRACE(column);
        MarketCells cells = MarketCells::create("TEST", 10, false, false, make_flag(true));
        cells.changes_enabled_flag->store(column);
        apply_depth(*cells.book_cell, DepthUpdate{"ARCA", 10.0, 100, 0, Side::Bid}, t0);
        FrameState frame_state;
        // At 100 ms the new size still counts as just changed, so a redraw is due in both runs, if
        // only to take the bold away later.
        gather_frame(cells, frame_state, t0 + 100ms);
        EXPECT_TRUE(unsignalled_change(cells, frame_state.frame));
        // No longer bold; the column still counts the change down.
        gather_frame(cells, frame_state, t0 + 1s);
        EXPECT_EQ(unsignalled_change(cells, frame_state.frame), column);
        // After five seconds the net change has run out as well. Nothing on the screen depends on
        // time any more, and the loop may rest even with the column on.
        gather_frame(cells, frame_state, t0 + 5s);
        EXPECT_FALSE(unsignalled_change(cells, frame_state.frame));
    }
}

TEST(DrawFrame, MetricsAdvanceOnlyWhenTheBookChanged) {
    MarketCells cells = MarketCells::create("TEST", 10, false, false, make_flag(true));
    TuiState state;
    // Copying the cells copies handles and not contents: the updates made through the local
    // variable below reach the book that draw_frame reads through the state.
    state.cells = cells;
    state.max_depth = 10;
    FrameState frame_state;
    Buffer buf;
    const Mode mode = NormalMode{};

    // An empty book has an update count of 0, and the pressure stays at its neutral 1.0. The
    // metrics line is not drawn at all, which the row of -1 shows.
    draw_frame(state, mode, frame_state, Rect{0, 0, 120, 40}, "v", buf);
    EXPECT_EQ(frame_state.last_update_count, 0u);
    EXPECT_EQ(frame_state.snapshot.pressure, 1.0);
    EXPECT_EQ(row_of(buf, "Pressure"), -1);

    apply_depth(*cells.book_cell,
                DepthUpdate{"NSDQ", 10.00, 300, 0, Side::Bid, DepthOperation::Insert});
    apply_depth(*cells.book_cell,
                DepthUpdate{"ARCA", 10.01, 100, 0, Side::Ask, DepthOperation::Insert});
    draw_frame(state, mode, frame_state, Rect{0, 0, 120, 40}, "v", buf);
    EXPECT_EQ(frame_state.last_update_count, 2u);
    // The pressure is displayed bid size over displayed ask size: 300 / 100 = 3.0. A single sample
    // gives no z-score yet, hence the dashes in the line below.
    EXPECT_EQ(frame_state.snapshot.pressure, 3.0);
    EXPECT_NE(row_of(buf, " Pressure: 3.00  Z: --"), -1) << dump(buf);

    // Frames with an unchanged book reuse the snapshot: five of them would otherwise give a
    // z-score, and a different pressure once the depth hides the ask.
    cells.display_depth->store(0);
    for (int i = 0; i < 5; ++i) {
        draw_frame(state, mode, frame_state, Rect{0, 0, 120, 40}, "v", buf);
    }
    EXPECT_FALSE(frame_state.snapshot.z_score.has_value());
    EXPECT_EQ(frame_state.snapshot.pressure, 3.0);
    EXPECT_EQ(frame_state.last_update_count, 2u);
}

TEST(DrawFrame, AStaleBookSaysSoUnderTheTitleAndGreysItsFigures) {
    using namespace std::chrono_literals;
    MarketCells cells = MarketCells::create("TEST", 10, false, false, make_flag(true));
    TuiState state;
    state.cells = cells;
    FrameState frame_state;
    Buffer buf{Rect{0, 0, 120, 40}};
    // A fixed instant, so that the ages in the stale line are exact: each draw states how long
    // after t0 it happens. The hour keeps the times clear of the clock's zero point.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // Does by hand what a drawn frame needs, because the time has to be given to gather_frame. The
    // version is filled in separately, and the buffer is reset first so that text from an earlier
    // draw cannot satisfy a search.
    const auto draw = [&](std::chrono::steady_clock::time_point now) {
        gather_frame(cells, frame_state, now);
        frame_state.frame.version = "v";
        buf.reset(Rect{0, 0, 120, 40});
        render_main(frame_state.frame, buf.area(), buf);
    };
    // The stale cell is told about the reset before the reset reaches the book. The same order is
    // used again for the resync further down.
    note_reset_sent(*cells.stale_cell);
    apply_depth(*cells.book_cell, DepthUpdate{.operation = DepthOperation::Reset});
    apply_depth(*cells.book_cell,
                DepthUpdate{"NSDQ", 10.00, 300, 0, Side::Bid, DepthOperation::Insert});
    apply_depth(*cells.book_cell,
                DepthUpdate{"ARCA", 10.01, 100, 0, Side::Ask, DepthOperation::Insert});
    draw(t0);
    const int metrics_row = row_of(buf, " Pressure: 3.00");
    // The row is pinned because the stale line takes this very place later and pushes the metrics
    // down to row 3.
    ASSERT_EQ(metrics_row, 2) << dump(buf);
    EXPECT_EQ(row_of(buf, "STALE"), -1);
    EXPECT_TRUE(has_style(buf, metrics_row, "3.00", Style{Color::Green}));

    mark_stale(*cells.stale_cell, StaleReason::Gap, 12, t0);
    // The age is cut to whole seconds: 3500 ms shows as 3s, where rounding would give 4s.
    draw(t0 + 3500ms);
    EXPECT_EQ(row_of(buf, " ⚠ STALE: 12 updates missed 3s ago, resyncing"), 2) << dump(buf);
    EXPECT_TRUE(
        has_style(buf, 2, "⚠ STALE: 12 updates missed 3s ago, resyncing", bold(Color::Yellow)));
    // The figures keep their last values, every one of them in grey.
    EXPECT_EQ(row_of(buf, " Pressure: 3.00  Z: --"), 3);
    for (const char* text : {"Pressure: ", "3.00", "Z: ", "Ticks: "}) {
        EXPECT_TRUE(has_style(buf, 3, text, Style{Color::DarkGray})) << text;
    }

    // The fresh book's reset alone leaves it stale; its first row ends it.
    note_reset_sent(*cells.stale_cell);
    apply_depth(*cells.book_cell, DepthUpdate{.operation = DepthOperation::Reset});
    draw(t0 + 4s);
    EXPECT_NE(row_of(buf, "STALE"), -1);
    // The argument is evaluated first, so the row is in the book before the stale cell hears the
    // result of applying it. That is the step that ends the stale state.
    settle_stale(*cells.stale_cell,
                 apply_depth(*cells.book_cell, DepthUpdate{"NSDQ", 10.00, 300, 0, Side::Bid,
                                                           DepthOperation::Insert}));
    apply_depth(*cells.book_cell,
                DepthUpdate{"ARCA", 10.01, 100, 0, Side::Ask, DepthOperation::Insert});
    draw(t0 + 4100ms);
    EXPECT_EQ(row_of(buf, "STALE"), -1) << dump(buf);
    // With 300 against 100 in the fresh book the pressure is 3.00 again. It has moved back up to
    // row 2 and regained its green, so the grey came from the stale mark and not from the value.
    EXPECT_TRUE(has_style(buf, 2, "3.00", Style{Color::Green}));

    // This reason has no count of missed updates, and its line says nothing of resyncing. The age
    // stays in seconds past a minute: 61s, not 1m.
    mark_stale(*cells.stale_cell, StaleReason::BrokerConnectivity, 0, t0, false);
    draw(t0 + 61s);
    EXPECT_EQ(row_of(buf, " ⚠ STALE: broker connectivity lost 61s ago"), 2) << dump(buf);
}

// A busy symbol's cells: two venues at the best bid, four price levels a side, three trades.
MarketCells filled_cells(bool chart_enabled) {
    // The display depth of 2 is smaller than the four price levels inserted per side, so that a
    // gathered frame has something to cut off. The bands are on and the connection is up.
    MarketCells cells = MarketCells::create("TEST", 2, true, chart_enabled, make_flag(true));

    const struct {
        const char* venue;
        double price;
        std::int64_t size;
        Side side;
    } rows[] = {
        {"NSDQ", 10.00, 300, Side::Bid}, {"ARCA", 10.00, 200, Side::Bid},
        {"EDGX", 9.99, 100, Side::Bid},  {"BATS", 9.98, 100, Side::Bid},
        {"IEX", 9.97, 100, Side::Bid},   {"NSDQ", 10.01, 400, Side::Ask},
        {"ARCA", 10.02, 100, Side::Ask}, {"EDGX", 10.03, 100, Side::Ask},
        {"BATS", 10.04, 100, Side::Ask},
    };

    // One counter serves both sides: the bids take positions 0 to 4 and the asks 5 to 8. The nine
    // inserts are also what makes the update count 9 in the tests.
    std::int32_t position = 0;
    for (const auto& row : rows) {
        apply_depth(*cells.book_cell, DepthUpdate{row.venue, row.price, row.size, position++,
                                                  row.side, DepthOperation::Insert});
    }
    // The odd price sits in the middle, so index 1 holds 10.01 whether a list is kept oldest first
    // or newest first.
    for (double price : {10.00, 10.01, 10.00}) {
        store_trade(*cells.price_history_cell, *cells.trades_cell,
                    TradeUpdate{"09:30:00", "NSDQ", price, 100});
    }
    store_volume(*cells.total_volume_cell, *cells.vwap_cell, {45'600.0, 10.004});
    store_company_info(*cells.company_info_cell, CompanyInfo{"Test Corp", "Tech", "Software"});
    store_luld_marked(*cells.luld_received_flag, *cells.limit_up_cell, *cells.limit_down_cell,
                      {10.50, 9.50});
    store_depth_status(*cells.depth_status_cell, "Depth limited");
    return cells;
}

TEST(GatherFrame, CopiesWhatTheScreenShowsCutToTheDisplayDepth) {
    const MarketCells cells = filled_cells(false);
    FrameState state;
    gather_frame(cells, state);
    // A reference and not a copy: the later calls to gather_frame write into the same frame, and
    // the checks after them read the new contents through it.
    const FrameData& frame = state.frame;

    EXPECT_EQ(frame.symbol, "TEST");
    EXPECT_EQ(frame.update_count, 9u);
    EXPECT_TRUE(frame.has_rows);
    ASSERT_TRUE(frame.spread);
    // The spread is 10.01 - 10.00 in floating point, which is not exactly 0.01, hence the
    // tolerance.
    EXPECT_NEAR(*frame.spread, 0.01, 1e-9);
    EXPECT_EQ(frame.display_depth, 2u);
    EXPECT_TRUE(frame.is_connected);
    ASSERT_EQ(frame.bids.size(), 2u);
    EXPECT_EQ(frame.bids[0].price, 10.00);
    // NSDQ's 300 and ARCA's 200 stand at the same price and are merged into one level of 500 that
    // keeps both venues.
    EXPECT_EQ(frame.bids[0].total_size, 500);
    EXPECT_EQ(frame.bids[0].venues.size(), 2u);
    EXPECT_EQ(frame.bids[1].price, 9.99);
    ASSERT_EQ(frame.asks.size(), 2u);
    EXPECT_EQ(frame.asks[0].price, 10.01);
    EXPECT_EQ(frame.asks[1].price, 10.02);
    EXPECT_EQ(frame.trades.size(), 3u);
    EXPECT_EQ(frame.trades[1].price, 10.01);
    EXPECT_EQ(frame.total_volume, 45'600.0);
    EXPECT_EQ(frame.vwap, 10.004);
    ASSERT_TRUE(frame.company_info);
    EXPECT_EQ(frame.company_info->long_name, "Test Corp");
    EXPECT_EQ(frame.limit_up, 10.50);
    EXPECT_EQ(frame.limit_down, 9.50);
    EXPECT_TRUE(frame.luld_received);
    EXPECT_TRUE(frame.luld_enabled);
    EXPECT_EQ(frame.depth_status, "Depth limited");
    // The metrics advanced once, from the two displayed levels a side: 500 + 100 against 500.
    EXPECT_EQ(state.last_update_count, 9u);
    EXPECT_DOUBLE_EQ(frame.metrics.pressure, 600.0 / 500.0);
    // The chart is off: its prices are not copied.
    EXPECT_FALSE(frame.chart_enabled);
    EXPECT_TRUE(frame.price_history.empty());

    cells.chart_enabled_flag->store(true);
    // A depth beyond what the book holds gives as many levels as there are: 10 is asked for and
    // four a side come back.
    cells.display_depth->store(10);
    gather_frame(cells, state);
    EXPECT_TRUE(frame.chart_enabled);
    ASSERT_EQ(frame.price_history.size(), 3u);
    EXPECT_EQ(frame.price_history[1], 10.01);
    EXPECT_EQ(frame.bids.size(), 4u);
    EXPECT_EQ(frame.asks.size(), 4u);
    // The book did not change, so neither did the metrics, although the ladder grew.
    EXPECT_DOUBLE_EQ(frame.metrics.pressure, 600.0 / 500.0);

    cells.chart_enabled_flag->store(false);
    gather_frame(cells, state);
    // Switching the chart off must empty the copied prices, not merely stop refreshing them, or
    // the frame would go on carrying an old history.
    EXPECT_TRUE(frame.price_history.empty());
}

// Five levels a side changed at t0 + 6 s, long after the book was filled at t0.
MarketCells cells_changed_at(SteadyTime t0, std::size_t depth) {
    MarketCells cells = MarketCells::create("TEST", depth, false, false, make_flag(true));
    // The bids run from 10.00 down to 9.96 and the asks from 10.01 up to 10.05, each with size
    // 100. Filling a level counts as a size change too, and the six seconds until the updates let
    // that one run out, so only the updates remain in the net.
    for (int i = 0; i < 5; ++i) {
        apply_depth(*cells.book_cell, DepthUpdate{"ARCA", 10.00 - 0.01 * i, 100, i, Side::Bid}, t0);
        apply_depth(*cells.book_cell, DepthUpdate{"ARCA", 10.01 + 0.01 * i, 100, i, Side::Ask}, t0);
    }
    // Bid sizes become 110 to 150 and ask sizes 90 to 50, so the nets are +10 to +50 and -10 to
    // -50, a different one for each level. The bids all change at 6 s, while ask i changes i * 100
    // ms later, which gives the asks different ages at one instant.
    for (int i = 0; i < 5; ++i) {
        apply_depth(*cells.book_cell,
                    DepthUpdate{"ARCA", 10.00 - 0.01 * i, 100 + 10 * (i + 1), i, Side::Bid,
                                DepthOperation::Update},
                    t0 + 6s);
        apply_depth(*cells.book_cell,
                    DepthUpdate{"ARCA", 10.01 + 0.01 * i, 100 - 10 * (i + 1), i, Side::Ask,
                                DepthOperation::Update},
                    t0 + 6s + 100ms * i);
    }
    return cells;
}

TEST(GatherFrame, CopiesEachShownLevelsChangeAndTheNetOnlyWithTheColumn) {
    const SteadyTime t0 = std::chrono::steady_clock::now();
    const MarketCells cells = cells_changed_at(t0, 3);
    FrameState state;
    const FrameData& frame = state.frame;
    // The bids changed 450 ms before this, so all three shown ones are recent. Their nets read 0
    // although the sizes moved, because the column is off.
    gather_frame(cells, state, t0 + 6450ms);
    EXPECT_FALSE(frame.changes_enabled);
    const std::vector<LevelChange> bids_without_net = {{true, 0}, {true, 0}, {true, 0}};
    EXPECT_EQ(frame.bid_changes, bids_without_net);
    // The asks changed 100 ms apart: the one changed at 6 s is no longer recent at 6.5 s.
    gather_frame(cells, state, t0 + 6500ms);
    // At 6.5 s the three shown asks are 500, 400 and 300 ms old. The mark ends at exactly 500 ms,
    // so the first has lost it and the other two keep it.
    const std::vector<LevelChange> asks_without_net = {{false, 0}, {true, 0}, {true, 0}};
    EXPECT_EQ(frame.ask_changes, asks_without_net);

    cells.changes_enabled_flag->store(true);
    // Gathered again for the same instant, so the flag is the only thing that differs from the
    // gather before, and the nets appear at once instead of starting from zero.
    gather_frame(cells, state, t0 + 6500ms);
    EXPECT_TRUE(frame.changes_enabled);
    const std::vector<LevelChange> bids = {{false, 10}, {false, 20}, {false, 30}};
    const std::vector<LevelChange> asks = {{false, -10}, {true, -20}, {true, -30}};
    EXPECT_EQ(frame.bid_changes, bids);
    EXPECT_EQ(frame.ask_changes, asks);
}

TEST(GatherFrame, TheSizeHistoryKeepsTwiceTheDisplayDepthASide) {
    const SteadyTime t0 = std::chrono::steady_clock::now();
    const MarketCells cells = cells_changed_at(t0, 2);
    cells.changes_enabled_flag->store(true);
    const SteadyTime now = t0 + 6500ms;
    FrameState state;
    gather_frame(cells, state, now);
    {
        const auto book = cells.book_cell->lock();
        // The depth is 2, so four levels a side are kept, eight in all, out of the ten in the
        // book. The fourth bid, 9.97, went from 100 to 140 and still has its +40; the fifth, 9.96,
        // was dropped and reads 0 although its size changed by 50. The asks mirror this.
        EXPECT_EQ(book->size_history.size(), 8u);
        EXPECT_EQ(book->size_history.change_of(Side::Bid, price_key(9.97), now).net, 40);
        EXPECT_EQ(book->size_history.change_of(Side::Bid, price_key(9.96), now).net, 0);
        EXPECT_EQ(book->size_history.change_of(Side::Ask, price_key(10.04), now).net, -40);
        EXPECT_EQ(book->size_history.change_of(Side::Ask, price_key(10.05), now).net, 0);
    }
    // A deeper ladder shows the kept levels' changes at once.
    cells.display_depth->store(4);
    // The lock on the book ended with the block above, before this call needs the book again.
    // Index 3 is the fourth level, which was in the history but not on the screen until now.
    gather_frame(cells, state, now);
    ASSERT_EQ(state.frame.bid_changes.size(), 4u);
    EXPECT_EQ(state.frame.bid_changes[3].net, 40);
    EXPECT_EQ(state.frame.ask_changes[3].net, -40);
}

TEST(DrawFrame, ComposesFromItsCopyWhileTheCellsMoveOn) {
    const MarketCells cells = filled_cells(true);
    FrameState state;
    gather_frame(cells, state);
    state.frame.version = "v";
    const Rect area{0, 0, 120, 40};
    Buffer before{area};
    // The picture to compare with. It is drawn from the frame alone, before any cell moves.
    render_main(state.frame, area, before);

    // Every cell the screen shows changes after the copy was taken.
    apply_depth(*cells.book_cell,
                DepthUpdate{"NSDQ", 10.00, 0, 0, Side::Bid, DepthOperation::Delete});
    apply_depth(*cells.book_cell,
                DepthUpdate{"MEMX", 10.05, 900, 9, Side::Bid, DepthOperation::Insert});
    store_trade(*cells.price_history_cell, *cells.trades_cell,
                TradeUpdate{"09:31:00", "MEMX", 11.00, 700});
    store_volume(*cells.total_volume_cell, *cells.vwap_cell, {2'000'000.0, 10.5});
    store_company_info(*cells.company_info_cell, CompanyInfo{"Other Inc", "", ""});
    store_luld_marked(*cells.luld_received_flag, *cells.limit_up_cell, *cells.limit_down_cell,
                      {12.0, 8.0});
    store_depth_status(*cells.depth_status_cell, "Resubscribing");
    cells.display_depth->store(5);
    cells.connected_flag->store(false);

    Buffer again{area};
    render_main(state.frame, area, again);
    // The same frame must give the same picture although every cell has changed. A renderer that
    // read a cell directly could mix old and new values on one screen.
    EXPECT_TRUE(again == before) << dump(again);

    // Only a new gather brings the changes in. This half also proves that the writes above had an
    // effect; without it, the equality could hold simply because nothing had moved.
    gather_frame(cells, state);
    Buffer next{area};
    render_main(state.frame, area, next);
    EXPECT_FALSE(next == before);
    EXPECT_NE(row_of(next, " TEST L2 | DISCONNECTED"), -1) << dump(next);
    EXPECT_NE(row_of(next, " ⚠ Depth: Resubscribing"), -1);
    EXPECT_NE(row_of(next, " Other Inc"), -1);
    EXPECT_NE(row_of(next, " Vol: 2.0M  VWAP: 10.50"), -1);
    EXPECT_NE(row_of(next, " LULD: ▲12.00 / ▼8.00"), -1);
    EXPECT_NE(row_of(next, " 09:31:00    11.00     700"), -1);
    // The inserted 900 is the largest size left in the ladder, and its bar is drawn with ten
    // blocks.
    EXPECT_NE(row_of(next, "     900 ██████████    10.05"), -1);
}

TEST(DrawFrame, DrawsTheOverlayOfTheModeOverTheMainScreen) {
    // The connection flag is false and the chart is on, so the title and the chart's frame give
    // the test two pieces of the main screen to look for around the splash.
    MarketCells cells = MarketCells::create("TEST", 10, false, true, make_flag(false));
    TuiState state;
    state.cells = cells;
    FrameState frame_state;
    Buffer buf;
    draw_frame(state, SplashMode{}, frame_state, Rect{0, 0, 120, 40}, "9.9.9 (00000000)", buf);
    EXPECT_NE(row_of(buf, "Press any key to start"), -1);
    EXPECT_NE(row_of(buf, "v9.9.9 (00000000)"), -1);
    EXPECT_NE(row_of(buf, " TEST L2 | DISCONNECTED"), -1);
    EXPECT_NE(row_of(buf, "┌ Price"), -1);
    // Drawn into the same buffer on purpose: the splash text must be gone, so a draw may not leave
    // anything of the previous picture behind.
    draw_frame(state, NormalMode{}, frame_state, Rect{0, 0, 120, 40}, "9.9.9 (00000000)", buf);
    EXPECT_EQ(row_of(buf, "Press any key to start"), -1);
}

}  // namespace
}  // namespace bookglass::tui
