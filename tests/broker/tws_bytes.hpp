// Byte helpers shared by the TWS codec and client tests: the reference conversations are written
// as hex dumps, messages as field lists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bookglass::tws::testing {

// "00 00 00 06 39 00" -> the bytes.
inline std::string from_hex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        }
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// The payload of a field list: every field followed by NUL.
inline std::string payload(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

// A whole frame: 4-byte big-endian length, then the payload.
inline std::string frame(const std::vector<std::string>& fields) {
    const auto body = payload(fields);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xFF);
    }
    return out + body;
}

// The fields of a frame's payload (the length prefix skipped), without the empty tail.
inline std::vector<std::string> fields_of(std::string_view frame) {
    std::vector<std::string> out;
    auto rest = frame.substr(4);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        out.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    return out;
}

}  // namespace bookglass::tws::testing
