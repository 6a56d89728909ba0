// Frame headers a server may and may not send, the masked frames the client writes, and the
// message reader both ends share: whole messages, fragments around control frames, masking,
// every refusal, the size limit at its edge, and the same events however the bytes are cut.
#include "net/ws_frame.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bookglass::net::ws {
namespace {

// Takes ints so that tables can list values such as 0x82 without a cast on each one; every value
// is narrowed to a byte here.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (const int b : list) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

// The inputs are headers alone, since parsing one must not require its payload. In the first byte
// 0x82 is the final bit 0x80 plus opcode 2. A length byte of 126 means two big-endian bytes
// follow, so 0x01 0x00 is 256; 127 means eight follow, and 0x01 0x11 0x70 at their end is 65536 +
// 4464 = 70000.
TEST(WsFrameHeader, ReadsEveryLengthFormAndOpcode) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> in;
        bool fin;
        Opcode opcode;
        // Bytes before the payload: 2, 4 or 10 depending on the length form, as none of these
        // frames carries a mask key.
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
            // For the 16-bit case n runs from 0 to 3, so it covers empty input, a lone first byte,
            // and a length marker whose extra bytes are absent or half there.
            EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_frame_header(c.in.data(), n))) << n;
        }
    }
}

// Each input breaks one rule. 0xC2 is 0x80 + 0x40 + 2, where 0x40 is a reserved bit; 0x09 is a
// ping without the final bit; a second byte of 0x81 is the mask bit plus length 1. The close frame
// announces 126 bytes, one more than a control frame may carry.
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

// The sizes sit on both sides of each change of length form: 125 is the last that fits in 7 bits,
// 126 the first to need 16, 65535 the last of those and 65536 the first to need 64. Zero covers a
// frame that ends right after its mask key.
TEST(WsClientFrame, IsFinalMaskedAndDecodesBackToThePayload) {
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126},
                                   std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The cast keeps the low byte, and since 7 is odd the pattern repeats only after 256
            // bytes, so shifted or swapped bytes show up in the comparison.
            payload[i] = static_cast<char>(i * 7);
        }
        const auto frame = encode_client_frame(Opcode::Text, payload, mask);
        const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data());
        // Final bit 0x80 plus the text opcode 1.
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
        // The 4 is the mask key between length and payload. The parser saw a cleared mask bit, so
        // its header size leaves the key out: 126 bytes of payload give 4 + 4 + 126 = 134.
        ASSERT_EQ(frame.size(), h->header_size + 4 + size);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p[h->header_size + i], mask[i]);
        }
        std::string decoded(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // XOR with the same key byte both masks and unmasks, and the key index counts from the
            // start of the payload, not of the frame.
            decoded[i] = static_cast<char>(p[h->header_size + 4 + i] ^ mask[i % 4]);
        }
        EXPECT_EQ(decoded, payload);
    }
}

// ---- the message reader ----

using Kind = Event::Kind;

// Fixed so that client frames are the same on every run, with no zero byte, so a payload byte left
// masked always differs from the original.
constexpr Mask test_mask{0xA1, 0xB2, 0xC3, 0xD4};

// One frame as `from` sends it: masked when a client sends it; FIN cleared for a fragment that
// is not the last; `first_byte_bits` ORed into the first byte (reserved bits).
std::string frame(From from,
                  Opcode opcode,
                  std::string_view payload,
                  bool fin = true,
                  std::uint8_t first_byte_bits = 0) {
    std::string out;
    append_frame(out, opcode, payload,
                 from == From::Client ? std::optional<Mask>{test_mask} : std::nullopt);
    if (!fin) {
        // Clears only the top bit, the final flag, and leaves the opcode alone.
        out[0] = static_cast<char>(out[0] & 0x7F);
    }
    out[0] = static_cast<char>(out[0] | first_byte_bits);
    return out;
}

// An owned copy of what the reader reported. The reader's payload is a view, which would not
// survive the erase of the pending bytes in read_all.
struct Seen {
    Kind kind;
    std::string payload;  // or the error text

    bool operator==(const Seen&) const = default;
};

// Lets GoogleTest print events readably when two lists differ.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << static_cast<int>(s.kind) << ":" << s.payload;
}

