/*
 * Turns the bytes of one MessagePack message into a typed envelope, or into an error text that
 * names the field or byte at fault. It makes two passes: a scan walks the whole map, checks that
 * each value is complete and notes where the known keys' values start, then the readers jump to
 * those places in the order the message type needs. That is why members may arrive in any order,
 * and why no reader may run before the scan has succeeded. Snapshot entries repeat the same two
 * steps one level further down. Cursor and error text are shared by the decoder's methods, and the
 * first failure ends the decoding.
 */
#include "relay/l2_decode.hpp"

#include <cstring>
#include <limits>

#include <msgpuck.h>
#include <utf8.h>

#include "core/format.hpp"

namespace bookglass::relay {

namespace {

// Every key any variant defines. A key that is not in the current variant is ignored like any
// unknown key, including when it repeats.
enum class Key : std::uint8_t {
    Seq,
    Type,
    Symbol,
    Position,
    Operation,
    Side,
    Price,
    Size,
    Exchange,
    Time,
    TotalVolume,
    Vwap,
    LongName,
    Category,
    Industry,
    Bids,
    Asks,
    Message,
    LimitUp,
    LimitDown,
    Indicator,
    Count,
    // Shares its value with Count, so it is one past the last real key: it has no name, no slot
    // and no bit, and must be filtered out before index is used on it.
    Unknown = Count,
};

constexpr std::size_t key_count = static_cast<std::size_t>(Key::Count);

// Must stay in the order of Key, since names are looked up by position: Key::Price is 6 and
// key_names[6] is "price". A name left out would still compile and leave an empty entry at the
// end, so error texts would name the wrong field.
constexpr std::array<std::string_view, key_count> key_names = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "category",
    "industry", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator"};

constexpr std::size_t index(Key key) {
    return static_cast<std::size_t>(key);
}

// Compares against a literal of known length: the compiler turns this into a few integer
// compares instead of a library call, which matters at millions of keys a second.
template <std::size_t N>
bool is(std::string_view k, const char (&literal)[N]) {
    // N counts the literal's closing zero byte, so "seq" has N = 4 and three bytes are compared.
    // Nothing here checks the length of k; a shorter k would be read past its end.
    return std::memcmp(k.data(), literal, N - 1) == 0;
}

// Requires: the length already matched (the switch), so `is` only compares the bytes.
Key classify_key(std::string_view k) {
    // Switch on the length first: most keys are rejected or found with one comparison.
    switch (k.size()) {
        // A new key needs its enum value, its name in key_names and a comparison under the case of
        // its exact length. Without the last it is classified as Unknown and its value is silently
        // ignored.
        case 3:
            return is(k, "seq") ? Key::Seq : Key::Unknown;
        case 4:
            if (is(k, "type")) {
                return Key::Type;
            }
            if (is(k, "side")) {
                return Key::Side;
            }
            if (is(k, "size")) {
                return Key::Size;
            }
            if (is(k, "time")) {
                return Key::Time;
            }
            if (is(k, "vwap")) {
                return Key::Vwap;
            }
            if (is(k, "bids")) {
                return Key::Bids;
            }
            return is(k, "asks") ? Key::Asks : Key::Unknown;
        case 5:
            return is(k, "price") ? Key::Price : Key::Unknown;
        case 6:
            return is(k, "symbol") ? Key::Symbol : Key::Unknown;
        case 7:
            return is(k, "message") ? Key::Message : Key::Unknown;
        case 8:
            if (is(k, "position")) {
                return Key::Position;
            }
            if (is(k, "exchange")) {
                return Key::Exchange;
            }
            if (is(k, "category")) {
                return Key::Category;
            }
            if (is(k, "industry")) {
                return Key::Industry;
            }
            return is(k, "limit_up") ? Key::LimitUp : Key::Unknown;
        case 9:
            if (is(k, "operation")) {
                return Key::Operation;
            }
            if (is(k, "long_name")) {
                return Key::LongName;
            }
            return is(k, "indicator") ? Key::Indicator : Key::Unknown;
        case 10:
            return is(k, "limit_down") ? Key::LimitDown : Key::Unknown;
        case 12:
            return is(k, "total_volume") ? Key::TotalVolume : Key::Unknown;
        default:
            return Key::Unknown;
    }
}

// Where each known key's value starts within one map, and which keys came more than once.
struct Slots {
    // Pointers into the input bytes, each at the first byte of a value; null means the key did not
    // occur. When a key repeats, the last value is the one kept.
    std::array<const char*, key_count> at{};
    // Only recorded during the scan, because whether a repeat is an error depends on the message
    // type, which may not have been read yet.
    std::uint32_t repeated = 0;  // bit per Key
};

// The repeated mask has 32 bits, and shifting 1u by 32 or more is undefined. The 21 keys of today
// use bits 0 to 20.
static_assert(key_count <= 32);

const char* type_name(std::uint8_t first) {
    // Has to come before mp_typeof, which would report this byte as an extension.
    if (first == 0xc1) {
        return "reserved byte 0xc1";
    }
    switch (mp_typeof(static_cast<char>(first))) {
        case MP_NIL:
            return "nil";
        // Both integer encodings get one name, since the sender's choice between them says nothing
        // about the field's meaning.
        case MP_UINT:
        case MP_INT:
            return "integer";
        case MP_STR:
            return "string";
        case MP_BIN:
            return "binary";
        case MP_ARRAY:
            return "array";
        case MP_MAP:
            return "map";
        case MP_BOOL:
            return "boolean";
        case MP_FLOAT:
        case MP_DOUBLE:
            return "float";
        case MP_EXT:
            return "extension";
    }
    return "unknown";
}

// Texts are nearly always ASCII; only others need the full UTF-8 check.
bool is_valid_text(std::string_view text) {
    // Collects the bits of all bytes without branching in the loop. The top bit ends up set
    // exactly when some byte is not ASCII; an empty text leaves 0 and counts as valid.
    unsigned char any_high = 0;
    for (const char c : text) {
        any_high |= static_cast<unsigned char>(c);
    }
    return (any_high & 0x80) == 0 || utf8::is_valid(text.begin(), text.end());
}

// Echoed input is cut short so a hostile tag cannot flood the log, without splitting a UTF-8
// sequence.
std::string quote_input(std::string_view text) {
    constexpr std::size_t max_echo = 64;
    if (text.size() <= max_echo) {
        return std::string{text};
    }
    // Steps back while the first byte to be dropped is a continuation byte. If a three-byte
    // character starts at offset 63, text[64] is a continuation, so cut becomes 63, where the lead
    // byte stops the loop, and the whole character is left out. Reading text[64] is in range
    // because the text is longer than 64 bytes here.
    std::size_t cut = max_echo;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return std::string{text.substr(0, cut)} + "...";
}

// A bounds-checked cursor over one envelope. Every read first checks the bytes it needs against
// `end_`; MsgPuck's decoders run only after that check, so truncated input is never over-read.
// Methods return false after storing the reason in `error_`.
class Decoder {
public:
    // Keeps only pointers, so the input must stay alive and unchanged while the decoder is used.
    Decoder(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool envelope(L2Envelope& out);

    // Moves the text out, so it is meant to be called once, after envelope has returned false.
    std::string take_error() { return std::move(error_); }

private:
    // Returns false so that a caller can store the reason and leave in one statement.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool truncated() { return fail("unexpected end of input"); }

    // Holds only while p_ is not past end_; beyond it the unsigned result would wrap to a huge
    // count.
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    // Needs at least one byte left; callers check left() first or stand on a value the scan has
    // already passed.
    std::uint8_t peek() const { return static_cast<std::uint8_t>(*p_); }

    // Reads a map header at nesting level `level`.
    bool map_header(std::size_t level, std::uint32_t& count, const char* what);
    bool array_header(std::size_t level, std::uint32_t& count, const char* what);
    // Reads a str or bin header and checks its body fits; leaves p_ at the body.
    bool raw_bytes(std::string_view& out);
    // Skips one value of any type; containers opened by it are at `level` and deeper.
    bool skip(std::size_t level);
    // Skips an extension value whose first byte is `first`.
    bool skip_extension(std::uint8_t first);
    // Walks the map whose header was just read, recording where known keys' values start.
    bool scan_map(std::uint32_t count, std::size_t level, Slots& slots);

    // The opposite sense of the other methods: true means a repeat was found and the error is
    // stored.
    bool repeated_any(const Slots& slots, std::initializer_list<Key> keys);
    bool require(const Slots& slots, Key key);

    // The slot readers below move p_ to the value of their key and leave it just behind that value
    // on success. A caller that still needs its old position must save it.
    bool read_text(const Slots& slots, Key key, std::string& out);
    bool read_number(const Slots& slots, Key key, double& out);
    bool read_i32(const Slots& slots, Key key, std::int32_t& out);
    bool read_i64(const Slots& slots, Key key, std::int64_t& out);
    bool read_u64(const Slots& slots, Key key, std::uint64_t& out);
    bool read_integer(Key key, bool& negative, std::uint64_t& magnitude);
    bool read_entries(const Slots& slots, Key key, std::vector<SnapshotEntry>& out);
    bool read_entry(SnapshotEntry& out);

    bool depth(const Slots& s, DepthMessage& out);
    bool trade(const Slots& s, TradeMessage& out);
    bool rt_volume(const Slots& s, RtVolumeMessage& out);
    bool contract_info(const Slots& s, ContractInfoMessage& out);
    bool snapshot(const Slots& s, SnapshotMessage& out);
    bool depth_status(const Slots& s, DepthStatusMessage& out);
    bool luld(const Slots& s, LuldMessage& out);

    // Names the type found by looking at the byte under p_, so it must be called before the value
    // is decoded.
    bool wrong_type(Key key, const char* expected) {
        return fail(fmt::format("invalid type for field `{}`: expected {}, found {}",
                                key_names[index(key)], expected, type_name(peek())));
    }

    const char* p_;
    const char* end_;
    std::string error_;
};

bool Decoder::map_header(std::size_t level, std::uint32_t& count, const char* what) {
    if (left() == 0) {
        return truncated();
    }
    // The type is settled before mp_check_map runs, because MsgPuck's check and decode functions
    // expect to stand on a value of their own type.
    if (mp_typeof(*p_) != MP_MAP) {
        return fail(
            fmt::format("invalid type: expected a map for {}, found {}", what, type_name(peek())));
    }
    // Levels count from 1 for the envelope. As skip calls itself once per level, this limit also
    // bounds the recursion, however deeply the input is nested.
    if (level > max_l2_nesting) {
        return fail(fmt::format("nesting deeper than {} levels", max_l2_nesting));
    }
    // The check functions return how many bytes are missing, so a positive result means a cut-off
    // header. Only the header is covered: the members may still be missing and are checked one by
    // one as they are walked.
    if (mp_check_map(p_, end_) > 0) {
        return truncated();
    }
    count = mp_decode_map(&p_);
    return true;
}

bool Decoder::array_header(std::size_t level, std::uint32_t& count, const char* what) {
    if (left() == 0) {
        return truncated();
    }
    if (mp_typeof(*p_) != MP_ARRAY) {
        return fail(fmt::format("invalid type: expected an array for {}, found {}", what,
                                type_name(peek())));
    }
    // Arrays count as levels just like maps, so alternating the two cannot get round the recursion
    // limit.
    if (level > max_l2_nesting) {
        return fail(fmt::format("nesting deeper than {} levels", max_l2_nesting));
    }
    if (mp_check_array(p_, end_) > 0) {
        return truncated();
    }
    count = mp_decode_array(&p_);
    return true;
}

bool Decoder::raw_bytes(std::string_view& out) {
    // Callers have checked there is a first byte of type MP_STR or MP_BIN. Keys and short texts
    // are fixstr (one header byte): read those without the general path.
    if (const auto first = peek(); (first & 0xe0) == 0xa0) {
        // The low five bits are the length: 0xa3 announces 3 bytes, and 31 is the longest text of
        // this form.
        const std::size_t fixed_len = first & 0x1f;
        // The subtraction cannot wrap, since the callers have made sure the header byte is there.
        if (left() - 1 < fixed_len) {
            return truncated();
        }
        out = std::string_view{p_ + 1, fixed_len};
        p_ += 1 + fixed_len;
        return true;
    }
    std::uint32_t len = 0;
    const char* body = nullptr;
    if (mp_typeof(*p_) == MP_STR) {
        // Checks that the length field is complete, not that the body is there.
        if (mp_check_strl(p_, end_) > 0) {
            return truncated();
        }
        // For a truncated body this can leave p_ beyond end_. The length check below then fails,
        // and after that no method may read on from p_.
        body = mp_decode_str(&p_, &len);
    } else {
        if (mp_check_binl(p_, end_) > 0) {
            return truncated();
        }
        body = mp_decode_bin(&p_, &len);
    }
    // mp_decode_* moved p_ past the body: check the body was really there.
    if (len > static_cast<std::size_t>(end_ - body)) {
        return truncated();
    }
    out = std::string_view{body, len};
    return true;
}

bool Decoder::skip_extension(std::uint8_t first) {
    // MsgPuck classifies the never-used byte 0xc1 as an extension; it is no value at all.
    if (first == 0xc1) {
        return fail("invalid MessagePack: reserved byte 0xc1");
    }
    std::size_t header = 0;
    std::size_t body = 0;
    if (first >= 0xd4 && first <= 0xd8) {
        header = 2;  // fixext: marker, type
        // The five markers stand for 1, 2, 4, 8 and 16 bytes: 0xd6 gives 1 << 2 = 4, so with its
        // header the value takes 6 bytes.
        body = std::size_t{1} << (first - 0xd4);
    } else {
        const std::size_t len_bytes = first == 0xc7 ? 1 : first == 0xc8 ? 2 : 4;
        header = 1 + len_bytes + 1;  // marker, length, type
        // The length field must be present in full before it is loaded. For 0xc7 followed by a
        // length of 5, the header is 3 bytes and the body 5, so p_ moves on by 8.
        if (left() < header) {
            return truncated();
        }
        const char* len_at = p_ + 1;
        body = len_bytes == 1   ? mp_load_u8(&len_at)
               : len_bytes == 2 ? mp_load_u16(&len_at)
                                : mp_load_u32(&len_at);
    }
    // The header is compared first so that left() - header cannot wrap. For the fixed-size forms
    // this is the first check of the header.
    if (left() < header || left() - header < body) {
        return truncated();
    }
    p_ += header + body;
    return true;
}

// Does the checking for the whole decoder as well as the skipping: a value it has passed is
// complete down to its innermost element. On success p_ stands on the byte after the value.
bool Decoder::skip(std::size_t level) {
    if (left() == 0) {
        return truncated();
    }
    const auto first = peek();
    // The common scalars first: small integers and doubles.
    if (first <= 0x7f) {
        // Bytes up to 0x7f are small integers that carry their value in the marker itself.
        ++p_;
        return true;
    }
    if (first == 0xcb) {
        // One marker byte and eight bytes of double.
        if (left() < 9) {
            return truncated();
        }
        p_ += 9;
        return true;
    }
    switch (mp_typeof(*p_)) {
        case MP_NIL:
        case MP_BOOL:
            ++p_;
            return true;
        case MP_UINT:
            if (mp_check_uint(p_, end_) > 0) {
                return truncated();
            }
            // The result is dropped; the call is made because it moves p_ past the value. The
            // other scalar cases do the same.
            mp_decode_uint(&p_);
            return true;
        case MP_INT:
            if (mp_check_int(p_, end_) > 0) {
                return truncated();
            }
            mp_decode_int(&p_);
            return true;
        case MP_FLOAT:
            if (mp_check_float(p_, end_) > 0) {
                return truncated();
            }
            mp_decode_float(&p_);
            return true;
        case MP_DOUBLE:
            if (mp_check_double(p_, end_) > 0) {
                return truncated();
            }
            mp_decode_double(&p_);
            return true;
        case MP_STR:
        case MP_BIN: {
            std::string_view ignored;
            return raw_bytes(ignored);
        }
        case MP_ARRAY: {
            std::uint32_t count = 0;
            if (!array_header(level, count, "a value")) {
                return false;
            }
            // Each element needs at least one byte, so a huge count on short input fails fast.
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!skip(level + 1)) {
                    return false;
                }
            }
            return true;
        }
        case MP_MAP: {
            std::uint32_t count = 0;
            if (!map_header(level, count, "a value")) {
                return false;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                // Each map entry is a key and a value, so two values are skipped per count, both
                // one level below the map.
                if (!skip(level + 1) || !skip(level + 1)) {
                    return false;
                }
            }
            return true;
        }
        case MP_EXT:
            return skip_extension(first);
    }
    return fail("invalid MessagePack");
}

// Expects p_ just behind the map's header and leaves it just behind the last value, which lets
// envelope detect trailing bytes and read_entry find the next entry. The slots are usable only
// when it returns true.
bool Decoder::scan_map(std::uint32_t count, std::size_t level, Slots& slots) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (left() == 0) {
            return truncated();
        }
        auto key = Key::Unknown;
        const auto kind = mp_typeof(*p_);
        // Binary keys are matched like string keys, because some encoders write text as raw bytes.
        if (kind == MP_STR || kind == MP_BIN) {
            std::string_view text;
            if (!raw_bytes(text)) {
                return false;
            }
            key = classify_key(text);
        } else if (!skip(level + 1)) {
            // Keys other than text can never name a member; they are ignored like unknown ones.
            return false;
        }
        // Unknown has no slot or bit, so it must not reach the index below.
        if (key != Key::Unknown) {
            auto& slot = slots.at[index(key)];
            // A filled slot means the key was seen earlier in this same map. Nested maps are
            // skipped whole, so their keys never touch these slots.
            if (slot != nullptr) {
                slots.repeated |= 1u << index(key);
            }
            slot = p_;
        }
        // Runs for known and unknown keys alike. It moves on to the next key and proves that the
        // value just recorded is complete, which the readers rely on when they decode without
        // further bounds checks.
        if (!skip(level + 1)) {
            return false;
        }
    }
    return true;
}

