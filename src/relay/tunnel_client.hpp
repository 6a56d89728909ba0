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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "net/async_lock.hpp"
#include "net/quic.hpp"
#include "net/watch.hpp"

namespace bookglass::relay {

inline constexpr std::string_view tunnel_alpn = "vantrel-tunnel";
// The relay's answer lines, at most, before their line feed.
inline constexpr std::size_t tunnel_reply_max = 4096;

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

// How the forwardings' setups (connection, authentication, service request) went, for whoever
// started the tunnel: a TCP client of the tunnel only sees its connection closed, never why.
// Written on the tunnel's executor; any thread may read it.
class SetupRecord {
public:
    // A forwarding's setup has started.
    void begin();
    // It has ended: with `failure`, or joined to its backend when that is null.
    void end(const Error* failure);
    // Why the latest setup failed; nothing once a later one succeeded, or while none has ended.
    // Waits first, at most `settle`, for setups under way to end: a client that gave up waiting
    // ends before the tunnel has its own reason.
    std::optional<Error> last_failure(std::chrono::steady_clock::duration settle) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    int pending_ = 0;
    std::optional<Error> last_failure_;
};

// A started tunnel: where its listener is, and why its latest forwarding could not be set up.
// Any thread.
class Tunnel {
public:
    Tunnel(boost::asio::ip::tcp::endpoint local, std::shared_ptr<const SetupRecord> setups)
        : local_(local), setups_(std::move(setups)) {}

    const boost::asio::ip::tcp::endpoint& local() const { return local_; }

    boost::asio::ip::address address() const { return local_.address(); }

    std::uint16_t port() const { return local_.port(); }

    // See SetupRecord::last_failure.
    std::optional<Error> last_failure(std::chrono::steady_clock::duration settle = {}) const {
        return setups_->last_failure(settle);
    }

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

// The connection the forwardings share: empty until the first one, then the latest one opened
// (possibly closed by now). The lock is held across a whole connect-and-authenticate, so TCP
// connections arriving meanwhile wait and then use that connection. The forwardings report their
// setups in `setups`, shared with the tunnel's handle.
struct TunnelSlot {
    net::AsyncLock lock;
    std::shared_ptr<net::QuicConnection> conn;
    std::shared_ptr<SetupRecord> setups = std::make_shared<SetupRecord>();
};

// A usable connection: the slot's when it is still open, else a new one put into the slot
// (INFO "Tunnel QUIC connection lost, reconnecting..." when the slot held a closed one). A
// failure leaves the slot as it was.
boost::asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> ensure_connection(
    std::shared_ptr<TunnelSlot> slot, TunnelSettings settings);

// A new connection, authenticated on its first stream. That stream is kept open, idle, for as
// long as the connection is held: the returned handle owns it too. A relay that does not answer
// the authentication within settings.reply_timeout fails it with "No answer to the tunnel's auth
// line within {n}s".
boost::asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> connect_and_auth(
    TunnelSettings settings);

// Forwards one accepted TCP connection on a new stream, until both directions have ended.
// Errors are the setup's (connection, stream, service request, answer), also put in the slot's
// setup record; how the copies ended is only logged (DEBUG "Tunnel closed: ...").
boost::asio::awaitable<Result<void>> handle_tcp_connection(boost::asio::ip::tcp::socket tcp,
                                                           boost::asio::ip::tcp::endpoint peer,
                                                           std::shared_ptr<TunnelSlot> slot,
                                                           TunnelSettings settings);

// One answer line of the relay (see relay/reply_line.hpp). Requires: `stream` outlives the wait.
boost::asio::awaitable<Result<std::string>> read_tunnel_reply(net::QuicStream& stream);

namespace detail {

// start_tunnel with every setting, for tests that shorten the QUIC timeouts.
Result<Tunnel> start_tunnel(const boost::asio::any_io_executor& ex,
                            TunnelSettings settings,
                            net::WatchReceiver shutdown);

// Whether the client end of the accepted connection from `peer` to `local` is a socket of this
// process: a loopback TCP connection names one pair of sockets at a time, so only the process
// holding the socket bound to `peer` and connected to `local` made it. Any thread.
bool made_by_this_process(const boost::asio::ip::tcp::endpoint& peer,
                          const boost::asio::ip::tcp::endpoint& local);

}  // namespace detail

}  // namespace bookglass::relay
