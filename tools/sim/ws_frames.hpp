// The server side of WebSocket framing, on the frame layout shared with the client
// (net/ws_frame.hpp), so that a tick's worth of messages goes out in one socket write (Beast
// writes one message per operation, which caps the rate far below what the load runs need).
// Pure: bytes in, frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/ws_frame.hpp"

namespace bookglass::sim {

using net::ws::Opcode;

// Appends one final frame; the server's are never masked.
using net::ws::append_frame;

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

using net::ws::websocket_accept;

}  // namespace bookglass::sim
