// QUIC connections (client and server) on ngtcp2 + GnuTLS, driven from Asio coroutines. Owns
// the UDP socket, the TLS session and every stream's buffers; knows nothing of what the bytes
// mean. Everything here runs on the one executor (one worker thread) the endpoint was made on:
// call every function from a coroutine on that executor, except interrupt(), which any thread
// may call.
//
// Why it is built this way (quic_udp: the socket's batches; quic_tls: GnuTLS; quic_conn: one
// connection and ngtcp2's callbacks; quic_endpoint: the socket's connections and their passes):
// - One endpoint (a UDP socket with its connections: one for a client, any number for a server)
//   is driven by plain handlers on one executor, each running passes: read a batch of datagrams
//   when the gulp rule allows, feed them to ngtcp2, run expired connection timers, write what
//   ngtcp2 has. ngtcp2 and GnuTLS are not thread-safe; keeping them on one thread needs no lock.
// - One round of the worker per gulp. The socket is not in Asio's reactor (which would report
//   every packet arriving during a gulp's pause): it is watched through a one-shot epoll set of
//   its own, armed only when a read found it empty or a write found it full. After a pause the
//   socket is not asked: a probe read at the pause's end takes what came (one that finds nothing
//   arms the watch). Coroutines waiting on a connection keep their completion handlers with it
//   and resume at the end of the pass that read their packets, in place (net::WakeBatch), as do
//   the consumers their records wake. One clock read per socket read stamps its packets.
// - One timer serves the earliest connection expiry (ngtcp2's pacing included) and the pause's
//   end; it is set again only when that deadline moves earlier. An expiry already due when the
//   passes end (pacing's, mostly, microseconds after a write) runs one more pass instead.
// - Socket reads use recvmmsg (a batch of up to `recv_batch` datagrams) and follow the gulp rule
//   (net/read_pacing.hpp, counted in datagrams); writes collect a batch of packets and send them
//   with one sendmmsg. A stream-only endpoint lets the kernel split runs of equal packets (UDP
//   GSO) and receives them joined (UDP GRO). The receive buffer is asked for 4 MB so a burst
//   survives the 1 ms pause; the kernel may cap it.
// - ngtcp2 does not copy outgoing stream data: each write() is copied once into a chunk the
//   stream owns until the peer acknowledges it. write() waits while more than `send_buffer`
//   bytes of the stream are unacknowledged: back-pressure instead of unbounded memory.
// - ngtcp2 leaves all flow-control credit to the application: stream and connection credit is
//   returned as the reader consumes bytes, and a peer's stream count credit only once the stream
//   is closed in ngtcp2 AND released by the application (read to the end or its QuicStream
//   destroyed). Streams not yet accepted therefore hold credit, so a peer can never queue more
//   than `max_streams_*` of them: opening new streams waits for the application. Finished
//   streams are freed, so a long run of short streams keeps memory flat.
// - Received datagrams wait in a bounded queue. While it has less room than one read batch the
//   socket is not read (back-pressure reaches the network, where QUIC's congestion control
//   sees it); a datagram that still finds it full is counted (dropped_datagrams()) and logged
//   now and then, never lost silently.
// - interrupt() is how another task stops a user of the connection: every pending or later wait
//   (handshake, reads, accepts, writes waiting for room) returns the error "QUIC connection
//   interrupted" and interrupted() turns true. close() still works afterwards.
// - Trust roots come from net::trusted_roots_file() (tls.hpp), the choice the WebSocket TLS code
//   uses too: SSL_CERT_FILE when set, else the system roots. A config may name a file instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "net/read_pacing.hpp"

