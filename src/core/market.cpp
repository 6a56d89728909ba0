#include "core/market.hpp"

namespace bookglass {

MarketCells MarketCells::create(std::string symbol,
                                std::size_t depth,
                                bool luld_enabled,
                                bool chart_enabled,
                                Flag connected,
                                Cell<Staleness> stale) {
    MarketCells c;
    c.book_cell = std::make_shared<Locked<L2Book>>(std::move(symbol));
    c.metrics_cell = std::make_shared<Locked<MetricsTracker>>();
    c.display_depth = std::make_shared<std::atomic<std::size_t>>(depth);
    c.connected_flag = connected ? std::move(connected) : make_flag(false);
    c.trades_cell = std::make_shared<Locked<RingBuffer<TradeUpdate>>>(max_trades);
    c.total_volume_cell = std::make_shared<Locked<double>>(0.0);
    c.vwap_cell = std::make_shared<Locked<double>>(0.0);
    c.company_info_cell = std::make_shared<Locked<std::optional<CompanyInfo>>>();
    c.limit_up_cell = std::make_shared<Locked<double>>(0.0);
    c.limit_down_cell = std::make_shared<Locked<double>>(0.0);
    c.luld_received_flag = make_flag(false);
    c.luld_enabled_flag = make_flag(luld_enabled);
    c.chart_enabled_flag = make_flag(chart_enabled);
    c.changes_enabled_flag = make_flag(false);
    c.map_enabled_flag = make_flag(false);
    c.price_history_cell = std::make_shared<Locked<RingBuffer<double>>>(max_prices);
    c.depth_status_cell = std::make_shared<Locked<std::string>>();
    c.stale_cell = stale ? std::move(stale) : std::make_shared<Locked<Staleness>>();
    c.screen_wake = std::make_shared<ScreenWake>();
    return c;
}

std::uint64_t apply_depth(Locked<L2Book>& book, DepthUpdate update, SteadyTime now) {
    const auto guard = book.lock();
    guard->apply_and_track(std::move(update), now);
    return guard->filled_reset;
}

void mark_stale(Locked<Staleness>& cell,
                StaleReason reason,
                std::uint64_t missed,
                std::chrono::steady_clock::time_point now,
                bool fresh_book_clears) {
    const auto stale = cell.lock();
    if (!stale->since) {
        stale->since = now;
        stale->reason = reason;
        stale->missed = 0;
        stale->until_reset = 0;
    }
    stale->missed += missed;
    if (fresh_book_clears) {
        stale->until_reset = stale->resets_sent + 1;
    }
}

void note_reset_sent(Locked<Staleness>& cell) {
    ++cell.lock()->resets_sent;
}

void clear_on_fresh_book(Locked<Staleness>& cell) {
    const auto stale = cell.lock();
    if (stale->since) {
        stale->until_reset = stale->resets_sent + 1;
    }
}

void settle_stale(Locked<Staleness>& cell, std::uint64_t filled_reset) {
    const auto stale = cell.lock();
    if (stale->since && stale->until_reset != 0 && filled_reset >= stale->until_reset) {
        stale->since.reset();
        stale->missed = 0;
        stale->until_reset = 0;
    }
}

void clear_stale(Locked<Staleness>& cell) {
    const auto stale = cell.lock();
    stale->since.reset();
    stale->missed = 0;
    stale->until_reset = 0;
}

void store_trade(Locked<RingBuffer<double>>& prices,
                 Locked<RingBuffer<TradeUpdate>>& trades,
                 TradeUpdate trade) {
    // The ring buffers evict their oldest element on a full push: 300 prices, 200 trades.
    prices.lock()->push_back(trade.price);
    trades.lock()->push_back(std::move(trade));
}

void store_volume(Locked<double>& total_volume, Locked<double>& vwap, const RtVolumeUpdate& v) {
    // A comparison with NaN is false, so NaN never replaces a good figure.
    if (v.total_volume > 0.0) {
        total_volume.set(v.total_volume);
    }
    if (v.vwap > 0.0) {
        vwap.set(v.vwap);
    }
}

void store_company_info(Locked<std::optional<CompanyInfo>>& cell, std::optional<CompanyInfo> info) {
    if (info) {
        cell.set(std::move(info));
    }
}

void store_depth_status(Locked<std::string>& cell, std::string status) {
    cell.set(std::move(status));
}

void store_luld_marked(std::atomic<bool>& received,
                       Locked<double>& limit_up,
                       Locked<double>& limit_down,
                       const LuldUpdate& update) {
    received.store(true, std::memory_order_relaxed);
    store_luld_bands(limit_up, limit_down, update);
}

void store_luld_bands(Locked<double>& limit_up,
                      Locked<double>& limit_down,
                      const LuldUpdate& update) {
    limit_up.set(update.limit_up);
    limit_down.set(update.limit_down);
}

void end_luld_stream(std::atomic<bool>& received, const std::atomic<bool>& connected) {
    if (!connected.load(std::memory_order_relaxed)) {
        received.store(false, std::memory_order_relaxed);
    }
}

}  // namespace bookglass
