// A strict MessagePack reader, independent of the client's decoder, and the relay's envelope
// rules as the simulator's tests check them: every byte the simulator writes is read back by this
// reader, never by the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/book.hpp"

namespace bookglass::simtest {

struct Mp {
    enum class Type { Nil, Bool, Uint, Int, Float, Str, Array, Map };
    Type type = Type::Nil;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    bool b = false;
    std::string s;
    std::vector<Mp> items;
    std::vector<std::pair<std::string, Mp>> members;  // in wire order

    const Mp* get(std::string_view key) const {
        for (const auto& [k, v] : members) {
            if (k == key) {
                return &v;
            }
        }
        return nullptr;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : members) {
            out.push_back(k);
        }
        return out;
    }
};

std::optional<Mp> decode_mp(std::string_view bytes);

// A valid envelope: a flat map, "seq" first, a known "type" second, exactly that type's keys in
// the relay's order, each value of the type the client's decoder demands.
::testing::AssertionResult is_valid_envelope(const Mp& env);

// The depth records an envelope stands for: one per depth message, one per snapshot row.
std::vector<DepthUpdate> depth_rows(const Mp& env);

void expect_same_rows(const BookSide& actual, const BookSide& expected);
void expect_same_ladder(const std::vector<AggregatedLevel>& a,
                        const std::vector<AggregatedLevel>& b);
std::optional<double> best(const BookSide& rows, bool highest);

}  // namespace bookglass::simtest
