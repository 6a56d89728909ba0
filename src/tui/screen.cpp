/*
 * Copies the shared market cells into one plain frame and draws that frame as text: the book with
 * its ladder, the trade list, and a price chart or depth map. Control runs from draw_frame to
 * gather_frame, which does the locking and copying, then through set_depth_map to render_frame,
 * whose render functions work from the frame rather than the cells. FrameState lives across
 * frames, so its storage, the last metrics and the depth samples are reused. For a caller deciding
 * whether to redraw, unsignalled_change and depth_map_moved compare a shown frame with live data,
 * and same_screen compares two frames.
 */
#include "tui/screen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "core/format.hpp"
#include "tui/layout.hpp"
#include "tui/overlays.hpp"
#include "tui/palette.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {

namespace {

// The run in blocks() holds exactly this many characters, so a longer bar needs a longer run as
// well.
constexpr int bar_cells = 10;
// On the bid side: 9 for the size, 11 for the bar and its space, 9 for the price. The ask half has
// no leading space before its price and takes 28, so with the three-column separator a row is 29 +
// 3 + 28 = 60.
constexpr int half_width = 29;    // columns of one side of a ladder row
constexpr int ladder_width = 60;  // a whole ladder row: both halves and the bar between them
constexpr int change_cells = 8;   // the change column of each half, its space included
// Price differences within this count as no move when trades are coloured. It is a tenth of the
// smallest step price_text can show (0.0001), so a visible move still gets its colour.
constexpr double tick_epsilon = 0.00001;

constexpr std::string_view key_hints =
    " +/- depth │ / symbol │ l luld │ c chart │ Esc settings │ ? help │ q quit";

// n copies of a UTF-8 character of `bytes` bytes, cut from a long enough run.
std::string repeat(std::string_view run, std::size_t bytes, int n) {
    // Cutting at a multiple of `bytes` keeps characters whole, provided the run consists of
    // characters of that one length. substr stops at the end of the run, so too large an n gives a
    // shorter string, and a negative n gives an empty one.
    return std::string{run.substr(0, bytes * static_cast<std::size_t>(std::max(n, 0)))};
}

std::string blocks(int n) {
    static constexpr std::string_view run = "██████████";
    return repeat(run, 3, std::min(n, bar_cells));
}

std::string rule(int n) {
    // The longest rule asked for here is 60 + 2 x 8 = 76 columns, under a ladder with change
    // columns. The run has to be at least that long, since repeat cannot go past its end.
    static constexpr std::string_view run =
        "────────────────────────────────────────────────────────────────────────────────";
    return " " + repeat(run, 3, n);
}

std::string spaces(int n) {
    // Without the max, a negative count would turn into a huge size_t and the allocation would
    // fail.
    return std::string(static_cast<std::size_t>(std::max(n, 0)), ' ');
}

// Pads with spaces to `width` columns as the screen will show the text (after sanitising).
std::string pad_right(std::string_view text, int width) {
    // Text already wider than `width` is returned whole, not cut, so it pushes whatever follows to
    // the right.
    std::string out{text};
    out.append(static_cast<std::size_t>(std::max(width - text_width(text), 0)), ' ');
    return out;
}

// Bar of a level against the largest total on screen: ceil(size / max x 10), within 0 to 10.
int bar_length(std::int64_t size, std::int64_t max) {
    // `max` must be above zero, which add_ladder ensures by starting it at 1. Rounding up keeps
    // small levels visible: against 1000, a size of 250 gives ceil(2.5) = 3 cells, and a size of 1
    // still gives one cell.
    const double ratio = static_cast<double>(size) / static_cast<double>(max) * bar_cells;
    return std::clamp(static_cast<int>(std::ceil(ratio)), 0, bar_cells);
}

// Both comparisons are strict, so a value exactly on the threshold is neutral: with 0.5, a score
// of 0.5 stays neutral and 0.51 is rising. A NaN fails both tests and is neutral too.
Style sign_style(double value, double threshold) {
    if (value > threshold) {
        return role().rising;
    }
    if (value < -threshold) {
        return role().falling;
    }
    return role().neutral;
}

// The order of the tests matters: a lost connection is reported even when the frame still holds
// rows, and the depth and spread are shown once there is a level on at least one side.
Line title_line(const FrameData& frame) {
    if (!frame.is_connected) {
        return {{fmt::format(" {} L2 | DISCONNECTED", frame.symbol), role().headline}};
    }
    if (!frame.has_rows) {
        return {{fmt::format(" {} L2 | Waiting for data...", frame.symbol), role().headline}};
    }
    const std::string spread =
        frame.spread ? "Spread: $" + price_text(*frame.spread) : std::string{"Spread: --"};
    return {{fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", frame.symbol, frame.display_depth,
                         spread, frame.update_count),
             role().headline}};
}

