// The liveness check of a relay WebSocket connection (see relay::Liveness): silence is measured
// from the last bytes received, and the probe is a ping frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/ws_connect.hpp"
#include "relay/feed_loop.hpp"

namespace bookglass::relay {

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

}  // namespace bookglass::relay
