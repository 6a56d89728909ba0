#include "core/market.hpp"

namespace bookglass {

MarketCells MarketCells::create(
    std::string symbol, std::size_t depth, bool luld_enabled, bool chart_enabled, Flag connected) {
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
    c.price_history_cell = std::make_shared<Locked<RingBuffer<double>>>(max_prices);
    c.depth_status_cell = std::make_shared<Locked<std::string>>();
    return c;
}

void apply_depth(Locked<L2Book>& book, DepthUpdate update) {
    book.lock()->apply_update(std::move(update));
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
