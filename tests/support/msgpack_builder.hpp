// A tiny MessagePack writer for tests and benchmarks: values are built as byte vectors and
// nested by value, so a test reads like the message it sends. Encodes in the smallest form, as
// the relay does; `raw` gives any other byte sequence.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace bookglass::test {

struct Packed {
    std::vector<std::uint8_t> bytes;
};

namespace detail {

// Writes the low `bytes` bytes of v, most significant first, as MessagePack needs. Higher bytes
// are dropped, so callers pick a width that holds the value: 0x1234 with a width of 2 gives 12 34.
inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Writes the header of a string, binary, array or map. A fix_base of 0 means the type has no
// one-byte form, and a b8 of 0 that it has no 8-bit length; the forms are tried from the shortest
// up. For strings, length 31 gives bf, 32 gives d9 20 and 256 gives da 01 00.
inline void put_len(std::vector<std::uint8_t>& out,
                    std::size_t len,
                    std::uint8_t fix_base,
                    std::size_t fix_max,
                    std::uint8_t b8,
                    std::uint8_t b16,
                    std::uint8_t b32) {
    if (fix_base != 0 && len <= fix_max) {
        // The low bits of fix_base are clear for lengths up to fix_max, so the OR works as an
        // addition: an array of 3 is 0x90 | 3 = 0x93.
        out.push_back(static_cast<std::uint8_t>(fix_base | len));
    } else if (b8 != 0 && len <= 0xff) {
        out.push_back(b8);
        put_be(out, len, 1);
    } else if (len <= 0xffff) {
        // Arrays and maps come here from 16 entries on, since they pass 0 for b8: 16 items give dc
        // 00 10.
        out.push_back(b16);
        put_be(out, len, 2);
    } else {
        out.push_back(b32);
        put_be(out, len, 4);
    }
}

}  // namespace detail

inline Packed raw(std::initializer_list<std::uint8_t> bytes) {
    return Packed{std::vector<std::uint8_t>(bytes)};
}

inline Packed nil() {
    return raw({0xc0});
}

inline Packed boolean(bool v) {
    return raw({static_cast<std::uint8_t>(v ? 0xc3 : 0xc2)});
}

inline Packed u64(std::uint64_t v) {
    Packed p;
    if (v <= 0x7f) {
        p.bytes.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        p.bytes.push_back(0xcc);
        detail::put_be(p.bytes, v, 1);
    } else if (v <= 0xffff) {
        p.bytes.push_back(0xcd);
        detail::put_be(p.bytes, v, 2);
    } else if (v <= 0xffffffffu) {
        p.bytes.push_back(0xce);
        detail::put_be(p.bytes, v, 4);
    } else {
        p.bytes.push_back(0xcf);
        detail::put_be(p.bytes, v, 8);
    }
    return p;
}

// Non-negative values use the unsigned forms, as encoders normally do.
inline Packed i64(std::int64_t v) {
    if (v >= 0) {
        return u64(static_cast<std::uint64_t>(v));
    }
    Packed p;
    // The conversion keeps the two's complement bits, so put_be can cut them to width: -33 becomes
    // d0 df and -200 becomes d1 ff 38.
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        // From -32 to -1 the low byte alone is the encoding, e0 to ff.
        p.bytes.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= INT8_MIN) {
        p.bytes.push_back(0xd0);
        detail::put_be(p.bytes, u, 1);
    } else if (v >= INT16_MIN) {
        p.bytes.push_back(0xd1);
        detail::put_be(p.bytes, u, 2);
    } else if (v >= INT32_MIN) {
        p.bytes.push_back(0xd2);
        detail::put_be(p.bytes, u, 4);
    } else {
        p.bytes.push_back(0xd3);
        detail::put_be(p.bytes, u, 8);
    }
    return p;
}

inline Packed f64(double v) {
    // The inner braces make a vector holding one byte, the type byte, not a vector of 203 zeros.
    Packed p{{0xcb}};
    std::uint64_t bits = 0;
    // Copies the bit pattern, where a cast would convert the number: 1.0 is sent as cb 3f f0 and
    // six zero bytes.
    std::memcpy(&bits, &v, sizeof bits);
    detail::put_be(p.bytes, bits, 8);
    return p;
}

inline Packed f32(float v) {
    Packed p{{0xca}};
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    detail::put_be(p.bytes, bits, 4);
    return p;
}

inline Packed str(std::string_view s) {
    Packed p;
    detail::put_len(p.bytes, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
    p.bytes.insert(p.bytes.end(), s.begin(), s.end());
    return p;
}

inline Packed bin(std::string_view s) {
    Packed p;
    // The zeros for the fix form send even an empty value through the 8-bit form, as c4 00.
    detail::put_len(p.bytes, s.size(), 0, 0, 0xc4, 0xc5, 0xc6);
    p.bytes.insert(p.bytes.end(), s.begin(), s.end());
    return p;
}

inline Packed array(std::initializer_list<Packed> items) {
    Packed p;
    detail::put_len(p.bytes, items.size(), 0x90, 15, 0, 0xdc, 0xdd);
    for (const auto& item : items) {
        p.bytes.insert(p.bytes.end(), item.bytes.begin(), item.bytes.end());
    }
    return p;
}

inline Packed array(const std::vector<Packed>& items) {
    Packed p;
    detail::put_len(p.bytes, items.size(), 0x90, 15, 0, 0xdc, 0xdd);
    for (const auto& item : items) {
        p.bytes.insert(p.bytes.end(), item.bytes.begin(), item.bytes.end());
    }
    return p;
}

// A map with any keys.
inline Packed map_of(const std::vector<std::pair<Packed, Packed>>& entries) {
    Packed p;
    // The header counts pairs, not items: two entries give 0x82 followed by four values.
    detail::put_len(p.bytes, entries.size(), 0x80, 15, 0, 0xde, 0xdf);
    for (const auto& [key, value] : entries) {
        p.bytes.insert(p.bytes.end(), key.bytes.begin(), key.bytes.end());
        p.bytes.insert(p.bytes.end(), value.bytes.begin(), value.bytes.end());
    }
    return p;
}

using Members = std::vector<std::pair<std::string_view, Packed>>;

// A map with string keys, in the given order (duplicates kept, so tests can send them).
inline Packed map(const Members& members) {
    std::vector<std::pair<Packed, Packed>> entries;
    entries.reserve(members.size());
    for (const auto& [key, value] : members) {
        entries.emplace_back(str(key), value);
    }
    return map_of(entries);
}

}  // namespace bookglass::test
