// The QUIC TCP tunnel to the broker gateway: a TCP listener on 127.0.0.1 whose every accepted
// connection made by this process is carried byte for byte on a stream of one shared,
// authenticated QUIC connection to the relay (ALPN "vantrel-tunnel"), which joins it to the
// backend named by a service word. Knows nothing of what the bytes mean. Owns the listener, the
// shared connection and the forwarding tasks; all of them run on the one executor given to
// start_tunnel (the QUIC layer needs its connection on one thread), so everything below must be
// called on it unless it says otherwise.
//
// The listener is on loopback but every local user can reach it, and what it leads to is the
// user's authenticated broker session. So it serves only connections whose client end is a
// socket of this very process (the broker client's, each time it connects again): any other is
// closed as soon as it is accepted, before a byte of it is read, with a WARN naming its source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "net/quic.hpp"
#include "net/watch.hpp"

namespace bookglass::relay {

// A started tunnel: where its listener is, and why its latest forwarding could not be set up.
// Any thread.
class Tunnel {
public:
    // How the forwardings' setups went (tunnel_client.cpp).
    class SetupRecord;

    Tunnel(boost::asio::ip::tcp::endpoint local, std::shared_ptr<const SetupRecord> setups);

    const boost::asio::ip::tcp::endpoint& local() const { return local_; }

    boost::asio::ip::address address() const { return local_.address(); }

    std::uint16_t port() const { return local_.port(); }

    // Why the latest forwarding's setup (connection, authentication, service request) failed:
    // a TCP client of the tunnel only sees its connection closed, never why. Nothing once a
    // later one succeeded, or while none has ended. Waits first, at most `settle`, for setups
    // under way to end: a client that gave up waiting ends before the tunnel has its own reason.
    std::optional<Error> last_failure(std::chrono::steady_clock::duration settle = {}) const;

private:
    boost::asio::ip::tcp::endpoint local_;
    std::shared_ptr<const SetupRecord> setups_;
};

// Binds 127.0.0.1 on a port the system picks, starts the accept loop on `ex` and returns the
// listener's address with the tunnel's setup record. The first TCP connection opens and
// authenticates the QUIC connection; a later one finds a lost connection and opens it again.
// `shutdown` turning true, or its sender going away, ends the accept loop and closes the QUIC
// connection ("shutdown"); forwardings under way go on until their copies end. Error: "Failed
// to bind tunnel listener" with the system's reason. Any thread.
Result<Tunnel> start_tunnel(const boost::asio::any_io_executor& ex,
                            std::string tunnel_url,
                            std::string api_key,
                            std::string service,
                            net::WatchReceiver shutdown);

namespace detail {

// What every forwarding needs, fixed for the tunnel's life.
struct TunnelSettings {
    std::string url;  // "quic://host:port"
    std::string api_key;
    std::string service;  // the backend the relay joins each TCP connection to, e.g. "ibkr"
    // Transport parameters of each QUIC connection: the layer's defaults; tests shorten them.
    net::QuicOptions quic;
    // The relay's answer to the authentication line, at most this long after it was sent.
    std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds{10};
};

// start_tunnel with every setting, for tests that shorten the QUIC timeouts.
Result<Tunnel> start_tunnel(const boost::asio::any_io_executor& ex,
                            TunnelSettings settings,
                            net::WatchReceiver shutdown);

}  // namespace detail

}  // namespace bookglass::relay
