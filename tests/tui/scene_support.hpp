// What the screen tests share: the palette entries they expect, a ladder level, a scene that
// becomes one frame's data, and the book panel rendered from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/market.hpp"
#include "render_support.hpp"
#include "tui/screen.hpp"

namespace bookglass::tui::scene {

using testing::text_at;

// The colours the screens are expected to use, as plain styles with only a foreground. Tests build
// the other forms from them, such as reversed(green) for the cursor row.
inline const Style green{Color::Green};
inline const Style red{Color::Red};
inline const Style white{Color::White};
inline const Style gray{Color::Gray};
inline const Style yellow{Color::Yellow};
inline const Style cyan{Color::Cyan};
inline const Style magenta{Color::Magenta};

// Builds a level whose total is summed from its venues, so the two cannot disagree: ARCA 300 and
// an empty code with 100 give 400. No venues give a total of 0.
inline AggregatedLevel level(double price,
                             std::vector<std::pair<std::string, std::int64_t>> venues) {
    AggregatedLevel out;
    out.price = price;
    for (const auto& venue : venues) {
        out.total_size += venue.second;
    }
    // The move comes after the loop, which still needs the venues for the total.
    out.venues = std::move(venues);
    return out;
}

// The data of one frame; frame() copies it into a FrameData.
struct Scene {
    std::string symbol = "TEST";
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    // Both ring buffers get their capacity here, the same limits the panel tests use for their own
    // buffers.
    RingBuffer<TradeUpdate> trades{max_trades};
    RingBuffer<double> prices{max_prices};
    std::optional<CompanyInfo> company_info;
    bool is_connected = true;
    std::optional<double> spread;
    MetricsSnapshot metrics;
    double total_volume = 0.0;
    double vwap = 0.0;
    double limit_up = 0.0;
    double limit_down = 0.0;
    bool luld_received = false;
    bool luld_enabled = false;
    bool chart_enabled = false;
    std::string depth_status;
    std::vector<LevelChange> bid_changes;
    std::vector<LevelChange> ask_changes;
    bool changes_enabled = false;

    // Fixes the values that tests expect literally: 42 updates, depth 10 and the version text. The
    // cursor row is not set from the scene, so a test that needs one changes the returned
    // FrameData.
    FrameData frame() const {
        FrameData f;
        f.symbol = symbol;
        f.update_count = 42;
        // One side is enough to count as rows; with both empty a connected panel says it waits for
        // data.
        f.has_rows = !bids.empty() || !asks.empty();
        f.spread = spread;
        f.display_depth = 10;
        f.is_connected = is_connected;
        f.bids = bids;
        f.asks = asks;
        f.total_volume = total_volume;
        f.vwap = vwap;
        f.limit_up = limit_up;
        f.limit_down = limit_down;
        f.metrics = metrics;
        f.trades = trades;
        f.company_info = company_info;
        f.luld_received = luld_received;
        f.luld_enabled = luld_enabled;
        f.chart_enabled = chart_enabled;
        f.price_history = prices;
        f.depth_status = depth_status;
        f.bid_changes = bid_changes;
        f.ask_changes = ask_changes;
        f.changes_enabled = changes_enabled;
        f.version = "1.2.3 (abcdef12)";
        return f;
    }
};

// Text of a book panel content row (inside the border), trailing spaces removed.
inline std::string content(const Buffer& buf, int y) {
    // Starts after the left border and drops two columns, so a panel of 80 gives 78 cells. Leading
    // spaces stay, which is why expected texts begin with one.
    std::string text = text_at(buf, 1, y, buf.area().width - 2);
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// The panel fills the whole buffer, so row 0 is its top border and row height - 1 its bottom one.
inline Buffer render_book_panel(const Scene& scene, int width = 80, int height = 30) {
    Buffer buf{Rect{0, 0, width, height}};
    render_book(scene.frame(), buf.area(), buf);
    return buf;
}

// Appends a string n times because the line character takes several bytes in UTF-8 and does not
// fit the fill constructor of std::string, which repeats a single char.
inline std::string rule(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "─";
    }
    return out;
}

// The header without the change columns; with them shown, it is moved right by eight cells.
inline const char* const header = "     Size  Bar          Price │ Price          Bar  Size";
inline const char* const hints =
    " +/- depth │ / symbol │ l luld │ c chart │ Esc settings │ ? help │ q quit";

}  // namespace bookglass::tui::scene
