/*
 * Keeps the recent past of the order book in a ring and draws it as a heatmap. The sampler decides
 * on each tick whether samples are due and then either reads the book or repeats the last sample;
 * trades noted in between wait in a pending range that the next appended sample takes over.
 * Samples go by absolute numbers that do not restart when the ring wraps: bucket k covers k *
 * samples to (k + 1) * samples - 1, so column boundaries stay put as time passes. Drawing picks a
 * price range, collects the sizes in view to find their scale, then paints half cells column by
 * column.
 */
#include "tui/depth_map.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/format.hpp"
#include "tui/palette.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {

namespace {

constexpr std::int64_t keys_per_unit = 10000;  // price_key's scale
// Sizes are scaled to this percentile rather than to the largest one, so a few huge orders do not
// push the rest down to the faintest step.
constexpr int heat_percentile = 95;
constexpr int shading_steps = 4;
constexpr char32_t shades[shading_steps] = {U'░', U'▒', U'▓', U'█'};
constexpr char32_t upper_half = U'▀';
constexpr char32_t lower_half = U'▄';
constexpr char32_t trade_mark = U'•';

// Rounds a / b to the nearest whole number, halves up (b > 0).
std::int64_t nearest(std::int64_t a, std::int64_t b) {
    const std::int64_t shifted = a + b / 2;
    // Integer division truncates towards zero, so negatives are floored by hand: -150 / 100 gives
    // shifted -100 and the result -1, while -151 gives -101 and -2.
    return shifted >= 0 ? shifted / b : -((-shifted + b - 1) / b);
}

// The lower limit is one above the type's minimum, so a stored size can be negated in 32 bits, as
// the renderer does for asks.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min() + 1,
                                 std::numeric_limits<std::int32_t>::max()));
}

// Two trades alike in all four fields count as the same one.
bool same_trade(const TradeUpdate& a, const TradeUpdate& b) {
    return a.price == b.price && a.size == b.size && a.time == b.time && a.exchange == b.exchange;
}

}  // namespace

std::string_view bucket_text(std::size_t bucket) {
    static constexpr std::string_view texts[] = {"0.25s", "1s", "5s", "15s", "60s"};
    // A bucket width added to the header without its text here stops the build.
    static_assert(std::size(texts) == bucket_samples.size());
    return texts[std::min(bucket, bucket_samples.size() - 1)];
}

std::int64_t tick_at(std::int64_t key) {
    // At a scale of 10000 keys to 1.00, a cent is 100 keys: key 10000 gets 100, key 9999 gets 1.
    return key >= keys_per_unit ? 100 : 1;
}

std::int32_t DepthSample::size_at(std::int64_t key) const {
    const std::int64_t offset = key - centre;
    // A view may use another tick than this sample did, so a key can fall between its rows: with
    // centre 100000 and tick 100, key 100050 has no row.
    if (offset % tick != 0) {
        return 0;
    }
    const std::int64_t row = offset / tick + depth_half_span;
    return row >= 0 && row < depth_span ? sizes[static_cast<std::size_t>(row)] : 0;
}

// At least one slot, since slots are found modulo the capacity. Both vectors are reserved in full,
// so filling the ring does not move the sizes.
DepthHistory::DepthHistory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    heads_.reserve(capacity_);
    sizes_.reserve(capacity_ * depth_span);
}

// Claims the slot for sample number taken_: appended while the ring fills, the oldest one
// overwritten afterwards. A reused slot still holds its old sizes, so the caller has to write all
// depth_span rows.
std::int32_t* DepthHistory::next_slot(const Head& head) {
    const std::size_t slot = static_cast<std::size_t>(taken_ % capacity_);
    if (slot == heads_.size()) {
        heads_.push_back(head);
        sizes_.resize(sizes_.size() + depth_span);
    } else {
        heads_[slot] = head;
    }
    ++taken_;
    // The caller has already copied the pending range into `head`; the next sample starts with no
    // trades.
    pending_low_ = no_price;
    pending_high_ = no_price;
    return sizes_.data() + slot * depth_span;
}

