// Frame headers a server may and may not send, and the masked frames the client writes.
#include "net/ws_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bookglass::net::ws {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (const int b : list) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

TEST(WsFrameHeader, ReadsEveryLengthFormAndOpcode) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> in;
        bool fin;
        Opcode opcode;
        std::size_t header_size;
        std::uint64_t payload_size;
    } cases[] = {
        {"binary, 7-bit length", bytes({0x82, 5}), true, Opcode::Binary, 2, 5},
        {"text, not final", bytes({0x01, 0}), false, Opcode::Text, 2, 0},
        {"continuation", bytes({0x80, 125}), true, Opcode::Continuation, 2, 125},
        {"16-bit length", bytes({0x82, 126, 0x01, 0x00}), true, Opcode::Binary, 4, 256},
        {"64-bit length", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}), true, Opcode::Binary,
         10, 70000},
        {"ping", bytes({0x89, 4}), true, Opcode::Ping, 2, 4},
        {"pong", bytes({0x8A, 0}), true, Opcode::Pong, 2, 0},
        {"close", bytes({0x88, 2}), true, Opcode::Close, 2, 2},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_frame_header(c.in.data(), c.in.size());
        const auto* h = std::get_if<FrameHeader>(&result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->fin, c.fin);
        EXPECT_EQ(h->opcode, c.opcode);
        EXPECT_EQ(h->header_size, c.header_size);
        EXPECT_EQ(h->payload_size, c.payload_size);
        // Any shorter prefix asks for more instead of guessing.
        for (std::size_t n = 0; n < c.header_size; ++n) {
            EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_frame_header(c.in.data(), n))) << n;
        }
    }
}

TEST(WsFrameHeader, RefusesWhatNoServerMaySend) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> in;
    } cases[] = {
        {"reserved bit", bytes({0xC2, 0})},
        {"reserved opcode 3", bytes({0x83, 0})},
        {"reserved control opcode", bytes({0x8B, 0})},
        {"masked", bytes({0x82, 0x81, 1, 2, 3, 4, 0})},
        {"fragmented ping", bytes({0x09, 0})},
        {"control frame over 125 bytes", bytes({0x88, 126, 0, 126})},
        {"length with the top bit set", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1})},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_frame_header(c.in.data(), c.in.size());
        EXPECT_TRUE(std::holds_alternative<FrameError>(result));
    }
}

TEST(WsClientFrame, IsFinalMaskedAndDecodesBackToThePayload) {
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126},
                                   std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<char>(i * 7);
        }
        const auto frame = encode_client_frame(Opcode::Text, payload, mask);
        const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data());
        EXPECT_EQ(p[0], 0x81);
        ASSERT_NE(p[1] & 0x80, 0) << "client frames must be masked";
        // Read the header as a server would: clear the mask bit so the server-side parser reads
        // the length, then unmask.
        std::string unmasked_header = frame;
        unmasked_header[1] = static_cast<char>(p[1] & 0x7F);
        const auto result = parse_frame_header(
            reinterpret_cast<const std::uint8_t*>(unmasked_header.data()), frame.size());
        const auto* h = std::get_if<FrameHeader>(&result);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->payload_size, size);
        ASSERT_EQ(frame.size(), h->header_size + 4 + size);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p[h->header_size + i], mask[i]);
        }
        std::string decoded(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            decoded[i] = static_cast<char>(p[h->header_size + 4 + i] ^ mask[i % 4]);
        }
        EXPECT_EQ(decoded, payload);
    }
}

}  // namespace
}  // namespace bookglass::net::ws
