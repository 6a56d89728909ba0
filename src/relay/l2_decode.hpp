// The relay's data messages and what both relay clients share: strict MessagePack decoding of an
// envelope, the records a message becomes (the order of envelopes is relay/sequencer's, the
// texts relay/relay_protocol's). Pure: no Asio, no channels (dispatch into a feed's channels is
// relay/l2_dispatch), so the decoder is tested, fuzzed and benchmarked on bytes alone. Nothing here
// keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace bookglass::relay {

// One row of a snapshot. Its side comes from its own "side" text, not from the array it is in.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when absent
};

// The seven variants of a relay data message, in variant-index order. "symbol" is carried but
// never used: the runner already knows its symbol.

struct DepthMessage {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 2 delete, anything else update
    std::string side;            // exactly "bid" is the bid side; any other text is the ask side
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when absent
};

struct TradeMessage {
    std::string symbol;
    std::string time;  // display text, passed through as received
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when absent
};

struct RtVolumeMessage {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractInfoMessage {
    std::string symbol;
    std::string long_name;
    std::string category;
    std::string industry;
};

struct SnapshotMessage {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
};

struct DepthStatusMessage {
    std::string symbol;
    std::string message;
};

struct LuldMessage {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;  // received, never used
};

using L2Message = std::variant<DepthMessage,
                               TradeMessage,
                               RtVolumeMessage,
                               ContractInfoMessage,
                               SnapshotMessage,
                               DepthStatusMessage,
                               LuldMessage>;

// The "type" tag of each variant, by variant index.
inline constexpr std::array<std::string_view, 7> l2_message_tags = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

// Deeper maps and arrays are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t max_l2_nesting = 1024;

struct L2Envelope {
    std::uint64_t seq = 0;  // the relay's running message number on this connection
    L2Message message;
};

// Decodes one envelope: a MessagePack map holding "seq", "type" and the members of that variant
// at the same level. Strict: every member's type and range is checked, text must be valid UTF-8
// (a binary holding valid UTF-8 counts as text), keys the variant does not define are ignored,
// truncated or trailing bytes are refused. Any error rejects the whole envelope; the error text
// names the member ("missing field `size`", "duplicate field `seq`"). Never reads outside
// `bytes`. No heap allocation beyond texts too long for the small-string buffer.
Result<L2Envelope> decode_l2_envelope(std::span<const std::uint8_t> bytes);

}  // namespace bookglass::relay
