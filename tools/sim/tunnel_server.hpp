// The simulated relay's tunnel endpoint (ALPN "vantrel-tunnel"): the authentication line on a
// connection's first stream, then on every further bidirectional stream a service line, the
// "ibkr" service joined byte for byte to a TCP address (a test's echo server, or the simulator's
// own TWS endpoint). Fault switches cover what the tunnel client must survive. The endpoint runs
// on the one executor it was started on; the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "sim/cert.hpp"

namespace bookglass::sim {

struct TunnelServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;                      // 0 = ephemeral
    const Certificates* certificates = nullptr;  // required; read during listen() only
    std::optional<std::string> api_key;          // when set, the auth line must carry it
    std::string target;                          // "host:port" the "ibkr" service is joined to

    // Fault switches.
    bool refuse_auth = false;     // answer every authentication with an error line
    bool refuse_service = false;  // answer every service request with an error line
    bool silent_auth = false;     // read every authentication line and never answer it
    // Exact answer lines (without their line feed) instead of {"status":"ok"} and
    // {"status":"connected"}; empty keeps those.
    std::string auth_reply;
    std::string service_reply;
    // Close the QUIC connection ("simulated close") once this many of its service streams have
    // ended (0 = never).
    std::uint64_t close_after_streams = 0;
    // Reset the Nth service stream (counted from 1 over the endpoint's life; 0 = none) in both
    // directions as soon as its first bytes arrive; its target connection is closed too.
    std::uint64_t reset_stream = 0;
};

struct TunnelServerStats {
    std::atomic<std::size_t> connections{0};  // authenticated connections open now
    std::atomic<std::uint64_t> accepted{0};   // handshakes completed
    std::atomic<std::uint64_t> authenticated{0};
    std::atomic<std::uint64_t> refused{0};     // authentications refused
    std::atomic<std::uint64_t> streams{0};     // service requests received
    std::atomic<std::uint64_t> joined{0};      // streams joined to the target
    std::atomic<std::uint64_t> bytes_up{0};    // client -> target, on finished joins
    std::atomic<std::uint64_t> bytes_down{0};  // target -> client, on finished joins

    mutable std::mutex mutex;           // guards the two below
    std::vector<std::string> requests;  // every auth and service line received, in order
    // How each authenticated connection ended as the server saw it.
    std::vector<std::string> closes;
};

class TunnelServer {
public:
    static Result<std::unique_ptr<TunnelServer>> listen(boost::asio::any_io_executor ex,
                                                        const TunnelServerOptions& options);

    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;
    ~TunnelServer();

    std::uint16_t port() const;
    // "quic://127.0.0.1:PORT" (brackets for IPv6).
    std::string url() const;

    const TunnelServerStats& stats() const;

    // Closes every QUIC connection now (application code 0, "simulated close"), as a relay that
    // restarts would; returns once done (or after two seconds when the executor is stuck).
    void close_connections();

    // Closes every connection ("shutdown") and the socket; idempotent.
    void stop();

    struct Shared;

private:
    explicit TunnelServer(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace bookglass::sim
