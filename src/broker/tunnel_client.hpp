// The QUIC TCP tunnel to the broker gateway: a TCP listener on 127.0.0.1 whose every accepted
// connection is carried byte for byte on a stream of one shared, authenticated QUIC connection
// to the relay (ALPN "vantrel-tunnel"), which joins it to the backend named by a service word.
// Knows nothing of what the bytes mean. Owns the listener, the shared connection and the
// forwarding tasks; all of them run on the one executor given to start_tunnel (the QUIC layer
// needs its connection on one thread), so everything below must be called on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "net/async_lock.hpp"
#include "net/quic.hpp"
#include "net/watch.hpp"
#include "relay/quic_url.hpp"

namespace bookglass::tunnel_client {

inline constexpr std::string_view alpn = "vantrel-tunnel";
// The relay's answer lines, at most, before their line feed.
inline constexpr std::size_t reply_max = 4096;

// What every forwarding needs, fixed for the tunnel's life.
struct Settings {
    std::string url;  // "quic://host:port"
    std::string api_key;
    std::string service;  // the backend the relay joins each TCP connection to, e.g. "ibkr"
    // Transport parameters of each QUIC connection: the layer's defaults; tests shorten them.
    net::QuicOptions quic;
    // The relay's answer to the authentication line, at most this long after it was sent.
    std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds{10};
};

// Binds 127.0.0.1 on a port the system picks, starts the accept loop on `ex` and returns the
// listener's address. The first TCP connection opens and authenticates the QUIC connection; a
// later one finds a lost connection and opens it again. `shutdown` turning true, or its sender
// going away, ends the accept loop and closes the QUIC connection ("shutdown"); forwardings
// under way go on until their copies end. Error: "Failed to bind tunnel listener" with the
// system's reason. Any thread.
Result<boost::asio::ip::tcp::endpoint> start_tunnel(const boost::asio::any_io_executor& ex,
                                                    std::string tunnel_url,
                                                    std::string api_key,
                                                    std::string service,
                                                    net::WatchReceiver shutdown);

// The relay feed's URL rules, texts and all.
inline boost::asio::awaitable<Result<quic_client::RelayAddress>> parse_quic_url(std::string url) {
    return quic_client::parse_quic_url(std::move(url));
}

// The connection the forwardings share: empty until the first one, then the latest one opened
// (possibly closed by now). The lock is held across a whole connect-and-authenticate, so TCP
// connections arriving meanwhile wait and then use that connection.
struct Slot {
    net::AsyncLock lock;
    std::shared_ptr<net::QuicConnection> conn;
};

// A usable connection: the slot's when it is still open, else a new one put into the slot
// (INFO "Tunnel QUIC connection lost, reconnecting..." when the slot held a closed one). A
// failure leaves the slot as it was.
boost::asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> ensure_connection(
    std::shared_ptr<Slot> slot, Settings settings);

// A new connection, authenticated on its first stream. That stream is kept open, idle, for as
// long as the connection is held: the returned handle owns it too.
boost::asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> connect_and_auth(
    Settings settings);

// Forwards one accepted TCP connection on a new stream, until both directions have ended.
// Errors are the setup's (connection, stream, service request, answer); how the copies ended is
// only logged (DEBUG "Tunnel closed: ...").
boost::asio::awaitable<Result<void>> handle_tcp_connection(boost::asio::ip::tcp::socket tcp,
                                                           boost::asio::ip::tcp::endpoint peer,
                                                           std::shared_ptr<Slot> slot,
                                                           Settings settings);

// One answer line of the relay (see relay/reply_line.hpp). Requires: `stream` outlives the wait.
boost::asio::awaitable<Result<std::string>> read_line(net::QuicStream& stream);

namespace detail {

// start_tunnel with every setting, for tests that shorten the QUIC timeouts.
Result<boost::asio::ip::tcp::endpoint> start_tunnel(const boost::asio::any_io_executor& ex,
                                                    Settings settings,
                                                    net::WatchReceiver shutdown);

}  // namespace detail

}  // namespace bookglass::tunnel_client
