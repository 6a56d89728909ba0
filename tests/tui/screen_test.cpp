/*
 * Checks the terminal screens cell by cell: number texts, the book panel, the trades list, the
 * price chart and the layout that joins them. The book tests fill a Scene, turn it into a
 * FrameData, render that into an in-memory Buffer and compare the texts and styles read back. The
 * trades and chart tests hand a RingBuffer straight to their renderer. Positions are buffer
 * columns and rows with the border at 0, so panel content begins at column 1, row 1. Expected
 * texts spell out their padding, so changing one column width breaks expectations in several
 * tests.
 */
#include "tui/screen.hpp"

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

// Prices from 1 up have two decimals, smaller ones four. The choice is made on the value before
// rounding: 0.99999 is below 1, so it rounds to 1.0000 and not to 1.00.
TEST(NumberFormats, PriceSignedAndVolumeTexts) {
    EXPECT_EQ(price_text(12.3), "12.30");
    EXPECT_EQ(price_text(0.51234), "0.5123");
    EXPECT_EQ(price_text(0.5), "0.5000");
    EXPECT_EQ(price_text(1.0), "1.00");
    EXPECT_EQ(price_text(0.99999), "1.0000");

    // Zero takes a plus sign, and so does negative zero, which a plain signed format would print
    // as -0.0. The value -1.25 is exact in binary, so at one decimal it is a tie and goes to the
    // even digit, -1.2.
    const struct {
        double value;
        int decimals;
        const char* text;
    } signed_cases[] = {
        {0.0, 2, "+0.00"},  {-0.0, 1, "+0.0"},  {1.234, 2, "+1.23"},
        {-1.25, 1, "-1.2"}, {-0.5, 2, "-0.50"},
    };

    for (const auto& c : signed_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(signed_text(c.value, c.decimals), c.text);
    }

    // Thousands are rounded to whole K, millions keep one decimal: 45,600 gives 46K and 1,234,567
    // gives 1.2M. Below 1,000 the number is whole, so 0.4 shows as 0.
    const struct {
        double value;
        const char* text;
    } volume_cases[] = {
        {999.0, "999"},      {1000.0, "1K"},      {45600.0, "46K"},
        {1500000.0, "1.5M"}, {1234567.0, "1.2M"}, {0.4, "0"},
    };

    for (const auto& c : volume_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(volume_text(c.value), c.text);
    }
}

// With no optional lines the rows are fixed: title 1, blank 2, header 3, separator 4, blank 5,
// hints 6. Tests that add lines above the ladder shift the header down from here.
TEST(BookPanel, DisconnectedShowsOnlyTitleHeaderSeparatorAndHints) {
    Scene scene;
    scene.is_connected = false;
    const Buffer buf = render_book_panel(scene);
    EXPECT_EQ(content(buf, 1), " TEST L2 | DISCONNECTED") << dump(buf);
    EXPECT_TRUE(has_style(buf, 1, "TEST L2 | DISCONNECTED", bold(Color::White)));
    EXPECT_EQ(content(buf, 2), "");
    EXPECT_EQ(content(buf, 3), header);
    EXPECT_EQ(content(buf, 4), " " + rule(60));
    EXPECT_EQ(content(buf, 5), "");
    EXPECT_EQ(content(buf, 6), hints);
    EXPECT_EQ(content(buf, 7), "");
    EXPECT_TRUE(has_style(buf, 3, "Size  Bar", gray));
    EXPECT_TRUE(has_style(buf, 6, "+/- depth", gray));
    // The panel's own titles.
    EXPECT_EQ(text_at(buf, 0, 0, 16), "┌ TEST L2 Book ─");
    EXPECT_TRUE(has_style(buf, 0, " TEST L2 Book ", bold(Color::White)));
    const int version = column_of(buf, 29, " v1.2.3 (abcdef12) ");
    // The version text is 19 cells wide and ends just before the right corner in column 79, so it
    // starts at 60. Row 29 is the bottom border of a panel 30 rows high.
    EXPECT_EQ(version, 80 - 1 - 19);
    EXPECT_TRUE(has_style(buf, 29, " v1.2.3 (abcdef12) ", Style{Color::DarkGray}));
}

// A default scene is connected but has no levels on either side, which makes has_rows false and
// replaces the depth, spread and update figures in the title.
TEST(BookPanel, ConnectedWithoutRowsWaitsForData) {
    Scene scene;
    const Buffer buf = render_book_panel(scene);
    EXPECT_EQ(content(buf, 1), " TEST L2 | Waiting for data...");
}

