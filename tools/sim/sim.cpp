/*
 * Runs a simulated market on several network endpoints inside the calling process and lets the
 * caller read their ports, faults and counters. Simulator::start checks the numeric options,
 * builds one Publisher, fed by a Replay when a recording is given, makes certificates if an
 * endpoint needs them, and then runs the start steps in a fixed order, each keeping its result in
 * State. The WebSocket, QUIC and TWS servers share that Publisher. The WebSocket and TWS servers
 * exist in every started Simulator, whereas QUIC and the tunnel are optional, so code that uses
 * those two tests the pointer first.
 */
#include "sim/sim.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "core/format.hpp"
#include "sim/cert.hpp"
#include "sim/publisher.hpp"
#include "sim/serving.hpp"

namespace bookglass::sim {

// In a State that start() hands out, `ws` and `tws` are set, while `quic` and `tunnel` are null
// when their option is off. Members are destroyed in reverse order, so the tunnel goes before the
// TWS endpoint it may lead to.
struct Simulator::State {
    Options options;
    std::shared_ptr<Publisher> publisher;
    std::unique_ptr<WsServer> ws;
    std::unique_ptr<QuicL2Server> quic;
    std::string ca_file;
    bool ca_file_is_temporary = false;
    std::unique_ptr<TwsServer> tws;
    std::unique_ptr<TunnelServer> tunnel;
};

namespace {

// Returns the path written. An empty `requested` asks for a fresh file under TMPDIR, or under /tmp
// when that variable is unset or empty, and sets `temporary` so that ~Simulator removes it; a file
// named by the caller is overwritten and kept.
Result<std::string> write_ca_file(const std::string& requested,
                                  const std::string& pem,
                                  bool& temporary) {
    std::string path = requested;
    temporary = path.empty();
    if (temporary) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string{dir != nullptr && *dir != '\0' ? dir : "/tmp"}
               + "/bookglass-sim-ca-XXXXXX.pem";
        // mkstemps fills in the six X characters within `path` itself and creates the file, so two
        // simulators get different names. The 4 is the length of ".pem", which it must leave
        // alone: "/tmp/bookglass-sim-ca-XXXXXX.pem" may become "/tmp/bookglass-sim-ca-a1B2c3.pem".
        const int fd = mkstemps(path.data(), 4);
        if (fd < 0) {
            return Error::from(std::error_code{errno, std::generic_category()})
                .context("Failed to create the CA file");
        }
        ::close(fd);
    }
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << pem;
    // Closing flushes the buffer, so the test must come after it: a full disk may show only here.
    // The same test catches a path that could not be opened, because the stream stays failed.
    file.close();
    if (!file) {
        return Error{fmt::format("Failed to write the CA file {}", path)};
    }
    return path;
}

using State = Simulator::State;
using Executor = boost::asio::any_io_executor;

// The options that shape the market and its messages. Those that belong to one endpoint are passed
// by that endpoint's start function instead.
PublishOptions publish_options(const Options& o) {
    return PublishOptions{
        .seed = o.seed,
        .rate = o.rate,
        .update_limit = o.update_limit,
        .drop_after = o.drop_after,
        .skip_seq_every = o.skip_seq_every,
        .bad_envelope_every = o.bad_envelope_every,
        .luld_interval = o.luld_interval,
        .snapshot_rows = o.snapshot_rows,
    };
}

// Made only when an endpoint serves TLS: wss, and both QUIC endpoints always.
Result<std::optional<Certificates>> make_certificates(const Options& o) {
    // An empty optional is a success, not an error: there was nothing to make. With the default
    // options `tls` is false but `quic` is true, so certificates are made all the same.
    if (!(o.tls || o.quic || o.tunnel)) {
        return std::optional<Certificates>{};
    }
    auto made = generate_certificates(o.tls_names);
    if (!made) {
        return std::move(made).error().context("Failed to make the TLS certificates");
    }
    return std::optional<Certificates>{std::move(*made)};
}

// Keeps a started server, or passes on why it did not start.
template <typename Server>
Result<void> keep(Result<std::unique_ptr<Server>> started, std::unique_ptr<Server>& into) {
    // A failure leaves `into` as it was, so a null pointer there still means that the endpoint is
    // not running.
    if (!started) {
        return std::move(started).error();
    }
    into = std::move(*started);
    return {};
}

// Each endpoint's start: listens when the options ask for it, and keeps the server in `state`.
Result<void> start_ws(State& state, const Executor& ex, const Certificates* certs) {
    const auto& o = state.options;
    // Certificates may exist only because QUIC or the tunnel needed them, so they are handed over
    // here only when `tls` itself is set. That keeps the endpoint in step with ws_url(), which
    // picks the scheme from the same option.
    return keep(WsServer::listen(ex,
                                 WsServerOptions{
                                     .bind_address = o.bind_address,
                                     .port = o.ws_port,
                                     .tls = o.tls ? certs : nullptr,
                                     .api_key = o.api_key,
                                     .refuse_key = o.refuse_key,
                                     .ping_interval = o.ping_interval,
                                     .frame_ping_interval = o.frame_ping_interval,
                                     .send_mode = o.send_mode,
                                 },
                                 state.publisher),
                state.ws);
}

Result<void> start_quic(State& state, const Executor& ex, const Certificates* certs) {
    const auto& o = state.options;
    // Past this test `certs` is not null, because make_certificates() counts `quic` among its
    // reasons to make them.
    if (!o.quic) {
        return {};
    }
    return keep(QuicL2Server::listen(ex,
                                     QuicServerOptions{
                                         .bind_address = o.bind_address,
                                         .port = o.quic_port,
                                         .certificates = certs,
                                         .api_key = o.api_key,
                                         .send_mode = o.send_mode,
                                         .pack_datagrams = o.quic_pack_datagrams,
                                         .refuse_auth = o.quic_refuse_auth,
                                         .reply_bytes = o.quic_reply_bytes,
                                         .oversized_announcement = o.quic_oversized_announcement,
                                         .both_paths_every = o.quic_both_paths_every,
                                         .datagram_loss = o.quic_datagram_loss,
                                         .datagram_reorder = o.quic_datagram_reorder,
                                         .datagram_duplicate = o.quic_datagram_duplicate,
                                     },
                                     state.publisher),
                state.quic);
}

// Ignores the certificates; the parameter is there so that the function fits the Step type in
// start(). This endpoint has its own `tws_drop_after`, while the plain `drop_after` goes to the
// publisher.
Result<void> start_tws(State& state, const Executor& ex, const Certificates* /*certs*/) {
    const auto& o = state.options;
    return keep(TwsServer::listen(ex,
                                  TwsServerOptions{
                                      .bind_address = o.bind_address,
                                      .port = o.tws_port,
                                      .server_version = o.tws_server_version,
                                      .client_ids_in_use = o.tws_client_ids_in_use,
                                      .no_tick_by_tick = o.tws_no_tick_by_tick,
                                      .no_depth = o.tws_no_depth,
                                      .end_depth_after = o.tws_end_depth_after,
                                      .reset_depth_after = o.tws_reset_depth_after,
                                      .drop_after = o.tws_drop_after,
                                      .send_mode = o.send_mode,
                                  },
                                  state.publisher),
                state.tws);
}

Result<void> start_tunnel(State& state, const Executor& ex, const Certificates* certs) {
    const auto& o = state.options;
    if (!o.tunnel) {
        return {};
    }
    // Unless told otherwise the tunnel leads to this simulator's own TWS endpoint, as a relay's
    // leads to the gateway beside it.
    const auto target = o.tunnel_target.empty()
                            ? url_host(o.bind_address) + ":" + std::to_string(state.tws->port())
                            : o.tunnel_target;
    return keep(TunnelServer::listen(ex,
                                     TunnelServerOptions{
                                         .bind_address = o.bind_address,
                                         .port = o.tunnel_port,
                                         .certificates = certs,
                                         .api_key = o.api_key,
                                         .target = target,
                                         .refuse_auth = o.tunnel_refuse_auth,
                                         .refuse_service = o.tunnel_refuse_service,
                                         .silent_auth = o.tunnel_silent_auth,
                                         .close_after_streams = o.tunnel_close_after_streams,
                                     }),
                state.tunnel);
}

// Being the last step, it leaves no CA file behind when an endpoint fails to listen. Without
// certificates nothing is written and ca_file() stays empty.
Result<void> write_ca(State& state, const Executor& /*ex*/, const Certificates* certs) {
    if (certs == nullptr) {
        return {};
    }
    auto path = write_ca_file(state.options.ca_file, certs->ca_pem, state.ca_file_is_temporary);
    if (!path) {
        return std::move(path).error();
    }
    state.ca_file = std::move(*path);
    return {};
}

// A copy of one of an endpoint's lists, taken under its lock.
template <typename Stats, typename List>
List locked_copy(const Stats& stats, List Stats::*list) {
    // The return value is built before the guard is destroyed, so the whole copy happens under the
    // lock and the caller can walk it while the server goes on adding entries.
    std::lock_guard lock{stats.mutex};
    return stats.*list;
}

}  // namespace