// Builds the line in its normal colours first and repaints it at the end if the book is stale, so
// the choice of colours above needs no stale case.
Line metrics_line(const MetricsSnapshot& m, bool is_stale) {
    Line line;
    // Seven labels and separators plus seven figures.
    line.reserve(14);
    line.push_back({" Pressure: ", role().label});
    // Pressure is judged around 1.0, not around zero like the other figures, and with no dead
    // zone: 1.01 is rising, 0.99 falling.
    const Style pressure_style = m.pressure > 1.0   ? role().rising
                                 : m.pressure < 1.0 ? role().falling
                                                    : role().neutral;
    line.push_back({fmt::format("{:.2f}", m.pressure), pressure_style});
    line.push_back({"  Z: ", role().label});
    // A missing score shows as "--", which keeps it apart from a real score of zero, shown as
    // "+0.00".
    if (m.z_score) {
        line.push_back({signed_text(*m.z_score, 2), sign_style(*m.z_score, 0.5)});
    } else {
        line.push_back({"--", role().neutral});
    }
    line.push_back({"  Cum100/20/5: ", role().label});
    line.push_back({signed_text(m.cum100, 1), sign_style(m.cum100, 0.0)});
    line.push_back({"/", role().label});
    line.push_back({signed_text(m.cum20, 1), sign_style(m.cum20, 0.0)});
    line.push_back({"/", role().label});
    line.push_back({signed_text(m.cum5, 1), sign_style(m.cum5, 0.0)});
    line.push_back({"  Ticks: ", role().label});
    line.push_back({std::to_string(m.up_ticks), role().rising});
    line.push_back({"/", role().label});
    line.push_back({std::to_string(m.down_ticks), role().falling});
    if (is_stale) {
        // Labels are repainted along with the figures, so no rising or falling colour survives on
        // a stale line.
        for (auto& span : line) {
            span.style = role().stale_figure;
        }
    }
    return line;
}

// A level's size as the ladder aligns it (bids to the right after a space, asks to the left);
// in bold when it just changed, the padding kept as it was so that only the figure stands out.
void push_size(Line& row, std::int64_t size, bool is_recent, bool is_bid, Style style) {
    std::string text = is_bid ? fmt::format(" {:>8}", size) : fmt::format("{:<8}", size);
    if (!is_recent) {
        row.push_back({std::move(text), style});
        return;
    }
    std::string figure = std::to_string(size);
    // The text is plain ASCII, so bytes equal columns. A bid of 1200 formats to 9 characters, 4 of
    // them digits, which leaves 5 of padding; the same size as an ask leaves 4.
    const std::size_t padding = text.size() - figure.size();
    Style emphasis = style;
    emphasis.bold = true;
    if (is_bid) {
        row.push_back({text.substr(0, padding), style});
        row.push_back({std::move(figure), emphasis});
    } else {
        row.push_back({std::move(figure), emphasis});
        // An ask of eight digits or more fills its column and has no padding, so no empty span is
        // added. A bid keeps at least its leading space.
        if (padding > 0) {
            row.push_back({text.substr(text.size() - padding), style});
        }
    }
}

// The change column of one half: the net change in the colour of its direction, blank for none.
Span change_span(std::int64_t net, bool is_bid) {
    // change_text gives an empty string for zero, which the formatting below fills out to eight
    // spaces, so unchanged rows stay aligned with the others.
    const std::string text = change_text(net);
    const Style style = net > 0 ? role().rising : net < 0 ? role().falling : role().plain;
    return {is_bid ? fmt::format(" {:>7}", text) : fmt::format(" {:<7}", text), style};
}

// Tolerates a change list shorter than the ladder: a level without an entry gets a default
// LevelChange instead of a read past the end.
LevelChange change_at(const std::vector<LevelChange>& changes, std::size_t i) {
    return i < changes.size() ? changes[i] : LevelChange{};
}

