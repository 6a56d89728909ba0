#include "relay/tunnel_client.hpp"

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/async_lock.hpp"
#include "net/endpoint_text.hpp"
#include "net/quic_tcp_splice.hpp"
#include "net/race.hpp"
#include "net/runtime.hpp"
#include "relay/quic_session.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/reply_line.hpp"

namespace bookglass::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

// The accept loop's race is built in a named local and then awaited: g++ 12 mishandles
// temporaries inside a co_await expression (net/channel.hpp has its one proven case), and a
// race of temporary awaitables is kept out of it.

// How the forwardings' setups (connection, authentication, service request) went, for whoever
// started the tunnel. Written on the tunnel's executor; any thread may read it.
class Tunnel::SetupRecord {
public:
    // A forwarding's setup has started.
    void begin();
    // It has ended: with `failure`, or joined to its backend when that is null.
    void end(const Error* failure);
    // See Tunnel::last_failure.
    std::optional<Error> last_failure(std::chrono::steady_clock::duration settle) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    int pending_ = 0;
    std::optional<Error> last_failure_;
};

void Tunnel::SetupRecord::begin() {
    const std::lock_guard lock{mutex_};
    ++pending_;
}

void Tunnel::SetupRecord::end(const Error* failure) {
    {
        const std::lock_guard lock{mutex_};
        pending_ = pending_ > 0 ? pending_ - 1 : 0;
        if (failure != nullptr) {
            last_failure_ = *failure;
        } else {
            last_failure_.reset();
        }
    }
    settled_.notify_all();
}

std::optional<Error> Tunnel::SetupRecord::last_failure(
    std::chrono::steady_clock::duration settle) const {
    std::unique_lock lock{mutex_};
    settled_.wait_for(lock, settle, [this] { return pending_ == 0; });
    return last_failure_;
}

Tunnel::Tunnel(tcp::endpoint local, std::shared_ptr<const SetupRecord> setups)
    : local_(local), setups_(std::move(setups)) {}

std::optional<Error> Tunnel::last_failure(std::chrono::steady_clock::duration settle) const {
    return setups_->last_failure(settle);
}

namespace {

using detail::TunnelSettings;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::tunnel_client");
    return instance;
}

constexpr std::string_view tunnel_alpn = "vantrel-tunnel";
// The relay's answer lines, at most, before their line feed.
constexpr std::size_t tunnel_reply_max = 4096;

// The connection the forwardings share: empty until the first one, then the latest one opened
// (possibly closed by now). The lock is held across a whole connect-and-authenticate, so TCP
// connections arriving meanwhile wait and then use that connection. The forwardings report their
// setups in `setups`, shared with the tunnel's handle.
struct TunnelSlot {
    net::AsyncLock lock;
    std::shared_ptr<net::QuicConnection> conn;
    std::shared_ptr<Tunnel::SetupRecord> setups = std::make_shared<Tunnel::SetupRecord>();
};

// A connection together with its authentication stream, so the stream stays open exactly as
// long as someone holds the connection. Member order: the stream goes before the connection.
struct Authenticated {
    std::shared_ptr<net::QuicConnection> conn;
    net::QuicStream auth;
};

// A handle to the connection that owns the authentication stream too.
std::shared_ptr<net::QuicConnection> hold(std::shared_ptr<net::QuicConnection> conn,
                                          net::QuicStream auth) {
    auto held = std::make_shared<Authenticated>(Authenticated{std::move(conn), std::move(auth)});
    auto* raw = held->conn.get();
    return std::shared_ptr<net::QuicConnection>{std::move(held), raw};
}

std::string outcome_text(const Result<std::uint64_t>& outcome) {
    return outcome ? fmt::format("Ok({})", *outcome)
                   : fmt::format("Err({})", outcome.error().one_line());
}

// Whether the wait ended for a stop: true when `shutdown` is set or its sender is gone.
asio::awaitable<bool> stop_requested(net::WatchReceiver& shutdown) {
    for (;;) {
        // Named: with the call inside the `||`, g++ 12 emits a trap for this coroutine.
        auto waiting = shutdown.changed();
        if (!co_await std::move(waiting) || shutdown.borrow_and_update()) {
            co_return true;
        }
    }
}

// One answer line of the relay (see relay/reply_line.hpp). Requires: `stream` outlives the wait.
asio::awaitable<Result<std::string>> read_tunnel_reply(net::QuicStream& stream) {
    return read_reply_line(stream, tunnel_reply_max);
}

