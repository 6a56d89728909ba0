// Opening a client WebSocket (ws or wss) and the few operations the relay clients need on it.
// Owns the socket, TLS and WebSocket layers of one connection; knows nothing of what the
// messages mean. A connection is used from one coroutine chain on one strand: the executor of
// the coroutine that called ws_connect.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/error.hpp"
#include "net/read_pacing.hpp"
#include "net/ws_url.hpp"

namespace bookglass::net {

struct WsConnectOptions {
    // Bounds the TCP connect, the TLS handshake and the WebSocket opening handshake each.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds{30};
    // Longest message accepted; a longer one fails the read.
    std::size_t read_message_max = 4 * 1024 * 1024;
    // The pause after a small socket read (net/read_pacing.hpp); zero reads as data comes.
    std::chrono::steady_clock::duration read_pause = gulp_pause;
};

enum class WsReadKind {
    Text,
    Binary,
    Closed,  // close frame or end of stream: the peer is gone, not an error
    Error,
    Interrupted,  // interrupt() was called: the connection is intact, the caller decides
};

struct WsRead {
    WsReadKind kind = WsReadKind::Error;
    Error error;  // set for WsReadKind::Error only
};

// One open connection. Reads and writes are built here on the raw stream (see ws_frame.hpp):
// a socket read is parsed into every whole message it carries, and read() hands them out one by
// one without waiting again. Socket reads follow the gulp rule (net/read_pacing.hpp). Pings are
// answered with a pong carrying their payload, a close frame from the server is answered with
// one, pongs are ignored.
class WsConnection {
public:
    struct Impl;
    explicit WsConnection(std::unique_ptr<Impl> impl);
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    ~WsConnection();

    // Sends one text message. Writes from several coroutines are queued, never interleaved.
    boost::asio::awaitable<Result<void>> write_text(std::string text);

    // The next whole message, appended to `buffer`. At most one read may be pending.
    boost::asio::awaitable<WsRead> read(boost::beast::flat_buffer& buffer);

    // The next whole message when it has already been received and nothing comes before it that
    // read() must handle (a ping to answer, a close, an error, an interrupt): no wait and no
    // coroutine. Otherwise nothing, and read() takes over. For draining a gulp after a read().
    std::optional<WsReadKind> try_read(boost::beast::flat_buffer& buffer);

    // Sends a close frame and waits at most `answer_wait` for the peer's answer (taken by a
    // pending read() when there is one); the socket is closed afterwards in every case. The
    // frame carries no status code, or with a `reason` the normal-closure code 1000 and that
    // text (at most 123 bytes).
    boost::asio::awaitable<void> close(
        std::chrono::steady_clock::duration answer_wait = std::chrono::seconds{1},
        std::string_view reason = {});

    // Sends a ping frame; the peer's pong (or anything else it sends) shows it is alive.
    boost::asio::awaitable<Result<void>> ping();

    // When bytes last arrived (the connection's opening, before any); now, while no read is
    // pending.
    std::chrono::steady_clock::time_point last_received() const;

    // Makes a pending read(), or the next one, return Interrupted instead of waiting for data or
    // handing out what is buffered. How another task stops a reader: the reader then closes
    // the connection. Later reads, close()'s included, work normally.
    void interrupt();

    // Closes the socket at once; a pending read completes with an error.
    void abort();

private:
    // Shared with the writes under way: a ping or a request sent from beside the reader may
    // still be finishing when the connection is dropped, and must not outlive the socket.
    std::shared_ptr<Impl> impl_;
};

// Resolves, connects, runs the TLS handshake for wss (chain and name checked, see tls.hpp) and
// the client WebSocket handshake for `url` on the calling coroutine's executor. Errors name the
// step that failed and never contain the URL's query.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(
    WsUrl url, WsConnectOptions options = {});

}  // namespace bookglass::net