// The ladder is 29 cells of bid, a three-cell divider and the ask half. Bars are scaled to the
// largest size shown: 100 of 400 is 2.5 blocks of 10, rounded up to 3 and set against the price.
TEST(BookPanel, BidsOnlyLeaveTheAskHalfBlankAndNoSpread) {
    Scene scene;
    scene.bids = {level(10.00, {{"NSDQ", 400}}), level(9.99, {{"ARCA", 100}})};
    scene.metrics.z_score = std::nullopt;
    const Buffer buf = render_book_panel(scene);
    EXPECT_EQ(content(buf, 1), " TEST L2 | Depth: 10 | Spread: -- | Updates: 42") << dump(buf);
    const int first = row_of(buf, "400");
    // Stops the test when the size was not found, since row_of then returns -1 and the reads below
    // need a real row.
    ASSERT_GT(first, 0) << dump(buf);
    // Reads with text_at because content() would cut off the trailing spaces, and the blank ask
    // half is what is being checked.
    EXPECT_EQ(text_at(buf, 1, first, 61),
              "      400 ██████████    10.00 │ " + std::string(29, ' '));
    EXPECT_EQ(text_at(buf, 1, first + 1, 61),
              "      100        ███     9.99 │ " + std::string(29, ' '));
    EXPECT_TRUE(has_style(buf, first, "     400", green));
    EXPECT_TRUE(has_style(buf, first, "██████████", green));
    EXPECT_TRUE(has_style(buf, first, "   10.00", white));
    EXPECT_TRUE(has_style(buf, first, "│", gray));
}

// Bid and ask at the same depth share a row, and venue lines push the next depth down on both
// sides. Here the two venues at 1.01 take rows first + 1 and first + 2, so 1.02 lands on first +
// 3. Levels with one venue get no venue lines.
TEST(BookPanel, LadderRowsBarsPricesAndVenueLines) {
    Scene scene;
    scene.spread = 0.01;
    scene.bids = {level(1.00, {{"NSDQ", 800}})};
    scene.asks = {level(1.01, {{"ARCA", 300}, {"", 100}}), level(1.02, {{"EDGX", 200}})};
    const Buffer buf = render_book_panel(scene);
    EXPECT_EQ(content(buf, 1), " TEST L2 | Depth: 10 | Spread: $0.0100 | Updates: 42");
    const int first = row_of(buf, "800");
    ASSERT_GT(first, 0) << dump(buf);
    // Max is 800: the ask of 400 gets 5 blocks, the one of 200 gets ceil(2.5) = 3.
    EXPECT_EQ(content(buf, first), "      800 ██████████     1.00 │ 1.01     █████      400");
    // The padding is searched for together with the text, so the style must cover the whole field
    // and not just the visible characters.
    EXPECT_TRUE(has_style(buf, first, "1.01    ", white));
    EXPECT_TRUE(has_style(buf, first, "█████      ", red));
    EXPECT_TRUE(has_style(buf, first, "400", red));
    // Two venues at 1.01: two venue lines, the empty code shown as L1, largest first.
    EXPECT_EQ(content(buf, first + 1),
              std::string(29, ' ') + " │ " + std::string(14, ' ') + "[ARCA] 300");
    EXPECT_EQ(content(buf, first + 2),
              std::string(29, ' ') + " │ " + std::string(14, ' ') + "[L1  ] 100");
    EXPECT_TRUE(has_style(buf, first + 2, "[L1  ] 100", gray));
    EXPECT_EQ(content(buf, first + 3), std::string(29, ' ') + " │ 1.02     ███        200");
    EXPECT_EQ(content(buf, first + 4), "");
    EXPECT_EQ(content(buf, first + 5), hints);
}

