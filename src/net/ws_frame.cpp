/*
 * Turns received bytes into WebSocket frames and messages, and writes single frames the other way.
 * MessageReader::next takes one header at a time from parse_frame_header, unmasks the payload
 * where it lies, then hands out a view of the caller's bytes or gathers fragments in message_.
 * held_ links one call to the next: it counts the bytes at the front of the span that are already
 * in message_, so the caller has to pass the unconsumed bytes again with new ones behind them. The
 * first error is kept in error_ and ends the reader's work. append_frame is the writing side and
 * does not fragment.
 */
#include "net/ws_frame.hpp"

#include <limits>

#include <gnutls/crypto.h>
#include <openssl/evp.h>
#include <utf8.h>

namespace bookglass::net::ws {

namespace {

// XOR undoes itself, so a second run over the same bytes would mask them again. next() therefore
// calls this once the whole payload has arrived, and then either reports the frame consumed,
// counts it in held_ or fails for good.
void unmask(std::uint8_t* payload, std::size_t size, const Mask& mask) {
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] ^= mask[i % 4];
    }
}

bool valid_utf8(std::string_view text) {
    return utf8::is_valid(text.begin(), text.end());
}

std::string_view as_text(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

Event::Kind data_kind(Opcode opcode) {
    return opcode == Opcode::Text ? Event::Kind::Text : Event::Kind::Binary;
}

// The default branch stands for Close: parse_frame_header has already refused the other opcodes
// that is_control would accept.
Event::Kind control_kind(Opcode opcode) {
    switch (opcode) {
        case Opcode::Ping:
            return Event::Kind::Ping;
        case Opcode::Pong:
            return Event::Kind::Pong;
        default:
            return Event::Kind::Close;
    }
}

}  // namespace

// Errors visible in the first two bytes are reported before waiting for the rest of the header.
// NeedMore leaves nothing behind, so the caller simply calls again from the same start with more
// bytes.
HeaderResult parse_frame_header(const std::uint8_t* bytes, std::size_t size, From from) {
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
    const bool masked = (b1 & 0x80) != 0;
    if (from == From::Server && masked) {
        return FrameError{"masked frame from the server"};
    }
    if (from == From::Client && !masked) {
        return FrameError{"unmasked frame from the client"};
    }
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.opcode = static_cast<Opcode>(op);
    // Seven bits hold lengths up to 125; 126 and 127 announce a two-byte or eight-byte length,
    // high byte first. With 126 followed by 01 00, the payload is 256 bytes and the header so far
    // is 4.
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
    // The mask follows the length, so header_size is at this point the mask's offset. After a
    // two-byte length it is read from bytes 4 to 7 and header_size becomes 8.
    if (masked) {
        if (size < h.header_size + 4) {
            return NeedMore{};
        }
        Mask mask{};
        for (std::size_t i = 0; i < 4; ++i) {
            mask[i] = bytes[h.header_size + i];
        }
        h.mask = mask;
        h.header_size += 4;
    }
    return h;
}

MessageReader::MessageReader(From from, std::size_t message_max)
    : from_(from), message_max_(message_max) {}

Event MessageReader::fail(const char* why) {
    error_ = why;
    return Event{Event::Kind::Error, {}, why};
}

