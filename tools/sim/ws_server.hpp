// The simulated relay's WebSocket endpoints, /api/ws/l2 and /api/ws/luld, as a transport only:
// accepting (under TLS when given a certificate), the HTTP upgrade with its path, handshake key
// and API key checks, client frames read with the shared MessageReader, pings both ways, the
// closing handshake, and writing what each connection's Feed produces. What the messages say
// is the publisher's business. The accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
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
#include "sim/pacing.hpp"
#include "sim/publisher.hpp"

namespace bookglass::sim {

struct WsServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;             // 0 = ephemeral
    const Certificates* tls = nullptr;  // wss when set; read during listen() only
    // When set, an upgrade must carry ?api_key=<key> or is refused with HTTP 401.
    std::optional<std::string> api_key;
    bool refuse_key = false;                           // refuse every upgrade with HTTP 401
    std::chrono::milliseconds ping_interval{0};        // text {"type":"Ping"} (0 = never)
    std::chrono::milliseconds frame_ping_interval{0};  // WebSocket ping frames (0 = never)
    SendMode send_mode = SendMode::Batched;
};

// What the server has seen since it started. Any thread may read it.
struct WsServerStats {
    std::atomic<std::size_t> connections{0};  // upgraded connections open now
    std::atomic<std::uint64_t> accepted{0};   // upgrades accepted
    std::atomic<std::uint64_t> refused{0};    // upgrades answered with an HTTP error
    std::atomic<std::size_t> pongs{0};        // {"action":"pong"} requests
    std::atomic<std::size_t> pong_frames{0};
    // Socket writes that carried frames: one per frame when sending per message.
    std::atomic<std::uint64_t> writes{0};

    mutable std::mutex mutex;           // guards the two below
    std::vector<std::string> requests;  // every text message, byte for byte, in order
    // Close frames received, with their status code (empty: no status code).
    std::vector<std::optional<std::uint16_t>> close_frames;
};

// The listener, the live connections and the stats: shared by the server and its connections.
struct WsServerShared;

class WsServer {
public:
    // Listens at once; each connection is served on its own strand of `ex`.
    static Result<std::unique_ptr<WsServer>> listen(boost::asio::any_io_executor ex,
                                                    const WsServerOptions& options,
                                                    std::shared_ptr<Publisher> publisher);

    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;
    ~WsServer();

    std::uint16_t port() const;

    const WsServerStats& stats() const;

    // Closes the listener, then every connection without a closing handshake; later calls do
    // nothing. Waits until the listener is closed, two seconds at most (a stuck executor).
    void stop();

private:
    explicit WsServer(std::shared_ptr<WsServerShared> shared);

    std::shared_ptr<WsServerShared> shared_;
};

}  // namespace bookglass::sim
