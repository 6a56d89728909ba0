// A socket address as people write it: "1.2.3.4:443", "[::1]:443". Pure; any thread.
#pragma once

#include <string>

#include "core/format.hpp"

namespace bookglass::net {

// Works for Asio's TCP and UDP endpoints alike.
template <typename Endpoint>
std::string endpoint_text(const Endpoint& e) {
    const auto address = e.address().to_string();
    return e.address().is_v6() ? fmt::format("[{}]:{}", address, e.port())
                               : fmt::format("{}:{}", address, e.port());
}

}  // namespace bookglass::net
