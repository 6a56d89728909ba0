// What the simulator's two QUIC endpoints (the L2 feed and the tunnel) share: the opening of the
// server, the accept loop that owns it, the stop that interrupts it from another thread, the
// authentication line, the refusal, and the lines kept in the stats. `Shared` is the endpoint's
// state: `ex`, `server` (a std::unique_ptr<net::QuicServer>, the executor's only), `port`,
// `stats` (with its `mutex`), `stopped` (std::atomic<bool>) and `ended` (std::promise<void>).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/quic.hpp"
#include "net/runtime.hpp"

namespace bookglass::sim {

// The authentication line, {"action":"auth","api_key":"..."}, with `api_key` when one is set;
// never when `refuse_auth`.
bool authenticates(const std::string& line,
                   bool refuse_auth,
                   const std::optional<std::string>& api_key);

// Writes a refusal, finishes, and waits for the client to let the stream go, so the answer is
// delivered before anything is torn down.
boost::asio::awaitable<void> refuse(net::QuicStream& stream, std::string line);

// Appends `text` to one of the stats' lists, under their lock.
template <typename Shared, typename Stats>
void record(Shared& shared, std::vector<std::string> Stats::*list, std::string text) {
    std::lock_guard lock{shared.stats.mutex};
    (shared.stats.*list).push_back(std::move(text));
}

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

// How an endpoint names itself in its errors, its log lines and its tasks.
struct QuicEndpointNames {
    std::string_view endpoint;    // "The <endpoint> endpoint needs a certificate"
    std::string_view listen_for;  // "Failed to listen for <listen_for> on HOST:PORT"
    std::string_view listening;   // "<listening> listening on HOST:PORT" (INFO)
    std::string accepts;          // accept_quic_connections' `what`
    std::string acceptor;         // the accept loop's task name
};

// Opens the server on the address, port and certificate of `options` (the rest of `config` as
// given), keeps it and its port in `shared`, and starts accept_quic_connections on `shared->ex`.
template <typename Shared, typename Options, typename Serve>
Result<void> open_quic_endpoint(const std::shared_ptr<Shared>& shared,
                                const Options& options,
                                net::QuicServerConfig config,
                                Serve serve,
                                const std::shared_ptr<spdlog::logger>& logger,
                                const QuicEndpointNames& names) {
    if (options.certificates == nullptr) {
        return Error{fmt::format("The {} endpoint needs a certificate", names.endpoint)};
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(options.bind_address, ec);
    if (ec) {
        return Error{fmt::format("Invalid bind address: {}", options.bind_address)};
    }
    config.bind = {address, options.port};
    config.cert_pem = options.certificates->server_cert_pem;
    config.key_pem = options.certificates->server_key_pem;
    auto server = net::quic_server(shared->ex, std::move(config));
    if (!server) {
        return std::move(server).error().context(fmt::format("Failed to listen for {} on {}:{}",
                                                             names.listen_for, options.bind_address,
                                                             options.port));
    }
    shared->server = std::move(*server);
    shared->port = shared->server->local_endpoint().port();
    logger->info("{} listening on {}:{}", names.listening, options.bind_address, shared->port);
    net::spawn_logged(shared->ex, accept_quic_connections(shared, serve, logger, names.accepts),
                      names.acceptor);
    return {};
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
