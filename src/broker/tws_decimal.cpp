/*
 * Turns number text from the TWS wire into exact base-ten values and back out as a double, a whole
 * share count or plain text. Parsing collects digits into an integer mantissa and tracks the power
 * of ten beside it, then hands both to the normalising factory, which the defaulted equality
 * relies on. The conversions read those stored parts, and each treats an unset value as its own
 * case. Bad input comes back as an error that quotes a shortened copy of the field.
 */
#include "broker/tws_decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/format.hpp"

namespace bookglass::tws {

namespace {

// The entry at index n is 10^n. The table stops at 10^18 because 10^19 no longer fits an int64, so
// its size doubles as the first exponent that needs separate handling in shares().
constexpr std::array<std::int64_t, 19> powers_of_ten = {1LL,
                                                        10LL,
                                                        100LL,
                                                        1000LL,
                                                        10000LL,
                                                        100000LL,
                                                        1000000LL,
                                                        10000000LL,
                                                        100000000LL,
                                                        1000000000LL,
                                                        10000000000LL,
                                                        100000000000LL,
                                                        1000000000000LL,
                                                        10000000000000LL,
                                                        100000000000000LL,
                                                        1000000000000000LL,
                                                        10000000000000000LL,
                                                        100000000000000000LL,
                                                        1000000000000000000LL};

// Every 18-digit number fits an int64, so parse can multiply by ten and add a digit without an
// overflow check.
constexpr int max_decimal_digits = 18;
// Far beyond any value a double or a share count can hold, and small enough that exponent
// arithmetic never overflows an int32.
constexpr std::int32_t max_decimal_exponent = 100000;

}  // namespace

std::string quote_field(std::string_view text) {
    constexpr std::size_t limit = 24;
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Replacement is per byte, so a two-byte UTF-8 character shows as two question marks.
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (text.size() > limit) {
        out += "...";
    }
    out += "'";
    return out;
}

// Moves trailing zeros from the mantissa into the exponent, so 1500 with exponent -2 and 15 with
// exponent 0 are stored alike. Member-wise equality depends on this.
Decimal Decimal::of(std::int64_t mantissa, std::int32_t exponent) {
    Decimal d;
    d.is_set_ = true;
    while (mantissa != 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        ++exponent;
    }
    d.mantissa_ = mantissa;
    // Zero has no trailing digit to stop at, so its exponent is forced to 0; otherwise "0" and
    // "0.00" would compare unequal.
    d.exponent_ = mantissa == 0 ? 0 : exponent;
    return d;
}

Result<Decimal> Decimal::parse(std::string_view text) {
    // The unset markers of the official clients: INT_MAX, LONG_MAX (Decimal.INVALID_VALUE) and
    // DBL_MAX as Java prints it.
    if (text.empty() || text == "2147483647" || text == "9223372036854775807"
        || text == "1.7976931348623157E308" || text == "1.7976931348623157e308") {
        // Unset is a successful result, not an error. The markers match as whole text, so
        // "2147483647.0" is still read as a number.
        return Decimal{};
    }
    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '-' || text[i] == '+') {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t mantissa = 0;
    std::int64_t exponent = 0;
    int digits = 0;  // significant digits kept in the mantissa
    bool any_digit = false;
    bool in_fraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !in_fraction) {
            in_fraction = true;
            continue;
        }
        if (c < '0' || c > '9') {
            break;
        }
        any_digit = true;
        const int d = c - '0';
        // Leading zeros use up no significant digits, but those after the point still shift the
        // value: "0.0001" reaches the 1 with exponent -3 and ends as 1 with exponent -4.
        if (mantissa == 0 && d == 0) {
            exponent -= in_fraction ? 1 : 0;
            continue;
        }
        if (digits < max_decimal_digits) {
            mantissa = mantissa * 10 + d;
            ++digits;
            exponent -= in_fraction ? 1 : 0;
        } else if (d == 0) {
            // With the mantissa full, a further zero is still exact: before the point it raises
            // the exponent, after it nothing changes. A nonzero digit would be lost, so it is
            // refused instead of rounded.
            exponent += in_fraction ? 0 : 1;
        } else {
            return Error{fmt::format("{} has more than {} significant digits", quote_field(text),
                                     max_decimal_digits)};
        }
    }
    if (!any_digit) {
        return Error{fmt::format("{} is not a decimal number", quote_field(text))};
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        int power = 0;
        const auto* first = text.data() + i;
        const auto* last = text.data() + text.size();
        // std::from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
        if (first != last && *first == '+') {
            ++first;
        }
        const auto [end, ec] = std::from_chars(first, last, power);
        if (ec != std::errc{} || end != last || std::abs(power) > max_decimal_exponent) {
            return Error{fmt::format("{} has a malformed exponent", quote_field(text))};
        }
        exponent += power;
        i = text.size();
    }
    // Catches whatever stopped the digit loop, such as a second point or trailing letters.
    if (i != text.size()) {
        return Error{fmt::format("{} is not a decimal number", quote_field(text))};
    }
    // The written exponent and the digit shifts are summed in 64 bits and checked before
    // narrowing. A zero mantissa is exempt because its exponent is discarded anyway.
    if (mantissa != 0 && std::abs(exponent) > max_decimal_exponent) {
        return Error{fmt::format("{} is out of range", quote_field(text))};
    }
    return of(negative ? -mantissa : mantissa, static_cast<std::int32_t>(exponent));
}