// A new connection, authenticated on its first stream. That stream is kept open, idle, for as
// long as the connection is held: the returned handle owns it too. A relay that does not answer
// the authentication within settings.reply_timeout fails it with "No answer to the tunnel's auth
// line within {n}s".
asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> connect_and_auth(
    TunnelSettings settings) {
    QuicSessionPlan plan{
        .url = settings.url,
        .alpn = tunnel_alpn,
        .options = settings.quic,
        .api_key = settings.api_key,
        .reply_max = tunnel_reply_max,
        .reply_timeout = settings.reply_timeout,
        .before_handshake =
            [&settings](const RelayAddress& address) {
                logger()->info("Tunnel connecting to {} ({})", log::redact_url(settings.url),
                               net::endpoint_text(address.endpoint));
            },
        .after_handshake =
            [](const RelayAddress& address) {
                logger()->info("Tunnel QUIC connected to {}", net::endpoint_text(address.endpoint));
            },
        .refusal = "Tunnel",
        .no_answer = fmt::format("No answer to the tunnel's auth line within {:g}s",
                                 std::chrono::duration<double>(settings.reply_timeout).count()),
    };
    // The tunnel carries streams only; taking no datagrams lets the layer read in GRO runs.
    plan.options.max_datagram_frame_size = 0;
    auto session = co_await open_quic_session(std::move(plan));
    if (!session) {
        co_return std::move(session).error();
    }
    logger()->info("Tunnel authenticated with {}", log::redact_url(settings.url));
    co_return hold(std::move((*session)->conn), std::move((*session)->stream));
}

// A usable connection: the slot's when it is still open, else a new one put into the slot
// (INFO "Tunnel QUIC connection lost, reconnecting..." when the slot held a closed one). A
// failure leaves the slot as it was.
asio::awaitable<Result<std::shared_ptr<net::QuicConnection>>> ensure_connection(
    std::shared_ptr<TunnelSlot> slot, TunnelSettings settings) {
    const auto guard = co_await slot->lock.lock();
    if (slot->conn && !slot->conn->is_closed()) {
        co_return slot->conn;
    }
    if (slot->conn) {
        logger()->info("Tunnel QUIC connection lost, reconnecting...");
    }
    auto conn = co_await connect_and_auth(std::move(settings));
    if (!conn) {
        co_return std::move(conn).error();
    }
    slot->conn = *conn;
    co_return std::move(*conn);
}

// The forwarding up to its joined stream: a usable connection, a new stream, the service line
// and the relay's acceptance of it.
asio::awaitable<Result<net::QuicStream>> open_service_stream(std::shared_ptr<TunnelSlot> slot,
                                                             const TunnelSettings& settings) {
    auto conn = co_await ensure_connection(std::move(slot), settings);
    if (!conn) {
        co_return std::move(conn).error();
    }
    auto stream = co_await (*conn)->open_bidi_stream();
    if (!stream) {
        co_return std::move(stream).error().context("Failed to open tunnel stream");
    }
    const auto request = tunnel_service_line(settings.service);
    if (auto written = co_await stream->write(request); !written) {
        co_return std::move(written).error().context("Failed to send service request");
    }
    auto reply = co_await read_tunnel_reply(*stream);
    if (!reply) {
        co_return std::move(reply).error();
    }
    if (!service_joined(*reply)) {
        co_return Error{fmt::format("Tunnel handshake failed: {}", *reply)};
    }
    co_return std::move(*stream);
}

// Forwards one accepted TCP connection on a new stream, until both directions have ended.
// Errors are the setup's (connection, stream, service request, answer), also put in the slot's
// setup record; how the copies ended is only logged (DEBUG "Tunnel closed: ...").
asio::awaitable<Result<void>> handle_tcp_connection(tcp::socket tcp,
                                                    tcp::endpoint peer,
                                                    std::shared_ptr<TunnelSlot> slot,
                                                    TunnelSettings settings) {
    const auto setups = slot->setups;
    setups->begin();
    auto stream = co_await open_service_stream(std::move(slot), settings);
    setups->end(stream ? nullptr : &stream.error());
    if (!stream) {
        co_return std::move(stream).error();
    }
    const auto from = net::endpoint_text(peer);
    logger()->debug("Tunnel established: {} -> {} (service: {})", from,
                    log::redact_url(settings.url), settings.service);
    const auto outcome = co_await net::splice(std::move(tcp), std::move(*stream));
    logger()->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", from,
                    outcome_text(outcome.tcp_to_quic), outcome_text(outcome.quic_to_tcp));
    co_return Result<void>{};
}

asio::awaitable<void> forward(tcp::socket socket,
                              tcp::endpoint peer,
                              std::shared_ptr<TunnelSlot> slot,
                              TunnelSettings settings) {
    const auto handled = co_await handle_tcp_connection(std::move(socket), peer, std::move(slot),
                                                        std::move(settings));
    if (!handled) {
        logger()->warn("Tunnel session from {} ended: {}", net::endpoint_text(peer),
                       handled.error().message());
    }
}

