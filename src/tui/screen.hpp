// The main screen: the book panel (title and status lines, ladder with bars and venue lines, key
// hints), the time-and-sales panel and the price chart; and draw_frame, which gathers one frame
// from the market cells in their lock order and draws the screen and the open overlay. Rendering
// is pure (FrameData in, Buffer out); only draw_frame touches the cells. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/ring.hpp"
#include "tui/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/tui.hpp"

namespace bookglass::tui {

// Two decimals from 1.0 up, four below (12.3 gives 12.30, 0.51234 gives 0.5123).
std::string price_text(double value);

// A plus sign for zero and positive values (negative zero included), then the number.
std::string signed_text(double value, int decimals);

// 1.2M from a million up, 46K from a thousand up, else the plain number.
std::string volume_text(double value);

// Everything one frame draws, gathered under the cell locks. The pointed-to values belong to the
// caller and must outlive the render call.
struct FrameData {
    std::string_view symbol;
    std::uint64_t update_count = 0;
    bool has_rows = false;  // the book has a row on either side
    std::optional<double> spread;
    std::size_t display_depth = 0;
    bool is_connected = false;
    const std::vector<AggregatedLevel>* bids = nullptr;
    const std::vector<AggregatedLevel>* asks = nullptr;
    double total_volume = 0.0;
    double vwap = 0.0;
    double limit_up = 0.0;
    double limit_down = 0.0;
    MetricsSnapshot metrics;
    const RingBuffer<TradeUpdate>* trades = nullptr;
    const std::optional<CompanyInfo>* company_info = nullptr;
    bool luld_received = false;
    bool luld_enabled = false;
    bool chart_enabled = false;
    const RingBuffer<double>* price_history = nullptr;
    std::string_view depth_status;
    std::string_view version;  // shown in the book panel's bottom title
};

// The whole main screen: book panel on the left 65%, the right 35% holding time and sales, with
// the chart above it in the top half when the chart is on.
void render_main(const FrameData& frame, Rect area, Buffer& buf);

void render_book(const FrameData& frame, Rect area, Buffer& buf);

void render_trades(const RingBuffer<TradeUpdate>& trades, Rect area, Buffer& buf);

void render_chart(const RingBuffer<double>& prices, Rect area, Buffer& buf);

// State the UI loop keeps between frames: the metrics advance only when the book's update count
// differs from the one seen at their last update.
struct FrameState {
    std::uint64_t last_update_count = 0;
    MetricsSnapshot snapshot;
};

// Gathers one frame from the cells (book, trades, company info and price history held for the
// whole composition; the scalars copied and released at once; metrics locked only to advance
// them) and draws the main screen and the overlay of `mode` into `buf`, sized to `area`.
// Requires: every cell handle of state.cells is set.
void draw_frame(const TuiState& state,
                const Mode& mode,
                FrameState& frame_state,
                Rect area,
                std::string_view version,
                Buffer& buf);

}  // namespace bookglass::tui