void DepthHistory::sample(const L2Book& book) {
    // Tick and centre are placeholders until the mid is known. no_price is the smallest 64-bit
    // value, so std::max works for the bids from the start, whereas the lowest ask needs an
    // explicit test.
    Head head{0, 1, no_price, no_price, pending_low_, pending_high_};
    for (const auto& [position, row] : book.bids) {
        head.best_bid = std::max(head.best_bid, price_key(row.price));
    }
    // Asks at or below the best bid are left out, as the ladder leaves them out.
    const auto is_ask = [&](std::int64_t key) {
        // Without a positive best bid there is nothing to compare with, and all asks pass.
        return head.best_bid == no_price || head.best_bid <= 0 || key > head.best_bid;
    };
    for (const auto& [position, row] : book.asks) {
        const std::int64_t key = price_key(row.price);
        if (is_ask(key) && (head.best_ask == no_price || key < head.best_ask)) {
            head.best_ask = key;
        }
    }
    // With one side missing, its opposite stands in for the mid; with both missing, the previous
    // centre is kept. A bid of 100100 and an ask of 100200 give mid 100150, tick 100 and centre
    // 100200, the half rounding up.
    std::int64_t mid = 0;
    if (head.best_bid != no_price && head.best_ask != no_price) {
        mid = head.best_bid + (head.best_ask - head.best_bid) / 2;
    } else if (head.best_bid != no_price || head.best_ask != no_price) {
        mid = head.best_bid != no_price ? head.best_bid : head.best_ask;
    } else if (taken_ > 0) {
        // Has to be read before next_slot, which advances taken_ and may overwrite that very
        // sample.
        mid = at(taken_ - 1).centre;
    }
    head.tick = tick_at(mid);
    head.centre = nearest(mid, head.tick) * head.tick;
    std::int32_t* const sizes = next_slot(head);
    std::fill_n(sizes, depth_span, 0);
    const auto add = [&](std::int64_t key, std::int64_t size) {
        // Prices off the grid join the nearest row, and sizes that share a row add up. Anything
        // more than depth_half_span ticks from the centre is dropped.
        const std::int64_t row = nearest(key - head.centre, head.tick) + depth_half_span;
        if (row >= 0 && row < depth_span) {
            std::int32_t& cell = sizes[row];
            // The sum is made in 64 bits and then clamped, so a crowded row stops at the limit
            // instead of wrapping.
            cell = saturated(static_cast<std::int64_t>(cell) + size);
        }
    };
    for (const auto& [position, row] : book.bids) {
        add(price_key(row.price), row.size);
    }
    for (const auto& [position, row] : book.asks) {
        if (const std::int64_t key = price_key(row.price); is_ask(key)) {
            add(key, -row.size);
        }
    }
}

void DepthHistory::repeat_last() {
    if (taken_ == 0) {
        return;
    }
    const std::size_t last = static_cast<std::size_t>((taken_ - 1) % capacity_);
    // A copy, because next_slot may overwrite this head. Prices and centre carry over, but the
    // trade range is the new period's own.
    Head head = heads_[last];
    head.trade_low = pending_low_;
    head.trade_high = pending_high_;
    std::int32_t* const sizes = next_slot(head);
    // The slots differ: a ring of one keeps its only sample as it is.
    if (sizes != sizes_.data() + last * depth_span) {
        std::copy_n(sizes_.data() + last * depth_span, depth_span, sizes);
    }
}

void DepthHistory::note_trade(double price) {
    const std::int64_t key = price_key(price);
    // no_price has to be tested first: as the smallest value it would win every std::min. Just the
    // two extremes are kept, so trades between them leave no mark.
    pending_low_ = pending_low_ == no_price ? key : std::min(pending_low_, key);
    pending_high_ = pending_high_ == no_price ? key : std::max(pending_high_, key);
}