// The socket's address on the side `name` reads (getsockname or getpeername), when it is an
// IPv4 or IPv6 one.
template <typename Name>
std::optional<tcp::endpoint> socket_address(int fd, Name name) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (name(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0
        || (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)
        || length > sizeof storage) {
        return std::nullopt;
    }
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
    return endpoint;
}

// Whether `fd` is a TCP socket bound to `local` and connected to `remote`. Any other file fails
// the first question (ENOTSOCK).
bool is_tcp_socket_between(int fd, const tcp::endpoint& local, const tcp::endpoint& remote) {
    int protocol = 0;
    socklen_t length = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0
        || protocol != IPPROTO_TCP) {
        return false;
    }
    return socket_address(fd, ::getsockname) == local
           && socket_address(fd, ::getpeername) == remote;
}

// Whether the client end of the accepted connection from `peer` to `local` is a socket of this
// process: a loopback TCP connection names one pair of sockets at a time, so only the process
// holding the socket bound to `peer` and connected to `local` made it. Any thread.
bool made_by_this_process(const tcp::endpoint& peer, const tcp::endpoint& local) {
    // This process's open files; a descriptor closed (or reused) meanwhile only fails to match.
    DIR* const folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name{entry->d_name};
        int fd = -1;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || end != name.data() + name.size() || fd == ::dirfd(folder)) {
            continue;
        }
        if (is_tcp_socket_between(fd, peer, local)) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// Admits the connection only when this process made it (see made_by_this_process); any other
// is closed here, unread.
bool admitted(tcp::socket& socket, const tcp::endpoint& peer) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec && made_by_this_process(peer, local)) {
        return true;
    }
    logger()->warn("Tunnel refused a connection from {}: it was not made by this program",
                   net::endpoint_text(peer));
    socket.close(ec);
    return false;
}

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor,
                                      std::shared_ptr<TunnelSlot> slot,
                                      TunnelSettings settings,
                                      net::WatchReceiver shutdown) {
    const auto ex = co_await asio::this_coro::executor;
    // Stopping always wins: a set signal is looked at before waiting.
    while (!shutdown.borrow_and_update()) {
        std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
        auto racing = net::first_of(
            net::discard(stop_requested(shutdown)),
            net::into(acceptor.async_accept(asio::as_tuple(asio::use_awaitable)), accepted));
        if (co_await std::move(racing) == 0) {
            break;
        }
        auto [ec, socket] = std::move(*accepted);
        if (ec) {
            logger()->warn("Tunnel accept error: {}", ec.message());
            const Error failure{fmt::format("Tunnel accept error: {}", ec.message())};
            slot->setups->begin();
            slot->setups->end(&failure);
            co_return;
        }
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (!admitted(socket, peer)) {
            continue;
        }
        logger()->debug("Tunnel accepted TCP from {}", net::endpoint_text(peer));
        net::spawn_logged(ex, forward(std::move(socket), peer, slot, settings),
                          "tunnel forwarding");
    }
    logger()->info("Tunnel accept loop shutting down");
    if (auto conn = std::exchange(slot->conn, nullptr)) {
        co_await conn->close(0, "shutdown");
    }
}

}  // namespace

Result<Tunnel> start_tunnel(const asio::any_io_executor& ex,
                            std::string tunnel_url,
                            std::string api_key,
                            std::string service,
                            net::WatchReceiver shutdown) {
    return detail::start_tunnel(ex,
                                TunnelSettings{
                                    .url = std::move(tunnel_url),
                                    .api_key = std::move(api_key),
                                    .service = std::move(service),
                                },
                                std::move(shutdown));
}

namespace detail {

Result<Tunnel> start_tunnel(const asio::any_io_executor& ex,
                            TunnelSettings settings,
                            net::WatchReceiver shutdown) {
    tcp::acceptor acceptor{ex};
    boost::system::error_code ec;
    const tcp::endpoint at{asio::ip::address_v4::loopback(), 0};
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        acceptor.bind(at, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    tcp::endpoint bound;
    if (!ec) {
        bound = acceptor.local_endpoint(ec);
    }
    if (ec) {
        return Error::from(ec).context("Failed to bind tunnel listener");
    }
    logger()->info("Tunnel listener bound on {}", net::endpoint_text(bound));
    auto slot = std::make_shared<TunnelSlot>();
    Tunnel tunnel{bound, slot->setups};
    net::spawn_logged(ex,
                      run_accept_loop(std::move(acceptor), std::move(slot), std::move(settings),
                                      std::move(shutdown)),
                      "tunnel accept loop");
    return tunnel;
}

}  // namespace detail

}  // namespace bookglass::relay
