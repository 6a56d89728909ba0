/*
 * Puts the public QUIC objects on top of Conn and Endpoint, which do the protocol work. Most
 * operations pass wait_until a condition that yields nothing while there is nothing to report, or
 * else the final result, often doing the work itself (taking bytes, opening a stream) in that last
 * call. CloseEnds::First lets a closed connection end the wait before the condition is asked; Last
 * asks the condition first, so data that arrived before the close is still handed out. Connections
 * and streams share one Conn, so it can outlive the QuicConnection that closes it.
 */
#include "net/quic.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/quic_conn.hpp"
#include "net/quic_endpoint.hpp"
#include "net/quic_tls.hpp"

namespace bookglass::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using quic_detail::CloseEnds;
using quic_detail::Conn;
using quic_detail::Endpoint;

namespace {

// A datagram must fit one packet of the smallest size QUIC allows, with its headers.
constexpr std::size_t max_datagram_payload = 1150;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

std::string transport_code_text(std::uint64_t code) {
    // CRYPTO_ERROR codes carry a TLS alert in their low byte.
    if (code >= 0x100 && code <= 0x1ff) {
        // Code 0x12a, for example, is passed on as alert 0x2a (42), while 0xa lies outside the
        // range and reads "transport error 0xa".
        return quic_detail::alert_text(static_cast<std::uint8_t>(code & 0xff));
    }
    return fmt::format("transport error 0x{:x}", code);
}

// Each step runs only while `ec` is clear, because the next call would overwrite it; the error
// returned is therefore the first one.
Result<udp::socket> open_socket(const asio::any_io_executor& ex, const udp::endpoint& bind) {
    udp::socket socket{ex};
    boost::system::error_code ec;
    socket.open(bind.protocol(), ec);
    if (!ec) {
        socket.bind(bind, ec);
    }
    if (!ec) {
        // A read on an empty socket must return at once: a blocking one would stall every
        // coroutine on the executor's thread.
        socket.non_blocking(true, ec);
    }
    if (ec) {
        return Error::from(ec).context("Failed to bind the QUIC endpoint to "
                                       + bind.address().to_string() + ":"
                                       + std::to_string(bind.port()));
    }
    // Large enough to hold a burst through the gulp pause; the kernel may give less.
    socket.set_option(asio::socket_base::receive_buffer_size{socket_buffer_bytes}, ec);
    // Neither buffer size is checked for success, since the socket works with whatever size it
    // has.
    socket.set_option(asio::socket_base::send_buffer_size{socket_buffer_bytes}, ec);
    return socket;
}

// What a wait's condition gives: nothing yet, or its result.
template <typename T>
using Ready = std::optional<Result<T>>;

}  // namespace

std::string QuicCloseInfo::message() const {
    switch (kind) {
        case Kind::PeerApplication:
            return fmt::format("Connection closed by peer (code {}): {}", code, reason);
        case Kind::PeerTransport:
            return fmt::format("Connection closed by peer: {}{}", transport_code_text(code),
                               reason.empty() ? "" : ": " + reason);
        case Kind::Local:
            return fmt::format("Connection closed (code {}): {}", code, reason);
        case Kind::IdleTimeout:
            return "Connection idle timeout";
        case Kind::HandshakeFailed:
            return "QUIC handshake failed: " + reason;
        // Shares the return after the switch; with no default case, the compiler can still warn
        // when a new kind is not handled.
        case Kind::Failed:
            break;
    }
    return "QUIC connection failed: " + reason;
}

// ---- QuicStream ----