bool Decoder::repeated_any(const Slots& slots, std::initializer_list<Key> keys) {
    for (const auto key : keys) {
        if ((slots.repeated & (1u << index(key))) != 0) {
            // fail returns false, so it is negated to report that a repeat was found. With several
            // repeats, the first key in the caller's list is the one named.
            return !fail(fmt::format("duplicate field `{}`", key_names[index(key)]));
        }
    }
    return false;
}

bool Decoder::require(const Slots& slots, Key key) {
    // Only absence is caught here. A key whose value is nil counts as present and is refused later
    // by the reader as a wrong type.
    if (slots.at[index(key)] == nullptr) {
        return fail(fmt::format("missing field `{}`", key_names[index(key)]));
    }
    return true;
}

bool Decoder::read_text(const Slots& slots, Key key, std::string& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    const auto kind = mp_typeof(*p_);
    if (kind != MP_STR && kind != MP_BIN) {
        return wrong_type(key, "a string");
    }
    std::string_view text;
    if (!raw_bytes(text)) {
        return false;
    }
    if (!is_valid_text(text)) {
        return fail(fmt::format("invalid UTF-8 in field `{}`", key_names[index(key)]));
    }
    // Copies the bytes, so the decoded message does not depend on the input buffer.
    out.assign(text);
    return true;
}