// The sizes are a view into the ring, not a copy: they change once the slot is reused, `capacity`
// samples later.
DepthSample DepthHistory::at(std::uint64_t n) const {
    const std::size_t slot = static_cast<std::size_t>(n % capacity_);
    const Head& head = heads_[slot];
    return DepthSample{head.centre,
                       head.tick,
                       head.best_bid,
                       head.best_ask,
                       head.trade_low,
                       head.trade_high,
                       {sizes_.data() + slot * depth_span, depth_span}};
}

void DepthSampler::tick(Locked<L2Book>& book,
                        std::optional<std::uint64_t> changes,
                        std::chrono::steady_clock::time_point now) {
    if (!next_due_) {
        next_due_ = now;
    }
    if (now < *next_due_) {
        return;
    }
    // Counts the periods that have begun since the due time and moves it on by whole periods, so
    // the rhythm does not drift. Due at 1000 ms and called at 1600 ms: 600 / 250 + 1 = 3 samples,
    // the next due at 1750 ms.
    const auto due = static_cast<std::uint64_t>((now - *next_due_) / depth_sample_period) + 1;
    *next_due_ += due * depth_sample_period;
    // After a stall (a suspended program) the missed samples saw the book as it was.
    const std::uint64_t missed = std::min<std::uint64_t>(due - 1, history_.capacity());
    // The repeats go in before the current sample to keep time order, and the first of them takes
    // the pending trades. More than `capacity` repeats would merely overwrite each other.
    for (std::uint64_t i = 0; i < missed; ++i) {
        history_.repeat_last();
    }
    // An unknown count, or one that differs from the count at the last reading, falls through to
    // the book.
    if (changes && sampled_at_ == changes && history_.taken() > 0) {
        history_.repeat_last();
        return;
    }
    // The temporary that lock() returns lives to the end of this statement, so it covers the whole
    // pass over the rows.
    history_.sample(*book.lock());
    sampled_at_ = changes;
}

void DepthSampler::see_trades(const RingBuffer<TradeUpdate>& trades) {
    if (trades.empty()) {
        return;
    }
    // Stays 0 when the last trade seen is no longer in the ring, or none was seen yet: then
    // everything in it is new. With A B C D held and B seen last, the search from the back gives
    // 2, and C and D are noted.
    std::size_t first_new = 0;
    if (last_trade_) {
        for (std::size_t i = trades.size(); i > 0; --i) {
            if (same_trade(trades[i - 1], *last_trade_)) {
                first_new = i;
                break;
            }
        }
    }
    for (std::size_t i = first_new; i < trades.size(); ++i) {
        history_.note_trade(trades[i].price);
    }
    last_trade_ = trades.back();
}

std::int64_t view_centre(const DepthHistory& history, std::size_t samples, int rows) {
    const std::uint64_t held_from = history.taken() - history.size();
    const std::uint64_t done = history.buckets_done(samples);
    std::optional<std::int64_t> centre;
    // The oldest bucket may have lost its first samples but still has its last one, which is the
    // one read here: with samples from 10 on and 4 to a bucket, bucket 2 ends at sample 11.
    for (std::uint64_t k = held_from / samples; k < done; ++k) {
        const DepthSample s = history.at((k + 1) * samples - 1);
        // A sample without quotes merely carries an older centre, so it must not start or move the
        // range.
        if (s.best_bid == no_price && s.best_ask == no_price) {
            continue;
        }
        if (!centre) {
            centre = s.centre;
            continue;
        }
        // With 30 rows, tick 100 and centre 100000, bottom is 98500 and the centre holds while
        // mids stay from 99500 up to, but not including, 100500.
        const std::int64_t bottom = *centre - (rows / 2) * s.tick;
        const int third = rows / 3;
        if (s.centre < bottom + third * s.tick || s.centre >= bottom + (rows - third) * s.tick) {
            centre = s.centre;
        }
    }
    if (!centre) {
        return history.taken() > 0 ? history.at(history.taken() - 1).centre : 0;
    }
    return *centre;
}

