// The records every feed produces and the shared cells of one symbol's run. Owns no I/O and no
// threads: pumps (app/pumps) move records into the cells, the frame reads them. Cells are safe to
// touch from any thread; each compound cell has its own mutex, flags and the depth are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/ring.hpp"

namespace bookglass {

inline constexpr std::size_t max_trades = 200;
inline constexpr std::size_t max_prices = 300;

// A value behind its own mutex. Lock for the copy, not for the work.
template <typename T>
class Locked {
public:
    template <typename... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Guard {
    public:
        explicit Guard(Locked& cell) : lock_(cell.mutex_), value_(&cell.value_) {}

        T& operator*() const { return *value_; }

        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard{*this}; }

    T get() {
        std::lock_guard guard{mutex_};
        return value_;
    }

    void set(T value) {
        std::lock_guard guard{mutex_};
        value_ = std::move(value);
    }

private:
    std::mutex mutex_;
    T value_;
};

template <typename T>
using Cell = std::shared_ptr<Locked<T>>;

using Flag = std::shared_ptr<std::atomic<bool>>;
using Counter = std::shared_ptr<std::atomic<std::size_t>>;

inline Flag make_flag(bool initial) {
    return std::make_shared<std::atomic<bool>>(initial);
}

// Handles to the fifteen cells of one run. Copying this struct copies handles, not cells.
struct MarketCells {
    Cell<L2Book> book_cell;
    Cell<MetricsTracker> metrics_cell;
    Counter display_depth;
    Flag connected_flag;  // comes with the feed; the runner does not create it
    Cell<RingBuffer<TradeUpdate>> trades_cell;
    Cell<double> total_volume_cell;
    Cell<double> vwap_cell;
    Cell<std::optional<CompanyInfo>> company_info_cell;
    Cell<double> limit_up_cell;
    Cell<double> limit_down_cell;
    Flag luld_received_flag;
    Flag luld_enabled_flag;
    Flag chart_enabled_flag;
    Cell<RingBuffer<double>> price_history_cell;
    Cell<std::string> depth_status_cell;

    // Fresh cells with the initial values of a run; `connected` is the feed's own flag.
    static MarketCells create(std::string symbol,
                              std::size_t depth,
                              bool luld_enabled,
                              bool chart_enabled,
                              Flag connected);
};

// What each pump does with one record; the pump loops only add the waiting. Each takes at most
// one lock at a time.
void apply_depth(Locked<L2Book>& book, DepthUpdate update);
void store_trade(Locked<RingBuffer<double>>& prices,
                 Locked<RingBuffer<TradeUpdate>>& trades,
                 TradeUpdate trade);
void store_volume(Locked<double>& total_volume, Locked<double>& vwap, const RtVolumeUpdate& v);
void store_company_info(Locked<std::optional<CompanyInfo>>& cell, std::optional<CompanyInfo> info);
void store_depth_status(Locked<std::string>& cell, std::string status);
// Relay form: marks the bands as received, then stores them.
void store_luld_marked(std::atomic<bool>& received,
                       Locked<double>& limit_up,
                       Locked<double>& limit_down,
                       const LuldUpdate& update);
// Broker form: stores the bands only; the LULD feed keeps the received flag itself.
void store_luld_bands(Locked<double>& limit_up,
                      Locked<double>& limit_down,
                      const LuldUpdate& update);
// Relay form, when the LULD stream ends: the bands stay "received" only while still connected.
void end_luld_stream(std::atomic<bool>& received, const std::atomic<bool>& connected);

}  // namespace bookglass