bool Decoder::read_number(const Slots& slots, Key key, double& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    switch (mp_typeof(*p_)) {
        case MP_UINT:
            // Whole numbers are accepted where a double is wanted: a price sent as the integer 100
            // becomes 100.0. Integers beyond 2^53 may be rounded.
            out = static_cast<double>(mp_decode_uint(&p_));
            return true;
        case MP_INT:
            out = static_cast<double>(mp_decode_int(&p_));
            return true;
        case MP_FLOAT:
            out = static_cast<double>(mp_decode_float(&p_));
            return true;
        case MP_DOUBLE:
            out = mp_decode_double(&p_);
            return true;
        default:
            return wrong_type(key, "a number");
    }
}

// Values were bounds-checked when the map was scanned, so decoding here cannot over-read.
bool Decoder::read_integer(Key key, bool& negative, std::uint64_t& magnitude) {
    switch (mp_typeof(*p_)) {
        case MP_UINT:
            negative = false;
            magnitude = mp_decode_uint(&p_);
            return true;
        case MP_INT: {
            // The signed encodings may also carry non-negative values.
            const std::int64_t v = mp_decode_int(&p_);
            negative = v < 0;
            // Adding 1 before negating avoids overflow at the smallest int64. For -5 it computes 4
            // + 1 = 5; for -2^63 it computes (2^63 - 1) + 1 = 2^63, which only the unsigned type
            // can hold.
            magnitude =
                negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
            return true;
        }
        default:
            return wrong_type(key, "an integer");
    }
}

