/*
 * Accepts QUIC connections, authenticates each on its first stream and joins every further stream
 * that asks for the known service to a TCP target. listen() opens the endpoint with serve() as the
 * handler of a connection, and serve() spawns one join() per stream, which connects the target,
 * answers and splices bytes both ways. Switches along that path make it refuse, stay silent, reset
 * a stream or close the connection. Options, counters and the list of live connections sit in
 * Shared, which the coroutines hold by shared pointer, so it can outlast the TunnelServer.
 */
#include "sim/tunnel_server.hpp"

#include <array>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/quic.hpp"
#include "net/quic_tcp_splice.hpp"
#include "net/runtime.hpp"
#include "sim/quic_serving.hpp"
#include "sim/serving.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A local static, so the lookup waits for the first use instead of running during static
// initialisation.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::sim::tunnel");
    return instance;
}

constexpr std::size_t request_line_max = 8192;
constexpr std::string_view ibkr_service = "ibkr";

}  // namespace

// `stopped` is atomic because close_connections() reads it on the caller's thread, while `live` is
// left to the executor.
struct TunnelServer::Shared {
    asio::any_io_executor ex;
    TunnelServerOptions options;
    std::unique_ptr<net::QuicServer> server;  // the executor's only
    TunnelServerStats stats;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    // Authenticated connections, for close_connections(); touched on the executor only.
    std::vector<std::weak_ptr<net::QuicConnection>> live;
    std::promise<void> ended;  // set when the accept loop has let the server go
};

namespace {

using Shared = TunnelServer::Shared;

// {"service":"..."}: the name, or empty when the line is not such an object.
std::string service_of(const std::string& line) {
    // The false turns exceptions off: bad JSON gives a value for which is_object() is false. The
    // tests must stay in this order, since indexing a const object with a missing key is
    // undefined. {"service":"ibkr"} gives "ibkr" and {"service":7} gives an empty name, which
    // join() refuses like any unknown one.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("service") || !json["service"].is_string()) {
        return {};
    }
    return json["service"].get<std::string>();
}

// A configured reply replaces the whole standard line and needs no newline of its own.
std::string reply_line(const std::string& configured, std::string_view standard) {
    return (configured.empty() ? std::string{standard} : configured) + "\n";
}

// Takes the line by value so that the text lives in the coroutine until the write has ended. The
// result is dropped, so callers go on whether or not the write succeeded.
asio::awaitable<void> answer(net::QuicStream& stream, std::string line) {
    auto writing = stream.write(line);
    (void)co_await std::move(writing);
}

// `target` is a reference held across suspensions, so the string must outlive the coroutine;
// join() passes the one in Shared, which it keeps alive.
asio::awaitable<Result<tcp::socket>> connect_target(const std::string& target) {
    const auto ex = co_await asio::this_coro::executor;
    // Splitting at the last colon keeps those of an IPv6 address together: "[::1]:9000" gives the
    // host "[::1]", whose brackets come off below, and the port "9000".
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        co_return Error{fmt::format("Tunnel target must be host:port: '{}'", target)};
    }
    tcp::resolver resolver{ex};
    auto host = target.substr(0, colon);
    const auto port = target.substr(colon + 1);
    // The length is tested first because front() and back() are undefined on an empty string,
    // which is what ":9000" leaves as the host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // as_tuple returns errors as values, so a failure becomes a Result that join() can report to
    // the client rather than an exception.
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
        co_return Error::from(resolve_ec);
    }
    tcp::socket socket{ex};
    auto [connect_ec, ignored] =
        co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (connect_ec) {
        co_return Error::from(connect_ec);
    }
    co_return std::move(socket);
}

// The reset switch: takes the client's first bytes, then drops the stream unfinished (the layer
// resets its sending side and stops its receiving side) and the target.
asio::awaitable<void> reset_midway(net::QuicStream stream) {
    // The stream was taken by value, so it is destroyed when this coroutine ends, and that does
    // the reset. A failed read is logged as 0 bytes.
    std::array<std::uint8_t, 8192> buffer{};
    auto reading = stream.read_some(buffer);
    const auto n = co_await std::move(reading);
    logger()->debug("Tunnel stream reset after {} bytes", n ? *n : 0);
}

