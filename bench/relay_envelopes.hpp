// Relay envelopes as a live relay encodes them, for the decoding and dispatch benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "../tests/support/msgpack_builder.hpp"

namespace bookglass::bench {

using namespace bookglass::test;

// The member order and encodings a relay sends.
inline std::vector<std::uint8_t> depth_envelope() {
    // Position counts from zero, as in the snapshot rows below, so 4 names the fifth row of the
    // bid side.
    return map({{"seq", u64(123456)},
                {"type", str("depth")},
                {"symbol", str("AAPL")},
                {"position", u64(4)},
                {"operation", u64(1)},
                {"side", str("bid")},
                {"price", f64(189.27)},
                {"size", u64(300)},
                {"exchange", str("NSDQ")}})
        .bytes;
}

// Takes the seq right after the depth envelope's, 123457 after 123456, so the two read as
// consecutive messages. A trade has a time but no position, operation or side.
inline std::vector<std::uint8_t> trade_envelope() {
    return map({{"seq", u64(123457)},
                {"type", str("trade")},
                {"symbol", str("AAPL")},
                {"time", str("14:30:01")},
                {"price", f64(189.28)},
                {"size", u64(100)},
                {"exchange", str("ARCA")}})
        .bytes;
}

// Builds both sides in one pass, with rows_per_side rows in each; zero or a negative count leaves
// both arrays empty.
inline std::vector<std::uint8_t> snapshot_envelope(int rows_per_side) {
    std::vector<Packed> bids;
    std::vector<Packed> asks;
    for (int i = 0; i < rows_per_side; ++i) {
        // Bids step down a cent per row from 189.00, best first: row 9 is 188.91 with size 109.
        // Past row 18900 the price would be negative.
        bids.push_back(map({{"position", u64(static_cast<std::uint64_t>(i))},
                            {"side", str("bid")},
                            {"price", f64(189.0 - 0.01 * i)},
                            {"size", u64(100 + static_cast<std::uint64_t>(i))},
                            {"exchange", str("EDGX")}}));
        // Asks climb from 189.01, so the sides never cross: row 9 is 189.10 with size 209.
        asks.push_back(map({{"position", u64(static_cast<std::uint64_t>(i))},
                            {"side", str("ask")},
                            {"price", f64(189.01 + 0.01 * i)},
                            {"size", u64(200 + static_cast<std::uint64_t>(i))},
                            {"exchange", str("BATS")}}));
    }
    return map({{"seq", u64(1)},
                {"type", str("snapshot")},
                {"symbol", str("AAPL")},
                {"bids", array(bids)},
                {"asks", array(asks)}})
        .bytes;
}

}  // namespace bookglass::bench