bool Decoder::read_i32(const Slots& slots, Key key, std::int32_t& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(key, negative, magnitude)) {
        return false;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // The negative side reaches one further: -2147483648 is accepted while 2147483648 is refused.
    if (negative ? magnitude > max + 1 : magnitude > max) {
        return fail(
            fmt::format("invalid value for field `{}`: integer {}{} out of range for a "
                        "signed 32-bit integer",
                        key_names[index(key)], negative ? "-" : "", magnitude));
    }
    // Negated as 64-bit because the magnitude 2147483648 does not fit a signed 32-bit integer
    // before the sign is applied.
    out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
    return true;
}

bool Decoder::read_i64(const Slots& slots, Key key, std::int64_t& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(key, negative, magnitude)) {
        return false;
    }
    // The negation further down stays in unsigned arithmetic: 5 becomes 2^64 - 5, which converts
    // to -5, and 2^63 becomes the smallest int64 without signed overflow.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && magnitude > max) {
        return fail(
            fmt::format("invalid value for field `{}`: integer {} out of range for a "
                        "signed 64-bit integer",
                        key_names[index(key)], magnitude));
    }
    // A negative magnitude came from an int64, so it always fits.
    out =
        negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool Decoder::read_u64(const Slots& slots, Key key, std::uint64_t& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(key, negative, magnitude)) {
        return false;
    }
    // Zero is never marked negative, so a zero sent in a signed encoding still passes.
    if (negative) {
        return fail(
            fmt::format("invalid value for field `{}`: negative integer -{}, expected an "
                        "unsigned integer",
                        key_names[index(key)], magnitude));
    }
    out = magnitude;
    return true;
}

