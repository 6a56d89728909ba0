// The simulated relay's QUIC L2 endpoint (ALPN "vantrel-l2") as a transport only: the control
// stream's authentication and subscribe lines, and each connection's Feed written out as
// datagrams when an envelope fits in one and as a unidirectional stream (4-byte big-endian
// length, then the envelope) otherwise, as snapshots are. Fault switches cover what a client
// must survive. The whole endpoint runs on the one executor it was started on; the accessors
// may be called from any thread.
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
#include "sim/publisher.hpp"
#include "sim/ws_server.hpp"

namespace bookglass::sim {

struct QuicServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;                      // 0 = ephemeral
    const Certificates* certificates = nullptr;  // required; read during listen() only
    // When set, the authentication line must carry this key.
    std::optional<std::string> api_key;
    SendMode send_mode = SendMode::Batched;
    // false: each datagram in a QUIC packet of its own, as relays on common QUIC stacks send
    // them; true: as many as fit in one packet, which spares the client most of its packets.
    bool pack_datagrams = false;

    // Fault switches.
    bool refuse_auth = false;  // answer every authentication with an error line
    // The "ok" reply padded to exactly this many bytes before its line feed (0 = plain).
    std::size_t reply_bytes = 0;
    // The first envelope sent on a stream announces 1,000,001 bytes instead of its length.
    bool oversized_announcement = false;
    // Every Nth envelope goes out twice: as a datagram and on a stream (0 = never).
    std::uint64_t both_paths_every = 0;
    // This share (0 to 1) of the datagrams is dropped instead of sent, as a lossy path would.
    double datagram_loss = 0.0;
    // This share of the datagrams is held back and sent after the next one (or after 5 ms
    // when no next one comes), as a path that reorders would.
    double datagram_reorder = 0.0;
    // This share of the datagrams is sent twice, as a path that duplicates would.
    double datagram_duplicate = 0.0;
    // Envelopes larger than this go on a stream, whatever fits in a datagram.
    std::size_t datagram_max = 1000;
};

struct QuicServerStats {
    std::atomic<std::size_t> connections{0};   // authenticated connections open now
    std::atomic<std::uint64_t> accepted{0};    // handshakes completed
    std::atomic<std::uint64_t> refused{0};     // authentications refused
    std::atomic<std::uint64_t> datagrams{0};   // envelopes sent as datagrams
    std::atomic<std::uint64_t> streams{0};     // envelopes sent on streams
    std::atomic<std::uint64_t> lost{0};        // datagrams dropped by the loss switch
    std::atomic<std::uint64_t> reordered{0};   // datagrams held back by the reorder switch
    std::atomic<std::uint64_t> duplicated{0};  // datagrams sent twice by the duplicate switch

    mutable std::mutex mutex;           // guards the two below
    std::vector<std::string> requests;  // every control line received, in order
    // How each connection ended as the server saw it ("closed by peer (code 0): shutdown").
    std::vector<std::string> closes;
};

class QuicL2Server {
public:
    static Result<std::unique_ptr<QuicL2Server>> listen(boost::asio::any_io_executor ex,
                                                        const QuicServerOptions& options,
                                                        std::shared_ptr<Publisher> publisher);

    QuicL2Server(const QuicL2Server&) = delete;
    QuicL2Server& operator=(const QuicL2Server&) = delete;
    ~QuicL2Server();

    std::uint16_t port() const;

    const QuicServerStats& stats() const;

    // Changes the datagram faults from now on (any thread): a path that turns lossy and heals.
    void set_datagram_faults(double loss, double reorder, double duplicate);

    // Closes every connection ("shutdown") and the socket; returns once done (or after two
    // seconds when the executor is stuck). Idempotent.
    void stop();

    struct Shared;

private:
    explicit QuicL2Server(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace bookglass::sim
