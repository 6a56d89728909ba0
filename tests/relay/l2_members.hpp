// Valid member lists of every relay message variant, for tests that build envelopes and then
// remove, repeat or replace members.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/msgpack_builder.hpp"

namespace bookglass::test {

inline Members depth_members() {
    return {{"seq", u64(7)},        {"type", str("depth")}, {"symbol", str("AAPL")},
            {"position", u64(3)},   {"operation", u64(1)},  {"side", str("bid")},
            {"price", f64(189.25)}, {"size", u64(300)},     {"exchange", str("NSDQ")}};
}

inline Members trade_members() {
    return {{"seq", u64(8)},           {"type", str("trade")}, {"symbol", str("AAPL")},
            {"time", str("14:30:01")}, {"price", f64(189.5)},  {"size", u64(100)},
            {"exchange", str("ARCA")}};
}

inline Members rt_volume_members() {
    return {{"seq", u64(9)},
            {"type", str("rt_volume")},
            {"symbol", str("AAPL")},
            {"total_volume", f64(1.5e6)},
            {"vwap", f64(188.75)}};
}

inline Members contract_info_members() {
    return {{"seq", u64(10)},
            {"type", str("contract_info")},
            {"symbol", str("AAPL")},
            {"long_name", str("Apple Inc")},
            {"category", str("Technology")},
            {"industry", str("Computers")}};
}

inline Packed entry(std::int64_t position, std::string_view side, double price, std::int64_t size) {
    return map({{"position", i64(position)},
                {"side", str(side)},
                {"price", f64(price)},
                {"size", i64(size)},
                {"exchange", str("EDGX")}});
}

inline Members snapshot_members() {
    return {{"seq", u64(11)},
            {"type", str("snapshot")},
            {"symbol", str("AAPL")},
            {"bids", array({entry(0, "bid", 189.0, 100), entry(1, "bid", 188.99, 200)})},
            {"asks", array({entry(0, "ask", 189.01, 300)})}};
}

inline Members depth_status_members() {
    return {{"seq", u64(12)},
            {"type", str("depth_status")},
            {"symbol", str("AAPL")},
            {"message", str("Depth subscription refused")}};
}

inline Members luld_members() {
    return {{"seq", u64(13)},         {"type", str("luld")},       {"symbol", str("AAPL")},
            {"limit_up", f64(200.5)}, {"limit_down", f64(180.25)}, {"indicator", str("A")}};
}

inline Members without(Members members, std::string_view key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return members;
}

inline Members with(Members members, std::string_view key, Packed value) {
    for (auto& m : members) {
        if (m.first == key) {
            m.second = std::move(value);
            return members;
        }
    }
    members.emplace_back(key, std::move(value));
    return members;
}

}  // namespace bookglass::test