bool Decoder::read_entry(SnapshotEntry& out) {
    // Entries sit inside the envelope map (level 1) and its array (level 2).
    constexpr std::size_t entry_level = 3;
    std::uint32_t count = 0;
    if (!map_header(entry_level, count, "a snapshot entry")) {
        return false;
    }
    Slots s;
    // The outer scan only skipped this map, so its keys are located now, in slots of their own.
    if (!scan_map(count, entry_level, s)) {
        return false;
    }
    // The readers below jump about inside the entry, in field order and not in input order. The
    // end of the entry is kept so that p_ can be put back there, where the next entry starts.
    const char* after = p_;
    if (repeated_any(s, {Key::Position, Key::Side, Key::Price, Key::Size, Key::Exchange})) {
        return false;
    }
    if (!read_i32(s, Key::Position, out.position) || !read_text(s, Key::Side, out.side)
        || !read_number(s, Key::Price, out.price) || !read_i64(s, Key::Size, out.size)) {
        return false;
    }
    // A missing exchange leaves the field as it was constructed; one that is present must be text,
    // so nil is an error.
    if (s.at[index(Key::Exchange)] != nullptr && !read_text(s, Key::Exchange, out.exchange)) {
        return false;
    }
    p_ = after;
    return true;
}

bool Decoder::read_entries(const Slots& slots, Key key, std::vector<SnapshotEntry>& out) {
    if (!require(slots, key)) {
        return false;
    }
    p_ = slots.at[index(key)];
    if (mp_typeof(*p_) != MP_ARRAY) {
        return wrong_type(key, "an array");
    }
    std::uint32_t count = 0;
    // Level 2 matches what the envelope's scan used for this value, so both passes apply the
    // nesting limit in the same way.
    if (!array_header(2, count, "snapshot entries")) {
        return false;
    }
    // The scan already proved every element is present, so the count is bounded by the input.
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are filled in place and read back to back, each starting where the last one left
        // p_. After a failure a half-filled entry stays in the vector, and the caller discards the
        // whole envelope.
        if (!read_entry(out.emplace_back())) {
            return false;
        }
    }
    return true;
}