// What the streams of one connection share: the connection, for the close switch, and how many
// of its joins have ended.
struct ConnectionState {
    std::weak_ptr<net::QuicConnection> conn;
    std::uint64_t joins_ended = 0;
};

// Takes its arguments by value because it is spawned on its own and may still run after serve()
// has returned.
asio::awaitable<void> join(std::shared_ptr<Shared> shared,
                           std::shared_ptr<ConnectionState> owner,
                           net::QuicStream stream) {
    auto reading = stream.read_line(request_line_max);
    auto line = co_await std::move(reading);
    if (!line) {
        co_return;
    }
    // Counts over all connections, in the order in which request lines were read. With
    // `reset_stream` at 3 the third request is the one to reset; if that one is refused, it has
    // used up the number and nothing is reset.
    const auto number = ++shared->stats.streams;
    record(*shared, &TunnelServerStats::requests, *line);
    const auto& o = shared->options;
    const auto service = service_of(*line);
    if (o.refuse_service || service != ibkr_service) {
        auto refusing = refuse(stream, R"({"status":"error","message":"unknown service"})"
                                       "\n");
        co_await std::move(refusing);
        co_return;
    }
    auto connecting = connect_target(o.target);
    auto target = co_await std::move(connecting);
    if (!target) {
        // dump() quotes and escapes the text, so a quotation mark in the error cannot break the
        // JSON reply.
        const auto why = nlohmann::json(target.error().one_line()).dump();
        auto refusing = refuse(stream, fmt::format(R"({{"status":"error","message":{}}})"
                                                   "\n",
                                                   why));
        co_await std::move(refusing);
        co_return;
    }
    // Sent only once the target is connected, and before the splice starts, so the client reads
    // this line ahead of the target's first byte.
    auto answering = answer(stream, reply_line(o.service_reply, R"({"status":"connected"})"));
    co_await std::move(answering);
    ++shared->stats.joined;
    if (number == o.reset_stream) {
        auto resetting = reset_midway(std::move(stream));
        co_await std::move(resetting);
        co_return;
    }
    auto splicing = net::splice(std::move(*target), std::move(stream));
    const auto outcome = co_await std::move(splicing);
    // The directions are judged apart, so one without a byte count does not cost the other its
    // own. Down is from the target to the client.
    if (outcome.tcp_to_quic) {
        shared->stats.bytes_down += *outcome.tcp_to_quic;
    }
    if (outcome.quic_to_tcp) {
        shared->stats.bytes_up += *outcome.quic_to_tcp;
    }
    // Only a finished splice counts; refused and reset streams returned earlier. With
    // `close_after_streams` at 2 the second splice to end closes the connection, even while others
    // are running.
    if (++owner->joins_ended == o.close_after_streams) {
        if (const auto conn = owner->conn.lock()) {
            auto closing = conn->close(0, "simulated close");
            co_await std::move(closing);
        }
    }
}

// Every early return comes before `connections` is raised, so the decrement at the end always has
// its increment.
asio::awaitable<void> serve(std::shared_ptr<Shared> shared,
                            std::shared_ptr<net::QuicConnection> conn) {
    ++shared->stats.accepted;
    auto accepting = conn->accept_stream();
    auto auth = co_await std::move(accepting);
    if (!auth) {
        co_return;
    }
    auto reading = auth->read_line(request_line_max);
    auto line = co_await std::move(reading);
    if (!line) {
        co_return;
    }
    // Recorded before it is judged, so refused and unanswered authentications are in the list too.
    record(*shared, &TunnelServerStats::requests, *line);
    if (shared->options.silent_auth) {
        // A relay that hangs: the connection and its streams are held, unanswered, until the
        // client gives up on them.
        for (;;) {
            // Suspends until the client opens another stream or the connection ends, so the loop
            // does not spin; the failure is its way out.
            auto next = conn->accept_stream();
            if (auto ignored = co_await std::move(next); !ignored) {
                co_return;
            }
        }
    }
    // Comes after the silent switch, so with both switches on the client gets no answer rather
    // than a refusal.
    if (!authenticates(*line, shared->options.refuse_auth, shared->options.api_key)) {
        ++shared->stats.refused;
        auto refusing = refuse(*auth, R"({"status":"error","message":"invalid api key"})"
                                      "\n");
        co_await std::move(refusing);
        co_return;
    }
    auto answering = answer(*auth, reply_line(shared->options.auth_reply, R"({"status":"ok"})"));
    co_await std::move(answering);
    ++shared->stats.authenticated;
    ++shared->stats.connections;
    // The list grows only here, so clearing expired entries at each addition keeps finished
    // connections from piling up.
    std::erase_if(shared->live, [](const auto& weak) { return weak.expired(); });
    shared->live.push_back(conn);
    // The authentication stream stays open with the connection; each further stream is a
    // tunnel of its own.
    auto owner = std::make_shared<ConnectionState>(ConnectionState{conn, 0});
    for (;;) {
        auto next = conn->accept_stream();
        auto stream = co_await std::move(next);
        if (!stream) {
            break;
        }
        // Spawned rather than awaited, so that tunnels run side by side and the loop can accept
        // the next stream.
        net::spawn_logged(shared->ex, join(shared, owner, std::move(*stream)), "sim tunnel stream");
    }
    --shared->stats.connections;
    // Only authenticated connections get this far, so `closes` has no entry for the others.
    if (const auto info = conn->close_info()) {
        record(*shared, &TunnelServerStats::closes, info->message());
    }
}

