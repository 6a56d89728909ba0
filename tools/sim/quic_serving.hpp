// What the simulator's two QUIC endpoints (the L2 feed and the tunnel) share: the accept loop
// that owns the server, and the stop that interrupts it from another thread. `Shared` is the
// endpoint's state: `ex`, `server` (a std::unique_ptr<net::QuicServer>, the executor's only),
// `stopped` (std::atomic<bool>) and `ended` (std::promise<void>).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "net/quic.hpp"
#include "net/runtime.hpp"

namespace bookglass::sim {

// Accepts until stopped, starting `serve(shared, connection)` for each one; failed accepts are
// logged at DEBUG as "<what> accept failed: ...". Then lets the server go (closing every connection
// with "shutdown" and the socket) on this thread and sets `ended`.
template <typename Shared, typename Serve>
boost::asio::awaitable<void> accept_quic_connections(std::shared_ptr<Shared> shared,
                                                     Serve serve,
                                                     std::shared_ptr<spdlog::logger> logger,
                                                     std::string what) {
    struct Ended {
        Shared& shared;

        ~Ended() {
            shared.server.reset();
            shared.ended.set_value();
        }
    } ended{*shared};

    while (!shared->stopped) {
        auto accepting = shared->server->accept();
        auto conn = co_await std::move(accepting);
        if (!conn) {
            if (shared->stopped) {
                break;
            }
            logger->debug("{} accept failed: {}", what, conn.error().one_line());
            continue;
        }
        net::spawn_logged(shared->ex, serve(shared, std::move(*conn)),
                          "sim " + what + " connection");
    }
}

// Stops the accept loop and waits (at most 2 s) until it has let the server go. Any thread but
// the endpoint's own; once only.
template <typename Shared>
void stop_quic_endpoint(const std::shared_ptr<Shared>& shared) {
    if (shared->stopped.exchange(true)) {
        return;
    }
    // The server, its socket and its connections belong to the executor's thread: the accept
    // loop lets them go once interrupted.
    auto ended = shared->ended.get_future();
    boost::asio::post(shared->ex, [shared] {
        if (shared->server) {
            shared->server->interrupt();
        }
    });
    ended.wait_for(std::chrono::seconds{2});
}

}  // namespace bookglass::sim