bool Decoder::depth(const Slots& s, DepthMessage& out) {
    // Lists only the fields this message type uses. A repeated vwap in a depth message is
    // therefore ignored, while a repeated price rejects it before anything is read.
    if (repeated_any(s, {Key::Symbol, Key::Position, Key::Operation, Key::Side, Key::Price,
                         Key::Size, Key::Exchange})) {
        return false;
    }
    if (!read_text(s, Key::Symbol, out.symbol) || !read_i32(s, Key::Position, out.position)
        || !read_i32(s, Key::Operation, out.operation) || !read_text(s, Key::Side, out.side)
        || !read_number(s, Key::Price, out.price) || !read_i64(s, Key::Size, out.size)) {
        return false;
    }
    return s.at[index(Key::Exchange)] == nullptr || read_text(s, Key::Exchange, out.exchange);
}

bool Decoder::trade(const Slots& s, TradeMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::Time, Key::Price, Key::Size, Key::Exchange})) {
        return false;
    }
    // The time is kept as the text received; only its UTF-8 is checked, not its format.
    if (!read_text(s, Key::Symbol, out.symbol) || !read_text(s, Key::Time, out.time)
        || !read_number(s, Key::Price, out.price) || !read_i64(s, Key::Size, out.size)) {
        return false;
    }
    return s.at[index(Key::Exchange)] == nullptr || read_text(s, Key::Exchange, out.exchange);
}

