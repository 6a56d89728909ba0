/*
 * Encodes simulated market messages as MessagePack maps, and price bands as a short JSON text.
 * append_envelope visits the message, put_head opens the map and writes the three entries the
 * message kinds share, and the small writers then add the message's own keys and values in a fixed
 * order. The append functions and writers add to the caller's string without clearing it and keep
 * no other state. A map's header is written before its entries, so the count announced has to
 * match the pairs that follow; undecodable_envelope uses the same writers to break such rules on
 * purpose.
 */
#include "sim/envelope.hpp"

#include <iterator>
#include <type_traits>
#include <vector>

#include <msgpuck.h>

#include "core/format.hpp"

namespace bookglass::sim {

namespace {

// Each writer grows `out` by the exact encoded size, then encodes in place.
void put_str(std::string& out, std::string_view s) {
    // The offset is kept instead of a pointer, because resize may move the buffer. For the same
    // reason `s` must not view into `out`.
    const auto at = out.size();
    // The size covers the length prefix as well as the text: "seq" takes four bytes, one for the
    // prefix and three for the letters.
    out.resize(at + mp_sizeof_str(static_cast<std::uint32_t>(s.size())));
    mp_encode_str(out.data() + at, s.data(), static_cast<std::uint32_t>(s.size()));
}

// Writes the header only. The caller must follow it with exactly `entries` key and value pairs, or
// a decoder reads on into whatever comes next.
void put_map(std::string& out, std::uint32_t entries) {
    const auto at = out.size();
    out.resize(at + mp_sizeof_map(entries));
    mp_encode_map(out.data() + at, entries);
}

// Header only, like put_map; a count of zero is a complete empty array.
void put_array(std::string& out, std::uint32_t entries) {
    const auto at = out.size();
    out.resize(at + mp_sizeof_array(entries));
    mp_encode_array(out.data() + at, entries);
}

void put_uint(std::string& out, std::uint64_t v) {
    const auto at = out.size();
    out.resize(at + mp_sizeof_uint(v));
    mp_encode_uint(out.data() + at, v);
}

// Splits by sign because msgpuck's signed encoder is meant for negative numbers. Zero and above
// take the unsigned form, so 5 becomes a single byte.
void put_int(std::string& out, std::int64_t v) {
    if (v >= 0) {
        put_uint(out, static_cast<std::uint64_t>(v));
        return;
    }
    const auto at = out.size();
    out.resize(at + mp_sizeof_int(v));
    mp_encode_int(out.data() + at, v);
}

// Takes nine bytes whatever the value, so a whole price such as 100.0 still arrives as a floating
// point number.
void put_double(std::string& out, double v) {
    const auto at = out.size();
    out.resize(at + mp_sizeof_double(v));
    mp_encode_double(out.data() + at, v);
}

void put_nil(std::string& out) {
    const auto at = out.size();
    out.resize(at + mp_sizeof_nil());
    mp_encode_nil(out.data() + at);
}

void put_head(std::string& out,
              std::uint32_t members,
              std::uint64_t seq,
              std::string_view type,
              std::string_view symbol) {
    // `members` counts only the message's own entries; the 3 stands for seq, type and symbol. A
    // depth message passes 6 and gets a map of 9.
    put_map(out, members + 3);
    put_str(out, "seq");
    put_uint(out, seq);
    put_str(out, "type");
    put_str(out, type);
    put_str(out, "symbol");
    put_str(out, symbol);
}

std::string_view side_text(Side side) {
    return side == Side::Bid ? "bid" : "ask";
}

// Reset leaves the switch and encodes as 1, the same as Update.
std::int64_t operation_code(DepthOperation op) {
    switch (op) {
        case DepthOperation::Insert:
            return 0;
        case DepthOperation::Update:
            return 1;
        case DepthOperation::Delete:
            return 2;
        case DepthOperation::Reset:  // the client's own marker, never on the wire
            break;
    }
    return 1;
}

// The fields a depth row, a snapshot row and a trade end with, in this order.
void put_trade_fields(std::string& out,
                      double price,
                      std::int64_t size,
                      std::string_view exchange) {
    put_str(out, "price");
    put_double(out, price);
    put_str(out, "size");
    put_int(out, size);
    put_str(out, "exchange");
    put_str(out, exchange);
}

void put_snapshot_entry(std::string& out, const DepthUpdate& row) {
    // Five entries: position, side and the three that put_trade_fields writes. The row's operation
    // is left out.
    put_map(out, 5);
    put_str(out, "position");
    put_int(out, row.position);
    put_str(out, "side");
    put_str(out, side_text(row.side));
    put_trade_fields(out, row.price, row.size, row.exchange);
}

// A snapshot's side: its name, then its rows.
void put_snapshot_side(std::string& out,
                       std::string_view name,
                       const std::vector<DepthUpdate>& rows) {
    // Name and array together make one entry of the enclosing map, however many rows there are; an
    // empty side is still written, as an empty array.
    put_str(out, name);
    put_array(out, static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
        put_snapshot_entry(out, row);
    }
}

}  // namespace

void append_envelope(std::string& out,
                     std::uint64_t seq,
                     std::string_view symbol,
                     const MarketMessage& message) {
    // The branches are chosen at compile time and there is no final else, so a message type
    // without a branch would compile and append nothing. When a branch gains or loses a key, the
    // number it gives to put_head has to change with it.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, DepthUpdate>) {
                // Six own entries: position, operation and side here, then price, size and
                // exchange from put_trade_fields.
                put_head(out, 6, seq, "depth", symbol);
                put_str(out, "position");
                put_int(out, m.position);
                put_str(out, "operation");
                put_int(out, operation_code(m.operation));
                put_str(out, "side");
                put_str(out, side_text(m.side));
                put_trade_fields(out, m.price, m.size, m.exchange);
            } else if constexpr (std::is_same_v<T, TradeUpdate>) {
                put_head(out, 4, seq, "trade", symbol);
                put_str(out, "time");
                put_str(out, m.time);
                put_trade_fields(out, m.price, m.size, m.exchange);
            } else if constexpr (std::is_same_v<T, RtVolumeUpdate>) {
                put_head(out, 2, seq, "rt_volume", symbol);
                put_str(out, "total_volume");
                put_double(out, m.total_volume);
                put_str(out, "vwap");
                put_double(out, m.vwap);
            } else if constexpr (std::is_same_v<T, CompanyInfo>) {
                put_head(out, 3, seq, "contract_info", symbol);
                put_str(out, "long_name");
                put_str(out, m.long_name);
                put_str(out, "category");
                put_str(out, m.category);
                put_str(out, "industry");
                put_str(out, m.industry);
            } else if constexpr (std::is_same_v<T, SnapshotRows>) {
                put_head(out, 2, seq, "snapshot", symbol);
                put_snapshot_side(out, "bids", m.bids);
                put_snapshot_side(out, "asks", m.asks);
            } else if constexpr (std::is_same_v<T, DepthStatus>) {
                put_head(out, 1, seq, "depth_status", symbol);
                put_str(out, "message");
                put_str(out, m.message);
            } else if constexpr (std::is_same_v<T, LuldUpdate>) {
                // The count of 3 includes the nil indicator, which is an entry like the others.
                put_head(out, 3, seq, "luld", symbol);
                put_str(out, "limit_up");
                put_double(out, m.limit_up);
                put_str(out, "limit_down");
                put_double(out, m.limit_down);
                // The relay sends the indicator, often as nil; clients ignore it.
                put_str(out, "indicator");
                put_nil(out);
            }
        },
        message);
}