Event MessageReader::next(std::span<std::uint8_t> bytes, std::size_t& consumed) {
    consumed = 0;
    if (error_ != nullptr) {
        return Event{Event::Kind::Error, {}, error_};
    }
    // Checked before subspan, which has undefined behaviour when its offset lies past the end.
    if (bytes.size() < held_) {
        return fail("bytes of a fragmented message were dropped before it ended");
    }
    // Empty continuation frames cost a peer nothing, yet each one stays in the caller's buffer
    // until the message ends; this bounds that buffer.
    const std::size_t held_max = message_max_ > std::numeric_limits<std::size_t>::max() / 2
                                     ? std::numeric_limits<std::size_t>::max()
                                     : 2 * message_max_ + 1024;
    // One pass takes one frame. The loop goes round only after a fragment that is not the last, so
    // a single call can gather several fragments that arrived together.
    for (;;) {
        const auto rest = bytes.subspan(held_);
        const auto header = parse_frame_header(rest.data(), rest.size(), from_);
        if (std::holds_alternative<NeedMore>(header)) {
            return Event{};
        }
        if (const auto* bad = std::get_if<FrameError>(&header)) {
            return fail(bad->message);
        }
        const auto& h = std::get<FrameHeader>(header);
        // The subtraction cannot wrap, because message_ has passed this same check at each append.
        // With a limit of 1000 and 700 bytes gathered, a continuation of 301 is refused from its
        // header alone. The limit also makes the cast to size_t below lossless.
        if (h.payload_size > message_max_
            || (in_message_ && h.opcode == Opcode::Continuation
                && h.payload_size > message_max_ - message_.size())) {
            return fail("message larger than allowed");
        }
        const auto size = static_cast<std::size_t>(h.payload_size);
        // Nothing has been changed for this frame yet, so its header can be parsed again on the
        // next call. Subtracting on the left keeps a huge length from overflowing a sum.
        if (rest.size() - h.header_size < size) {
            return Event{};
        }
        std::uint8_t* payload = rest.data() + h.header_size;
        if (h.mask) {
            unmask(payload, size, *h.mask);
        }
        const std::size_t frame_size = h.header_size + size;
        // The fragments in front are already copied into message_, so they are released together
        // with the control frame: 50 held bytes and a 6-byte ping give 56 consumed. in_message_
        // stays set, and the message goes on at the front of the caller's next span.
        if (is_control(h.opcode)) {
            consumed = held_ + frame_size;
            held_ = 0;
            return Event{control_kind(h.opcode), as_text(payload, size)};
        }
        if (h.opcode != Opcode::Continuation) {
            if (in_message_) {
                return fail("new message inside a fragmented one");
            }
            // Outside a fragmented message held_ is 0, so the frame's own size is all there is to
            // report.
            if (h.fin) {
                if (h.opcode == Opcode::Text && !valid_utf8(as_text(payload, size))) {
                    return fail("text message is not valid UTF-8");
                }
                consumed = frame_size;
                return Event{data_kind(h.opcode), as_text(payload, size)};
            }
            in_message_ = true;
            message_opcode_ = h.opcode;
            message_.clear();
        } else if (!in_message_) {
            return fail("continuation frame without a message");
        }
        message_.append(as_text(payload, size));
        held_ += frame_size;
        // The final fragment skips this bound because it releases the held bytes at once.
        if (!h.fin) {
            if (held_ > held_max) {
                return fail("fragmented message larger than allowed with its frame headers");
            }
            continue;
        }
        // UTF-8 is checked over the joined text, since a character may be split between two
        // fragments.
        if (message_opcode_ == Opcode::Text && !valid_utf8(message_)) {
            return fail("text message is not valid UTF-8");
        }
        in_message_ = false;
        consumed = held_;
        held_ = 0;
        return Event{data_kind(message_opcode_), message_};
    }
}

void append_frame(std::string& out,
                  Opcode opcode,
                  std::string_view payload,
                  const std::optional<Mask>& mask) {
    const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    // The receiver expects the length form to match the size: 125 fits the second byte, 126 needs
    // two more bytes (00 7E), and 70000 needs eight, ending in 01 11 70.
    if (n < 126) {
        out.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((n >> shift) & 0xFF));
        }
    }
    if (!mask) {
        out.append(payload);
        return;
    }
    for (const auto m : *mask) {
        out.push_back(static_cast<char>(m));
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]));
    }
}

std::string encode_client_frame(Opcode opcode, std::string_view payload, Mask mask) {
    std::string out;
    // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of mask.
    out.reserve(payload.size() + 14);
    append_frame(out, opcode, payload, mask);
    return out;
}

// SHA-1 from GnuTLS, which the QUIC side has set up anyway: OpenSSL's digests would first load
// its configuration and providers, 3 MB more resident for one hash per connection.
std::string websocket_accept(std::string_view client_key) {
    std::string input{client_key};
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // fixed by RFC 6455
    constexpr std::size_t sha1_size = 20;
    std::array<unsigned char, sha1_size> digest{};
    (void)gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest.data());
    // Base64 turns each started group of 3 bytes into 4 characters, so 20 bytes give 28. The extra
    // byte is for the terminating NUL that EVP_EncodeBlock writes but leaves out of its count.
    std::array<unsigned char, 4 * ((sha1_size + 2) / 3) + 1> encoded{};
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string{reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)};
}

}  // namespace bookglass::net::ws