bool Decoder::rt_volume(const Slots& s, RtVolumeMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::TotalVolume, Key::Vwap})) {
        return false;
    }
    // Total volume is read as a double, unlike the integer sizes of depth and trade, so a
    // fractional value is accepted.
    return read_text(s, Key::Symbol, out.symbol)
           && read_number(s, Key::TotalVolume, out.total_volume)
           && read_number(s, Key::Vwap, out.vwap);
}

bool Decoder::contract_info(const Slots& s, ContractInfoMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::LongName, Key::Category, Key::Industry})) {
        return false;
    }
    return read_text(s, Key::Symbol, out.symbol) && read_text(s, Key::LongName, out.long_name)
           && read_text(s, Key::Category, out.category)
           && read_text(s, Key::Industry, out.industry);
}

bool Decoder::snapshot(const Slots& s, SnapshotMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::Bids, Key::Asks})) {
        return false;
    }
    // Both sides must be present, but either may be an empty array, which gives an empty vector.
    return read_text(s, Key::Symbol, out.symbol) && read_entries(s, Key::Bids, out.bids)
           && read_entries(s, Key::Asks, out.asks);
}

bool Decoder::depth_status(const Slots& s, DepthStatusMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::Message})) {
        return false;
    }
    return read_text(s, Key::Symbol, out.symbol) && read_text(s, Key::Message, out.message);
}