double Decimal::to_double() const {
    if (!is_set_) {
        return 0.0;
    }
    // Exact operands give a correctly rounded result; everything else goes through the
    // correctly rounded text conversion.
    constexpr std::int64_t exact_limit = std::int64_t{1} << 53;
    // 10^22 is the largest power of ten a double holds exactly, so within these bounds a single
    // multiplication or division does the only rounding.
    if (exponent_ >= -22 && exponent_ <= 22 && std::abs(mantissa_) < exact_limit) {
        const double p = std::pow(10.0, std::abs(exponent_));
        return exponent_ >= 0 ? static_cast<double>(mantissa_) * p
                              : static_cast<double>(mantissa_) / p;
    }
    const auto text = fmt::format("{}e{}", mantissa_, exponent_);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    // On this error from_chars leaves the value untouched, so the exponent's sign tells overflow
    // from underflow: huge values become a signed infinity, tiny ones a signed zero.
    if (ec == std::errc::result_out_of_range) {
        if (exponent_ > 0) {
            return mantissa_ < 0 ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
        }
        return mantissa_ < 0 ? -0.0 : 0.0;
    }
    return value;
}

std::int64_t Decimal::shares() const {
    if (!is_set_ || mantissa_ == 0) {
        return 0;
    }
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (exponent_ < 0) {
        // No int64 reaches 10^19, so dividing by that or more leaves no whole share, and the table
        // has no entry for it.
        if (-exponent_ >= static_cast<std::int32_t>(powers_of_ten.size())) {
            return 0;  // |mantissa| < 10^18
        }
        return mantissa_ / powers_of_ten[static_cast<std::size_t>(-exponent_)];
    }
    if (exponent_ >= static_cast<std::int32_t>(powers_of_ten.size())) {
        return mantissa_ > 0 ? max : min;
    }
    std::int64_t out = 0;
    // The product may overflow even with a table entry: 92 with exponent 17 fits, 93 with exponent
    // 17 does not and is clamped by sign.
    if (__builtin_mul_overflow(mantissa_, powers_of_ten[static_cast<std::size_t>(exponent_)],
                               &out)) {
        return mantissa_ > 0 ? max : min;
    }
    return out;
}

std::string Decimal::to_string() const {
    if (!is_set_) {
        return {};
    }
    // Negating in unsigned arithmetic also covers the lowest int64, whose magnitude has no signed
    // counterpart.
    const auto magnitude = mantissa_ < 0 ? 0 - static_cast<std::uint64_t>(mantissa_)
                                         : static_cast<std::uint64_t>(mantissa_);
    const auto digits = std::to_string(magnitude);
    const std::string sign = mantissa_ < 0 ? "-" : "";
    if (exponent_ >= 0 && exponent_ <= 20) {
        return sign + digits + std::string(static_cast<std::size_t>(exponent_), '0');
    }
    if (exponent_ < 0 && exponent_ >= -30) {
        const auto shift = static_cast<std::size_t>(-exponent_);
        // The point goes inside the digits when there are more of them than decimal places: 15
        // with exponent -1 gives "1.5". Otherwise zeros fill the gap, so 1 with exponent -4 gives
        // "0.0001".
        if (digits.size() > shift) {
            return sign + digits.substr(0, digits.size() - shift) + "."
                   + digits.substr(digits.size() - shift);
        }
        return sign + "0." + std::string(shift - digits.size(), '0') + digits;
    }
    // Beyond these ranges padding would get long, so 1 with exponent 21 prints as "1e21", a form
    // parse reads back.
    return fmt::format("{}{}e{}", sign, digits, exponent_);
}

}  // namespace bookglass::tws
