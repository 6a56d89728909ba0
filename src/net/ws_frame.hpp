// WebSocket frame layout (RFC 6455 section 5) for the client side: reading a server's frame
// header and building a masked client frame. Pure functions over bytes, no I/O.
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

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::Binary;
    std::size_t header_size = 0;  // bytes before the payload
    std::uint64_t payload_size = 0;
};

struct NeedMore {};

// A frame no server may send; the text says why.
struct FrameError {
    const char* message;
};

using HeaderResult = std::variant<NeedMore, FrameHeader, FrameError>;

// Reads the header at the start of `bytes` (which may hold less than a whole header). Refuses
// reserved bits (no extension is ever negotiated), unknown opcodes, masked frames, fragmented or
// oversized control frames and lengths with the top bit set.
HeaderResult parse_frame_header(const std::uint8_t* bytes, std::size_t size);

inline bool is_control(Opcode op) {
    return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// A final client frame: FIN set, masked with `mask` as the protocol requires of clients.
std::string encode_client_frame(Opcode opcode,
                                std::string_view payload,
                                std::array<std::uint8_t, 4> mask);

}  // namespace bookglass::net::ws
