// The server side of WebSocket framing, written by hand so that a tick's worth of messages goes
// out in one socket write (Beast writes one message per operation, which caps the rate far
// below what the load runs need). Pure: bytes in, frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bookglass::sim {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xa,
};

// Appends one final, unmasked frame (servers never mask).
void append_frame(std::string& out, Opcode opcode, std::string_view payload);

struct ClientFrame {
    Opcode opcode = Opcode::Text;
    bool fin = true;
    std::string payload;  // unmasked
};

struct ParsedFrame {
    std::optional<ClientFrame> frame;  // empty: more bytes are needed
    std::size_t consumed = 0;
};

// Takes one client frame from the front of `in`. Refuses what a server must refuse: an
// unmasked frame, reserved bits (no extension is ever agreed), unknown opcodes, a fragmented
// or oversized control frame, and payloads longer than `max_payload`.
Result<ParsedFrame> parse_client_frame(std::string_view in, std::size_t max_payload);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view client_key);

}  // namespace bookglass::sim
