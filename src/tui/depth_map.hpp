// The depth map: where size has rested over the last minutes. The screen samples the aggregated
// book four times a second into a ring (DepthHistory, fed by DepthSampler on the UI loop's own
// tick), and the panel draws it as a heatmap: time left to right, one column per bucket, price
// bottom to top, one tick per half cell. UI thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/market.hpp"
#include "core/records.hpp"
#include "core/ring.hpp"
#include "tui/buffer.hpp"

namespace bookglass::tui {

// The finest bucket: one sample per period.
inline constexpr auto depth_sample_period = std::chrono::milliseconds{250};
// Ten minutes of samples.
inline constexpr std::size_t depth_history_samples = 2400;
// Ticks kept each side of the mid: enough for a re-centred view of any panel a terminal holds.
inline constexpr int depth_half_span = 200;
inline constexpr int depth_span = 2 * depth_half_span + 1;

// The bucket widths `[` and `]` step through, in samples (0.25 s, 1 s, 5 s, 15 s, 60 s), the
// second being where a run starts.
inline constexpr std::array<std::size_t, 5> bucket_samples{1, 4, 20, 60, 240};
inline constexpr std::size_t start_bucket = 1;

// "0.25s", "1s", "5s", "15s", "60s".
std::string_view bucket_text(std::size_t bucket);

inline constexpr std::int64_t no_price = std::numeric_limits<std::int64_t>::min();

// Price keys (see price_key) per tick of the grid a price at `key` trades on: a cent from 1.00
// up, a hundredth of a cent below, as US equities are quoted.
std::int64_t tick_at(std::int64_t key);

// One sample as the ring holds it.
struct DepthSample {
    std::int64_t centre = 0;  // price key of the middle row: the mid, on the grid
    std::int64_t tick = 1;    // price keys per row
    std::int64_t best_bid = no_price;
    std::int64_t best_ask = no_price;
    // The lowest and highest trade since the sample before; no_price when none traded.
    std::int64_t trade_low = no_price;
    std::int64_t trade_high = no_price;
    // depth_span rows from centre - depth_half_span ticks upwards: bid sizes positive, ask
    // sizes negative, saturated to the 32-bit range.
    std::span<const std::int32_t> sizes;

    // The size resting at a price (signed as above); 0 off the grid or outside the rows kept.
    std::int32_t size_at(std::int64_t key) const;
};

// The last `capacity` samples, oldest dropped first. Memory is bounded and reserved once:
// capacity x (depth_span x 4 + 48) bytes: 1,652 bytes a sample, 3.96 MB (3.78 MiB) for ten minutes;
// the pages are only touched as samples arrive.
class DepthHistory {
public:
    explicit DepthHistory(std::size_t capacity = depth_history_samples);

    // Appends the book as it is (the caller holds its lock): one pass over each side's rows for
    // the best prices, one for the sizes, with no allocation once the ring is full.
    void sample(const L2Book& book);
    // Appends the last sample again (the book did not change since); nothing before the first.
    void repeat_last();
    // A trade since the last sample: marked on the next one.
    void note_trade(double price);

    // Samples appended since the start, the dropped ones included.
    std::uint64_t taken() const { return taken_; }

    std::size_t size() const { return heads_.size() < capacity_ ? heads_.size() : capacity_; }

    std::size_t capacity() const { return capacity_; }

    // By the absolute number taken() counts; requires taken() - size() <= n < taken().
    DepthSample at(std::uint64_t n) const;

    // Buckets of `samples` samples completed since the start.
    std::uint64_t buckets_done(std::size_t samples) const { return taken_ / samples; }

private:
    struct Head {
        std::int64_t centre, tick, best_bid, best_ask, trade_low, trade_high;
    };

    std::int32_t* next_slot(const Head& head);

    std::size_t capacity_;
    std::vector<Head> heads_;
    std::vector<std::int32_t> sizes_;
    std::uint64_t taken_ = 0;
    std::int64_t pending_low_ = no_price;
    std::int64_t pending_high_ = no_price;
};

// Takes the samples on the UI loop's tick, which runs anyway: a quiet tick costs no lock (the
// book did not change, the last sample is repeated) and a due one at most one pass over the
// rows.
class DepthSampler {
public:
    // Appends the samples due by `now` (the first one at once); those a long stall missed are
    // repeats of the one before. `changes` is the screen's wake-up count; none means unknown,
    // and the book is read.
    void tick(Locked<L2Book>& book,
              std::optional<std::uint64_t> changes,
              std::chrono::steady_clock::time_point now);
    // Marks the trades of `trades` not seen before (the frame's copy of the trades cell).
    void see_trades(const RingBuffer<TradeUpdate>& trades);

    const DepthHistory& history() const { return history_; }

private:
    DepthHistory history_;
    std::optional<std::chrono::steady_clock::time_point> next_due_;
    std::optional<std::uint64_t> sampled_at_;
    std::optional<TradeUpdate> last_trade_;
};

// Which way the map shows size: colour ramps or shading characters.
enum class HeatKind : std::uint8_t { Ramp, Shading };

// The view's middle row: the first mid, then each bucket's mid once it leaves the middle third
// of a panel `rows` price rows high (a new range starts at it). Walks every bucket the history
// still holds, so the range is the same however often it is drawn.
std::int64_t view_centre(const DepthHistory& history, std::size_t samples, int rows);

// The size at the given percentile (0 to 100) of the non-zero magnitudes; 1 when there are none.
std::int32_t percentile_size(std::vector<std::int32_t>& magnitudes, int percent);

// The depth map panel, titled " Depth map 1s " with the bucket width, from the history alone.
void render_depth_map(const DepthHistory& history, std::size_t bucket, Rect area, Buffer& buf);

}  // namespace bookglass::tui