// Appends one row per ladder position, followed by its venue lines. Bids and asks are paired by
// their index from the top, not by price, and a side that runs out of levels is filled with blanks
// so that the separator stays in its column.
void add_ladder(const FrameData& frame, bool with_changes, std::vector<Line>& lines) {
    const std::vector<AggregatedLevel>& bids = frame.bids;
    const std::vector<AggregatedLevel>& asks = frame.asks;
    const int blank_half = half_width + (with_changes ? change_cells : 0);
    // Starting at 1 avoids a division by zero in bar_length when the totals are zero. Both sides
    // share this maximum, so a bid bar and an ask bar of equal length stand for about the same
    // size.
    std::int64_t max_size = 1;
    for (const auto* side : {&bids, &asks}) {
        for (const AggregatedLevel& level : *side) {
            max_size = std::max(max_size, level.total_size);
        }
    }
    const std::size_t rows = std::max(bids.size(), asks.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const AggregatedLevel* bid = i < bids.size() ? &bids[i] : nullptr;
        const AggregatedLevel* ask = i < asks.size() ? &asks[i] : nullptr;
        Line row;
        // At most five spans a side, when the change column is on and the size is split for
        // emphasis, plus the separator.
        row.reserve(11);
        if (bid) {
            const int bar = bar_length(bid->total_size, max_size);
            const LevelChange change = change_at(frame.bid_changes, i);
            if (with_changes) {
                row.push_back(change_span(change.net, true));
            }
            push_size(row, bid->total_size, change.is_recent, true, role().bid);
            // Blanks come before the blocks here and after them on the ask side, so both bars grow
            // outwards from the prices in the middle.
            row.push_back({fmt::format(" {}{}", spaces(bar_cells - bar), blocks(bar)), role().bid});
            row.push_back({fmt::format(" {:>8}", price_text(bid->price)), role().price});
        } else {
            row.push_back({spaces(blank_half), role().plain});
        }
        row.push_back({" │ ", role().label});
        if (ask) {
            const int bar = bar_length(ask->total_size, max_size);
            const LevelChange change = change_at(frame.ask_changes, i);
            row.push_back({fmt::format("{:<8} ", price_text(ask->price)), role().price});
            row.push_back({blocks(bar) + spaces(bar_cells - bar) + " ", role().ask});
            push_size(row, ask->total_size, change.is_recent, false, role().ask);
            if (with_changes) {
                row.push_back(change_span(change.net, false));
            }
        } else {
            row.push_back({spaces(blank_half), role().plain});
        }
        // An empty cursor_row equals no index, so nothing is highlighted without a cursor.
        // Reversing after the row is complete keeps the colour of each span, and the venue lines
        // below stay as they are.
        if (frame.cursor_row == i) {
            for (Span& span : row) {
                span.style = reversed(span.style);
            }
        }
        lines.push_back(std::move(row));

        // A level quoted by one venue needs no breakdown; one quoted by several lists them all.
        const std::size_t bid_venues = bid && bid->venues.size() >= 2 ? bid->venues.size() : 0;
        const std::size_t ask_venues = ask && ask->venues.size() >= 2 ? ask->venues.size() : 0;
        const std::size_t venue_lines = std::max(bid_venues, ask_venues);
        for (std::size_t j = 0; j < venue_lines; ++j) {
            // A size with an empty exchange code is listed as L1.
            const auto code = [](const std::string& exchange) -> std::string_view {
                return exchange.empty() ? std::string_view{"L1"} : std::string_view{exchange};
            };
            std::string text;
            if (with_changes) {
                text = spaces(change_cells);
            }
            if (j < bid_venues) {
                const auto& [exchange, size] = bid->venues[j];
                // The bid part adds up to half_width: 9 for the size, a space, 6 for the code in
                // brackets and 13 blanks make 29. A code longer than four columns would shift the
                // separator.
                text += fmt::format("{:>9} [{}]{}", size, pad_right(code(exchange), 4), spaces(13));
            } else {
                text += spaces(half_width);
            }
            text += " │ ";
            if (j < ask_venues) {
                const auto& [exchange, size] = ask->venues[j];
                text += fmt::format("{}[{}] {}", spaces(14), pad_right(code(exchange), 4), size);
            }
            lines.push_back({{std::move(text), role().label}});
        }
    }
}

}  // namespace

std::string price_text(double value) {
    return value >= 1.0 ? fmt::format("{:.2f}", value) : fmt::format("{:.4f}", value);
}

std::string signed_text(double value, int decimals) {
    if (value >= 0.0) {
        // Negative zero compares equal to zero and is shown as +0.0, not -0.0.
        return fmt::format("+{:.{}f}", value == 0.0 ? 0.0 : value, decimals);
    }
    return fmt::format("{:.{}f}", value, decimals);
}

