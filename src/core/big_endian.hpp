// Four-byte big-endian lengths, as the length-prefixed framings of the TWS API and of the relay's
// QUIC streams write them. Pure.
#pragma once

#include <cstdint>

namespace bookglass {

// `in` and `out` hold at least four bytes; any byte type (char, unsigned char, std::uint8_t).
template <typename Byte>
constexpr std::uint32_t read_be32(const Byte* in) {
    const auto b = [in](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

template <typename Byte>
constexpr void write_be32(Byte* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<Byte>((value >> (24 - 8 * i)) & 0xFF);
    }
}

}  // namespace bookglass