std::string undecodable_envelope(std::uint64_t variant) {
    std::string out;
    // A counter passed as `variant` goes through the four kinds in turn and starts over at 4.
    switch (variant % 4) {
        case 0:
            out.push_back(static_cast<char>(0xc1));  // never used by MessagePack
            break;
        case 1:
            put_map(out, 3);
            put_str(out, "seq");
            put_uint(out, 1);
            put_str(out, "type");  // the value and the third entry never come
            break;
        case 2:
            // Well-formed MessagePack with all three entries present, so only a check of the
            // type's value can refuse it.
            put_map(out, 3);
            put_str(out, "seq");
            put_uint(out, 1);
            put_str(out, "type");
            put_str(out, "quote");
            put_str(out, "symbol");
            put_str(out, "ZZZZ");
            break;
        default:
            // Both elements are complete, so the bytes decode; the refusal has to come from the
            // top level being an array.
            put_array(out, 2);
            put_str(out, "seq");
            put_uint(out, 1);
            break;
    }
    return out;
}

void append_band_text(std::string& out, const LuldUpdate& bands) {
    // Doubled braces are fmt's escape for a single one. Bands of 105 and 95 give
    // {"type":"Luld","data":{"limit_up":105.00,"limit_down":95.00}}.
    fmt::format_to(std::back_inserter(out),
                   R"({{"type":"Luld","data":{{"limit_up":{:.2f},"limit_down":{:.2f}}}}})",
                   bands.limit_up, bands.limit_down);
}

}  // namespace bookglass::sim