Simulator::Simulator(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Simulator>> Simulator::start(boost::asio::any_io_executor ex,
                                                    Options options) {
    // The comparison is negated so that NaN is refused too, since NaN > 0.0 is false; isfinite()
    // then rules out infinity.
    if (!(options.rate > 0.0) || !std::isfinite(options.rate)) {
        return Error{"The update rate must be a positive number"};
    }
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    // Zero is allowed here, unlike for the rate, because it means replaying at once. The check
    // reads the state's copy, as `options` has been moved from by now.
    if (!(state->options.replay_speed >= 0.0) || !std::isfinite(state->options.replay_speed)) {
        return Error{"The replay speed must be zero or a positive number"};
    }
    std::shared_ptr<Replay> replay;
    if (state->options.replay) {
        replay = std::make_shared<Replay>(ReplayOptions{
            .recording = state->options.replay,
            .speed = state->options.replay_speed,
            .loop = state->options.replay_loop,
        });
    }
    state->publisher =
        std::make_shared<Publisher>(publish_options(state->options), std::move(replay));
    auto certs = make_certificates(state->options);
    if (!certs) {
        return std::move(certs).error();
    }
    // Points into the local `certs`, so it is valid only while the steps below run; a server must
    // not hold on to it after its listen call.
    const Certificates* made = *certs ? &**certs : nullptr;
    // In this order: the tunnel's default target is the TWS endpoint's port, and the CA file is
    // written once every endpoint listens.
    using Step = Result<void> (*)(State&, const Executor&, const Certificates*);
    for (const Step step : {&start_ws, &start_quic, &start_tws, &start_tunnel, &write_ca}) {
        // The first failure ends the start. `state` then goes out of scope and takes the servers
        // started so far with it.
        if (auto done = step(*state, ex, made); !done) {
            return std::move(done).error();
        }
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Simulator>{new Simulator{std::move(state)}};
}

Simulator::~Simulator() {
    stop();
    // The flag is false both for a file the caller named and when no CA file was made, so remove()
    // is not called with an empty path.
    if (state_->ca_file_is_temporary) {
        std::remove(state_->ca_file.c_str());
    }
}

std::uint16_t Simulator::ws_port() const {
    return state_->ws->port();
}

std::string Simulator::ws_url(std::string_view path) const {
    const auto host = url_host(state_->options.bind_address);
    return fmt::format("{}://{}:{}{}", state_->options.tls ? "wss" : "ws", host, ws_port(), path);
}

std::string Simulator::ca_file() const {
    return state_->ca_file;
}

L2Book Simulator::book(std::string_view symbol) const {
    return state_->publisher->book(symbol);
}

std::uint64_t Simulator::updates_sent(std::string_view symbol) const {
    return state_->publisher->updates_sent(symbol);
}

std::uint64_t Simulator::envelopes_sent(std::string_view symbol) const {
    return state_->publisher->envelopes_sent(symbol);
}

std::size_t Simulator::connection_count() const {
    return state_->ws->stats().connections;
}

std::size_t Simulator::pongs_received() const {
    return state_->ws->stats().pongs;
}

std::uint64_t Simulator::connections_accepted() const {
    return state_->ws->stats().accepted;
}

std::uint64_t Simulator::upgrades_refused() const {
    return state_->ws->stats().refused;
}

std::size_t Simulator::pong_frames_received() const {
    return state_->ws->stats().pong_frames;
}

std::uint64_t Simulator::socket_writes() const {
    return state_->ws->stats().writes;
}

std::vector<std::optional<std::uint16_t>> Simulator::close_frames_received() const {
    return locked_copy(state_->ws->stats(), &WsServerStats::close_frames);
}

std::vector<std::string> Simulator::requests_received() const {
    return locked_copy(state_->ws->stats(), &WsServerStats::requests);
}

std::uint16_t Simulator::quic_port() const {
    return state_->quic ? state_->quic->port() : 0;
}

// With the endpoint off this still returns a URL, ending in ":0", where tunnel_url() returns an
// empty string.
std::string Simulator::quic_url() const {
    const auto host = url_host(state_->options.bind_address);
    return fmt::format("quic://{}:{}", host, quic_port());
}

// Reaches the endpoints through the publisher they share. The value in `state_->options` is left
// as it was at the start.
void Simulator::set_skip_seq_every(std::uint64_t every) {
    state_->publisher->set_skip_seq_every(every);
}

void Simulator::set_quic_datagram_faults(double loss, double reorder, double duplicate) {
    if (state_->quic) {
        state_->quic->set_datagram_faults(loss, reorder, duplicate);
    }
}

const QuicServerStats& Simulator::quic_stats() const {
    // The caller gets a reference even when the endpoint is off, so an untouched default object
    // takes its place. It is static and therefore shared by all simulators. Otherwise the
    // reference leads to the running server's stats and should not be held longer than the
    // Simulator.
    static const QuicServerStats none;
    return state_->quic ? state_->quic->stats() : none;
}

std::vector<std::string> Simulator::quic_requests_received() const {
    return locked_copy(quic_stats(), &QuicServerStats::requests);
}

std::vector<std::string> Simulator::quic_closes() const {
    return locked_copy(quic_stats(), &QuicServerStats::closes);
}

// Stops the servers but keeps their objects, so the accessors still have something to read
// afterwards. `ws` and `tws` need no null test, as start() fails without them.
void Simulator::stop() {
    state_->ws->stop();
    if (state_->quic) {
        state_->quic->stop();
    }
    state_->tws->stop();
    if (state_->tunnel) {
        state_->tunnel->stop();
    }
}

std::uint16_t Simulator::tws_port() const {
    return state_->tws->port();
}

std::vector<TwsRequest> Simulator::tws_requests_received() const {
    return locked_copy(state_->tws->stats(), &TwsServerStats::requests);
}

std::vector<TwsRequest> Simulator::tws_cancels_received() const {
    return locked_copy(state_->tws->stats(), &TwsServerStats::cancels);
}

std::vector<int> Simulator::tws_client_ids_seen() const {
    return locked_copy(state_->tws->stats(), &TwsServerStats::client_ids);
}

std::size_t Simulator::tws_connection_count() const {
    return state_->tws->stats().connections;
}

void Simulator::tws_report_connectivity(int code) {
    state_->tws->report_connectivity(code);
}

void Simulator::tws_drop_connections() {
    state_->tws->drop_connections();
}

// The publisher was given the shared pointer made in start(), so this raw one carries no ownership
// and should not be kept past the Simulator.
const Replay* Simulator::replay() const {
    return state_->publisher->replay();
}

std::uint16_t Simulator::tunnel_port() const {
    return state_->tunnel ? state_->tunnel->port() : 0;
}

std::string Simulator::tunnel_url() const {
    return state_->tunnel ? state_->tunnel->url() : std::string{};
}

const TunnelServerStats& Simulator::tunnel_stats() const {
    // Stands in for an endpoint that is off, in the same way as in quic_stats().
    static const TunnelServerStats none;
    return state_->tunnel ? state_->tunnel->stats() : none;
}

// Does nothing without a tunnel; with one it can block for up to two seconds, see
// TunnelServer::close_connections().
void Simulator::close_tunnel_connections() {
    if (state_->tunnel) {
        state_->tunnel->close_connections();
    }
}

}  // namespace bookglass::sim
