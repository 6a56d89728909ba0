// WebSocket frame layout (RFC 6455 section 5) for both ends: reading a frame header, reading
// whole messages out of received bytes, writing a frame (masked when a client sends it) and the
// handshake's accept value. Pure code over bytes, no I/O; the client connection and the
// simulator's server share it. A MessageReader belongs to one connection and one thread at a time.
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
#include <span>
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

// What the peer sent next: a whole message, a control frame, or why the connection is unusable.
struct Event {
    enum class Kind { NeedMore, Text, Binary, Ping, Pong, Close, Error };
    Kind kind = Kind::NeedMore;
    // Text/Binary/Ping/Pong/Close (a close frame's raw payload: its status code, when there is
    // one, is in the first two bytes). Valid until the next call of next() and until the caller
    // drops the consumed bytes.
    std::string_view payload;
    const char* error = nullptr;  // Kind::Error only; a static text
};

// Turns received bytes into messages and control frames, for either end of a connection.
//
// Checks what the client has always refused, with the same texts, and the same for a server
// reading a client: reserved bits (no extension is ever agreed), unknown opcodes, masking that
// does not match the sender, fragmented or oversized control frames, a message longer than
// `message_max` (refused as soon as its length is known, never buffered first), a data frame
// inside a fragmented message, a continuation without one, and text that is not UTF-8.
//
// An unfragmented message is handed out as a view of the caller's bytes: no copy, no
// allocation. The frames of a fragmented message stay at the front of the caller's bytes until
// the event that ends or interrupts it (its final fragment, or a control frame between
// fragments) reports them consumed; meanwhile they are copied into the reader's own buffer, so
// the caller must be able to hold a whole fragmented message (at most twice `message_max` on
// the wire).
class MessageReader {
public:
    MessageReader(From from, std::size_t message_max);

    // Parses the next event at the front of `bytes`; `consumed` = bytes of `bytes` used by it (0
    // for NeedMore). Masked (client) payloads are unmasked in place, hence the mutable span. A
    // fragmented message is assembled in the reader's own buffer and returned as one Text/Binary
    // event when its final fragment arrives (control frames between fragments come out as their
    // own events). After an Error every later call returns the same Error.
    Event next(std::span<std::uint8_t> bytes, std::size_t& consumed);

private:
    Event fail(const char* why);

    From from_;
    std::size_t message_max_;
    std::string message_;  // a fragmented message so far, unmasked; or the last one handed out
    Opcode message_opcode_ = Opcode::Binary;
    bool in_message_ = false;
    // Bytes at the front of the caller's buffer already copied into message_: the caller keeps
    // them until an event reports them consumed, and they are never parsed (or unmasked) again.
    std::size_t held_ = 0;
    const char* error_ = nullptr;
};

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