// The unit is chosen before rounding, so 2,500,000 gives 2.5M and 1,234 gives 1K, but 999,999
// gives 1000K rather than 1.0M.
std::string volume_text(double value) {
    if (value >= 1'000'000.0) {
        return fmt::format("{:.1f}M", value / 1'000'000.0);
    }
    if (value >= 1'000.0) {
        return fmt::format("{:.0f}K", value / 1'000.0);
    }
    return fmt::format("{:.0f}", value);
}

std::string change_text(std::int64_t change) {
    if (change == 0) {
        return {};
    }
    const char sign = change < 0 ? '-' : '+';
    // As a double, so that the most negative count has a magnitude too.
    const double magnitude = std::abs(static_cast<double>(change));
    if (magnitude >= 1'000'000.0) {
        return fmt::format("{}{:.1f}M", sign, magnitude / 1'000'000.0);
    }
    if (magnitude >= 1'000.0) {
        return fmt::format("{}{:.1f}K", sign, magnitude / 1'000.0);
    }
    return fmt::format("{}{:.0f}", sign, magnitude);
}

// Empty when the book is not stale. A broker outage takes precedence and leaves out the count of
// missed updates.
std::string stale_text(const FrameData& frame) {
    if (!frame.stale_seconds) {
        return {};
    }
    if (frame.stale_broker) {
        return fmt::format(" ⚠ STALE: broker connectivity lost {}s ago", *frame.stale_seconds);
    }
    return fmt::format(" ⚠ STALE: {} updates missed {}s ago, resyncing", frame.stale_missed,
                       *frame.stale_seconds);
}

namespace {

// Adds up one side from the top down to `row`, with its share of the levels in the frame, not of
// the whole book. With sizes 100, 300 and 600, row 1 gives 400 of 1000, shown as 40%.
void add_side_sum(const std::vector<AggregatedLevel>& side,
                  std::string_view name,
                  Style size_style,
                  std::size_t row,
                  Line& line) {
    // Must come before the clamp below: on an empty side, size() - 1 would wrap round to a huge
    // index.
    if (side.empty()) {
        line.push_back({fmt::format(" Σ {}: no levels", name), role().label});
        return;
    }
    // The sides can differ in length, so a cursor below the end of the shorter one sums that whole
    // side and shows 100%.
    const std::size_t last = std::min(row, side.size() - 1);
    std::int64_t upto = 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < side.size(); ++i) {
        total += side[i].total_size;
        if (i <= last) {
            upto += side[i].total_size;
        }
    }
    // A total of zero would make the ratio 0/0, and rounding a NaN to an integer has no defined
    // result.
    const auto percent =
        total > 0 ? std::llround(100.0 * static_cast<double>(upto) / static_cast<double>(total))
                  : 0LL;
    line.push_back({fmt::format(" Σ {} to ", name), role().label});
    line.push_back({price_text(side[last].price), role().price});
    line.push_back({": ", role().label});
    line.push_back({volume_text(static_cast<double>(upto)), size_style});
    line.push_back({fmt::format(" ({}%)", percent), role().label});
}

}  // namespace

Line cumulative_line(const FrameData& frame, std::size_t row) {
    Line line;
    line.reserve(11);
    add_side_sum(frame.bids, "bid", role().bid, row, line);
    line.push_back({" │", role().label});
    add_side_sum(frame.asks, "ask", role().ask, row, line);
    return line;
}

// Draws the border, then collects the lines from top to bottom and renders them in one go. Lines
// for staleness, depth trouble, company, metrics, volume and price bands take up a row only when
// there is something to say, so the ladder's starting row varies from frame to frame.
void render_book(const FrameData& frame, Rect area, Buffer& buf) {
    Block block{role().border,
                {{fmt::format(" {} L2 Book ", frame.symbol), role().panel_title}},
                {{fmt::format(" v{} ", frame.version), role().version}},
                {}};
    if (!frame.replay_time.empty()) {
        block.bottom_left_title = {{fmt::format(" Replay {} ", frame.replay_time), role().version}};
    }
    block.render(area, buf);

    Paragraph text;
    std::vector<Line>& lines = text.lines;
    lines.reserve(32);
    lines.push_back(title_line(frame));
    if (frame.stale_seconds) {
        lines.push_back({{stale_text(frame), role().stale_warning}});
    }
    if (!frame.depth_status.empty()) {
        lines.push_back({{fmt::format(" ⚠ Depth: {}", frame.depth_status), role().warning}});
    }
    if (frame.company_info) {
        const CompanyInfo& info = *frame.company_info;
        Line line{{" " + info.long_name, role().company}};
        if (!info.category.empty() || !info.industry.empty()) {
            line.push_back({fmt::format(" | {} / {}", info.category, info.industry), role().label});
        }
        lines.push_back(std::move(line));
    }
    if (frame.has_rows) {
        lines.push_back(metrics_line(frame.metrics, frame.stale_seconds.has_value()));
    }
    if (frame.total_volume > 0.0 || frame.vwap > 0.0) {
        lines.push_back({{" Vol: ", role().label},
                         {volume_text(frame.total_volume), role().figure},
                         {"  VWAP: ", role().label},
                         {price_text(frame.vwap), role().figure}});
    }
    if (frame.luld_enabled) {
        // The bands count only when both limits are positive and the received flag is set; until
        // then the line says it is connecting.
        if (frame.limit_up > 0.0 && frame.limit_down > 0.0 && frame.luld_received) {
            lines.push_back({{" LULD: ", role().label},
                             {"▲" + price_text(frame.limit_up), role().band},
                             {" / ", role().label},
                             {"▼" + price_text(frame.limit_down), role().band}});
        } else {
            lines.push_back({{" LULD: connecting...", role().label}});
        }
    }
    // The cursor's sums take the empty line above the header, so a long ladder never cuts them.
    lines.push_back(frame.cursor_row ? cumulative_line(frame, *frame.cursor_row) : Line{});
    // The change column only where the whole ladder still fits beside it.
    const bool with_changes =
        frame.changes_enabled && area.inner().width >= ladder_width + 2 * change_cells;
    // The wide heading needs 76 columns inside the border. The same flag goes to add_ladder below,
    // because heading, rule and rows must agree on the change column.
    if (with_changes) {
        lines.push_back({{"  Chg 5s     Size  Bar          Price", role().label},
                         {" │ ", role().label},
                         {"Price          Bar  Size     Chg 5s", role().label}});
        lines.push_back({{rule(ladder_width + 2 * change_cells), role().label}});
    } else {
        lines.push_back({{"     Size  Bar          Price", role().label},
                         {" │ ", role().label},
                         {"Price          Bar  Size", role().label}});
        lines.push_back({{rule(ladder_width), role().label}});
    }
    add_ladder(frame, with_changes, lines);
    lines.push_back({});
    lines.push_back({{std::string{key_hints}, role().label}});
    text.render(area.inner(), buf);
}

// Lists the newest trade first, while the ring buffer holds them oldest first.
void render_trades(const RingBuffer<TradeUpdate>& trades, Rect area, Buffer& buf) {
    const Block block{role().border, {{" T&S ", role().panel_title}}, {}};
    block.render(area, buf);
    const Rect inner = area.inner();
    buf.set_string(inner.x, inner.y, " Time     Price     Size    Exch", role().label, inner.width);
    buf.set_string(inner.x, inner.y + 1, rule(33), role().label, inner.width);

    const std::size_t count = trades.size();
    // The heading and rule take the first two inner rows and the border two more. The test guards
    // the subtraction, which would go negative in a low area and become a huge count; a height of
    // 12 leaves room for 7 trades.
    const std::size_t room = area.height > 5 ? static_cast<std::size_t>(area.height - 5) : 0;
    const std::size_t shown = std::min(room, count);
    if (shown == 0) {
        return;
    }
    // Colours come from arrival order over the whole list: each trade against the one before.
    const auto colour_of = [&](std::size_t k) {
        // The oldest trade held has nothing before it to compare with.
        if (k == 0) {
            return role().neutral;
        }
        const double change = trades[k].price - trades[k - 1].price;
        return change > tick_epsilon    ? role().rising
               : change < -tick_epsilon ? role().falling
                                        : role().neutral;
    };
    for (std::size_t row = 0; row < shown; ++row) {
        // Turns the screen row into an index from the end: with 50 trades, row 0 is index 49 and
        // row 2 is index 47.
        const std::size_t k = count - 1 - row;
        const TradeUpdate& trade = trades[k];
        const int y = inner.y + 2 + static_cast<int>(row);
        const Style style = colour_of(k);
        // Each write starts at the column where the last one ended and may use only what is left
        // up to the inner edge, so long text is cut there and stays off the border.
        int x = buf.set_string(inner.x, y, " ", style, inner.width);
        x = buf.set_string(x, y, trade.time, style, inner.right() - x);
        x = buf.set_string(x, y, fmt::format(" {:>8} {:>7}", price_text(trade.price), trade.size),
                           style, inner.right() - x);
        x = buf.set_string(x, y, "  ", role().label, inner.right() - x);
        buf.set_string(x, y, trade.exchange, role().label, inner.right() - x);
    }
}

void render_chart(const RingBuffer<double>& prices, Rect area, Buffer& buf) {
    const Block block{role().border, {{" Price ", role().panel_title}}, {}};
    block.render(area, buf);
    const Rect inner = area.inner();
    if (prices.empty()) {
        buf.set_string(inner.x, inner.y, " Waiting for trades...", role().label, inner.width);
        return;
    }
    const std::size_t count = prices.size();
    std::vector<std::pair<double, double>> points;
    points.reserve(count);
    // Starting the range inside out means that lo stays above hi if no finite price turns up,
    // which the test after the loop uses to fall back to zero.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < count; ++k) {
        const double price = prices[k];
        // The point is added even if its price is not finite, so the x position remains the index
        // in the ring; such a price is merely kept out of the range.
        points.emplace_back(static_cast<double>(k), price);
        // Infinite prices are ignored like NaN: they would stretch the axis to nothing.
        if (std::isfinite(price)) {
            lo = std::min(lo, price);
            hi = std::max(hi, price);
        }
    }
    if (lo > hi) {
        lo = 0.0;
        hi = 0.0;
    }
    // A flat line gets a fixed margin so that the axis has some height. Otherwise the margin is 5%
    // a side: prices from 10 to 12 give an axis from 9.9 to 12.1, while the labels still show
    // 10.00 and 12.00.
    const double pad = hi - lo < 0.000000001 ? 0.01 : 0.05 * (hi - lo);
    // The x axis ends at 1 or more, so a single point does not give it zero length.
    const Chart chart{
        points, role().chart_line,
        Axis{0.0, std::max(static_cast<double>(count) - 1.0, 1.0), role().border, {}, {}},
        Axis{lo - pad, hi + pad, role().border, {price_text(lo), price_text(hi)}, role().label}};
    chart.render(inner, buf);
}