std::int32_t percentile_size(std::vector<std::int32_t>& magnitudes, int percent) {
    if (magnitudes.empty()) {
        return 1;
    }
    const std::size_t n = magnitudes.size();
    // The nearest rank: the smallest value with at least `percent` of them at or below it.
    const std::size_t rank = (n * static_cast<std::size_t>(percent) + 99) / 100;
    const auto nth =
        magnitudes.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, n) - 1);
    // Only the wanted rank is put in place, which is cheaper than a sort but leaves the caller's
    // vector reordered.
    std::nth_element(magnitudes.begin(), nth, magnitudes.end());
    // At least 1, because the renderer divides by the result.
    return std::max<std::int32_t>(*nth, 1);
}

namespace {

// What one half cell shows, strongest first: a trade, a best-price line, resting size.
struct Paint {
    enum class Kind : std::uint8_t { None, Heat, BidLine, AskLine, Trade } kind = Kind::None;
    bool is_bid = false;  // Heat only
    int level = 0;        // Heat only: 1 to the ramp's steps
};

// A Heat level must lie between 1 and the length of its ramp. The renderer takes the number of
// steps from the bid ramp, so the ask ramp must be no shorter.
std::int16_t entry_of(const Paint& paint, const HeatRamp& ramp) {
    switch (paint.kind) {
        case Paint::Kind::Heat: {
            const auto& steps = paint.is_bid ? ramp.bid : ramp.ask;
            return steps[static_cast<std::size_t>(paint.level - 1)];
        }
        case Paint::Kind::BidLine:
            return palette_entry(role().map_bid_line.fg);
        case Paint::Kind::AskLine:
            return palette_entry(role().map_ask_line.fg);
        case Paint::Kind::Trade:
            return palette_entry(role().map_trade.fg);
        case Paint::Kind::None:
            break;
    }
    return no_entry;
}

Cell ramp_cell(const Paint& upper, const Paint& lower, const HeatRamp& ramp) {
    const std::int16_t top = entry_of(upper, ramp);
    const std::int16_t bottom = entry_of(lower, ramp);
    if (upper.kind == Paint::Kind::None && lower.kind == Paint::Kind::None) {
        return Cell{};
    }
    // With one half empty, the glyph for the other half is used and no background set, so the
    // empty half keeps the terminal's own. With both filled, the foreground paints the top and the
    // background the bottom.
    if (lower.kind == Paint::Kind::None) {
        return Cell{upper_half, Style{.fg_entry = top}};
    }
    if (upper.kind == Paint::Kind::None) {
        return Cell{lower_half, Style{.fg_entry = bottom}};
    }
    return Cell{upper_half, Style{.fg_entry = top, .bg_entry = bottom}};
}

Style line_style(Paint::Kind kind) {
    return kind == Paint::Kind::BidLine ? role().map_bid_line : role().map_ask_line;
}

// Without colours a cell shows one thing: a trade, else a line in the half it is in, else the
// shade of the larger size of its two halves.
Cell shading_cell(const Paint& upper, const Paint& lower) {
    using Kind = Paint::Kind;
    if (upper.kind == Kind::Trade || lower.kind == Kind::Trade) {
        return Cell{trade_mark, role().map_trade};
    }
    const auto is_line = [](Kind kind) {
        return kind == Kind::BidLine || kind == Kind::AskLine;
    };
    // One foreground cannot show two lines, so the cell is filled in the style of the upper one,
    // which has the higher price.
    if (is_line(upper.kind) && is_line(lower.kind)) {
        return Cell{shades[shading_steps - 1], line_style(upper.kind)};
    }
    if (is_line(upper.kind)) {
        return Cell{upper_half, line_style(upper.kind)};
    }
    if (is_line(lower.kind)) {
        return Cell{lower_half, line_style(lower.kind)};
    }
    // An empty half has level 0 and so loses to any Heat; equal levels go to the upper half. If
    // the winner is not Heat, both halves are empty.
    const Paint& strong = upper.level >= lower.level ? upper : lower;
    if (strong.kind != Kind::Heat) {
        return Cell{};
    }
    return Cell{shades[strong.level - 1], strong.is_bid ? role().bid : role().ask};
}

}  // namespace