TEST(BookPanel, CursorRowIsReversedAndItsSumsTakeTheLineAboveTheHeader) {
    Scene scene;
    scene.spread = 0.01;
    scene.bids = {level(10.00, {{"NSDQ", 300}}), level(9.99, {{"ARCA", 700}}),
                  level(9.98, {{"EDGX", 1000}})};
    scene.asks = {level(10.01, {{"NSDQ", 2000}}), level(10.02, {{"ARCA", 1000}})};
    FrameData frame = scene.frame();
    // Captures the frame by reference, so each call draws it with whatever cursor and levels the
    // test has set by then.
    const auto panel = [&frame] {
        Buffer buf{Rect{0, 0, 80, 30}};
        render_book(frame, buf.area(), buf);
        return buf;
    };

    const Buffer plain = panel();
    const int header_row = row_of(plain, "Size  Bar");
    ASSERT_GT(header_row, 0) << dump(plain);
    // The line above the header is blank without a cursor. The sums use that line, so the header
    // does not move and header_row stays valid for the later renders.
    EXPECT_EQ(content(plain, header_row - 1), "");

    // Row 1: bids 300 + 700 of 2,000 shown; asks 2,000 + 1,000 of 3,000.
    frame.cursor_row = 1;
    const Buffer buf = panel();
    EXPECT_EQ(content(buf, header_row - 1), " Σ bid to 9.99: 1K (50%) │ Σ ask to 10.02: 3K (100%)");
    EXPECT_TRUE(has_style(buf, header_row - 1, "9.99", white));
    EXPECT_TRUE(has_style(buf, header_row - 1, "3K", red));
    // The header and its separator take two rows, and each level here has one venue, so ladder row
    // n is at row0 + n.
    const int row0 = header_row + 2;
    // Column 2 is the first cell of the bid size field and column 40 the last of the ask price
    // field. Both are padding here, which shows that the reversal covers blanks too, and only in
    // the cursor row.
    EXPECT_EQ(buf.at(2, row0).style, green);
    EXPECT_EQ(buf.at(2, row0 + 1).style, reversed(green));
    EXPECT_EQ(buf.at(40, row0 + 1).style, reversed(white));
    EXPECT_EQ(buf.at(2, row0 + 2).style, green);

    // The last row counts the whole bid side; the ask side has no third row and stops at its
    // last; an empty side says so.
    frame.cursor_row = 2;
    frame.asks.clear();
    EXPECT_EQ(content(panel(), header_row - 1), " Σ bid to 9.98: 2K (100%) │ Σ ask: no levels");
}

// Two levels a side, one venue each but the first bid (two venues, so it has venue lines).
Scene changing_scene() {
    Scene scene;
    scene.spread = 0.01;
    // The first bid totals 400 while its venue lines show 300 and 100, so a search for 400 finds
    // the level's own figure.
    scene.bids = {level(10.00, {{"NSDQ", 300}, {"ARCA", 100}}), level(9.99, {{"EDGX", 100}})};
    scene.asks = {level(10.01, {{"BATS", 300}}), level(10.02, {{"IEX", 50}})};
    return scene;
}

// Renders the same book twice, with and without the changed flags, and compares every cell. The
// change column stays off, so the flag alone has to make the difference.
TEST(BookPanel, AJustChangedSizeIsBoldAndNothingElseDiffers) {
    Scene still = changing_scene();
    Scene changed = changing_scene();
    // The first field marks a size as just changed, the second is the net change. The lists run
    // parallel to bids and asks: here the first bid and the second ask are marked.
    changed.bid_changes = {{true, 0}, {false, 0}};
    changed.ask_changes = {{false, 0}, {true, 0}};
    const Buffer before = render_book_panel(still);
    const Buffer after = render_book_panel(changed);
    const int first = row_of(after, "10.00");
    ASSERT_GT(first, 0) << dump(after);
    const int second = row_of(after, "9.99");
    // The figures alone: "400" right-aligned at the bid's left, "50" at the ask's right end.
    const int bid_figure = column_of(after, first, "400");
    // The trailing space ties the match to the end of the figure. The position must lie past
    // column 40, so a match in the bid half is refused.
    const int ask_figure = column_of(after, second, "50 ");
    ASSERT_GT(bid_figure, 0);
    ASSERT_GT(ask_figure, 40);
    // The cells allowed to differ: three for 400 in the first level's row and two for 50 in the
    // second's. Padding beside the figures is outside, so it must not turn bold.
    const auto is_figure = [&](int x, int y) {
        return (y == first && x >= bid_figure && x < bid_figure + 3)
               || (y == second && x >= ask_figure && x < ask_figure + 2);
    };
    for (int y = 0; y < after.area().height; ++y) {
        for (int x = 0; x < after.area().width; ++x) {
            const Cell expected = before.at(x, y);
            if (is_figure(x, y)) {
                EXPECT_EQ(after.at(x, y).symbol, expected.symbol) << x << "," << y;
                EXPECT_EQ(after.at(x, y).style, bold(expected.style.fg)) << x << "," << y;
                // The figure must have been plain before, otherwise a renderer that drew every
                // size bold would pass.
                EXPECT_FALSE(expected.style.bold) << x << "," << y;
            } else {
                EXPECT_EQ(after.at(x, y), expected) << x << "," << y;
            }
        }
    }
}

