// The relay's data messages, written: the binary one, an L2Envelope as a flattened MessagePack
// map of "seq", "type" and the message's own members in the order the relay sends them; and the
// LULD endpoint's band text. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/market.hpp"

namespace bookglass::sim {

// Appends the envelope's bytes to `out`.
void append_envelope(std::string& out,
                     std::uint64_t seq,
                     std::string_view symbol,
                     const MarketMessage& message);

// Bytes a client must refuse as an envelope; `variant` picks one of a few kinds of damage
// (a reserved MessagePack byte, a truncated map, an unknown "type", a top level that is not a
// map), so a client's decoder meets each of them in turn.
std::string undecodable_envelope(std::uint64_t variant);

// Appends the LULD endpoint's text for `bands`: {"type":"Luld","data":{"limit_up":..,...}}.
void append_band_text(std::string& out, const LuldUpdate& bands);

}  // namespace bookglass::sim
