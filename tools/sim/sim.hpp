// The relay simulator, in process: a WebSocket server on loopback speaking the relay's L2
// endpoint (/api/ws/l2) and LULD endpoint (/api/ws/luld) over a seeded synthetic market, with
// switches for the faults a client must survive. It keeps what it published per symbol so tests
// can compare a client's book exactly. The accessors may be called from any thread.
//
// Inside, a market publisher (publisher.hpp) that knows no transport feeds each connection of
// the WebSocket server (ws_server.hpp); other endpoints plug in beside that server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/book.hpp"
#include "core/error.hpp"
#include "sim/quic_server.hpp"
#include "sim/replay.hpp"
#include "sim/tunnel_server.hpp"
#include "sim/tws_server.hpp"
#include "sim/ws_server.hpp"

namespace bookglass::sim {

struct Options {
    std::string bind_address = "127.0.0.1";
    std::uint16_t ws_port = 0;  // 0 = ephemeral; read back with ws_port()
    std::uint64_t seed = 1;     // a symbol's market is deterministic from (seed, symbol)
    double rate = 50.0;         // depth updates per second per subscription
    // Stop a subscription's market after this many depth updates past its snapshot (0 = no
    // limit), so that a test can compare books once everything has arrived.
    std::uint64_t update_limit = 0;
    // When set, an upgrade must carry ?api_key=<key> or is refused with HTTP 401.
    std::optional<std::string> api_key;
    // wss: a CA and a server certificate for localhost, 127.0.0.1 and ::1 are made at start.
    bool tls = false;
    std::string ca_file;  // where the CA PEM goes when tls (empty = a temporary file)

    // Fault switches. "Messages" are the data messages of a connection: binary envelopes on
    // the L2 endpoint (damaged ones included), band texts on the LULD endpoint.
    std::uint64_t drop_after = 0;          // end the connection after N messages, no close frame
    std::uint64_t skip_seq_every = 0;      // every Nth envelope skips one sequence number
    std::uint64_t bad_envelope_every = 0;  // every Nth message is an undecodable binary frame
    bool refuse_key = false;               // refuse every upgrade with HTTP 401
    std::chrono::milliseconds ping_interval{0};  // text {"type":"Ping"} (0 = never)

    // Additions beyond the agreed set.
    std::chrono::milliseconds frame_ping_interval{0};  // WebSocket ping frames (0 = never)
    std::chrono::milliseconds luld_interval{1000};     // band updates on the LULD endpoint
    // The names the server certificate is issued to; tests of host-name checks change them.
    std::string tls_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // Batched: a 10 ms tick's worth per socket write. PerMessage: each message in its own write
    // as it is due, as a live relay sends.
    SendMode send_mode = SendMode::Batched;
    std::size_t snapshot_rows = 0;  // rows per side of each snapshot (0 = all); see PublishOptions

    // The QUIC L2 endpoint (ALPN "vantrel-l2") on UDP, with the certificate made at start (so
    // ca_file() is always written when it runs). Its own fault switches, see QuicServerOptions.
    bool quic = true;
    std::uint16_t quic_port = 0;       // 0 = ephemeral; read back with quic_port()
    bool quic_pack_datagrams = false;  // see QuicServerOptions::pack_datagrams
    bool quic_refuse_auth = false;
    std::size_t quic_reply_bytes = 0;
    bool quic_oversized_announcement = false;
    std::uint64_t quic_both_paths_every = 0;
    double quic_datagram_loss = 0.0;
    double quic_datagram_reorder = 0.0;
    double quic_datagram_duplicate = 0.0;
    // The TWS API endpoint (tws_server.hpp) on the same market; it writes as send_mode says.
    std::uint16_t tws_port = 0;  // 0 = ephemeral; read back with tws_port()
    int tws_server_version = 0;  // the version the reply names; 0 = the client's highest
    std::vector<int> tws_client_ids_in_use;        // startApi refused with 326, then closed
    std::vector<std::string> tws_no_tick_by_tick;  // symbols whose tick-by-tick gets 10189
    std::vector<std::string> tws_no_depth;         // symbols whose depth requests get 10092
    std::uint64_t tws_end_depth_after = 0;    // first depth request of a connection: 316 after N
    std::uint64_t tws_reset_depth_after = 0;  // once per connection: 317 after N rows, book again
    std::uint64_t tws_drop_after = 0;         // close a TWS connection after N messages