namespace bookglass::net {

namespace quic_detail {
struct Conn;
struct Stream;
class Endpoint;
}  // namespace quic_detail

// Transport settings shared by both roles. The defaults suit a relay feed; tests shorten the
// timeouts.
struct QuicOptions {
    // No packet from the peer for this long ends the connection ("idle timeout").
    std::chrono::milliseconds idle_timeout{30'000};
    // A PING goes out after this much quiet, so a healthy path never idles out.
    std::chrono::milliseconds keep_alive{15'000};
    std::chrono::milliseconds handshake_timeout{10'000};
    // Credit granted to the peer: bytes per stream, bytes per connection, streams it may open.
    std::uint64_t stream_window = 1024 * 1024;
    std::uint64_t connection_window = 16 * 1024 * 1024;
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;
    // Received datagrams waiting for receive_datagram()/next_incoming().
    std::size_t datagram_queue = 4096;
    // Largest DATAGRAM frame accepted; zero turns datagrams off.
    std::uint64_t max_datagram_frame_size = 65535;
    // Outgoing datagrams queued before send_datagram() waits.
    std::size_t datagram_send_queue = 4096;
    // Unacknowledged bytes one stream may hold before write() waits.
    std::size_t send_buffer = 256 * 1024;
    // Datagrams one recvmmsg asks for, and the pause after a small batch (read_pacing.hpp).
    std::size_t recv_batch = 64;
    std::chrono::steady_clock::duration read_pause = gulp_pause;
};

struct QuicClientConfig {
    boost::asio::ip::udp::endpoint remote;
    // TLS server name. A host name is sent in SNI and must match the certificate; an IP address
    // literal is never sent in SNI and must match an IP identity of the certificate.
    std::string host;
    std::string alpn;  // the one protocol offered, e.g. "vantrel-l2"
    // PEM file of trusted roots; empty means trusted_roots_file() (SSL_CERT_FILE or the system).
    std::string trust_file;
    QuicOptions options;
};

struct QuicServerConfig {
    boost::asio::ip::udp::endpoint bind;  // port 0 picks a free one (see local_endpoint())
    std::string cert_pem;                 // server chain, leaf first
    std::string key_pem;
    std::vector<std::string> alpns;  // accepted protocols, the server's preference first
    QuicOptions options;
    // Whether queued datagrams share a QUIC packet (as many DATAGRAM frames as fit, ngtcp2's way)
    // or each goes in a packet of its own, as relays on common QUIC stacks send them: the peer
    // then pays a packet per datagram. Only a server sends datagrams here.
    bool pack_datagrams = true;
};

// Why a connection ended.
struct QuicCloseInfo {
    enum class Kind {
        PeerApplication,  // the peer closed with an application code and reason
        PeerTransport,    // the peer closed with a transport error (a TLS alert among them)
        Local,            // we closed it (close(), or the connection object went away)
        IdleTimeout,      // nothing heard from the peer for the idle timeout
        HandshakeFailed,  // TLS or QUIC handshake failure on our side, or its timeout
        Failed,           // any other local failure (socket error, protocol violation)
    };

    Kind kind = Kind::Failed;
    std::uint64_t code = 0;  // application or transport error code, when there is one
    std::string reason;      // the peer's or our reason phrase, or the failure text

    // One line for errors and logs, e.g. "Connection closed by peer (code 0): shutdown".
    std::string message() const;
};

class QuicConnection;

// One stream of a connection; move-only. Destroying it releases the stream: a receiving side not
// read to its end is stopped (STOP_SENDING) and its credit returned; a sending side never
// finished is reset. Bytes already written and finished are still delivered.
class QuicStream {
public:
    QuicStream() = default;
    QuicStream(QuicStream&& other) noexcept;
    QuicStream& operator=(QuicStream&& other) noexcept;
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;
    ~QuicStream();

    std::int64_t id() const;
    bool is_bidirectional() const;

    // Queues all of `bytes` (copied) and returns once the stream's unacknowledged bytes are at
    // most QuicOptions::send_buffer. Fails once the connection is closed, the stream finished or
    // reset, or the peer asked us to stop sending.
    boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
    boost::asio::awaitable<Result<void>> write(std::string_view bytes);

    // Ends the sending side (FIN after all written bytes). Does not wait for acknowledgement.
    boost::asio::awaitable<Result<void>> finish();

    // Up to into.size() bytes, waiting for at least one; 0 means the peer finished the stream.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);

    // Exactly into.size() bytes; an earlier end fails with "Stream ended after N of M bytes".
    boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> into);

    // Bytes up to the first line feed (not included); bytes after it stay in the stream. More
    // than `max_bytes` before the line feed fails with "Line longer than {max_bytes} bytes".
    boost::asio::awaitable<Result<std::string>> read_line(std::size_t max_bytes);

    // Streams come from a QuicConnection; this is how it makes them.
    QuicStream(std::shared_ptr<quic_detail::Conn> conn, std::shared_ptr<quic_detail::Stream> s);

private:
    void release();

    std::shared_ptr<quic_detail::Conn> conn_;
    std::shared_ptr<quic_detail::Stream> stream_;
};

// A received datagram; the bytes stay valid until the next receive_datagram()/next_incoming().
using QuicDatagramView = std::span<const std::uint8_t>;

// What the peer sent next, in arrival order: a stream it opened or a datagram.
using QuicIncoming = std::variant<QuicStream, QuicDatagramView>;

// One QUIC connection, client or server side. Destroying it closes the connection (code 0, no
// reason) if it is still open; its streams then fail.
class QuicConnection {
public:
    explicit QuicConnection(std::shared_ptr<quic_detail::Conn> conn);
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;
    ~QuicConnection();

    // Waits for the TLS and QUIC handshake. A failure gives its reason (certificate, name,
    // ALPN, timeout); interrupt() ends the wait with "QUIC connection interrupted".
    boost::asio::awaitable<Result<void>> handshake();

    // Waits for stream credit from the peer, then opens a stream.
    boost::asio::awaitable<Result<QuicStream>> open_bidi_stream();
    boost::asio::awaitable<Result<QuicStream>> open_uni_stream();

    // The next stream the peer opened (either kind), skipping datagrams in the queue.
    boost::asio::awaitable<Result<QuicStream>> accept_stream();

    // The next datagram, skipping nothing: streams stay queued for accept_stream().
    boost::asio::awaitable<Result<QuicDatagramView>> receive_datagram();

    // The next stream or datagram, whichever arrived first.
    boost::asio::awaitable<Result<QuicIncoming>> next_incoming();

    // The next datagram if it is already queued and nothing arrived before it; no wait, no
    // coroutine. nullopt when a wait is needed (the queue is empty, a stream is first, or the
    // connection was interrupted, which the waiting calls report). A reader drains a gulp with
    // it and awaits next_incoming() only when it runs dry.
    std::optional<QuicDatagramView> try_next_datagram();

    // The same, giving up at `deadline` with nothing (not an error): for a reader that has a
    // timer of its own to keep. Unlike interrupt(), the deadline leaves the connection as it is.
    boost::asio::awaitable<Result<std::optional<QuicIncoming>>> next_incoming_until(
        std::chrono::steady_clock::time_point deadline);

    // Queues one datagram (copied); waits while the send queue is full. Fails when the peer
    // takes no datagrams or this one is larger than it accepts.
    boost::asio::awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> bytes);

    // Sends CONNECTION_CLOSE with an application code and reason and ends the connection at
    // once (unsent stream data is abandoned). Does nothing when already closed.
    boost::asio::awaitable<void> close(std::uint64_t code, std::string reason);

    // Set once the connection has ended, by either side or by a failure.
    std::optional<QuicCloseInfo> close_info() const;

    bool is_closed() const { return close_info().has_value(); }

    // The protocol both sides agreed on ("" before the handshake completes).
    std::string alpn() const;
    boost::asio::ip::udp::endpoint remote_endpoint() const;

    // Datagrams that found the receive queue full, since the start.
    std::uint64_t dropped_datagrams() const;

    // When the packet of the datagram taken last was read from the socket (one clock read per
    // socket read, so a feed need not read the clock per datagram).
    std::chrono::steady_clock::time_point received_at() const;

    // Any thread. See the top of this file.
    void interrupt();
    bool interrupted() const;

private:
    std::shared_ptr<quic_detail::Conn> conn_;
};

// Binds "0.0.0.0:0" (or "[::]:0" for an IPv6 remote), prepares TLS and sends the first packet.
// Returns at once; co_await handshake() on the result (interrupt() can end that wait). Errors:
// the trust roots cannot be loaded, the socket cannot be bound.
Result<std::shared_ptr<QuicConnection>> quic_client(const boost::asio::any_io_executor& ex,
                                                    QuicClientConfig config);

// quic_client followed by handshake().
boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> quic_connect(
    QuicClientConfig config);

// A server endpoint: one UDP socket, connections told apart by connection id.
class QuicServer {
public:
    explicit QuicServer(std::shared_ptr<quic_detail::Endpoint> endpoint);
    QuicServer(const QuicServer&) = delete;
    QuicServer& operator=(const QuicServer&) = delete;
    // Closes every connection (code 0, "shutdown") and the socket.
    ~QuicServer();

    boost::asio::ip::udp::endpoint local_endpoint() const;

    // The next connection whose handshake completed.
    boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();

    // Closes the socket at once without telling any peer (as if the host vanished); pending
    // accept() calls fail. Connections then end by their peer's idle timeout.
    void abort();

    // Any thread: pending and later accept() calls return "QUIC server interrupted".
    void interrupt();

private:
    std::shared_ptr<quic_detail::Endpoint> endpoint_;
};

// Binds the socket and loads the certificate and key. Runs on `ex`.
Result<std::unique_ptr<QuicServer>> quic_server(const boost::asio::any_io_executor& ex,
                                                QuicServerConfig config);

}  // namespace bookglass::net
