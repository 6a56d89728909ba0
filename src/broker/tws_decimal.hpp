// Exact decimals as the TWS API writes sizes and volumes, and the quoting of a received field in
// an error text, which the rest of the codec uses too. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bookglass::tws {

// A field quoted in an error text: short (its first 24 characters), printable.
std::string quote_field(std::string_view text);

// An exact decimal from the wire (sizes, volumes): mantissa × 10^exponent, normalised so that
// equal values compare equal. The unset markers (empty, INT_MAX, LONG_MAX, DBL_MAX) give an
// unset value. Up to 18 significant digits are kept exactly (the TWS sends at most 16).
class Decimal {
public:
    Decimal() = default;  // unset

    static Decimal of(std::int64_t mantissa, std::int32_t exponent = 0);

    // Optional sign, digits with an optional point, optional exponent ("300", "0.0001", "1.5E3").
    static Result<Decimal> parse(std::string_view text);

    bool is_set() const { return is_set_; }

    std::int64_t mantissa() const { return mantissa_; }

    std::int32_t exponent() const { return exponent_; }

    // The nearest double; 0.0 when unset.
    double to_double() const;

    // A share count: the fraction dropped towards zero, values beyond the int64 range clamped to
    // its ends, unset gives 0 (the same rule as saturating_size, without a detour via double).
    std::int64_t shares() const;

    // Plain decimal text ("300", "0.0001", "-1.5"), exponent form for very large or small
    // values, empty when unset.
    std::string to_string() const;

    friend bool operator==(const Decimal&, const Decimal&) = default;

private:
    std::int64_t mantissa_ = 0;
    std::int32_t exponent_ = 0;
    bool is_set_ = false;
};

}  // namespace bookglass::tws
