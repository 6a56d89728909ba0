// Opening a client WebSocket (ws or wss) and the few operations the relay clients need on it.
// Owns the socket, TLS and WebSocket layers of one connection; knows nothing of what the
// messages mean. A connection is used from one coroutine chain on one strand: the executor of
// the coroutine that called ws_connect.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/error.hpp"

namespace bookglass::net {

struct WsUrl {
    bool tls = false;
    std::string host;    // without the brackets of an IPv6 literal
    std::string port;    // the scheme's default when the URL names none
    std::string target;  // path and query, "/" when empty
};

// "ws://host[:port][/path][?query]" or "wss://..."; IPv6 literals in brackets. Error texts never
// quote the query, where an API key may sit.
Result<WsUrl> parse_ws_url(std::string_view url);

// The relay's key rule: "&api_key=" + key when the URL already holds a "?", else "?api_key=" +
// key. The key is inserted as it is, without percent-encoding.
std::string with_api_key(std::string_view url, std::string_view key);

struct WsConnectOptions {
    // Bounds the TCP connect, the TLS handshake and the WebSocket opening handshake each.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds{30};
    // Longest message accepted; a longer one fails the read.
    std::size_t read_message_max = 4 * 1024 * 1024;
};

enum class WsReadKind {
    Text,
    Binary,
    Closed,  // close frame or end of stream: the peer is gone, not an error
    Error,
};

struct WsRead {
    WsReadKind kind = WsReadKind::Error;
    Error error;  // set for WsReadKind::Error only
};

class WsConnection {
public:
    using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using TlsStream =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
    // Called for every ping, pong and close frame as it arrives (pings are answered already).
    using ControlCallback =
        std::function<void(boost::beast::websocket::frame_type, std::string_view payload)>;

    explicit WsConnection(std::unique_ptr<PlainStream> ws);
    WsConnection(std::unique_ptr<TlsStream> ws, std::unique_ptr<boost::asio::ssl::context> ctx);
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    ~WsConnection();

    boost::asio::awaitable<Result<void>> write_text(std::string text);

    // The next whole message, appended to `buffer`. At most one read may be pending.
    boost::asio::awaitable<WsRead> read(boost::beast::flat_buffer& buffer);

    // Sends a close frame without a status code and waits at most `answer_wait` for the peer's
    // answer; the socket is closed afterwards in every case.
    boost::asio::awaitable<void> close(
        std::chrono::steady_clock::duration answer_wait = std::chrono::seconds{1});

    // Closes the socket at once; a pending read completes with an error.
    void abort();

    void set_control_callback(ControlCallback callback);

private:
    // Order matters: the stream refers to the context, so it must go first.
    std::unique_ptr<boost::asio::ssl::context> ctx_;
    std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> ws_;
};

// Resolves, connects, runs the TLS handshake for wss (chain and name checked, see tls.hpp) and
// the client WebSocket handshake for `url` on the calling coroutine's executor. Errors name the
// step that failed and never contain the URL's query.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(
    std::string url, WsConnectOptions options = {});

}  // namespace bookglass::net