QuicStream::QuicStream(std::shared_ptr<Conn> conn, std::shared_ptr<quic_detail::Stream> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

// Moving empties the source's pointers, so its destructor releases nothing and the stream is
// released by one handle only.
QuicStream::QuicStream(QuicStream&& other) noexcept
    : conn_(std::move(other.conn_)), stream_(std::move(other.stream_)) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
    // Without this test, assigning a stream to itself would release it and leave the handle empty.
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

QuicStream::~QuicStream() {
    release();
}

// May be called repeatedly: Conn is told only while both pointers are set, and they are cleared
// right after. Default-made and moved-from handles fall through.
void QuicStream::release() {
    if (conn_ && stream_) {
        conn_->release(stream_);
    }
    conn_.reset();
    stream_.reset();
}

// QUIC stream ids are never negative, so -1 marks a handle without a stream.
std::int64_t QuicStream::id() const {
    return stream_ ? stream_->id : -1;
}

bool QuicStream::is_bidirectional() const {
    return stream_ && stream_->bidi;
}

// Only the view is kept here, not the bytes, so the caller's buffer must stay alive until the
// returned awaitable is awaited; write() then copies it before its first wait.
asio::awaitable<Result<void>> QuicStream::write(std::string_view bytes) {
    const std::span<const std::uint8_t> view{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()};
    co_return co_await write(view);
}

// Queues first and waits afterwards, so a write larger than send_buffer is still taken whole: with
// the default 256 KiB and nothing outstanding, 300 KiB is queued at once and the call returns when
// 44 KiB have been acknowledged. An error from the wait does not mean that none of the bytes were
// sent.
asio::awaitable<Result<void>> QuicStream::write(std::span<const std::uint8_t> bytes) {
    if (!stream_ || !stream_->can_send()) {
        co_return Error{"Stream cannot send"};
    }
    auto& c = *conn_;
    auto& s = *stream_;
    // finish() has fixed the end of the stream, so no byte may follow.
    if (s.fin_wanted) {
        co_return Error{"Stream already finished"};
    }
    // An empty write queues nothing but still waits for room, and reports a stopped stream or
    // closed connection.
    if (!bytes.empty()) {
        // Asked before the copy, so nothing is queued on a connection that has ended or been
        // interrupted.
        if (auto e = c.stopped()) {
            co_return *e;
        }
        s.chunks.emplace_back(bytes.begin(), bytes.end());
        s.queued += bytes.size();
        c.queue_send(stream_);
    }
    co_return co_await c.wait_until<void>(
        [&]() -> Ready<void> {
            // Comes before the room test, so a peer's stop is reported even when the buffer has
            // space.
            if (s.stop_code) {
                return Error{fmt::format("Peer stopped the stream (code {})", *s.stop_code)};
            }
            // `queued` and `acked` are running totals, and their difference is what the peer has
            // yet to acknowledge. A closed stream ends the wait with success whatever that
            // difference is.
            if (s.closed || s.queued - s.acked <= c.options().send_buffer) {
                return Result<void>{};
            }
            return std::nullopt;
        },
        CloseEnds::First);
}

// Calling it again on a live connection succeeds and changes nothing. It never suspends: success
// means the FIN is queued, not that it was sent.
asio::awaitable<Result<void>> QuicStream::finish() {
    if (!stream_ || !stream_->can_send()) {
        co_return Error{"Stream cannot send"};
    }
    auto& c = *conn_;
    if (auto e = c.stopped()) {
        co_return *e;
    }
    if (!stream_->fin_wanted) {
        // From here on write() refuses more bytes.
        stream_->fin_wanted = true;
        c.queue_send(stream_);
    }
    co_return Result<void>{};
}

namespace {

// A reset stream's error, if `s` was reset.
std::optional<Error> reset_error(const quic_detail::Stream& s) {
    if (s.reset_code) {
        return Error{fmt::format("Stream reset by peer (code {})", *s.reset_code)};
    }
    return std::nullopt;
}

}  // namespace

// Returns what is there rather than filling `into`. An empty `into` also gives 0, but only after
// the same wait for bytes or the end, so 0 means the end only for a buffer with room.
asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> into) {
    if (!stream_) {
        co_return Error{"Stream is not open"};
    }
    auto& s = *stream_;
    if (!s.can_receive()) {
        co_return Error{"Stream cannot receive"};
    }
    // Unread bytes (true), or a clean end with none left (false).
    auto ready = co_await conn_->wait_until<bool>(
        [&]() -> Ready<bool> {
            // Tested before the reset, so bytes that arrived ahead of a reset are still read; the
            // error shows once they are used up.
            if (s.unread() > 0 || s.fin_received) {
                return s.unread() > 0;
            }
            if (auto e = reset_error(s)) {
                return *e;
            }
            return std::nullopt;
        },
        CloseEnds::Last);
    if (!ready) {
        co_return std::move(ready).error();
    }
    if (!*ready || into.empty()) {
        co_return std::size_t{0};
    }
    // `rpos` splits `rbuf` into read and unread bytes. The copy and the advance come before
    // compact() gets the buffer, and consumed() then reports the same n bytes, because the peer's
    // flow-control credit comes back only as the reader takes data.
    const auto n = std::min(into.size(), s.unread());
    std::memcpy(into.data(), s.rbuf.data() + s.rpos, n);
    s.rpos += n;
    conn_->compact(s);
    conn_->consumed(s, n);
    co_return n;
}

