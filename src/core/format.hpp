// fmt, with its formatting engine taken from the shared library instead of being compiled again
// in every translation unit. fmt 9's headers leave vformat_to<char> (the engine behind
// fmt::format and every spdlog call, with its integer, float and escape writers) to be
// instantiated wherever it is used: about five seconds of -O3 compile time per unit and the same
// machine code in dozens of objects. libfmt already exports that one instantiation; this
// declaration makes every unit that sees it call the library's. fmt 10 declares it itself.
// Include this instead of <fmt/format.h> (core/log.hpp includes it for spdlog's users).
#pragma once

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE

namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&,
                                              basic_string_view<char>,
                                              basic_format_args<buffer_context<char>>,
                                              locale_ref);
}  // namespace detail

FMT_END_NAMESPACE
#endif
