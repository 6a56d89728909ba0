// The main screen: the book panel (title and status lines, ladder with bars and venue lines, key
// hints), the time-and-sales panel and the price chart; and draw_frame, which copies one frame's
// data out of the market cells (one lock at a time, in their fixed order) and then draws the
// screen and the open overlay from that copy alone. Rendering is pure (FrameData in, Buffer out);
// only gather_frame touches the cells. UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/market.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/ring.hpp"
#include "tui/buffer.hpp"
#include "tui/depth_map.hpp"
#include "tui/keys.hpp"
#include "tui/tui.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {

// Two decimals from 1.0 up, four below (12.3 gives 12.30, 0.51234 gives 0.5123).
std::string price_text(double value);

// A plus sign for zero and positive values (negative zero included), then the number.
std::string signed_text(double value, int decimals);

// 1.2M from a million up, 46K from a thousand up, else the plain number.
std::string volume_text(double value);

// A size change with its sign: -300, +1.2K (from a thousand up), +3.4M (from a million up).
std::string change_text(std::int64_t change);

// Everything one frame draws, copied out of the cells. Composing from a copy means no cell stays
// locked while text is formatted and the buffer filled: a pump waits on the frame only for the
// copy of its own cell.
struct FrameData {
    std::string symbol;
    std::uint64_t update_count = 0;
    bool has_rows = false;  // the book has a row on either side
    std::optional<double> spread;
    std::size_t display_depth = 0;
    bool is_connected = false;
    std::vector<AggregatedLevel> bids;  // aggregated, cut to the display depth, highest first
    std::vector<AggregatedLevel> asks;  // aggregated, cut to the display depth, lowest first
    // One per level of `bids` and `asks`: whether its size just changed, and its net change
    // over the last seconds (0 while the change column is off).
    std::vector<LevelChange> bid_changes;
    std::vector<LevelChange> ask_changes;
    bool changes_enabled = false;  // the change column switched on (shown where it fits)
    double total_volume = 0.0;
    double vwap = 0.0;
    double limit_up = 0.0;
    double limit_down = 0.0;
    MetricsSnapshot metrics;
    RingBuffer<TradeUpdate> trades{max_trades};
    std::optional<CompanyInfo> company_info;
    bool luld_received = false;
    bool luld_enabled = false;
    bool chart_enabled = false;
    RingBuffer<double> price_history{max_prices};  // empty while the chart is off
    // The depth map in the chart's place. Not from the cells: the UI loop samples the history
    // and sets these (set_depth_map); the map changes only with the buckets done.
    bool map_enabled = false;
    std::size_t map_bucket = start_bucket;
    std::uint64_t map_buckets_done = 0;
    const DepthHistory* depth_history = nullptr;  // the loop's; not compared, not owned
    std::string depth_status;
    std::string_view version;  // shown in the book panel's bottom title; not owned
    // While replaying a recording: the recorded "HH:MM:SS" of the message replayed last, shown
    // at the bottom left of the book panel. Not from the cells: the UI loop sets it.
    std::string replay_time;
    // While the book is known to be wrong: since when (whole seconds before this frame), how
    // many updates were missed, and whether the broker's connectivity is why.
    std::optional<std::int64_t> stale_seconds;
    std::uint64_t stale_missed = 0;
    bool stale_broker = false;
    // The ladder row under the cursor, counted from the inside; none while it is hidden. Not
    // from the cells: the UI loop sets it from the keys' state.
    std::optional<std::size_t> cursor_row;
};

// " Σ bid to 187.20: 1.2K (34%) │ Σ ask to 187.25: 900 (28%)": the size from each side's best
// price to the cursor's row, both ends included, and its share of that side's shown size. A side
// with fewer rows counts to its last one.
Line cumulative_line(const FrameData& frame, std::size_t row);

// Whether two gathered frames show exactly the same screen: every field compared, doubles by
// value (a NaN makes them differ, which only costs a redraw).
bool same_screen(const FrameData& a, const FrameData& b);

// Whether the cells may show something other than `shown` although no pump signalled a change
// since it was gathered: the pumps signal their gulps, but the feed's connected and LULD flags,
// the staleness mark and the switches the keys flip are written without a signal, and a stale
// line's seconds count on with the clock, as a shown size change fades with it. Cheap enough to
// ask ten times a second.
bool unsignalled_change(const MarketCells& cells, const FrameData& shown);

// " ⚠ STALE: 12 updates missed 3s ago, resyncing", or for the broker " ⚠ STALE: broker
// connectivity lost 3s ago". Empty while the book is good.
std::string stale_text(const FrameData& frame);

// The whole main screen: book panel on the left 65%, the right 35% holding time and sales, with
// the chart (or the depth map in its place) above it in the top half when the chart is on.
void render_main(const FrameData& frame, Rect area, Buffer& buf);

void render_book(const FrameData& frame, Rect area, Buffer& buf);

void render_trades(const RingBuffer<TradeUpdate>& trades, Rect area, Buffer& buf);

void render_chart(const RingBuffer<double>& prices, Rect area, Buffer& buf);

// State the UI loop keeps between frames: the metrics advance only when the book's update count
// differs from the one seen at their last update. `frame` is the last frame's copy of the cells,
// kept so that the next copy reuses its storage instead of allocating it again.
struct FrameState {
    std::uint64_t last_update_count = 0;
    MetricsSnapshot snapshot;
    FrameData frame;
    // The depth map's samples, taken from the start of the run whether the map is shown or not.
    DepthSampler depth_sampler;
};

// Points the frame at the sampler's history with the bucket width the keys chose.
void set_depth_map(FrameState& state, std::size_t bucket);

// Whether the shown frame's depth map lacks a bucket completed since: the map scrolls once per
// bucket, and only while it is shown.
bool depth_map_moved(const FrameState& state, const FrameData& shown);

// Copies what the next frame shows into state.frame. Each cell is locked only for its own copy,
// one at a time and in the fixed order (book, trades, volume, VWAP, company, bands, metrics,
// price history, depth status), so the frame never holds two locks at once. The ladders are
// aggregated while the book is locked; the metrics advance, from the copied ladders, when the
// book's update count changed; the staleness cell comes last. `now` dates the stale line and
// the ladder's size changes; the size history is pruned to what the ladder could show.
// Requires: every cell handle of `cells` is set.
void gather_frame(const MarketCells& cells,
                  FrameState& state,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Draws the main screen of the frame gathered last and the overlay of `mode` into `buf`, sized
// to `area`, from the copy alone.
void render_frame(
    const Mode& mode, FrameState& frame_state, Rect area, std::string_view version, Buffer& buf);

// Gathers one frame (gather_frame), then render_frame.
void draw_frame(const TuiState& state,
                const Mode& mode,
                FrameState& frame_state,
                Rect area,
                std::string_view version,
                Buffer& buf);

}  // namespace bookglass::tui