void render_depth_map(const DepthHistory& history, std::size_t bucket, Rect area, Buffer& buf) {
    bucket = std::min(bucket, bucket_samples.size() - 1);
    const Block block{role().border,
                      {{fmt::format(" Depth map {} ", bucket_text(bucket)), role().panel_title}},
                      {}};
    block.render(area, buf);
    const Rect inner = area.inner().intersect(buf.area());
    if (inner.empty()) {
        return;
    }
    const std::size_t samples = bucket_samples[bucket];
    const std::uint64_t held_from = history.taken() - history.size();
    const std::uint64_t done = history.buckets_done(samples);
    const std::uint64_t first = held_from / samples;
    // Nothing to draw until a bucket that fits has ended with a price on either side.
    bool has_quote = false;
    const std::uint64_t width = static_cast<std::uint64_t>(inner.width);
    // Looks no further back than the panel is wide: with done 100, first 0 and width 40 it starts
    // at bucket 60. The comparison comes first because the unsigned subtraction would wrap on a
    // short history.
    for (std::uint64_t k = done > first + width ? done - width : first; k < done && !has_quote;
         ++k) {
        const DepthSample s = history.at((k + 1) * samples - 1);
        has_quote = s.best_bid != no_price || s.best_ask != no_price;
    }
    if (!has_quote) {
        buf.set_string(inner.x, inner.y, " Waiting for the book...", role().label, inner.width);
        return;
    }
    const int rows = inner.height * 2;
    const std::int64_t centre = view_centre(history, samples, rows);
    const std::int64_t tick = tick_at(centre);
    // The price of row 0. Row r stands for bottom + r * tick in everything below, labels included,
    // and row rows / 2 is the centre.
    const std::int64_t bottom = centre - (rows / 2) * tick;
    const auto price_of = [](std::int64_t key) {
        return price_text(static_cast<double>(key) / keys_per_unit);
    };
    const std::string top_label = price_of(bottom + (rows - 1) * tick);
    const std::string bottom_label = price_of(bottom);
    const int label_width =
        std::min(std::max(text_width(top_label), text_width(bottom_label)), inner.width);
    const int graph_width = inner.width - label_width - 1;
    const int axis_x = inner.right() - label_width - 1;
    // Labels as wide as the panel put the axis one column left of it, where it must not be drawn.
    if (axis_x >= inner.x) {
        for (int y = inner.y; y < inner.bottom(); ++y) {
            buf.set_char(axis_x, y, U'│', role().border);
        }
    }
    buf.set_string(inner.right() - label_width, inner.y, top_label, role().label, label_width);
    buf.set_string(inner.right() - label_width, inner.bottom() - 1, bottom_label, role().label,
                   label_width);
    if (graph_width <= 0) {
        return;
    }
    const std::size_t columns =
        static_cast<std::size_t>(std::min<std::uint64_t>(done - first, graph_width));

    // The sizes in view, column by column from the newest, then their scale.
    thread_local std::vector<std::int32_t> grid;
    thread_local std::vector<std::int32_t> magnitudes;
    // The vectors outlive the call to reuse their memory, so the last frame's contents have to be
    // cleared here.
    grid.assign(columns * static_cast<std::size_t>(rows), 0);
    magnitudes.clear();
    for (std::size_t c = 0; c < columns; ++c) {
        // A column shows the book as it stood at the bucket's last sample, not an average; c = 0
        // is the newest completed bucket.
        const DepthSample s = history.at((done - c) * samples - 1);
        for (int r = 0; r < rows; ++r) {
            const std::int32_t size = s.size_at(bottom + r * tick);
            grid[c * static_cast<std::size_t>(rows) + static_cast<std::size_t>(r)] = size;
            if (size != 0) {
                magnitudes.push_back(size > 0 ? size : -size);
            }
        }
    }
    // Bids and asks share one scale taken from the sizes in view, so the same size can change
    // shade as the range or the history moves.
    const std::int64_t scale = percentile_size(magnitudes, heat_percentile);

    const HeatRamp ramp = heat();
    const int steps = ramp.bid.empty() ? shading_steps : static_cast<int>(ramp.bid.size());
    const auto row_of = [&](std::int64_t key) -> int {
        // Has to come before the subtraction, which could overflow with no_price.
        if (key == no_price) {
            return -1;
        }
        const std::int64_t r = nearest(key - bottom, tick);
        return r >= 0 && r < rows ? static_cast<int>(r) : -1;
    };
    thread_local std::vector<Paint> paints;
    for (std::size_t c = 0; c < columns; ++c) {
        const std::uint64_t k = done - 1 - c;
        paints.assign(static_cast<std::size_t>(rows), Paint{});
        for (int r = 0; r < rows; ++r) {
            const std::int32_t size =
                grid[c * static_cast<std::size_t>(rows) + static_cast<std::size_t>(r)];
            if (size != 0) {
                const std::int64_t magnitude = size > 0 ? size : -static_cast<std::int64_t>(size);
                // Rounded up, so the faintest step still marks a small size. With 4 steps and
                // scale 1000, size 250 gives level 1, 251 gives 2, and 5000 gives 20, clamped to
                // 4.
                const auto level = static_cast<int>((magnitude * steps + scale - 1) / scale);
                paints[static_cast<std::size_t>(r)] = {Paint::Kind::Heat, size > 0,
                                                       std::clamp(level, 1, steps)};
            }
        }
        const DepthSample end = history.at((k + 1) * samples - 1);
        // Later paints replace earlier ones in the same row, so the order heat, bid, ask, trades
        // is what sets their priority.
        if (const int r = row_of(end.best_bid); r >= 0) {
            paints[static_cast<std::size_t>(r)] = {Paint::Kind::BidLine};
        }
        if (const int r = row_of(end.best_ask); r >= 0) {
            paints[static_cast<std::size_t>(r)] = {Paint::Kind::AskLine};
        }
        // Trades are gathered from the whole bucket, as a sample knows just those of its own
        // period. The start is raised to held_from because the oldest bucket may be partly
        // overwritten.
        for (std::uint64_t n = std::max(k * samples, held_from); n <= (k + 1) * samples - 1; ++n) {
            const DepthSample s = history.at(n);
            for (const std::int64_t key : {s.trade_low, s.trade_high}) {
                if (const int r = row_of(key); r >= 0) {
                    paints[static_cast<std::size_t>(r)] = {Paint::Kind::Trade};
                }
            }
        }
        const int x = inner.x + graph_width - 1 - static_cast<int>(c);
        for (int y = 0; y < inner.height; ++y) {
            const Paint& upper = paints[static_cast<std::size_t>(rows - 1 - 2 * y)];
            const Paint& lower = paints[static_cast<std::size_t>(rows - 2 - 2 * y)];
            // The same test chose `steps`, so the levels fit whichever table is indexed here.
            const Cell cell =
                ramp.bid.empty() ? shading_cell(upper, lower) : ramp_cell(upper, lower, ramp);
            buf.set_char(x, inner.y + y, cell.symbol, cell.style);
        }
    }
}

}  // namespace bookglass::tui
