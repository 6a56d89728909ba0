/*
 * Cuts one client frame off the front of a byte buffer and unmasks its payload, leaving the caller
 * to drop `consumed` bytes and call again; a result without a frame consumes nothing.
 */
#include "sim/ws_frames.hpp"

#include <variant>

namespace bookglass::sim {

Result<ParsedFrame> parse_client_frame(std::string_view in, std::size_t max_payload) {
    const auto header = net::ws::parse_frame_header(
        reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), net::ws::From::Client);
    if (std::holds_alternative<net::ws::NeedMore>(header)) {
        return ParsedFrame{};
    }
    if (const auto* bad = std::get_if<net::ws::FrameError>(&header)) {
        return Error{bad->message};
    }
    const auto& h = std::get<net::ws::FrameHeader>(header);
    // Judged from the header alone, so an oversized frame is refused before its payload is waited
    // for.
    if (h.payload_size > max_payload) {
        return Error{"Frame is larger than allowed"};
    }
    if (in.size() - h.header_size < h.payload_size) {
        return ParsedFrame{};
    }
    ClientFrame frame;
    frame.opcode = h.opcode;
    frame.fin = h.fin;
    frame.payload.assign(in.substr(h.header_size, static_cast<std::size_t>(h.payload_size)));
    const auto& mask = *h.mask;
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        // The client XORed byte i with mask[i % 4]; the same XOR restores it.
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return ParsedFrame{std::move(frame), h.header_size + static_cast<std::size_t>(h.payload_size)};
}

}  // namespace bookglass::sim