// The chart flag governs the upper right pane as a whole: with it off, the trades take the full
// column even if the map is enabled. The map also needs its history pointer, which set_depth_map
// fills in; without one the price chart is drawn.
void render_main(const FrameData& frame, Rect area, Buffer& buf) {
    const auto columns = split(area, Direction::Horizontal, {65, 35});
    render_book(frame, columns[0], buf);
    if (frame.chart_enabled) {
        const auto rows = split(columns[1], Direction::Vertical, {50, 50});
        if (frame.map_enabled && frame.depth_history) {
            render_depth_map(*frame.depth_history, frame.map_bucket, rows[0], buf);
        } else {
            render_chart(frame.price_history, rows[0], buf);
        }
        render_trades(frame.trades, rows[1], buf);
    } else {
        render_trades(frame.trades, columns[1], buf);
    }
}

namespace {

void copy_changes(const SizeHistory& history,
                  Side side,
                  const std::vector<AggregatedLevel>& levels,
                  bool with_net,
                  SteadyTime now,
                  std::vector<LevelChange>& out) {
    // Entry i of the result belongs to level i, which is how change_at looks it up, so this has to
    // run on the ladder as finally trimmed.
    out.clear();
    for (const AggregatedLevel& level : levels) {
        LevelChange change = history.change_of(side, price_key(level.price), now);
        if (!with_net) {
            change.net = 0;  // not shown: no redraw for it either
        }
        out.push_back(change);
    }
}

// Whether the frame shows a change that time alone will take away.
bool shows_fading_change(const FrameData& frame) {
    const auto is_fading = [](const LevelChange& change) {
        return change.is_recent || change.net != 0;
    };
    return std::ranges::any_of(frame.bid_changes, is_fading)
           || std::ranges::any_of(frame.ask_changes, is_fading);
}

}  // namespace