// Asks read_some for the part still missing: for 10 bytes arriving as 4 and 6, the second call
// gets the last 6 places. Bytes read before a failure are gone from the stream, unlike in
// read_line(). An empty `into` succeeds without touching the stream.
asio::awaitable<Result<void>> QuicStream::read_exact(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = co_await read_some(into.subspan(got));
        if (!n) {
            co_return std::move(n).error();
        }
        // The remaining span is never empty inside the loop, so 0 can only be the end of the
        // stream.
        if (*n == 0) {
            co_return Error{fmt::format("Stream ended after {} of {} bytes", got, into.size())};
        }
        got += *n;
    }
    co_return Result<void>{};
}

// Each time the condition is asked, it searches again from the first unread byte. A carriage
// return before the line feed stays in the line.
asio::awaitable<Result<std::string>> QuicStream::read_line(std::size_t max_bytes) {
    if (!stream_ || !stream_->can_receive()) {
        co_return Error{"Stream cannot receive"};
    }
    auto& c = *conn_;
    auto& s = *stream_;
    // Nothing is consumed until the whole line is there, so a failure leaves the stream as it
    // was.
    co_return co_await c.wait_until<std::string>(
        [&]() -> Ready<std::string> {
            const auto* begin = s.rbuf.data() + s.rpos;
            // One byte more than the limit, to find the line feed after a line of exactly
            // max_bytes. With a limit of 5, "hello" and its line feed fit in the 6 bytes searched,
            // while "hello!" fills them without one and fails below.
            const auto scan = std::min(s.unread(), max_bytes + 1);
            // An empty buffer may have a null data pointer, which memchr must not be given even
            // for zero bytes.
            const auto* lf = scan == 0
                                 ? nullptr
                                 : static_cast<const std::uint8_t*>(std::memchr(begin, '\n', scan));
            if (lf) {
                const auto length = static_cast<std::size_t>(lf - begin);
                // `begin` and `lf` point into `rbuf`, so the line is copied out before compact()
                // touches the buffer.
                std::string line{reinterpret_cast<const char*>(begin), length};
                // The extra one takes the line feed too, so the next read starts right behind it.
                s.rpos += length + 1;
                c.compact(s);
                c.consumed(s, length + 1);
                return line;
            }
            if (s.unread() > max_bytes) {
                return Error{fmt::format("Line longer than {} bytes", max_bytes)};
            }
            // An unfinished last line stays unread and can still be fetched with read_some().
            if (s.fin_received) {
                return Error{"Stream ended before a line feed"};
            }
            if (auto e = reset_error(s)) {
                return *e;
            }
            return std::nullopt;
        },
        CloseEnds::Last);
}

// ---- QuicConnection ----

QuicConnection::QuicConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

// An already closed connection is not closed again, but detach() follows in either case. Streams
// that are still held keep Conn alive through their own pointers.
QuicConnection::~QuicConnection() {
    auto& c = *conn_;
    if (!c.is_closed()) {
        c.close_app(0, "");
    }
    c.detach();
}

