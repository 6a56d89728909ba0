// What the relay's WebSocket feeds (the L2 feed and the LULD feed) share beyond the feed loop:
// opening a connection, the liveness check of a connection and the reading of a connection's end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "net/ws_connect.hpp"
#include "relay/feed_loop.hpp"
#include "relay/relay_protocol.hpp"

namespace bookglass::relay {

// Opens `url` (the key already in it, see connection_url()): a URL the relay's rules refuse
// fails like an unreachable relay.
inline boost::asio::awaitable<Result<std::unique_ptr<net::WsConnection>>> open_ws(
    std::string url, net::WsConnectOptions options) {
    auto target = ws_connection_target(url, std::nullopt);
    if (!target) {
        co_return std::move(target).error();
    }
    co_return co_await net::ws_connect(std::move(*target), options);
}

// Silence is measured from the last bytes received, and the probe is a ping frame.
inline Liveness ws_liveness(net::WsConnection& conn,
                            Clock::duration ping_after,
                            Clock::duration lost_after) {
    return Liveness{
        .ping_after = ping_after,
        .lost_after = lost_after,
        .last_received = [&conn] { return conn.last_received(); },
        // A failed write shows up as a failed read; the silence count goes on regardless.
        .ping = [&conn]() -> boost::asio::awaitable<void> { (void)co_await conn.ping(); },
    };
}

// A read that ends the connection: the peer closed it or the stream ended (no line), or a
// receive error ("<label> WS error: ..."). Nothing for a message.
inline std::optional<AttemptEnd> connection_end(const net::WsRead& read,
                                                spdlog::logger& logger,
                                                std::string_view label) {
    if (read.kind == net::WsReadKind::Error) {
        logger.error("{} WS error: {}", label, read.error.one_line());
        return AttemptEnd::Lost;
    }
    if (read.kind == net::WsReadKind::Closed) {
        return AttemptEnd::Lost;
    }
    return std::nullopt;
}

}  // namespace bookglass::relay
