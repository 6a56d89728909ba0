#include "net/ws_frame.hpp"

namespace bookglass::net::ws {

HeaderResult parse_frame_header(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) {
        return NeedMore{};
    }
    const std::uint8_t b0 = bytes[0];
    const std::uint8_t b1 = bytes[1];
    if ((b0 & 0x70) != 0) {
        return FrameError{"reserved bits set in a WebSocket frame"};
    }
    const auto op = static_cast<std::uint8_t>(b0 & 0x0F);
    switch (op) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA:
            break;
        default:
            return FrameError{"unknown WebSocket opcode"};
    }
    if ((b1 & 0x80) != 0) {
        return FrameError{"masked frame from the server"};
    }
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.opcode = static_cast<Opcode>(op);
    const std::uint8_t len7 = b1 & 0x7F;
    if (len7 < 126) {
        h.header_size = 2;
        h.payload_size = len7;
    } else if (len7 == 126) {
        if (size < 4) {
            return NeedMore{};
        }
        h.header_size = 4;
        h.payload_size = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    } else {
        if (size < 10) {
            return NeedMore{};
        }
        h.header_size = 10;
        std::uint64_t n = 0;
        for (int i = 2; i < 10; ++i) {
            n = (n << 8) | bytes[i];
        }
        if ((n >> 63) != 0) {
            return FrameError{"WebSocket frame length out of range"};
        }
        h.payload_size = n;
    }
    if (is_control(h.opcode) && (!h.fin || h.payload_size > 125)) {
        return FrameError{"fragmented or oversized WebSocket control frame"};
    }
    return h;
}

std::string encode_client_frame(Opcode opcode,
                                std::string_view payload,
                                std::array<std::uint8_t, 4> mask) {
    std::string out;
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
    }
    for (const auto m : mask) {
        out.push_back(static_cast<char>(m));
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    }
    return out;
}

}  // namespace bookglass::net::ws
