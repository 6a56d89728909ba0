#include "net/ws_connect.hpp"

#include <charconv>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/tls.hpp"

namespace bookglass::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

Error from_beast(const boost::system::error_code& ec) {
    return Error{ec.message()};
}

// "host:port", with brackets around an IPv6 literal, as the Host header and error texts want it.
std::string authority(const WsUrl& url) {
    if (url.host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", url.host, url.port);
    }
    return fmt::format("{}:{}", url.host, url.port);
}

template <typename Ws>
asio::awaitable<Result<void>> open_websocket(Ws& ws,
                                             const WsUrl& url,
                                             const WsConnectOptions& options) {
    // From here the WebSocket layer keeps its own timers; the TCP layer's would fire mid-stream.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{options.handshake_timeout,
                                                  websocket::stream_base::none(), false});
    ws.read_message_max(options.read_message_max);
    const auto host = authority(url);
    auto [ec] = co_await ws.async_handshake(host, url.target, as_result);
    if (ec) {
        co_return from_beast(ec).context(
            fmt::format("WebSocket handshake with {} failed", authority(url)));
    }
    co_return Result<void>{};
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (starts_with_nocase(url, "wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (starts_with_nocase(url, "ws://")) {
        rest = url.substr(5);
    } else {
        return Error{"WebSocket URL must start with ws:// or wss://"};
    }
    const auto authority_end = rest.find_first_of("/?#");
    auto host_port = rest.substr(0, authority_end);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
        host_port = host_port.substr(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) {
            return Error{"WebSocket URL has an unterminated IPv6 address"};
        }
        host = host_port.substr(1, close - 1);
        const auto after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Error{"WebSocket URL has text after its IPv6 address"};
            }
            port = after.substr(1);
            if (port.empty()) {
                return Error{"Invalid port in WebSocket URL: empty"};
            }
        }
    } else {
        const auto colon = host_port.find(':');
        host = host_port.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = host_port.substr(colon + 1);
            if (port.empty()) {
                return Error{"Invalid port in WebSocket URL: empty"};
            }
        }
    }
    if (host.empty()) {
        return Error{"WebSocket URL has no host"};
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{fmt::format("Invalid port in WebSocket URL: {}", port)};
        }
    }
    out.host = std::string{host};
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string{port};
    out.target = target.empty() ? "/" : std::string{target};
    if (out.target.front() == '?') {
        out.target.insert(0, "/");
    }
    return out;
}

std::string with_api_key(std::string_view url, std::string_view key) {
    std::string out{url};
    out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    out += key;
    return out;
}

WsConnection::WsConnection(std::unique_ptr<PlainStream> ws) : ws_(std::move(ws)) {}

WsConnection::WsConnection(std::unique_ptr<TlsStream> ws,
                           std::unique_ptr<boost::asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), ws_(std::move(ws)) {}

WsConnection::~WsConnection() = default;

asio::awaitable<Result<void>> WsConnection::write_text(std::string text) {
    auto write = [&text](auto& ws) -> asio::awaitable<boost::system::error_code> {
        ws->text(true);
        auto [ec, n] = co_await ws->async_write(asio::buffer(text.data(), text.size()), as_result);
        (void)n;
        co_return ec;
    };
    const auto ec = co_await std::visit(write, ws_);
    if (ec) {
        co_return from_beast(ec);
    }
    co_return Result<void>{};
}

asio::awaitable<WsRead> WsConnection::read(beast::flat_buffer& buffer) {
    auto read_one = [&buffer](auto& ws) -> asio::awaitable<WsRead> {
        auto [ec, n] = co_await ws->async_read(buffer, as_result);
        (void)n;
        if (!ec) {
            co_return WsRead{ws->got_text() ? WsReadKind::Text : WsReadKind::Binary, {}};
        }
        if (ec == websocket::error::closed || ec == asio::error::eof) {
            co_return WsRead{WsReadKind::Closed, {}};
        }
        co_return WsRead{WsReadKind::Error, from_beast(ec)};
    };
    co_return co_await std::visit(read_one, ws_);
}

asio::awaitable<void> WsConnection::close(std::chrono::steady_clock::duration answer_wait) {
    auto close_one = [answer_wait](auto& ws) -> asio::awaitable<void> {
        // The closing handshake is bounded by the stream's own timer: a peer that never answers
        // costs `answer_wait`, not the opening handshake's allowance.
        ws->set_option(
            websocket::stream_base::timeout{answer_wait, websocket::stream_base::none(), false});
        // The close reason's default code is "none", which Beast sends as an empty payload.
        const websocket::close_reason no_status;
        co_await ws->async_close(no_status, as_result);
    };
    co_await std::visit(close_one, ws_);
    abort();
}

void WsConnection::abort() {
    std::visit(
        [](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        },
        ws_);
}

void WsConnection::set_control_callback(ControlCallback callback) {
    std::visit(
        [&callback](auto& ws) {
            ws->control_callback(
                [cb = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
                    cb(kind, std::string_view{payload.data(), payload.size()});
                });
        },
        ws_);
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(std::string url,
                                                                  WsConnectOptions options) {
    auto parsed = parse_ws_url(url);
    if (!parsed) {
        co_return std::move(parsed).error();
    }
    const WsUrl& target = *parsed;
    auto ex = co_await asio::this_coro::executor;

    tcp::resolver resolver{ex};
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, as_result);
    if (rec) {
        co_return from_beast(rec).context(fmt::format("Failed to resolve {}", target.host));
    }
    beast::tcp_stream stream{ex};
    stream.expires_after(options.handshake_timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, as_result);
    (void)ep;
    if (cec) {
        co_return from_beast(cec).context(
            fmt::format("Failed to connect to {}", authority(target)));
    }
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);

    if (!target.tls) {
        auto ws = std::make_unique<WsConnection::PlainStream>(std::move(stream));
        if (auto opened = co_await open_websocket(*ws, target, options); !opened) {
            co_return std::move(opened).error();
        }
        co_return std::make_unique<WsConnection>(std::move(ws));
    }

    auto ctx = make_client_tls_context();
    if (!ctx) {
        co_return std::move(ctx).error();
    }
    auto owned_ctx = std::make_unique<asio::ssl::context>(std::move(*ctx));
    auto ws = std::make_unique<WsConnection::TlsStream>(std::move(stream), *owned_ctx);
    if (auto prepared = prepare_tls_client(ws->next_layer().native_handle(), target.host);
        !prepared) {
        co_return std::move(prepared).error();
    }
    beast::get_lowest_layer(*ws).expires_after(options.handshake_timeout);
    auto [hec] =
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
    if (hec) {
        co_return from_beast(hec).context(
            fmt::format("TLS handshake with {} failed", authority(target)));
    }
    if (auto opened = co_await open_websocket(*ws, target, options); !opened) {
        co_return std::move(opened).error();
    }
    co_return std::make_unique<WsConnection>(std::move(ws), std::move(owned_ctx));
}

}  // namespace bookglass::net