// Takes the locks one after another and holds each briefly, so that drawing never blocks the
// writers. The book's own fields agree with each other, but trades, volume and the rest may be
// from a slightly later moment.
void gather_frame(const MarketCells& cells,
                  FrameState& state,
                  std::chrono::steady_clock::time_point now) {
    constexpr auto relaxed = std::memory_order_relaxed;
    FrameData& frame = state.frame;
    // Assignments below copy into the previous frame's storage: strings, venue lists and ring
    // buffers keep their capacity, so a steady frame allocates little beyond the aggregation.
    std::optional<double> best_bid;
    {
        // Held to the end of this block: levels, spread, update count and size history must come
        // from the same state of the book.
        const auto book = cells.book_cell->lock();
        frame.display_depth = cells.display_depth->load(relaxed);
        frame.is_connected = cells.connected_flag->load(relaxed);
        frame.symbol = book->symbol;
        frame.update_count = book->update_count;
        frame.has_rows = !book->bids.empty() || !book->asks.empty();
        frame.spread = book->spread();
        // Kept outside the block because the metrics update needs it after the book's lock is
        // released.
        best_bid = book->best_bid();
        frame.changes_enabled = cells.changes_enabled_flag->load(relaxed);
        // The size history keeps twice the levels shown, so a deeper ladder starts with some.
        const std::size_t kept = frame.display_depth * 2;
        frame.bids = aggregate(book->bids, kept, true);
        frame.asks = book->aggregated_asks(kept);
        // Gives the last price of a side that filled its quota, and nothing for a side that ended
        // earlier. At depth 10, 20 levels yield the key of the 20th, while 14 yield none. The test
        // for empty protects back() when the depth is zero.
        const auto edge = [kept](const std::vector<AggregatedLevel>& levels) {
            return !levels.empty() && levels.size() == kept
                       ? std::optional{price_key(levels.back().price)}
                       : std::nullopt;
        };
        // Has to run before the resize, which drops the deeper levels that the edges are taken
        // from.
        book->size_history.prune(now, edge(frame.bids), edge(frame.asks));
        // The min keeps resize from padding a short side with empty levels.
        frame.bids.resize(std::min(frame.bids.size(), frame.display_depth));
        frame.asks.resize(std::min(frame.asks.size(), frame.display_depth));
        copy_changes(book->size_history, Side::Bid, frame.bids, frame.changes_enabled, now,
                     frame.bid_changes);
        copy_changes(book->size_history, Side::Ask, frame.asks, frame.changes_enabled, now,
                     frame.ask_changes);
    }
    frame.trades = *cells.trades_cell->lock();
    state.depth_sampler.see_trades(frame.trades);
    frame.total_volume = cells.total_volume_cell->get();
    frame.vwap = cells.vwap_cell->get();
    frame.company_info = *cells.company_info_cell->lock();
    frame.limit_up = cells.limit_up_cell->get();
    frame.limit_down = cells.limit_down_cell->get();
    frame.luld_received = cells.luld_received_flag->load(relaxed);
    frame.luld_enabled = cells.luld_enabled_flag->load(relaxed);

    // Metrics advance once per change of the update count, not once per frame, so redraws caused
    // by a key press or by time reuse the stored snapshot. They are computed from the trimmed
    // ladder and therefore depend on the display depth.
    if (frame.update_count != state.last_update_count) {
        state.last_update_count = frame.update_count;
        state.snapshot = cells.metrics_cell->lock()->update(frame.bids, frame.asks, best_bid);
    }
    frame.metrics = state.snapshot;

    frame.chart_enabled = cells.chart_enabled_flag->load(relaxed);
    frame.map_enabled = cells.map_enabled_flag->load(relaxed);
    // The prices are copied only when the price chart is on view. Clearing them otherwise keeps
    // same_screen from seeing a difference in data that is not shown.
    if (frame.chart_enabled && !frame.map_enabled) {
        frame.price_history = *cells.price_history_cell->lock();
    } else {
        frame.price_history.clear();
    }
    frame.depth_status = *cells.depth_status_cell->lock();
    const auto stale = cells.stale_cell->get();
    // The frame is reused, so an old age must be cleared first. The missed count and reason keep
    // their last values, which is why stale_text looks at stale_seconds before either.
    frame.stale_seconds.reset();
    if (stale.since) {
        frame.stale_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - *stale.since).count();
        frame.stale_missed = stale.missed;
        frame.stale_broker = stale.reason == StaleReason::BrokerConnectivity;
    }
}

