// The plain records that flow from the feeds to the pumps. Each owns its texts and is moved,
// never shared, through a channel. No behaviour lives here.
#pragma once

#include <cstdint>
#include <string>

namespace bookglass {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };

// Reset empties both sides of the book: a feed sends it, in order with the rows before it, when a
// new connection's (or subscription's) data begins, so that no row of an earlier book survives.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2, Reset = 3 };

struct DepthUpdate {
    std::string exchange;  // venue or market-maker code; may be empty
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;  // 0 is the row nearest the inside market
    Side side = Side::Bid;
    DepthOperation operation = DepthOperation::Insert;
};

struct TradeUpdate {
    std::string time;      // display text, normally HH:MM:SS; empty when unknown
    std::string exchange;  // empty when the source names none
    double price = 0.0;
    std::int64_t size = 0;
};

struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct LuldUpdate {
    double limit_up = 0.0;
    double limit_down = 0.0;
};

struct CompanyInfo {
    std::string long_name;
    std::string category;
    std::string industry;
};

// A float size from a wire becomes a count: truncation towards zero, NaN gives 0, values beyond
// the range clamp to its ends.
std::int64_t saturating_size(double size);

// Sums of wire sizes must not overflow (undefined behaviour) on absurd input; they clamp instead.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? INT64_MAX : INT64_MIN;
    }
    return out;
}

}  // namespace bookglass
