#include "tui/tui.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "core/log.hpp"
#include "tui/backend.hpp"
#include "tui/buffer.hpp"
#include "tui/keys.hpp"
#include "tui/screen.hpp"
#include "version.hpp"

namespace bookglass::tui {

namespace {

// The screen is redrawn at least this often while no key arrives. Once a frame showed nothing
// new, the first gulp a pump applies also ends the wait, so the first update after a quiet
// spell is drawn at once. What only time or a feed's flags change (the stale line's seconds, the
// connected title) does not end it.
constexpr auto event_wait = std::chrono::milliseconds{100};

// The one descriptor that wakes a sleeping screen, for the whole process: the pumps may call
// the waker from any thread at any time, so it is never closed.
int wake_descriptor() {
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void wake_screen() {
    const std::uint64_t one = 1;
    (void)!::write(wake_descriptor(), &one, sizeof(one));
}

void drain_wake() {
    std::uint64_t count = 0;
    (void)!::read(wake_descriptor(), &count, sizeof(count));
}

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::tui");
    return instance;
}

// The loop proper; returns when a key asks for an action or a terminal operation fails.
Result<TuiAction> run_loop(Terminal& terminal, TuiState& state) {
    Mode mode = SplashMode{};
    FrameState frame_state;
    Buffer buf;
    // What the terminal shows: a frame that would show the same is not composed again. While the
    // market is quiet, a tick is only a look at the wake-up count and the feed's flags.
    FrameData shown;
    std::optional<Rect> shown_area;
    bool must_draw = true;
    ScreenWake* const wake = state.cells.screen_wake.get();
    const bool can_sleep = wake != nullptr && wake_descriptor() >= 0;
    if (can_sleep) {
        wake->set_waker(&wake_screen);
    }
    // The wake-up count before the last gather: while it holds and nothing unsignalled moved,
    // the frame would be the one shown, and is neither gathered nor compared.
    std::optional<std::uint64_t> gathered_at;
    while (true) {
        const std::uint64_t changes_seen = can_sleep ? wake->changes() : 0;
        bool drew = false;
        const Rect area = terminal.size();
        // The depth map's samples ride on this tick, shown or not: no wake-up of their own.
        frame_state.depth_sampler.tick(*state.cells.book_cell,
                                       can_sleep ? std::optional{changes_seen} : std::nullopt,
                                       std::chrono::steady_clock::now());
        // The replay's clock moves without a signal of its own.
        const auto replay_time = state.replay_time ? state.replay_time() : std::string{};
        const bool cells_unchanged = !must_draw && shown_area == area && gathered_at == changes_seen
                                     && !unsignalled_change(state.cells, shown)
                                     && replay_time == shown.replay_time;
        const bool map_moved = depth_map_moved(frame_state, shown);
        if (!cells_unchanged) {
            gather_frame(state.cells, frame_state);
            frame_state.frame.version = version_text;
            FrameData& frame = frame_state.frame;
            frame.replay_time = replay_time;
            state.cursor.fit(std::max(frame.bids.size(), frame.asks.size()));
            frame.cursor_row = state.cursor.row;
            set_depth_map(frame_state, state.map_bucket);
            if (can_sleep) {
                gathered_at = changes_seen;
            }
        } else if (map_moved) {
            // Only the map scrolled: the rest of the frame is the one gathered last.
            set_depth_map(frame_state, state.map_bucket);
        }
        const bool unchanged = cells_unchanged && !map_moved;
        if (!unchanged
            && (must_draw || shown_area != area || !same_screen(frame_state.frame, shown))) {
            render_frame(mode, frame_state, area, version_text, buf);
            if (auto drawn = terminal.draw(buf); !drawn) {
                return std::move(drawn).error();
            }
            shown = frame_state.frame;
            shown_area = area;
            must_draw = false;
            drew = true;
        }
        const bool sleeping = can_sleep && !drew && wake->sleep_if_unchanged(changes_seen);
        auto key = terminal.next_key(event_wait, can_sleep ? wake_descriptor() : -1);
        if (sleeping) {
            wake->awake();
        }
        if (terminal.also_fd_ready()) {
            drain_wake();
        }
        if (!key) {
            return std::move(key).error();
        }
        if (terminal.needs_redraw()) {
            must_draw = true;
        }
        if (!*key) {
            continue;
        }
        // A key may change the mode, and with it the overlay.
        must_draw = true;
        if (is_suspend_key(**key)) {
            if (auto suspended = terminal.suspend(); !suspended) {
                return std::move(suspended).error();
            }
            continue;
        }
        if (auto action = handle_key(mode, **key, state)) {
            return std::move(*action);
        }
    }
}

}  // namespace

Result<TuiAction> run(TuiState state) {
    install_failure_hook();
    use_theme(state.theme);
    // Whatever the program printed before must reach the main screen, not the alternate one.
    std::fflush(stdout);
    auto terminal = Terminal::open(stdout, stdin);
    if (!terminal) {
        return std::move(terminal).error();
    }
    use_colors(terminal->color_count());

    std::optional<Result<TuiAction>> outcome;
    try {
        outcome.emplace(run_loop(*terminal, state));
    } catch (const std::exception& e) {
        // Nothing in the loop is expected to throw; should it (allocation failure, the settings
        // hook), the terminal is still restored below and the failure becomes the outcome.
        outcome.emplace(Error{e.what()}.context("Terminal interface failed"));
    }

    // The loop's own failure is logged first: a failed restore that follows it is usually its
    // consequence, and must not hide it. Both with their causes (the system's reason).
    if (!*outcome) {
        logger()->error("Terminal interface ended: {}", outcome->error().one_line());
    }
    if (auto closed = terminal->close(); !closed) {
        logger()->error("Failed to restore the terminal: {}", closed.error().one_line());
        return std::move(closed).error();
    }
    if (!*outcome) {
        return std::move(*outcome);
    }
    const MarketCells& cells = state.cells;
    (*outcome)->display = DisplayChoices{
        .depth = cells.display_depth->load(std::memory_order_relaxed),
        .luld_enabled = cells.luld_enabled_flag->load(std::memory_order_relaxed),
        .chart_enabled = cells.chart_enabled_flag->load(std::memory_order_relaxed),
        .changes_enabled = cells.changes_enabled_flag->load(std::memory_order_relaxed),
        .map_enabled = cells.map_enabled_flag->load(std::memory_order_relaxed),
    };
    return std::move(*outcome);
}

}  // namespace bookglass::tui
