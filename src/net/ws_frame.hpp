// WebSocket frame layout (RFC 6455 section 5) for both ends: reading a frame header, writing a
// frame (masked when a client sends it) and the handshake's accept value. Pure functions over
// bytes, no I/O; the client connection and the simulator's server share them.
//
// The relay sends one small binary message per book change, tens of thousands a second at the
// open. Beast's WebSocket stream completes every message through the executor (a post, a
// coroutine resume and, on a multi-threaded io_context, a cross-thread wake-up each), which cost
// more than a core at 100,000 messages/s. Parsing frames ourselves lets one socket read yield
// every message it carries without touching the executor; Beast still does HTTP, TLS and
// timeouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bookglass::net::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

using Mask = std::array<std::uint8_t, 4>;

// Who sent the frame being read: a client must mask every frame, a server must not.
enum class From { Server, Client };

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::Binary;
    std::size_t header_size = 0;  // bytes before the payload, the mask included
    std::uint64_t payload_size = 0;
    std::optional<Mask> mask;  // client frames only
};

struct NeedMore {};

// A frame the peer may not send; the text says why.
struct FrameError {
    const char* message;
};

using HeaderResult = std::variant<NeedMore, FrameHeader, FrameError>;

// Reads the header at the start of `bytes` (which may hold less than a whole header). Refuses
// reserved bits (no extension is ever negotiated), unknown opcodes, masking that does not match
// `from`, fragmented or oversized control frames and lengths with the top bit set.
HeaderResult parse_frame_header(const std::uint8_t* bytes,
                                std::size_t size,
                                From from = From::Server);

inline bool is_control(Opcode op) {
    return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// Appends one final frame with the shortest length form; masked with `mask` when given (a
// client's frame), unmasked otherwise (a server's).
void append_frame(std::string& out,
                  Opcode opcode,
                  std::string_view payload,
                  const std::optional<Mask>& mask = std::nullopt);

// A final client frame: FIN set, masked with `mask` as the protocol requires of clients.
std::string encode_client_frame(Opcode opcode, std::string_view payload, Mask mask);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view client_key);

}  // namespace bookglass::net::ws
