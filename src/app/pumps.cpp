/*
 * Moves feed updates from their channels into the shared market cells through one common receive
 * loop. Each run function wraps its store call in a closure and awaits that loop, so its own frame
 * stays alive until the channel closes. The screen is signalled from the loop, after the cells are
 * written. The depth and relay LULD pumps do more than store: one watches for a refilled book, the
 * other acts once its stream has ended. The spawning function splits a feed into its receivers and
 * gives each to a single pump.
 */
#include "app/pumps.hpp"

#include <utility>

#include "net/runtime.hpp"

namespace bookglass {

namespace {

// Drains whatever is already buffered without a suspension per record, then parks. During the
// opening burst this keeps a pump from paying a scheduler round trip for every update.
// Callers pass the closure as a named local: g++ 12 destroys a closure temporary written inside
// a co_await expression twice (see net/channel.hpp).
// The screen hears of the change once per gulp, before the pump parks.
template <typename T, typename F>
boost::asio::awaitable<void> pump(net::Receiver<T> rx, F apply, std::shared_ptr<ScreenWake> wake) {
    bool applied = false;
    for (;;) {
        // With three records queued, this applies all three, signals the screen once below and
        // then waits. A record that arrives while waiting is applied first, and the loop returns
        // here for any that queued up behind it, so they share one signal.
        while (auto v = rx.try_recv()) {
            apply(std::move(*v));
            applied = true;
        }
        // The flag is false here only on a first pass that found the queue empty, so a pump
        // starting with nothing to show does not wake the screen. The wake handle may be null.
        if (applied && wake) {
            wake->changed();
        }
        applied = false;
        auto next = co_await rx.recv();
        // Empty means the channel has closed. Nothing is left to signal at this point, since every
        // record applied earlier was announced before the wait.
        if (!next) {
            co_return;
        }
        apply(std::move(*next));
        applied = true;
    }
}

}  // namespace

boost::asio::awaitable<void> run_depth_pump(net::Receiver<DepthUpdate> rx,
                                            Cell<L2Book> book,
                                            Cell<Staleness> stale,
                                            std::shared_ptr<ScreenWake> wake) {
    // The staleness cell is looked at only when a reset has just been filled: once per fresh
    // book, never per update.
    auto apply = [book, stale, filled = std::uint64_t{0}](DepthUpdate u) mutable {
        const auto now_filled = apply_depth(*book, std::move(u));
        // If apply_depth returns 0, 0, 1, 1 for four updates, only the third gets past this test.
        // The new count is remembered even when there is no staleness cell to settle.
        if (now_filled != filled) {
            filled = now_filled;
            if (stale) {
                settle_stale(*stale, filled);
            }
        }
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

boost::asio::awaitable<void> run_trade_pump(net::Receiver<TradeUpdate> rx,
                                            Cell<RingBuffer<double>> prices,
                                            Cell<RingBuffer<TradeUpdate>> trades,
                                            std::shared_ptr<ScreenWake> wake) {
    // One record feeds both the price history and the trade list in a single call, so the signal
    // that follows comes after both have been handed the trade.
    auto apply = [prices, trades](TradeUpdate t) {
        store_trade(*prices, *trades, std::move(t));
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

boost::asio::awaitable<void> run_volume_pump(net::Receiver<RtVolumeUpdate> rx,
                                             Cell<double> total_volume,
                                             Cell<double> vwap,
                                             std::shared_ptr<ScreenWake> wake) {
    auto apply = [total_volume, vwap](RtVolumeUpdate v) {
        store_volume(*total_volume, *vwap, v);
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

boost::asio::awaitable<void> run_company_info_pump(net::Receiver<std::optional<CompanyInfo>> rx,
                                                   Cell<std::optional<CompanyInfo>> info,
                                                   std::shared_ptr<ScreenWake> wake) {
    // The record is itself an optional. The loop's end test looks only at the wrapper around it,
    // so an empty company record is stored like any other and does not stop the pump.
    auto apply = [info](std::optional<CompanyInfo> c) {
        store_company_info(*info, std::move(c));
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

boost::asio::awaitable<void> run_depth_status_pump(net::Receiver<std::string> rx,
                                                   Cell<std::string> status,
                                                   std::shared_ptr<ScreenWake> wake) {
    // An empty status text is still a record: it reaches the cell and wakes the screen.
    auto apply = [status](std::string s) {
        store_depth_status(*status, std::move(s));
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

boost::asio::awaitable<void> run_luld_pump(net::Receiver<LuldUpdate> rx,
                                           Flag received,
                                           Cell<double> limit_up,
                                           Cell<double> limit_down,
                                           Flag connected,
                                           std::shared_ptr<ScreenWake> wake) {
    // Capturing by reference works because the handles are parameters in this coroutine's frame,
    // which stays suspended here until the loop has finished. The received flag is needed again
    // afterwards, so it must not be moved into the closure.
    auto apply = [&](LuldUpdate u) {
        store_luld_marked(*received, *limit_up, *limit_down, u);
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
    // This has to come after the loop: a band still queued would otherwise mark the flag received
    // again after the stream's end had been handled. An exception leaving the loop skips it.
    end_luld_stream(*received, *connected);
}

boost::asio::awaitable<void> run_luld_bands_pump(net::Receiver<LuldUpdate> rx,
                                                 Cell<double> limit_up,
                                                 Cell<double> limit_down,
                                                 std::shared_ptr<ScreenWake> wake) {
    auto apply = [limit_up, limit_down](LuldUpdate u) {
        store_luld_bands(*limit_up, *limit_down, u);
    };
    co_await pump(std::move(rx), std::move(apply), std::move(wake));
}

// The pumps take their handles by value, so none refers to `cells` itself after this returns. Each
// receiver is moved out of `feed` and cannot be used again here.
void spawn_pumps(const boost::asio::any_io_executor& ex,
                 net::FeedHandles feed,
                 const MarketCells& cells,
                 LuldForm luld_form) {
    net::spawn_logged(
        ex,
        run_depth_pump(std::move(feed.depth), cells.book_cell, cells.stale_cell, cells.screen_wake),
        "depth pump");
    net::spawn_logged(ex,
                      run_trade_pump(std::move(feed.trade), cells.price_history_cell,
                                     cells.trades_cell, cells.screen_wake),
                      "trade pump");
    net::spawn_logged(ex,
                      run_volume_pump(std::move(feed.volume), cells.total_volume_cell,
                                      cells.vwap_cell, cells.screen_wake),
                      "volume pump");
    net::spawn_logged(ex,
                      run_company_info_pump(std::move(feed.company_info), cells.company_info_cell,
                                            cells.screen_wake),
                      "company-info pump");
    net::spawn_logged(ex,
                      run_depth_status_pump(std::move(feed.depth_status), cells.depth_status_cell,
                                            cells.screen_wake),
                      "depth-status pump");
    // The two forms exclude each other because both consume the same LULD receiver; the early
    // return keeps it from being moved twice.
    if (luld_form == LuldForm::Broker) {
        net::spawn_logged(ex,
                          run_luld_bands_pump(std::move(feed.luld), cells.limit_up_cell,
                                              cells.limit_down_cell, cells.screen_wake),
                          "LULD pump");
        return;
    }
    net::spawn_logged(
        ex,
        run_luld_pump(std::move(feed.luld), cells.luld_received_flag, cells.limit_up_cell,
                      cells.limit_down_cell, feed.connected, cells.screen_wake),
        "LULD pump");
}

}  // namespace bookglass