// One table drives both sides, with one level per case. The eight cases fit in the display depth
// of 10, and each level has a single venue, so case i sits in ladder row i without venue lines
// between.
TEST(BookPanel, ChangeColumnSignsScalesAndColoursBothSides) {
    Scene scene;

    // Scaling starts at 1,000 and keeps one decimal, so 1,000 lost is -1.0K while 999 stays whole.
    // A net change of zero leaves the field blank and unstyled.
    const struct {
        std::int64_t net;
        const char* text;
        Style style;
    } cases[] = {
        {1'234, "+1.2K", green},     {-300, "-300", red},    {0, "", Style{}},
        {2'500'000, "+2.5M", green}, {-1'000, "-1.0K", red}, {999, "+999", green},
        {-7'050'000, "-7.0M", red},  {1, "+1", green},
    };

    const std::size_t rows = std::size(cases);
    for (std::size_t i = 0; i < rows; ++i) {
        scene.bids.push_back(level(10.00 - 0.01 * static_cast<double>(i), {{"NSDQ", 100}}));
        scene.asks.push_back(level(10.01 + 0.01 * static_cast<double>(i), {{"ARCA", 100}}));
        // The changed flag is false throughout, so the sizes stay plain and only the net figures
        // are under test.
        scene.bid_changes.push_back({false, cases[i].net});
        // The ask side gets the cases in reverse, so every text meets either side's alignment.
        scene.ask_changes.push_back({false, cases[rows - 1 - i].net});
    }
    scene.changes_enabled = true;
    const Buffer buf = render_book_panel(scene);
    const int header_row = row_of(buf, "Chg 5s");
    ASSERT_GT(header_row, 0) << dump(buf);
    EXPECT_EQ(content(buf, header_row),
              "  Chg 5s     Size  Bar          Price │ Price          Bar  Size     Chg 5s");
    EXPECT_TRUE(has_style(buf, header_row, "Chg 5s", gray));
    // The separator grows from 60 to 76 cells, eight more for each of the two change columns.
    EXPECT_EQ(content(buf, header_row + 1), " " + rule(76));
    // The first row pairs the first case, +1.2K, with the last one, +1, because the ask side runs
    // in reverse.
    EXPECT_EQ(content(buf, header_row + 2),
              "   +1.2K      100 ██████████    10.00 │ 10.01    ██████████ 100      +1");
    for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(i);
        const int y = header_row + 2 + static_cast<int>(i);
        const auto& bid = cases[i];
        const auto& ask = cases[rows - 1 - i];
        // Bids right-aligned in the seven columns before the size, asks left-aligned after it.
        EXPECT_EQ(text_at(buf, 1, y, 8), fmt::format(" {:>7}", bid.text));
        // Column 69 follows from the widths: one border cell, eight cells of bid change and 60 of
        // ladder come before it.
        EXPECT_EQ(text_at(buf, 69, y, 8), fmt::format(" {:<7}", ask.text));
        // Checks the full seven-cell field, so its padding has the colour of the figure, and the
        // field for zero has the default style throughout.
        for (int x = 2; x < 9; ++x) {
            EXPECT_EQ(buf.at(x, y).style, bid.style) << x;
        }
        for (int x = 70; x < 77; ++x) {
            EXPECT_EQ(buf.at(x, y).style, ask.style) << x;
        }
    }
}

// With the column on, the bid half and its venue lines start eight cells further right. The empty
// ask half is blank for 28 ladder cells and eight change cells, 36 together.
TEST(BookPanel, ChangeColumnMovesVenueLinesAndLeavesItsRoomToEmptyHalves) {
    Scene scene = changing_scene();
    scene.asks.clear();
    scene.bid_changes = {{false, -50}, {false, 0}};
    scene.changes_enabled = true;
    const Buffer buf = render_book_panel(scene);
    const int first = row_of(buf, "10.00");
    ASSERT_GT(first, 0) << dump(buf);
    EXPECT_EQ(text_at(buf, 1, first, 76),
              "     -50      400 ██████████    10.00 │ " + std::string(36, ' '));
    EXPECT_EQ(content(buf, first + 1),
              std::string(8, ' ') + "      300 [NSDQ]" + std::string(13, ' ') + " │");
}

// The ladder needs 60 cells and each change column 8, so 76 must fit inside the border. Below that
// both columns go at once, not just one side.
TEST(BookPanel, ChangeColumnIsLeftOutWhereTheLadderWouldNotFit) {
    Scene off = changing_scene();
    off.bid_changes = {{false, 100}, {false, -100}};
    off.ask_changes = {{false, 5}, {false, 0}};
    Scene on = off;
    on.changes_enabled = true;
    // A panel of 78 columns holds 76 inside its border: the ladder and both change columns.
    const Buffer wide = render_book_panel(on, 78);
    EXPECT_NE(row_of(wide, "Chg 5s"), -1) << dump(wide);
    EXPECT_NE(row_of(wide, "    +100      400"), -1) << dump(wide);
    // One column fewer, and the screen is the one without the column.
    EXPECT_EQ(render_book_panel(on, 77), render_book_panel(off, 77))
        << dump(render_book_panel(on, 77));
    EXPECT_EQ(row_of(render_book_panel(on, 77), "+100"), -1);
}

TEST(BookPanel, BidVenueLinesAndPricesBelowOne) {
    Scene scene;
    // The venues add up to 600. The two of 250 are expected in the order given, with IEX before
    // MEMX, and the smaller BATS comes last.
    scene.bids = {level(0.5, {{"IEX", 250}, {"MEMX", 250}, {"BATS", 100}})};
    const Buffer buf = render_book_panel(scene);
    const int first = row_of(buf, "600");
    ASSERT_GT(first, 0) << dump(buf);
    EXPECT_EQ(content(buf, first), "      600 ██████████   0.5000 │");
    const std::string gap(14, ' ');
    // Bid venue lines mirror the ask ones, with the size before the code. Codes are padded to four
    // characters inside the brackets, so IEX takes as much room as MEMX.
    EXPECT_EQ(content(buf, first + 1), "      250 [IEX ]" + gap + "│");
    EXPECT_EQ(content(buf, first + 2), "      250 [MEMX]" + gap + "│");
    EXPECT_EQ(content(buf, first + 3), "      100 [BATS]" + gap + "│");
}

// Turns on every optional line at once to fix their order: depth status, company, metrics, volume,
// LULD. They take rows 2 to 6, and the header moves from row 3 to row 8.
TEST(BookPanel, StatusCompanyMetricsVolumeAndLuldLines) {
    Scene scene;
    scene.depth_status = "No market depth permission";
    scene.company_info = CompanyInfo{"Acme Corp", "Industrial", "Machinery"};
    scene.bids = {level(10.0, {{"NSDQ", 100}})};
    // The fields are set by position: z-score, pressure, the three cumulative values for 100, 20
    // and 5, then up and down ticks. Reordering the struct would change what this line means.
    scene.metrics = MetricsSnapshot{1.234, 1.5, -2.0, 0.0, 3.0, 4, 2};
    scene.total_volume = 1'500'000.0;
    scene.vwap = 10.1234;
    scene.luld_enabled = true;
    scene.luld_received = true;
    scene.limit_up = 10.5;
    scene.limit_down = 0.95;
    const Buffer buf = render_book_panel(scene);
    EXPECT_EQ(content(buf, 2), " ⚠ Depth: No market depth permission") << dump(buf);
    EXPECT_TRUE(has_style(buf, 2, " ⚠ Depth: No market", yellow));
    EXPECT_EQ(content(buf, 3), " Acme Corp | Industrial / Machinery");
    EXPECT_TRUE(has_style(buf, 3, "Acme Corp", yellow));
    EXPECT_TRUE(has_style(buf, 3, " | Industrial / Machinery", gray));
    EXPECT_EQ(content(buf, 4),
              " Pressure: 1.50  Z: +1.23  Cum100/20/5: -2.0/+0.0/+3.0  Ticks: 4/2");
    EXPECT_TRUE(has_style(buf, 4, " Pressure: ", gray));
    EXPECT_TRUE(has_style(buf, 4, "1.50", green));
    EXPECT_TRUE(has_style(buf, 4, "+1.23", green));
    EXPECT_TRUE(has_style(buf, 4, "-2.0", red));
    EXPECT_TRUE(has_style(buf, 4, "+0.0", white));
    EXPECT_TRUE(has_style(buf, 4, "+3.0", green));
    // The up count, the slash and the down count have three different styles, so they are read
    // cell by cell from where the text starts. This works because both counts have one digit.
    const int ticks = column_of(buf, 4, "4/2");
    EXPECT_EQ(buf.at(ticks, 4).style, green);
    EXPECT_EQ(buf.at(ticks + 1, 4).style, gray);
    EXPECT_EQ(buf.at(ticks + 2, 4).style, red);
    EXPECT_EQ(content(buf, 5), " Vol: 1.5M  VWAP: 10.12");
    EXPECT_TRUE(has_style(buf, 5, "1.5M", cyan));
    EXPECT_TRUE(has_style(buf, 5, "10.12", cyan));
    // Each limit picks its own decimals by the price rule: 10.5 gives two, 0.95 is below 1 and
    // gives four.
    EXPECT_EQ(content(buf, 6), " LULD: ▲10.50 / ▼0.9500");
    EXPECT_TRUE(has_style(buf, 6, "▲10.50", magenta));
    EXPECT_TRUE(has_style(buf, 6, " / ", gray));
    EXPECT_EQ(content(buf, 7), "");
    EXPECT_EQ(content(buf, 8), header);
}

// Pressure is neutral at exactly 1.00 and red at 0.50. A z-score of exactly 0.5 is still neutral,
// while -0.60 is past the band and red. A missing z-score shows as two dashes in the neutral
// colour.
TEST(BookPanel, MetricColoursAtTheirThresholds) {
    const struct {
        const char* name;
        MetricsSnapshot metrics;
        const char* text;
        Style pressure;
        Style z;
    } cases[] = {
        {"initial", MetricsSnapshot{},
         " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0", white, white},
        {"falling", MetricsSnapshot{-0.6, 0.5, 0, 0, 0, 0, 0}, " Pressure: 0.50  Z: -0.60", red,
         red},
        {"z within band", MetricsSnapshot{0.5, 1.0, 0, 0, 0, 0, 0}, " Pressure: 1.00  Z: +0.50",
         white, white},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.asks = {level(10.0, {{"NSDQ", 100}})};
        scene.metrics = c.metrics;
        const Buffer buf = render_book_panel(scene);
        // Compares only as much of the line as the case spells out, so two of the cases can leave
        // out the zero sums and ticks.
        EXPECT_EQ(content(buf, 2).substr(0, std::string{c.text}.size()), c.text);
        // The offsets are the lengths of the labels, 10 for the pressure one and 3 for the z one,
        // so each lands on the first character of the value.
        EXPECT_EQ(buf.at(column_of(buf, 2, "Pressure: ") + 10, 2).style, c.pressure);
        EXPECT_EQ(buf.at(column_of(buf, 2, "Z: ") + 3, 2).style, c.z);
    }
}

// The received flag is not enough: a band of zero also counts as not yet there. The scene has no
// levels and so no metrics line, which puts the LULD line in row 2.
TEST(BookPanel, LuldWaitsUntilBothBandsHaveArrived) {
    const struct {
        const char* name;
        bool received;
        double up;
        double down;
    } cases[] = {{"not received", false, 10.5, 9.5}, {"lower band zero", true, 10.5, 0.0}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.luld_enabled = true;
        scene.luld_received = c.received;
        scene.limit_up = c.up;
        scene.limit_down = c.down;
        const Buffer buf = render_book_panel(scene);
        EXPECT_EQ(content(buf, 2), " LULD: connecting...");
        EXPECT_TRUE(has_style(buf, 2, "LULD: connecting...", gray));
    }
}

// Puts control characters into each text field that comes from outside and checks the cells that
// result. It renders the main screen, so the trades panel is covered along with the book.
TEST(BookPanel, WireTextCannotReachTheTerminalRaw) {
    Scene scene;
    scene.symbol = "AB\x1b[2J";
    scene.depth_status = "\x1b]0;owned\x07";
    // The literal after the hex escape is split because the digit 1 would otherwise be read as
    // part of the escape and make it too large for a char.
    scene.company_info = CompanyInfo{"Evil\x1b[31m",
                                     "\x9b"
                                     "1m",
                                     "\r\n"};
    // Two venues are needed here, since a level with one venue has no venue lines and its code
    // would not be drawn.
    scene.bids = {level(10.0, {{"\x1b[H", 10}, {"\x07", 5}})};
    TradeUpdate trade{"\x1b[5m", "\x1b[K", 10.0, 1};
    scene.trades.push_back(trade);
    Buffer buf{Rect{0, 0, 120, 40}};
    render_main(scene.frame(), buf.area(), buf);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 120; ++x) {
            const char32_t ch = buf.at(x, y).symbol;
            // Covers the control ranges below 0x20 and from 0x7f to 0x9f. Continuation cells hold
            // a marker instead of a character, so they are left out.
            ASSERT_FALSE(ch != continuation && (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)))
                << "control character at " << x << "," << y;
        }
    }
    // Only the control character itself is replaced, by U+FFFD; the rest of the sequence stays as
    // ordinary visible text.
    EXPECT_NE(row_of(buf, " AB\uFFFD[2J L2 |"), -1) << dump(buf);
    EXPECT_NE(row_of(buf, " ⚠ Depth: \uFFFD]0;owned\uFFFD"), -1);
    // The replacement counts as one column: with the bracket and H it makes three, so one space
    // pads the code to four.
    EXPECT_NE(row_of(buf, "[\uFFFD[H ]"), -1);
}