bool Decoder::luld(const Slots& s, LuldMessage& out) {
    if (repeated_any(s, {Key::Symbol, Key::LimitUp, Key::LimitDown, Key::Indicator})) {
        return false;
    }
    if (!read_text(s, Key::Symbol, out.symbol) || !read_number(s, Key::LimitUp, out.limit_up)
        || !read_number(s, Key::LimitDown, out.limit_down)) {
        return false;
    }
    const char* indicator = s.at[index(Key::Indicator)];
    // Nil and a missing key both leave the indicator unset, whereas nil for an exchange is a type
    // error.
    if (indicator == nullptr || mp_typeof(*indicator) == MP_NIL) {
        return true;
    }
    return read_text(s, Key::Indicator, out.indicator.emplace());
}

bool Decoder::envelope(L2Envelope& out) {
    std::uint32_t count = 0;
    if (!map_header(1, count, "the envelope")) {
        return false;
    }
    Slots s;
    // Runs over the complete envelope before any field is looked at, so truncated input is
    // reported as such even when a field is also missing or repeated.
    if (!scan_map(count, 1, s)) {
        return false;
    }
    // One binary message carries exactly one envelope; anything after it means a framing fault.
    if (p_ != end_) {
        return fail(fmt::format("{} trailing bytes after the envelope", left()));
    }
    if (repeated_any(s, {Key::Seq, Key::Type})) {
        return false;
    }
    // Read before the type, so a bad sequence number is reported even for a message of unknown
    // type.
    if (!read_u64(s, Key::Seq, out.seq)) {
        return false;
    }
    if (!require(s, Key::Type)) {
        return false;
    }
    p_ = s.at[index(Key::Type)];
    const auto kind = mp_typeof(*p_);
    if (kind != MP_STR && kind != MP_BIN) {
        return wrong_type(Key::Type, "a string");
    }
    std::string_view tag_text;
    if (!raw_bytes(tag_text)) {
        return false;
    }
    if (!is_valid_text(tag_text)) {
        return fail("invalid UTF-8 in field `type`");
    }
    // Starts one past the last tag, a value that no match can produce; if it is still there after
    // the loop, the switch falls to its default and reports the unknown type.
    std::size_t variant = l2_message_tags.size();
    for (std::size_t i = 0; i < l2_message_tags.size(); ++i) {
        if (tag_text == l2_message_tags[i]) {
            variant = i;
            break;
        }
    }
    // The case numbers are positions in l2_message_tags. Reordering that list without these cases
    // would decode messages as the wrong type.
    switch (variant) {
        case 0:
            // A fresh envelope already holds an empty Depth, the most common variant.
            return depth(s, std::holds_alternative<DepthMessage>(out.message)
                                ? std::get<DepthMessage>(out.message)
                                : out.message.emplace<DepthMessage>());
        case 1:
            return trade(s, out.message.emplace<TradeMessage>());
        case 2:
            return rt_volume(s, out.message.emplace<RtVolumeMessage>());
        case 3:
            return contract_info(s, out.message.emplace<ContractInfoMessage>());
        case 4:
            return snapshot(s, out.message.emplace<SnapshotMessage>());
        case 5:
            return depth_status(s, out.message.emplace<DepthStatusMessage>());
        case 6:
            return luld(s, out.message.emplace<LuldMessage>());
        default:
            return fail(
                fmt::format("unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, "
                            "`contract_info`, `snapshot`, `depth_status`, `luld`",
                            quote_input(tag_text)));
    }
}

}  // namespace

Result<L2Envelope> decode_l2_envelope(std::span<const std::uint8_t> bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    Decoder decoder{begin, begin + bytes.size()};
    // Decoded in place and returned by name on every path, so the envelope is never moved.
    Result<L2Envelope> result{L2Envelope{}};
    // Empty input has begin equal to end and fails at the first header with "unexpected end of
    // input". On failure the error replaces the envelope, so a caller never sees partly filled
    // fields.
    if (!decoder.envelope(*result)) {
        result = Error{decoder.take_error()};
    }
    return result;
}

}  // namespace bookglass::relay
