#include "sim/ws_frames.hpp"

#include <array>

#include <openssl/evp.h>

namespace bookglass::sim {

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const auto size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
        }
    }
    out.append(payload);
}

Result<ParsedFrame> parse_client_frame(std::string_view in, std::size_t max_payload) {
    if (in.size() < 2) {
        return ParsedFrame{};
    }
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    if ((b0 & 0x70) != 0) {
        return Error{"Frame uses reserved bits"};
    }
    const auto op = static_cast<std::uint8_t>(b0 & 0x0f);
    const bool is_control = (op & 0x08) != 0;
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xa) {
        return Error{"Frame has an unknown opcode"};
    }
    if ((b1 & 0x80) == 0) {
        return Error{"Client frame is not masked"};
    }
    const bool fin = (b0 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
        if (in.size() < 4) {
            return ParsedFrame{};
        }
        length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[2])) << 8)
                 | static_cast<std::uint8_t>(in[3]);
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10) {
            return ParsedFrame{};
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | static_cast<std::uint8_t>(in[i]);
        }
        header = 10;
    }
    if (is_control && (!fin || length > 125)) {
        return Error{"Control frame is fragmented or longer than 125 bytes"};
    }
    if (length > max_payload) {
        return Error{"Frame is larger than allowed"};
    }
    if (in.size() < header + 4) {
        return ParsedFrame{};
    }
    const auto mask = in.substr(header, 4);
    header += 4;
    if (in.size() - header < length) {
        return ParsedFrame{};
    }
    ClientFrame frame;
    frame.opcode = static_cast<Opcode>(op);
    frame.fin = fin;
    frame.payload.assign(in.substr(header, static_cast<std::size_t>(length)));
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return ParsedFrame{std::move(frame), header + static_cast<std::size_t>(length)};
}

std::string websocket_accept(std::string_view client_key) {
    std::string input{client_key};
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // fixed by RFC 6455
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
    return std::string{reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)};
}

}  // namespace bookglass::sim
