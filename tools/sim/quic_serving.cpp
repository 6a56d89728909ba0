/*
 * Checks a client's authentication line and turns one away. The refusal is written and the stream
 * finished first, then the client's side is read until it ends or fails.
 */
#include "sim/quic_serving.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace bookglass::sim {

bool authenticates(const std::string& line,
                   bool refuse_auth,
                   const std::optional<std::string>& api_key) {
    if (refuse_auth) {
        return false;
    }
    const auto json = nlohmann::json::parse(line, nullptr, false);
    // The order matters: operator[] on a const json needs the key to exist, so contains() is asked
    // first.
    if (!json.is_object() || json.value("action", "") != "auth" || !json.contains("api_key")
        || !json["api_key"].is_string()) {
        return false;
    }
    // With no key configured, any string passes as the key.
    return !api_key || json["api_key"].get<std::string>() == *api_key;
}

boost::asio::awaitable<void> refuse(net::QuicStream& stream, std::string line) {
    auto writing = stream.write(line);
    (void)co_await std::move(writing);
    auto finishing = stream.finish();
    (void)co_await std::move(finishing);
    // Only a place to read into: what the client still sends is thrown away.
    std::array<std::uint8_t, 64> rest{};
    for (;;) {
        auto draining = stream.read_some(rest);
        auto n = co_await std::move(draining);
        if (!n || *n == 0) {
            break;
        }
    }
}

}  // namespace bookglass::sim