// With Last, a handshake that completed before the connection closed still counts as success. The
// condition refers to Conn by reference, so keep this object alive until the wait ends.
asio::awaitable<Result<void>> QuicConnection::handshake() {
    auto& c = *conn_;
    return c.wait_until<void>(
        [&c]() -> Ready<void> {
            return c.handshake_done() ? Ready<void>{Result<void>{}} : std::nullopt;
        },
        CloseEnds::Last);
}

namespace {

// Takes `conn` by value so that the coroutine itself keeps Conn alive while it waits for the
// handshake or for credit.
asio::awaitable<Result<QuicStream>> open_stream(std::shared_ptr<Conn> conn, bool bidi) {
    auto& c = *conn;
    co_return co_await c.wait_until<QuicStream>(
        [&]() -> Ready<QuicStream> {
            if (!c.handshake_done()) {
                return std::nullopt;
            }
            std::int64_t id = -1;
            const int rv = c.open_local_stream(bidi, id);
            // The condition opens the stream itself, so success is also the wait's last step: the
            // new id is registered and wrapped at once.
            if (rv == 0) {
                return QuicStream{conn, c.add_stream(id, true)};
            }
            // Blocked means the peer's stream limit is used up, which new credit can cure, so the
            // wait goes on. Any other error is final.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                return Error{ngtcp2_strerror(rv)}.context("Failed to open a QUIC stream");
            }
            return std::nullopt;
        },
        CloseEnds::First);
}

// The queue must hold a stream: callers test has_incoming_stream() first.
QuicStream pop_stream(const std::shared_ptr<Conn>& conn) {
    return QuicStream{conn, conn->pop_incoming_stream()};
}

// When the datagram is not next, a queued stream is the earlier arrival, so testing in this order
// keeps the order of arrival.
std::optional<QuicIncoming> take_incoming(const std::shared_ptr<Conn>& c) {
    if (c->datagram_is_next()) {
        return QuicIncoming{c->pop_datagram()};
    }
    if (c->has_incoming_stream()) {
        return QuicIncoming{pop_stream(c)};
    }
    return std::nullopt;
}

// Interruption wins over what is queued (so a stop is never starved by a busy peer); a closed
// connection still hands out what arrived before the close.
template <typename T, typename Take>
asio::awaitable<Result<T>> wait_incoming(std::shared_ptr<Conn> conn, Take take) {
    // The reference is taken before `conn` moves into the condition, which then holds Conn for as
    // long as the condition exists.
    auto& c = *conn;
    return c.wait_until<T>(
        [conn = std::move(conn), take]() -> Ready<T> {
            // `take` must leave the queues alone when it returns nothing, as it may be asked many
            // times.
            if (std::optional<T> got = take(conn)) {
                return Result<T>{std::move(*got)};
            }
            return std::nullopt;
        },
        CloseEnds::Last);
}

}  // namespace

asio::awaitable<Result<QuicStream>> QuicConnection::open_bidi_stream() {
    return open_stream(conn_, true);
}

asio::awaitable<Result<QuicStream>> QuicConnection::open_uni_stream() {
    return open_stream(conn_, false);
}

// Looks only at the stream queue; datagrams that came earlier stay where they are.
asio::awaitable<Result<QuicStream>> QuicConnection::accept_stream() {
    return wait_incoming<QuicStream>(conn_, [](const std::shared_ptr<Conn>& c) {
        return c->has_incoming_stream() ? std::optional<QuicStream>{pop_stream(c)} : std::nullopt;
    });
}

asio::awaitable<Result<QuicDatagramView>> QuicConnection::receive_datagram() {
    return wait_incoming<QuicDatagramView>(conn_, [](const std::shared_ptr<Conn>& c) {
        return c->has_incoming_datagram() ? std::optional<QuicDatagramView>{c->pop_datagram()}
                                          : std::nullopt;
    });
}

asio::awaitable<Result<QuicIncoming>> QuicConnection::next_incoming() {
    return wait_incoming<QuicIncoming>(conn_, take_incoming);
}