// The colour compares a trade with the one that arrived before it: 9.99 after 10.00 is red, an
// equal price is white, and the oldest trade has nothing to compare with and is white too. The
// list is drawn in the opposite order, newest in row 3.
TEST(TradesPanel, NewestFirstColouredByArrivalOrder) {
    RingBuffer<TradeUpdate> trades{max_trades};
    trades.push_back({"09:30:00", "NSDQ", 10.00, 100});
    trades.push_back({"09:30:01", "ARCA", 10.00, 200});
    trades.push_back({"09:30:02", "", 9.99, 300});
    Buffer buf{Rect{0, 0, 42, 10}};
    render_trades(trades, buf.area(), buf);
    EXPECT_EQ(text_at(buf, 0, 0, 6), "┌ T&S ");
    EXPECT_TRUE(has_style(buf, 0, " T&S ", bold(Color::White)));
    EXPECT_EQ(text_at(buf, 1, 1, 33), " Time     Price     Size    Exch ");
    EXPECT_TRUE(has_style(buf, 1, " Time", gray));
    // An empty exchange code leaves its column blank, unlike a venue line in the book, which shows
    // L1.
    EXPECT_EQ(text_at(buf, 1, 3, 32), " 09:30:02     9.99     300      ");
    EXPECT_EQ(text_at(buf, 1, 4, 32), " 09:30:01    10.00     200  ARCA");
    EXPECT_EQ(text_at(buf, 1, 5, 32), " 09:30:00    10.00     100  NSDQ");
    EXPECT_TRUE(has_style(buf, 3, " 09:30:02     9.99     300", red));
    EXPECT_TRUE(has_style(buf, 4, " 09:30:01    10.00     200", white));
    EXPECT_TRUE(has_style(buf, 5, " 09:30:00    10.00     100", white));
    EXPECT_TRUE(has_style(buf, 4, "ARCA", gray));
    // Searches from the row after the oldest trade, so nothing may be drawn a second time below
    // it.
    EXPECT_EQ(row_of(buf, "09:30", 6), -1);
}