// Feeds `wire` to a reader `step` bytes at a time (everything at once when 0), dropping what
// each event consumed, until the bytes run out or an error comes. An error is asked for again
// to check that it sticks.
std::vector<Seen> read_all(From from,
                           std::size_t message_max,
                           const std::string& wire,
                           std::size_t step = 0) {
    // One reader serves the whole run, because its state between calls, such as an unfinished
    // message or an earlier error, is part of what is tested.
    MessageReader reader{from, message_max};
    std::vector<std::uint8_t> pending;
    std::vector<Seen> seen;
    std::size_t fed = 0;
    while (fed < wire.size()) {
        // With step 7 and 10 bytes of wire the chunks are 7 and 3; with step 0 the outer loop runs
        // once.
        const auto n = step == 0 ? wire.size() : std::min(step, wire.size() - fed);
        pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                       wire.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        // One chunk can complete several frames, so the reader is drained until it asks for more
        // before anything else is fed.
        for (;;) {
            std::size_t consumed = 0;
            const auto event = reader.next(pending, consumed);
            // Nothing is consumed here, so the pending bytes stay as they are and are offered
            // again with the next chunk appended.
            if (event.kind == Kind::NeedMore) {
                EXPECT_EQ(consumed, 0u);
                break;
            }
            if (event.kind == Kind::Error) {
                EXPECT_EQ(consumed, 0u);
                seen.push_back({Kind::Error, event.error});
                const auto again = reader.next(pending, consumed);
                EXPECT_EQ(again.kind, Kind::Error);
                EXPECT_STREQ(again.error, event.error);
                // Bytes behind the error are left unread, so the check for leftovers below does
                // not apply to this path.
                return seen;
            }
            // An event that consumed nothing would leave the same bytes in front and this loop
            // could run forever.
            EXPECT_GT(consumed, 0u);
            // The payload has to be copied before the next line erases the bytes it may point
            // into.
            seen.push_back({event.kind, std::string{event.payload}});
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
    }
    // Reached only without an error; anything left would be a frame or message that never came out
    // as an event.
    EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left over";
    return seen;
}

constexpr auto S = From::Server;
constexpr auto C = From::Client;

std::string repeated(std::string_view frame_bytes, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) {
        out += frame_bytes;
    }
    return out;
}

// Bytes from one end of a connection, read with a message limit of `max`.
template <typename Expected>
struct ReaderCase {
    const char* name;
    // The sending end, which decides whether the reader must find its frames masked or unmasked.
    From from;
    std::size_t max;
    std::string wire;
    // A list of events in the table of accepted input, the error text in the table of refusals.
    Expected expected;
};

// Every way of cutting the bytes yields the same events.
void expect_events(From from,
                   std::size_t max,
                   const std::string& wire,
                   const std::vector<Seen>& events) {
    // Single bytes cut inside every header, length, mask key and payload. Steps of seven also mix
    // frames in one chunk: a server frame holding "abc" takes 5 bytes, so the first chunk carries
    // it whole plus the 2-byte header of the next.
    EXPECT_EQ(read_all(from, max, wire), events) << "all at once";
    EXPECT_EQ(read_all(from, max, wire, 1), events) << "a byte at a time";
    EXPECT_EQ(read_all(from, max, wire, 7), events) << "seven bytes at a time";
}