// True means the picture may be out of date, not that it is: a stale or fading frame answers true
// whatever the cells hold, since its content changes with time alone. The final test catches
// staleness that began after the frame was gathered.
bool unsignalled_change(const MarketCells& cells, const FrameData& shown) {
    constexpr auto relaxed = std::memory_order_relaxed;
    return shown.stale_seconds.has_value() || shows_fading_change(shown)
           || cells.connected_flag->load(relaxed) != shown.is_connected
           || cells.luld_received_flag->load(relaxed) != shown.luld_received
           || cells.luld_enabled_flag->load(relaxed) != shown.luld_enabled
           || cells.chart_enabled_flag->load(relaxed) != shown.chart_enabled
           || cells.map_enabled_flag->load(relaxed) != shown.map_enabled
           || cells.changes_enabled_flag->load(relaxed) != shown.changes_enabled
           || cells.display_depth->load(relaxed) != shown.display_depth
           || cells.stale_cell->get().is_stale();
}

// Clamps the bucket to the table, so the indexing here and in depth_map_moved stays in range. The
// frame gets a pointer to the sampler's history, not a copy, and so must not be drawn after the
// state is gone.
void set_depth_map(FrameState& state, std::size_t bucket) {
    FrameData& frame = state.frame;
    const DepthHistory& history = state.depth_sampler.history();
    frame.map_bucket = std::min(bucket, bucket_samples.size() - 1);
    frame.map_buckets_done = history.buckets_done(bucket_samples[frame.map_bucket]);
    frame.depth_history = &history;
}

// Compares the number of finished buckets now with the number recorded when the frame was made. A
// hidden map never counts as moved.
bool depth_map_moved(const FrameState& state, const FrameData& shown) {
    return shown.chart_enabled && shown.map_enabled
           && state.depth_sampler.history().buckets_done(bucket_samples[shown.map_bucket])
                  != shown.map_buckets_done;
}

