// The terminal interface of one feed runner's lifetime: run() takes over the terminal, redraws
// the main screen and the open overlay from the market cells about ten times a second, handles
// keys, and returns what the user asked for next. Blocking: call it from the runner's thread,
// never from a worker of the async runtime. Knows nothing of transports or the settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/market.hpp"
#include "tui/depth_map.hpp"
#include "tui/palette.hpp"

namespace bookglass::tui {

// The six texts of the settings form as typed (not trimmed) and the port they validated to.
struct SettingsEdit {
    std::string protocol;
    std::string remote;
    std::string quic_url;
    std::string host;
    std::string api_key;
    std::uint16_t port = 0;
};

// The ladder cursor: hidden until an arrow key shows it on the inside row (0: best bid and best
// ask); each further press moves it one row, never past the last row the last frame showed.
struct LadderCursor {
    std::optional<std::size_t> row;
    std::size_t rows_shown = 0;  // ladder rows of the frame shown last

    void move_out();  // one row away from the inside
    void move_in();   // one row toward the inside

    void hide() { row.reset(); }

    // Keeps the cursor on a row that exists after the ladder shrank.
    void fit(std::size_t rows);
};

struct TuiState {
    std::string host;      // broker host, shown in the settings form
    std::string api_key;   // relay API key; empty when none; shown only as asterisks
    std::string protocol;  // transport word
    std::string remote;    // WebSocket relay URL
    std::string quic_url;  // QUIC relay URL
    MarketCells cells;
    std::size_t max_depth = 0;  // upper bound for the display depth
    std::uint16_t port = 0;     // broker port
    Theme theme = Theme::Dark;
    // Stores a validated settings form (load the saved settings, replace the six fields, save,
    // ignore a write failure). Called on the UI thread just before run() returns ReloadSettings.
    std::function<void(const SettingsEdit&)> save_settings;
    // Asks the feed for a fresh book (the `r` key); the feed decides when. Any thread.
    std::function<void()> request_resync;
    // While replaying a recording: the recorded wall-clock "HH:MM:SS" of the message replayed
    // last, for the book panel's border. Any thread's clock; called on the UI thread.
    std::function<std::string()> replay_time;
    // Lives as long as one run: a symbol switch or a settings reload hides it.
    LadderCursor cursor;
    // The depth map's bucket width, an index into bucket_samples (`[` and `]`); one run long.
    std::size_t map_bucket = start_bucket;
};

// The display as the user set it with keys: ladder depth, LULD line, price chart or depth map,
// the ladder's change column. The options only give their values at start (the change column starts
// off); from then on the screen after a symbol switch or a settings reload opens with what the user
// chose last.
struct DisplayChoices {
    std::size_t depth = 0;
    bool luld_enabled = false;
    bool chart_enabled = false;
    bool changes_enabled = false;
    bool map_enabled = false;  // the chart panel shows the depth map

    friend bool operator==(const DisplayChoices&, const DisplayChoices&) = default;
};

struct TuiAction {
    enum class Kind { Quit, SwitchSymbol, ReloadSettings } kind = Kind::Quit;
    std::string symbol;  // SwitchSymbol only: trimmed and in upper case
    // The display when the interface ended; run() always gives it, key handling never does.
    std::optional<DisplayChoices> display;

    friend bool operator==(const TuiAction&, const TuiAction&) = default;
};

// Runs the interface until the user quits, switches symbol or saves settings. The terminal is
// restored before it returns, whatever the outcome; an error carries the message of the terminal
// operation that failed. While it runs, a crash (std::terminate or a fatal signal) restores the
// terminal before the crash is reported.
Result<TuiAction> run(TuiState state);

}  // namespace bookglass::tui