// A panel of height 8 shows 8 - 5 = 3 trades, one of height 5 shows none, and one of 40 is limited
// by the 10 trades there are.
TEST(TradesPanel, ShowsPanelHeightMinusFiveRows) {
    RingBuffer<TradeUpdate> trades{max_trades};
    for (int i = 0; i < 10; ++i) {
        trades.push_back({fmt::format("t{}", i), "X", 10.0 + i, 1});
    }

    const struct {
        int height;
        int rows;
    } cases[] = {{5, 0}, {6, 1}, {8, 3}, {40, 10}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        Buffer buf{Rect{0, 0, 40, c.height}};
        render_trades(trades, buf.area(), buf);
        int shown = 0;
        for (int y = 0; y < c.height; ++y) {
            // The titles begin with a capital T, so a space and a small t occur only in trade
            // rows.
            shown += buf.line_text(y).find(" t") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(shown, c.rows);
        if (c.rows > 0) {
            // Trade t9 was added last, so it is on top however few rows fit. It is green because
            // each price is higher than the one before.
            EXPECT_EQ(text_at(buf, 1, 3, 3), " t9");
            EXPECT_TRUE(has_style(buf, 3, " t9", green));
        }
    }
}

TEST(PriceChart, WaitsForTradesWhenEmpty) {
    RingBuffer<double> prices{max_prices};
    Buffer buf{Rect{0, 0, 30, 10}};
    render_chart(prices, buf.area(), buf);
    EXPECT_EQ(text_at(buf, 0, 0, 9), "┌ Price ─");
    EXPECT_EQ(text_at(buf, 1, 1, 22), " Waiting for trades...");
    EXPECT_TRUE(has_style(buf, 1, " Waiting for trades...", gray));
}

TEST(PriceChart, OnePriceSitsAtTheLeftEdgeInTheMiddle) {
    RingBuffer<double> prices{max_prices};
    prices.push_back(10.0);
    Buffer buf{Rect{0, 0, 30, 10}};
    render_chart(prices, buf.area(), buf);
    // Labels: the price text of lo and hi (both 10.00), top and bottom rows, then the axis.
    EXPECT_EQ(text_at(buf, 1, 1, 6), "10.00│");
    EXPECT_EQ(text_at(buf, 1, 8, 6), "10.00│");
    EXPECT_TRUE(has_style(buf, 1, "10.00", gray));
    // x runs 0 to 1, so the single point is in the first plot column; y is padded by 0.01 on
    // each side, so it is half-way up.
    int dots = 0;
    for (int y = 1; y <= 8; ++y) {
        for (int x = 7; x <= 28; ++x) {
            const char32_t ch = buf.at(x, y).symbol;
            // The base character is the empty braille pattern, so the test is strictly greater: a
            // cell counts only if at least one dot is set.
            if (ch > braille_base && ch <= braille_base + 0xFF) {
                ++dots;
                EXPECT_EQ(x, 7);
                // The middle of eight rows falls between rows 4 and 5, so either one is accepted.
                EXPECT_TRUE(y == 4 || y == 5) << y;
                EXPECT_EQ(buf.at(x, y).style, cyan);
            }
        }
    }
    EXPECT_EQ(dots, 1) << dump(buf);
}

TEST(PriceChart, SeriesSpansTheWidthWithLabelsOfLowAndHigh) {
    RingBuffer<double> prices{max_prices};
    for (int i = 0; i < 300; ++i) {
        prices.push_back(i % 2 == 0 ? 9.5 : 10.5);
    }
    // A NaN at the end must not reach the low and high labels, which are still expected as 9.50
    // and 10.50.
    prices.push_back(std::numeric_limits<double>::quiet_NaN());
    Buffer buf{Rect{0, 0, 40, 12}};
    render_chart(prices, buf.area(), buf);
    EXPECT_EQ(text_at(buf, 1, 1, 6), "10.50│");
    // The shorter label is padded to the width of the longer one, which keeps the axis in one
    // column.
    EXPECT_EQ(text_at(buf, 1, 10, 6), "9.50 │");
    // With a width of 40 the plot runs from column 7 to 38, and the series has to reach both ends
    // of it.
    for (int x = 7; x < 39; ++x) {
        bool has_dot = false;
        for (int y = 1; y <= 10; ++y) {
            has_dot = has_dot || buf.at(x, y).symbol >= braille_base;
        }
        EXPECT_TRUE(has_dot) << "column " << x << "\n" << dump(buf);
    }
}

// Of 120 columns the book gets 65%, which is 78, so its right border is in column 77 and the side
// panels start at 78. With the chart on, the 40 rows on the right are halved: chart in rows 0 to
// 19, trades from row 20.
TEST(MainScreen, SplitsSixtyFiveThirtyFiveAndStacksTheChart) {
    Scene scene;
    scene.chart_enabled = true;
    Buffer buf{Rect{0, 0, 120, 40}};
    render_main(scene.frame(), buf.area(), buf);
    EXPECT_EQ(buf.at(0, 0).symbol, U'┌');
    EXPECT_EQ(buf.at(77, 0).symbol, U'┐');
    EXPECT_EQ(buf.at(77, 39).symbol, U'┘');
    EXPECT_EQ(text_at(buf, 78, 0, 9), "┌ Price ─");
    EXPECT_EQ(buf.at(78, 19).symbol, U'└');
    EXPECT_EQ(text_at(buf, 78, 20, 7), "┌ T&S ─");
    EXPECT_EQ(buf.at(119, 39).symbol, U'┘');

    scene.chart_enabled = false;
    // Draws over the buffer that still holds the chart, so the taller trades panel has to replace
    // every trace of the chart's title.
    render_main(scene.frame(), buf.area(), buf);
    EXPECT_EQ(text_at(buf, 78, 0, 7), "┌ T&S ─");
    EXPECT_EQ(row_of(buf, "┌ Price"), -1);
}

}  // namespace
}  // namespace bookglass::tui