// A close is not tested for, so datagrams queued before it still come out, as with the waiting
// calls.
std::optional<QuicDatagramView> QuicConnection::try_next_datagram() {
    if (conn_->interrupted() || !conn_->datagram_is_next()) {
        return std::nullopt;
    }
    return conn_->pop_datagram();
}

asio::awaitable<Result<std::optional<QuicIncoming>>> QuicConnection::next_incoming_until(
    std::chrono::steady_clock::time_point deadline) {
    using Got = std::optional<QuicIncoming>;
    // A copy in the coroutine's frame, so Conn survives the wait even if this object does not.
    const auto conn = conn_;
    co_return co_await conn->wait_until<Got>(
        [&]() -> Ready<Got> {
            // Asked before the clock, so something already queued is returned even when the
            // deadline has passed; a past deadline thus makes this a plain poll.
            if (auto got = take_incoming(conn)) {
                return Result<Got>{std::move(got)};
            }
            // A close reported before the deadline's nothing.
            if (!conn->is_closed() && std::chrono::steady_clock::now() >= deadline) {
                // A success holding nothing, which ends the wait; the bare nullopt below means
                // keep waiting.
                return Result<Got>{Got{}};
            }
            return std::nullopt;
        },
        CloseEnds::Last, deadline);
}

// Success means the datagram was queued, not that it was sent or arrived.
asio::awaitable<Result<void>> QuicConnection::send_datagram(std::span<const std::uint8_t> bytes) {
    auto& c = *conn_;
    const auto when = [&c](bool ok) {
        return ok ? Ready<void>{Result<void>{}} : std::nullopt;
    };
    // Skips the wait in the usual case. A stopped connection goes in on purpose: with First, the
    // wait returns its error.
    if (c.stopped() || !c.handshake_done()) {
        auto r =
            co_await c.wait_until<void>([&] { return when(c.handshake_done()); }, CloseEnds::First);
        if (!r) {
            co_return r;
        }
    }
    // Read only after the handshake, which delivers the peer's parameters. A frame size of zero is
    // how QUIC says that datagrams are not supported.
    const auto* remote = c.peer_params();
    if (!remote || remote->max_datagram_frame_size == 0) {
        co_return Error{"Peer does not accept datagrams"};
    }
    // A DATAGRAM frame adds a type byte and a length of up to 8 bytes.
    if (bytes.size() > max_datagram_payload || bytes.size() + 9 > remote->max_datagram_frame_size) {
        // A peer limit of 1000 allows 991 bytes and refuses 992; from a limit of 1159 upwards, our
        // own cap of 1150 decides. Testing this before waiting for room makes a datagram that can
        // never go out fail at once.
        co_return Error{fmt::format("Datagram of {} bytes is too large", bytes.size())};
    }
    if (c.datagram_send_queue_full()) {
        auto r = co_await c.wait_until<void>([&] { return when(!c.datagram_send_queue_full()); },
                                             CloseEnds::First);
        if (!r) {
            co_return r;
        }
    }
    c.queue_datagram(bytes);
    co_return Result<void>{};
}

// Being a coroutine, it does nothing until awaited. It never suspends, so no other coroutine on
// the executor runs between the flush and the close.
asio::awaitable<void> QuicConnection::close(std::uint64_t code, std::string reason) {
    auto& c = *conn_;
    if (c.is_closed()) {
        co_return;
    }
    // What is already queued goes out first, so a last reply is not cut off.
    c.flush_queued();
    c.close_app(code, reason);
}

std::optional<QuicCloseInfo> QuicConnection::close_info() const {
    return conn_->close_info();
}

std::string QuicConnection::alpn() const {
    return conn_->alpn();
}

udp::endpoint QuicConnection::remote_endpoint() const {
    return conn_->remote_endpoint();
}

std::uint64_t QuicConnection::dropped_datagrams() const {
    return conn_->dropped_datagrams();
}

std::chrono::steady_clock::time_point QuicConnection::received_at() const {
    return conn_->received_at();
}

void QuicConnection::interrupt() {
    conn_->interrupt();
}

