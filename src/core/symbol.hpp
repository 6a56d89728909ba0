// What a stock symbol may hold, for the command line and the symbol prompt alike: US tickers
// with their share-class and venue marks (BRK.B, BF-B, BRK/A). Anything else would only be sent
// to the relay or the TWS to be refused there, or worse, shown back raw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace bookglass {

inline constexpr std::size_t symbol_max_chars = 10;

constexpr bool is_symbol_char(char32_t ch) {
    return (ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z') || (ch >= U'0' && ch <= U'9')
           || ch == U'.' || ch == U'-' || ch == U'/';
}

constexpr bool is_valid_symbol(std::string_view symbol) {
    return !symbol.empty() && symbol.size() <= symbol_max_chars
           && std::all_of(symbol.begin(), symbol.end(),
                          [](char c) { return is_symbol_char(static_cast<unsigned char>(c)); });
}

}  // namespace bookglass
