#include "core/records.hpp"

#include <cmath>
#include <limits>

namespace bookglass {

std::int64_t saturating_size(double size) {
    if (std::isnan(size)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or past it would overflow the conversion.
    constexpr double limit = 9223372036854775808.0;
    if (size >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (size <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(size);
}

}  // namespace bookglass