bool QuicConnection::interrupted() const {
    return conn_->interrupted();
}

Result<std::shared_ptr<QuicConnection>> quic_client(const asio::any_io_executor& ex,
                                                    QuicClientConfig config) {
    const bool v6 = config.remote.address().is_v6();
    // The wildcard address must be of the remote's family, or the connect below fails; port 0 lets
    // the kernel choose.
    const udp::endpoint any{v6 ? udp::v6() : udp::v4(), 0};
    auto socket = open_socket(ex, any);
    if (!socket) {
        return std::move(socket).error();
    }
    boost::system::error_code ec;
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only that
    // peer's datagrams, and it settles the local address.
    socket->connect(config.remote, ec);
    if (ec) {
        return Error::from(ec).context("Failed to reach " + config.remote.address().to_string());
    }
    // Read after the connect, when it names the real source address instead of the wildcard, and
    // before the socket moves into the endpoint.
    const auto local = socket->local_endpoint(ec);
    auto cred = quic_detail::client_credentials(config.trust_file);
    if (!cred) {
        return std::move(cred).error();
    }
    quic_detail::ConnRole role;
    role.host = config.host;
    role.alpn = config.alpn;
    auto c = quic_detail::make_conn(
        role, {ex, config.options, std::move(*cred), local, config.remote.data(),
               static_cast<socklen_t>(config.remote.size()), nullptr});
    if (!c) {
        return std::move(c).error();
    }
    auto ep = std::make_shared<Endpoint>(ex, std::move(*socket), config.options, std::nullopt);
    // The connection is adopted before the start, so the endpoint's first pass already has
    // something to send.
    ep->adopt(*c);
    ep->start();
    return std::make_shared<QuicConnection>(std::move(*c));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> quic_connect(QuicClientConfig config) {
    const auto ex = co_await asio::this_coro::executor;
    auto conn = quic_client(ex, std::move(config));
    if (!conn) {
        co_return std::move(conn).error();
    }
    // On failure the only owner goes away on return, and its destructor closes the connection if
    // it is still open.
    auto done = co_await (*conn)->handshake();
    if (!done) {
        co_return std::move(done).error();
    }
    co_return std::move(*conn);
}

// ---- QuicServer ----

QuicServer::QuicServer(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

QuicServer::~QuicServer() {
    endpoint_->shutdown("shutdown");
}

udp::endpoint QuicServer::local_endpoint() const {
    return endpoint_->local();
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicServer::accept() {
    auto c = co_await endpoint_->next_accepted();
    if (!c) {
        co_return std::move(c).error();
    }
    // From here the QuicConnection is responsible for closing: dropping the result ends the
    // connection.
    co_return std::make_shared<QuicConnection>(std::move(*c));
}

void QuicServer::abort() {
    // No CONNECTION_CLOSE: the peer must notice by itself.
    endpoint_->stop();
}

void QuicServer::interrupt() {
    endpoint_->interrupt();
}

// The socket is bound before the credentials are loaded, so an address in use is reported ahead of
// a bad certificate. An early return closes the socket through its destructor.
Result<std::unique_ptr<QuicServer>> quic_server(const asio::any_io_executor& ex,
                                                QuicServerConfig config) {
    auto socket = open_socket(ex, config.bind);
    if (!socket) {
        return std::move(socket).error();
    }
    auto cred = quic_detail::server_credentials(config.cert_pem, config.key_pem);
    if (!cred) {
        return std::move(cred).error();
    }
    // Must come before the list is moved into ServerTls, which leaves `config.alpns` unspecified.
    if (config.alpns.empty()) {
        return Error{"A QUIC server needs at least one ALPN protocol"};
    }
    auto ep = std::make_shared<Endpoint>(
        ex, std::move(*socket), config.options,
        quic_detail::ServerTls{std::move(*cred), std::move(config.alpns), config.pack_datagrams});
    ep->start();
    return std::make_unique<QuicServer>(std::move(ep));
}

}  // namespace bookglass::net