    // The tunnel endpoint (ALPN "vantrel-tunnel") on UDP: the "ibkr" service is joined to the
    // TCP address `tunnel_target` ("host:port"; empty: this simulator's TWS endpoint). Its
    // switches, see TunnelServerOptions.
    bool tunnel = false;
    std::uint16_t tunnel_port = 0;  // 0 = ephemeral; read back with tunnel_port()
    std::string tunnel_target;
    bool tunnel_refuse_auth = false;
    bool tunnel_refuse_service = false;
    bool tunnel_silent_auth = false;               // never answer a tunnel authentication
    std::uint64_t tunnel_close_after_streams = 0;  // close a QUIC connection after N services

    // Replay (replay.hpp): when set, every endpoint serves this recording instead of the
    // synthetic market, paced by its recorded times divided by replay_speed (0: at once).
    std::shared_ptr<const Recording> replay;
    double replay_speed = 1.0;
    bool replay_loop = false;  // start over after the end
};

class Simulator {
public:
    // Listens at once; connections are served on `ex`.
    static Result<std::unique_ptr<Simulator>> start(boost::asio::any_io_executor ex,
                                                    Options options);

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    std::uint16_t ws_port() const;
    // "ws://127.0.0.1:PORT" + path ("wss://" when tls; IPv6 bind addresses in brackets).
    std::string ws_url(std::string_view path) const;
    std::string ca_file() const;

    // Every depth update sent for the symbol (snapshot rows included) applied in send order, on
    // all connections, each snapshot starting the book afresh: what a client that received them
    // all holds. Empty for an unknown symbol.
    L2Book book(std::string_view symbol) const;
    std::uint64_t updates_sent(std::string_view symbol) const;
    // Valid envelopes sent for the symbol on all connections (damaged ones not counted).
    std::uint64_t envelopes_sent(std::string_view symbol) const;

    std::size_t connection_count() const;  // WebSocket connections open now
    std::size_t pongs_received() const;    // {"action":"pong"} requests, both endpoints

    // Additions beyond the agreed set.
    std::uint64_t connections_accepted() const;  // upgrades accepted since start
    std::uint64_t upgrades_refused() const;      // upgrades answered with an HTTP error
    std::size_t pong_frames_received() const;
    // Socket writes that carried WebSocket frames: in PerMessage mode one per frame.
    std::uint64_t socket_writes() const;
    // Close frames received from clients, with their status code (empty: no status code).
    std::vector<std::optional<std::uint16_t>> close_frames_received() const;
    // Every text message received from clients, in arrival order, byte for byte.
    std::vector<std::string> requests_received() const;

    // The QUIC endpoint: its port, "quic://127.0.0.1:PORT" (brackets for IPv6), what it saw.
    std::uint16_t quic_port() const;
    std::string quic_url() const;
    const QuicServerStats& quic_stats() const;
    std::vector<std::string> quic_requests_received() const;
    std::vector<std::string> quic_closes() const;
    // The skip fault from now on (0: off), on every endpoint.
    void set_skip_seq_every(std::uint64_t every);
    // The QUIC endpoint's datagram faults from now on, as a path that turns lossy and heals.
    void set_quic_datagram_faults(double loss, double reorder, double duplicate);

    // The tunnel endpoint (when started): its port, "quic://127.0.0.1:PORT", what it saw, and a
    // way to close every tunnel QUIC connection now, as a relay that restarts would.
    std::uint16_t tunnel_port() const;
    std::string tunnel_url() const;
    const TunnelServerStats& tunnel_stats() const;
    void close_tunnel_connections();

    // Closes the listener and every connection (abruptly, no close frame); idempotent. Returns
    // once the listening port is closed (or after two seconds when the executor is stuck).
    void stop();

    // The TWS API endpoint.
    std::uint16_t tws_port() const;
    // Requests and cancels received on every TWS connection, in arrival order.
    std::vector<TwsRequest> tws_requests_received() const;
    std::vector<TwsRequest> tws_cancels_received() const;
    std::vector<int> tws_client_ids_seen() const;  // every startApi's id, refused ones included
    std::size_t tws_connection_count() const;      // accepted TWS connections open now
    // A connectivity report on every TWS connection (see TwsServer::report_connectivity).
    void tws_report_connectivity(int code);
    void tws_drop_connections();  // as TwsServer::drop_connections

    // The replay's progress; null when not replaying.
    const Replay* replay() const;

    struct State;

private:
    explicit Simulator(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace bookglass::sim