// The tunnel carries streams only; taking no datagrams lets the layer read in GRO runs.
net::QuicOptions streams_only() {
    net::QuicOptions options;
    options.max_datagram_frame_size = 0;
    return options;
}

asio::awaitable<void> close_all(std::shared_ptr<Shared> shared, std::promise<void> done) {
    // Takes the list out first, because each close suspends and serve() may add a connection
    // meanwhile, which would invalidate the iteration. Such a newcomer stays in `shared->live` and
    // is not closed by this call.
    auto live = std::exchange(shared->live, {});
    for (const auto& weak : live) {
        if (const auto conn = weak.lock()) {
            auto closing = conn->close(0, "simulated close");
            co_await std::move(closing);
        }
    }
    done.set_value();
}

}  // namespace

Result<std::unique_ptr<TunnelServer>> TunnelServer::listen(asio::any_io_executor ex,
                                                           const TunnelServerOptions& options) {
    auto shared = std::make_shared<Shared>();
    shared->ex = ex;
    shared->options = options;
    // The caller's certificates are borrowed for this call only. The endpoint is opened from
    // `options`, which still has the pointer, and the stored copy is cleared so that nothing
    // follows it later.
    shared->options.certificates = nullptr;
    auto opened = open_quic_endpoint(shared, options,
                                     net::QuicServerConfig{
                                         .alpns = {"vantrel-tunnel"},
                                         .options = streams_only(),
                                     },
                                     &serve, logger(),
                                     QuicEndpointNames{
                                         .endpoint = "tunnel",
                                         .listen_for = "the tunnel",
                                         .listening = "Tunnel",
                                         .accepts = "Tunnel",
                                         .acceptor = "sim tunnel acceptor",
                                     });
    if (!opened) {
        return std::move(opened).error();
    }
    return std::unique_ptr<TunnelServer>{new TunnelServer{std::move(shared)}};
}

TunnelServer::TunnelServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TunnelServer::~TunnelServer() {
    stop();
}

std::uint16_t TunnelServer::port() const {
    return shared_->port;
}

std::string TunnelServer::url() const {
    const auto host = url_host(shared_->options.bind_address);
    return fmt::format("quic://{}:{}", host, port());
}

const TunnelServerStats& TunnelServer::stats() const {
    return shared_->stats;
}

void TunnelServer::close_connections() {
    if (shared_->stopped) {
        return;
    }
    std::promise<void> done;
    auto closed = done.get_future();
    // The promise moves into the coroutine, so it is still there if the wait below gives up first.
    // Do not call this from the only thread that runs the executor: the wait would hold up the
    // very coroutine it waits for until the two seconds are over.
    asio::co_spawn(shared_->ex, close_all(shared_, std::move(done)), asio::detached);
    closed.wait_for(std::chrono::seconds{2});
}

void TunnelServer::stop() {
    stop_quic_endpoint(shared_);
}

}  // namespace bookglass::sim
