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

// The reference's AAPL contract at 187, and the same contract as older servers lay it out.
inline std::vector<std::string> aapl_contract_data(int sv) {
    std::vector<std::string> f{"10"};
    if (sv < 164) {
        f.push_back("8");
    }
    for (const char* s : {"4001", "AAPL", "STK", ""}) {
        f.emplace_back(s);
    }
    if (sv >= 182) {
        f.emplace_back("");
    }
    for (const char* s : {"0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01"}) {
        f.emplace_back(s);
    }
    if (sv >= 110 && sv < 164) {
        f.emplace_back("1");
    }
    for (const char* s : {"",
                          "ACTIVETIM,AD,WHATIF",
                          "SMART,AMEX,NYSE",
                          "1",
                          "0",
                          "APPLE INC",
                          "NASDAQ",
                          "",
                          "Technology",
                          "Computers",
                          "Computers",
                          "US/Eastern",
                          "20261215:0400-20261215:2000",
                          "20261215:0930-20261215:1600",
                          "",
                          "",
                          "1",
                          "ISIN",
                          "US0378331005",
                          "1",
                          "",
                          "",
                          "26,26",
                          ""}) {
        f.emplace_back(s);
    }
    if (sv >= 152) {
        f.emplace_back("COMMON");
    }
    if (sv == 163) {
        f.emplace_back("0.0001");
    }
    if (sv >= 164) {
        for (const char* s : {"0.0001", "0.0001", "100"}) {
            f.emplace_back(s);
        }
    }
    if (sv >= 186) {
        f.emplace_back("0");
    }
    return f;
}

}  // namespace bookglass::tws::testing
