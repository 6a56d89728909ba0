// The records every feed produces and the shared cells of one symbol's run. Owns no I/O and no
// threads: pumps (app/pumps) move records into the cells, the frame reads them. Cells are safe to
// touch from any thread; each compound cell has its own mutex, flags and the depth are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/ring.hpp"
#include "core/screen_wake.hpp"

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

// Why the book on screen may be wrong.
enum class StaleReason : std::uint8_t {
    Gap,                 // updates went missing on the way
    DatagramOverflow,    // our own receive queue overflowed and dropped updates
    Renumbered,          // the relay started its numbering again mid-connection
    BrokerConnectivity,  // the broker's servers are out of reach of the TWS
};

// Whether the book can be trusted. A feed marks it stale the moment it knows updates were lost
// and then fetches a fresh book; the mark stays until that book's rows are in the book cell, so
// no frame ever shows the old rows as live. Reset records are counted here by the feed as it
// sends them, and the depth pump reports the book's filled reset (L2Book::filled_reset): the
// mark names the first reset sent after it, and ends once rows have followed that one.
struct Staleness {
    std::optional<std::chrono::steady_clock::time_point> since;  // absent while the book is good
    std::uint64_t missed = 0;                                    // updates known lost since `since`
    StaleReason reason = StaleReason::Gap;
    std::uint64_t until_reset = 0;  // 0: only an explicit clear ends it
    std::uint64_t resets_sent = 0;

    bool is_stale() const { return since.has_value(); }
};

// The first mark sets the time and the reason; later ones only add what they missed. With
// `fresh_book_clears`, the rows after the next reset the feed sends end the mark.
void mark_stale(Locked<Staleness>& cell,
                StaleReason reason,
                std::uint64_t missed,
                std::chrono::steady_clock::time_point now,
                bool fresh_book_clears = true);
// The feed is about to send a Reset record on the depth channel.
void note_reset_sent(Locked<Staleness>& cell);
// A stale book is whole again once rows follow the next reset the feed sends.
void clear_on_fresh_book(Locked<Staleness>& cell);
// The depth pump's report: rows have followed reset number `filled_reset`.
void settle_stale(Locked<Staleness>& cell, std::uint64_t filled_reset);
// The book is good again as it is (the broker kept its data).
void clear_stale(Locked<Staleness>& cell);

// Handles to the eighteen cells of one run. Copying this struct copies handles, not cells.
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
    Flag changes_enabled_flag;  // the ladder's change column; off in fresh cells
    Flag map_enabled_flag;      // the chart panel shows the depth map; off in fresh cells
    Cell<RingBuffer<double>> price_history_cell;
    Cell<std::string> depth_status_cell;
    Cell<Staleness> stale_cell;               // comes with the feed, like the connected flag
    std::shared_ptr<ScreenWake> screen_wake;  // the pumps call changed() after each gulp

    // Fresh cells with the initial values of a run; `connected` and `stale` are the feed's own
    // (fresh ones when absent).
    static MarketCells create(std::string symbol,
                              std::size_t depth,
                              bool luld_enabled,
                              bool chart_enabled,
                              Flag connected,
                              Cell<Staleness> stale = nullptr);
};

// What each pump does with one record; the pump loops only add the waiting. Each takes at most
// one lock at a time.
// Yields the book's filled reset after the update (see Staleness). The level totals' changes
// are noted at `now` (the coarse clock: read per update, it costs next to nothing).
std::uint64_t apply_depth(Locked<L2Book>& book, DepthUpdate update, SteadyTime now = coarse_now());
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