// A ping or pong between fragments is expected ahead of the message around it, because the message
// exists only once its final fragment arrives. In the case of the cut character neither half is
// valid UTF-8 alone, so a fragment must not be judged without its successor.
TEST(WsMessageReader, HandsOutMessagesAndControlFramesInOrder) {
    // Longer than 65535, so it needs the 64-bit length, while its first 300 bytes need the 16-bit
    // one.
    const std::string big(70000, 'b');
    // As long as the limit in the cases that use it, which shows that the limit is inclusive: 300
    // bytes pass at 300 and are refused at 299 in the next test.
    const std::string at_limit(300, 'L');
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it.
    const std::string bye = std::string{"\x03\xe8", 2} + "bye";  // status 1000 and a reason
    using O = Opcode;
    const ReaderCase<std::vector<Seen>> cases[] = {
        {"whole messages",
         S,
         64,
         frame(S, O::Binary, "abc") + frame(S, O::Text, "h\xc3\xa9"),
         {{Kind::Binary, "abc"}, {Kind::Text, "h\xc3\xa9"}}},
        {"empty messages",
         S,
         16,
         frame(S, O::Text, "") + frame(S, O::Binary, ""),
         {{Kind::Text, ""}, {Kind::Binary, ""}}},
        {"16- and 64-bit lengths",
         S,
         1 << 20,
         frame(S, O::Binary, big.substr(0, 300)) + frame(S, O::Binary, big),
         {{Kind::Binary, big.substr(0, 300)}, {Kind::Binary, big}}},
        {"control frames",
         S,
         16,
         frame(S, O::Ping, "p") + frame(S, O::Pong, "") + frame(S, O::Close, bye),
         {{Kind::Ping, "p"}, {Kind::Pong, ""}, {Kind::Close, bye}}},
        {"fragments with a ping between them",
         S,
         64,
         frame(S, O::Text, "hel", false) + frame(S, O::Continuation, "lo ", false)
             + frame(S, O::Ping, "between") + frame(S, O::Continuation, "world")
             + frame(S, O::Binary, "next"),
         {{Kind::Ping, "between"}, {Kind::Text, "hello world"}, {Kind::Binary, "next"}}},
        {"a character cut across fragments",
         S,
         16,
         frame(S, O::Text, "\xc3", false) + frame(S, O::Continuation, "\xa9"),
         {{Kind::Text, "\xc3\xa9"}}},
        {"masked client frames",
         C,
         2000,
         frame(C, O::Text, "{}") + frame(C, O::Binary, big.substr(0, 1000))
             + frame(C, O::Ping, "cp") + frame(C, O::Close, bye),
         {{Kind::Text, "{}"},
          {Kind::Binary, big.substr(0, 1000)},
          {Kind::Ping, "cp"},
          {Kind::Close, bye}}},
        {"masked fragments around a pong",
         C,
         16,
         frame(C, O::Binary, "ab", false) + frame(C, O::Pong, "q")
             + frame(C, O::Continuation, "cd", false) + frame(C, O::Continuation, "e"),
         {{Kind::Pong, "q"}, {Kind::Binary, "abcde"}}},
        {"a message at the limit",
         S,
         300,
         frame(S, O::Binary, at_limit),
         {{Kind::Binary, at_limit}}},
        {"a fragmented message at the limit",
         C,
         300,
         frame(C, O::Text, at_limit.substr(0, 100), false)
             + frame(C, O::Continuation, at_limit.substr(100)),
         {{Kind::Text, at_limit}}},
        {"binary is not checked for UTF-8",
         S,
         16,
         frame(S, O::Binary, "\xff\xfe"),
         {{Kind::Binary, "\xff\xfe"}}},
        {"events before an error still come out",
         S,
         16,
         frame(S, O::Binary, "ok") + frame(S, O::Ping, "") + frame(S, O::Text, "\xc0"),
         {{Kind::Binary, "ok"},
          {Kind::Ping, ""},
          {Kind::Error, "text message is not valid UTF-8"}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_events(c.from, c.max, c.wire, c.expected);
    }
}

// Mixing the two ends produces the masking errors: a frame built as the client's is read as the
// server's, and the reverse. Fragments count together, so 100 + 200 bytes break a limit of 299.
// The run of empty fragments adds up to 3 + 600 × 2 = 1203 bytes on the wire for one byte of
// payload, so it has to be refused for its headers, not its content.
TEST(WsMessageReader, RefusesWhatThePeerMayNotSend) {
    const std::string at_limit(300, 'L');
    using O = Opcode;
    const ReaderCase<const char*> cases[] = {
        {"one byte over the limit", S, 299, frame(S, O::Binary, at_limit),
         "message larger than allowed"},
        {"fragments one byte over the limit", C, 299,
         frame(C, O::Text, at_limit.substr(0, 100), false)
             + frame(C, O::Continuation, at_limit.substr(100)),
         "message larger than allowed"},
        {"reserved bits", S, 16, frame(S, O::Binary, "a", true, 0x40),
         "reserved bits set in a WebSocket frame"},
        {"unknown opcode", C, 16, frame(C, static_cast<O>(0x3), "a"), "unknown WebSocket opcode"},
        {"masked frame from the server", S, 16, frame(C, O::Binary, "a"),
         "masked frame from the server"},
        {"unmasked frame from the client", C, 16, frame(S, O::Text, "a"),
         "unmasked frame from the client"},
        {"fragmented ping", S, 16, frame(S, O::Ping, "", false),
         "fragmented or oversized WebSocket control frame"},
        {"ping over 125 bytes", C, 1000, frame(C, O::Ping, at_limit.substr(0, 126)),
         "fragmented or oversized WebSocket control frame"},
        {"length with the top bit set", S, 16, std::string{"\x82\x7f\x80\0\0\0\0\0\0\x01", 10},
         "WebSocket frame length out of range"},
        {"new message inside a fragmented one", S, 16,
         frame(S, O::Binary, "a", false) + frame(S, O::Text, "b"),
         "new message inside a fragmented one"},
        {"continuation without a message", C, 16, frame(C, O::Continuation, "a"),
         "continuation frame without a message"},
        {"text not UTF-8", S, 16, frame(S, O::Text, "\xff\xfe"), "text message is not valid UTF-8"},
        {"fragmented text not UTF-8", C, 16,
         frame(C, O::Text, "\xc3", false) + frame(C, O::Continuation, "("),
         "text message is not valid UTF-8"},
        {"empty fragments beyond twice the limit", S, 16,
         frame(S, O::Binary, "a", false) + repeated(frame(S, O::Continuation, "", false), 600),
         "fragmented message larger than allowed with its frame headers"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error must be the only event, so no part of a refused message may come out first,
        // however the bytes are cut.
        expect_events(c.from, c.max, c.wire, {{Kind::Error, c.expected}});
    }
}

// A whole message is a view of the caller's bytes, unmasked in place: nothing is copied.
TEST(WsMessageReader, HandsOutWholeMessagesInPlace) {
    // Both ends matter: a client's payload has to be unmasked by writing into the caller's buffer,
    // a server's can be viewed untouched.
    for (const auto from : {From::Server, From::Client}) {
        SCOPED_TRACE(from == From::Server ? "server" : "client");
        auto wire = frame(from, Opcode::Binary, "in place") + frame(from, Opcode::Text, "too");
        std::vector<std::uint8_t> bytes(wire.begin(), wire.end());
        MessageReader reader{from, 1024};
        std::size_t consumed = 0;
        const auto first = reader.next(bytes, consumed);
        ASSERT_EQ(first.kind, Kind::Binary);
        EXPECT_EQ(first.payload, "in place");
        const auto* start = reinterpret_cast<const char*>(bytes.data());
        // The bytes consumed are header plus payload, so stepping back by the payload size gives
        // its place in the buffer. For "in place" that is 10 - 8 = 2 from the server and 14 - 8 =
        // 6 from the client, whose header includes the 4-byte key.
        EXPECT_EQ(first.payload.data(), start + consumed - first.payload.size());
        // Skips the first frame with a subspan instead of erasing it, so the buffer does not move
        // and start stays comparable. The subspan is built from the old count before the call can
        // overwrite it.
        const auto second = reader.next(std::span{bytes}.subspan(consumed), consumed);
        ASSERT_EQ(second.kind, Kind::Text);
        EXPECT_EQ(second.payload, "too");
        // The second frame is the last thing in the buffer, so its payload must end where the
        // buffer does.
        EXPECT_EQ(second.payload.data() + second.payload.size(), start + bytes.size());
    }
}

// A caller that drops the held fragments of an unfinished message breaks the contract; the
// reader says so instead of reading past the bytes it was given.
TEST(WsMessageReader, RefusesBytesDroppedInsideAFragmentedMessage) {
    const auto wire = frame(From::Server, Opcode::Binary, "part", false);
    std::vector<std::uint8_t> bytes(wire.begin(), wire.end());
    MessageReader reader{From::Server, 1024};
    std::size_t consumed = 0;
    // All 6 bytes, a 2-byte header and "part", are held for the rest of the message, yet none are
    // reported as consumed, so the caller has to present them again.
    ASSERT_EQ(reader.next(bytes, consumed).kind, Kind::NeedMore);
    EXPECT_EQ(consumed, 0u);
    // Offers only the header of the held fragment, 2 of the 6 bytes the reader has already seen.
    const auto event = reader.next(std::span{bytes}.first(2), consumed);
    EXPECT_EQ(event.kind, Kind::Error);
}

}  // namespace
}  // namespace bookglass::net::ws