// The buffer is cleared first so that nothing of the previous frame shows through, and the overlay
// is drawn last so that it lies on top. The version goes into the frame because render_book prints
// it from there and same_screen compares it.
void render_frame(
    const Mode& mode, FrameState& frame_state, Rect area, std::string_view version, Buffer& buf) {
    frame_state.frame.version = version;
    buf.reset(area);
    render_main(frame_state.frame, area, buf);
    render_overlay(mode, area, version, buf);
}

void draw_frame(const TuiState& state,
                const Mode& mode,
                FrameState& frame_state,
                Rect area,
                std::string_view version,
                Buffer& buf) {
    // Cursor and map bucket belong to the interface, not to the market cells, so gather_frame
    // leaves them alone and they are set here, before rendering reads them.
    gather_frame(state.cells, frame_state);
    frame_state.frame.cursor_row = state.cursor.row;
    set_depth_map(frame_state, state.map_bucket);
    render_frame(mode, frame_state, area, version, buf);
}

namespace {

// Exact comparison of the doubles is enough, because the question is whether the value was
// replaced, not whether two results are close.
bool same_level(const AggregatedLevel& a, const AggregatedLevel& b) {
    return a.price == b.price && a.total_size == b.total_size && a.venues == b.venues;
}

bool same_trade(const TradeUpdate& a, const TradeUpdate& b) {
    return a.price == b.price && a.size == b.size && a.time == b.time && a.exchange == b.exchange;
}

bool same_company(const std::optional<CompanyInfo>& a, const std::optional<CompanyInfo>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    // Both are present or both absent by now, so an empty `a` means two empty values, which are
    // the same.
    return !a
           || (a->long_name == b->long_name && a->category == b->category
               && a->industry == b->industry);
}

bool same_metrics(const MetricsSnapshot& a, const MetricsSnapshot& b) {
    return a.z_score == b.z_score && a.pressure == b.pressure && a.cum100 == b.cum100
           && a.cum20 == b.cum20 && a.cum5 == b.cum5 && a.up_ticks == b.up_ticks
           && a.down_ticks == b.down_ticks;
}

template <typename T, typename Same>
bool same_ring(const RingBuffer<T>& a, const RingBuffer<T>& b, Same same) {
    // Checked first because the loop indexes both buffers up to the size of `a`.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

bool same_levels(const std::vector<AggregatedLevel>& a, const std::vector<AggregatedLevel>& b) {
    // The form with both end iterators returns false for lists of different length instead of
    // reading past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_level);
}

// The map's fields count only where it is shown.
bool same_depth_map(const FrameData& a, const FrameData& b) {
    // Reading the flags of `a` is enough: map_enabled is compared below, and same_screen compares
    // chart_enabled itself.
    const bool shown = a.chart_enabled && a.map_enabled;
    return a.map_enabled == b.map_enabled
           && (!shown
               || (a.map_bucket == b.map_bucket && a.map_buckets_done == b.map_buckets_done));
}

}  // namespace

// Compares the fields that the drawing reads, so a new field that appears on screen must be added
// here or its changes will go unnoticed. The map's history is judged by its bucket count, not its
// content. Plain values come early in the chain, which stops at the first difference, before most
// of the longer walks over lists.
bool same_screen(const FrameData& a, const FrameData& b) {
    if (a.cursor_row != b.cursor_row) {
        return false;
    }
    // A NaN is unequal to itself, so two histories holding one at the same place count as
    // different.
    const auto same_price = [](double x, double y) {
        return x == y;
    };
    return a.symbol == b.symbol && a.update_count == b.update_count && a.has_rows == b.has_rows
           && a.spread == b.spread && a.display_depth == b.display_depth
           && a.is_connected == b.is_connected && same_levels(a.bids, b.bids)
           && same_levels(a.asks, b.asks) && a.bid_changes == b.bid_changes
           && a.ask_changes == b.ask_changes && a.changes_enabled == b.changes_enabled
           && a.total_volume == b.total_volume && a.vwap == b.vwap && a.limit_up == b.limit_up
           && a.limit_down == b.limit_down && same_metrics(a.metrics, b.metrics)
           && same_ring(a.trades, b.trades, same_trade)
           && same_company(a.company_info, b.company_info) && a.luld_received == b.luld_received
           && a.luld_enabled == b.luld_enabled && a.chart_enabled == b.chart_enabled
           && same_depth_map(a, b) && same_ring(a.price_history, b.price_history, same_price)
           && a.depth_status == b.depth_status && a.version == b.version
           && a.replay_time == b.replay_time && a.stale_seconds == b.stale_seconds
           && a.stale_missed == b.stale_missed && a.stale_broker == b.stale_broker;
}

}  // namespace bookglass::tui
