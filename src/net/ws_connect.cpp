#include "net/ws_connect.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/evp.h>
#include <sys/random.h>

#include "core/format.hpp"
#include "net/tls.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_http.hpp"

namespace bookglass::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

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

// From the kernel, not OpenSSL: a plain ws:// connection would otherwise set up OpenSSL's whole
// generator for 16 bytes, and the program carry 3 MB more resident for the rest of its run.
void random_bytes(std::uint8_t* out, std::size_t size) {
    if (::getrandom(out, size, 0) == static_cast<ssize_t>(size)) {
        return;
    }
    thread_local std::mt19937 fallback{std::random_device{}()};
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(fallback());
    }
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                  static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (iequals(item, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

template <typename Stream>
asio::awaitable<boost::system::error_code> write_all(Stream& s, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), as_result);
    (void)n;
    co_return ec;
}

template <typename Stream>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
    Stream& s, beast::flat_buffer::mutable_buffers_type room) {
    co_return co_await s.async_read_some(room, as_result);
}

// The client's opening handshake. Bytes the server sent after its answer stay in `in`: they are
// the first frames.
template <typename Stream>
asio::awaitable<Result<void>> open_websocket(Stream& stream,
                                             beast::flat_buffer& in,
                                             const WsUrl& url,
                                             const WsConnectOptions& options) {
    const auto failed = fmt::format("WebSocket handshake with {} failed", authority(url));
    beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
    std::array<std::uint8_t, 16> nonce{};
    random_bytes(nonce.data(), nonce.size());
    const auto key = base64(nonce.data(), nonce.size());

    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, authority(url));
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    const auto request_text = ws_http::to_text(request);
    if (const auto wec = co_await write_all(stream, request_text)) {
        co_return from_beast(wec).context(failed);
    }
    http::response_parser<http::empty_body> parser;
    const ws_http::ReadSome read_more = [&stream](asio::mutable_buffer room) {
        return read_some(stream, room);
    };
    if (const auto rec = co_await ws_http::read_header(parser, in, read_more)) {
        co_return from_beast(rec).context(failed);
    }
    const auto& response = parser.get();
    if (response.result() != http::status::switching_protocols) {
        co_return Error{fmt::format("The WebSocket handshake was declined by the remote peer "
                                    "(HTTP {})",
                                    response.result_int())}
            .context(failed);
    }
    const auto header = [&response](http::field f) {
        const auto v = response[f];
        return std::string_view{v.data(), v.size()};
    };
    if (!iequals(header(http::field::upgrade), "websocket")
        || !has_token(header(http::field::connection), "upgrade")
        || header(http::field::sec_websocket_accept) != ws::websocket_accept(key)) {
        co_return Error{"The server's answer is not a valid WebSocket upgrade"}.context(failed);
    }
    // From here a quiet connection is normal: no deadline until close() sets one.
    beast::get_lowest_layer(stream).expires_never();
    co_return Result<void>{};
}

}  // namespace

// ---- the open connection ----

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Opcode = ws::Opcode;

// One socket read asks for this much; a burst of small messages arrives in a few reads.
constexpr std::size_t read_chunk = 64 * 1024;

}  // namespace

struct WsConnection::Impl {
    // Order matters: the TLS stream refers to the context, so it must go first.
    std::unique_ptr<asio::ssl::context> ctx;
    std::variant<std::unique_ptr<beast::tcp_stream>, std::unique_ptr<TlsStream>> stream;
    beast::flat_buffer in;  // received and not yet handed out

    ws::MessageReader reader;
    // An event try_read() parsed but left for read(): one that needs a write or ends the
    // connection. Its payload is a view into `in`, which is not touched until read() takes it.
    std::optional<ws::Event> parked;
    std::size_t parked_consumed = 0;

    ReadPacer pacer;
    std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
    bool interrupted = false;
    bool reading = false;
    bool read_failed = false;
    bool close_sent = false;
    bool close_received = false;
    bool writing = false;
    asio::steady_timer write_done;    // never expires: cancel() wakes writers waiting their turn
    asio::steady_timer close_answer;  // close() waits here while a read() is pending

    Impl(std::variant<std::unique_ptr<beast::tcp_stream>, std::unique_ptr<TlsStream>> s,
         std::unique_ptr<asio::ssl::context> c,
         beast::flat_buffer received,
         const WsConnectOptions& options)
        : ctx(std::move(c)),
          stream(std::move(s)),
          in(std::move(received)),
          reader(ws::From::Server, options.read_message_max),
          pacer(lowest().get_executor(), options.read_pause),
          write_done(lowest().get_executor()),
          close_answer(lowest().get_executor()) {
        write_done.expires_at(asio::steady_timer::time_point::max());
    }

    beast::tcp_stream& lowest() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); },
                          stream);
    }
};

namespace {

asio::awaitable<boost::system::error_code> write_frame(WsConnection::Impl& c,
                                                       Opcode opcode,
                                                       std::string payload) {
    std::array<std::uint8_t, 4> mask{};
    random_bytes(mask.data(), mask.size());
    const auto bytes = ws::encode_client_frame(opcode, payload, mask);
    while (c.writing) {
        auto [ignored] = co_await c.write_done.async_wait(as_result);
        (void)ignored;
    }
    c.writing = true;
    boost::system::error_code ec;
    if (auto* plain = std::get_if<0>(&c.stream)) {
        ec = co_await write_all(**plain, bytes);
    } else {
        ec = co_await write_all(*std::get<1>(c.stream), bytes);
    }
    c.writing = false;
    c.write_done.cancel();
    co_return ec;
}

void append_to(beast::flat_buffer& buffer, std::string_view bytes) {
    auto room = buffer.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() = default;

asio::awaitable<Result<void>> WsConnection::write_text(std::string text) {
    const auto keep = impl_;
    if (const auto ec = co_await write_frame(*keep, Opcode::Text, std::move(text))) {
        co_return from_beast(ec);
    }
    co_return Result<void>{};
}

namespace {

// The next event of what has been received: the one try_read() left, else the reader's.
ws::Event next_event(WsConnection::Impl& c, std::size_t& consumed) {
    if (c.parked) {
        consumed = c.parked_consumed;
        return *std::exchange(c.parked, std::nullopt);
    }
    const auto data = c.in.data();
    return c.reader.next({static_cast<std::uint8_t*>(data.data()), data.size()}, consumed);
}

// Hands out the next whole message already received, passing over pongs. Nothing when more bytes
// are needed, or when a ping, a close or an error comes first: that event is parked for read(),
// which must write an answer or end the read.
std::optional<WsReadKind> take_received(WsConnection::Impl& c, beast::flat_buffer& buffer) {
    for (;;) {
        std::size_t consumed = 0;
        const auto event = next_event(c, consumed);
        switch (event.kind) {
            case ws::Event::Kind::Pong:
                c.in.consume(consumed);
                break;
            case ws::Event::Kind::Text:
            case ws::Event::Kind::Binary:
                append_to(buffer, event.payload);
                c.in.consume(consumed);
                return event.kind == ws::Event::Kind::Text ? WsReadKind::Text : WsReadKind::Binary;
            case ws::Event::Kind::NeedMore:
                return std::nullopt;
            case ws::Event::Kind::Ping:
            case ws::Event::Kind::Close:
            case ws::Event::Kind::Error:
                c.parked = event;
                c.parked_consumed = consumed;
                return std::nullopt;
        }
    }
}

// Settles the parked event: a ping is answered and reading goes on (nothing returned); a close
// is answered and ends the read, as a protocol error or a failed answer does.
asio::awaitable<std::optional<WsRead>> answer_parked(WsConnection::Impl& c) {
    std::size_t consumed = 0;
    const auto event = next_event(c, consumed);
    if (event.kind == ws::Event::Kind::Error) {
        c.read_failed = true;
        co_return WsRead{WsReadKind::Error,
                         Error{fmt::format("WebSocket protocol error: {}", event.error)}};
    }
    if (event.kind == ws::Event::Kind::Ping) {
        std::string answer{event.payload};
        c.in.consume(consumed);
        if (!c.close_sent) {
            if (const auto ec = co_await write_frame(c, Opcode::Pong, std::move(answer))) {
                co_return WsRead{WsReadKind::Error, from_beast(ec)};
            }
        }
        co_return std::nullopt;
    }
    // The close: the answer echoes the status code, as the protocol suggests.
    std::string answer{event.payload.substr(0, event.payload.size() >= 2 ? 2 : 0)};
    c.in.consume(consumed);
    c.close_received = true;
    if (!c.close_sent) {
        c.close_sent = true;
        (void)co_await write_frame(c, Opcode::Close, std::move(answer));
    }
    co_return WsRead{WsReadKind::Closed, {}};
}

// One socket read into the received bytes, after the gulp pause. Nothing when bytes came or an
// interrupt cut the wait short (read() then looks at the flag); otherwise how the read ends.
asio::awaitable<std::optional<WsRead>> receive_more(WsConnection::Impl& c) {
    co_await c.pacer.before_read(c.lowest().socket().native_handle());
    if (c.interrupted) {
        co_return std::nullopt;
    }
    std::tuple<boost::system::error_code, std::size_t> got;
    if (auto* plain = std::get_if<0>(&c.stream)) {
        got = co_await read_some(**plain, c.in.prepare(read_chunk));
    } else {
        got = co_await read_some(*std::get<1>(c.stream), c.in.prepare(read_chunk));
    }
    const auto [ec, n] = got;
    if (ec == asio::error::operation_aborted && c.interrupted) {
        co_return std::nullopt;
    }
    if (ec) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            co_return WsRead{WsReadKind::Closed, {}};
        }
        c.read_failed = true;
        co_return WsRead{WsReadKind::Error, from_beast(ec)};
    }
    c.in.commit(n);
    c.pacer.after_read(n, read_chunk);
    c.last_received = std::chrono::steady_clock::now();
    co_return std::nullopt;
}

}  // namespace

std::optional<WsReadKind> WsConnection::try_read(beast::flat_buffer& buffer) {
    auto& c = *impl_;
    if (c.reading || c.read_failed || c.interrupted) {
        return std::nullopt;
    }
    return take_received(c, buffer);
}

asio::awaitable<WsRead> WsConnection::read(beast::flat_buffer& buffer) {
    auto& c = *impl_;
    if (c.reading) {
        co_return WsRead{WsReadKind::Error, Error{"another read is pending on this WebSocket"}};
    }
    if (c.read_failed) {
        co_return WsRead{WsReadKind::Error, Error{"the WebSocket failed earlier"}};
    }
    c.reading = true;

    // close() may be waiting for this read to see the peer's answer.
    struct EndOfRead {
        Impl& c;

        ~EndOfRead() {
            c.reading = false;
            c.close_answer.cancel();
        }
    } end_of_read{c};

    for (;;) {
        if (c.interrupted) {
            c.interrupted = false;
            co_return WsRead{WsReadKind::Interrupted, {}};
        }
        // Every whole message already received is handed out without waiting.
        for (;;) {
            if (const auto kind = take_received(c, buffer)) {
                co_return WsRead{*kind, {}};
            }
            if (!c.parked) {
                break;
            }
            if (auto ended = co_await answer_parked(c)) {
                co_return std::move(*ended);
            }
        }
        if (auto ended = co_await receive_more(c)) {
            co_return std::move(*ended);
        }
    }
}

asio::awaitable<void> WsConnection::close(std::chrono::steady_clock::duration answer_wait,
                                          std::string_view reason) {
    auto& c = *impl_;
    if (!c.close_sent && c.lowest().socket().is_open()) {
        c.close_sent = true;
        // Bounds the close frame's write and any read still pending: a peer that never answers
        // costs `answer_wait`, not the opening handshake's allowance.
        c.lowest().expires_after(answer_wait);
        std::string payload;
        if (!reason.empty()) {
            // A control frame holds 125 bytes: the code's two and the reason's rest.
            constexpr std::uint16_t normal_closure = 1000;
            constexpr std::size_t reason_max = 123;
            payload.push_back(static_cast<char>(normal_closure >> 8));
            payload.push_back(static_cast<char>(normal_closure & 0xff));
            payload.append(reason.substr(0, reason_max));
        }
        const auto ec = co_await write_frame(c, Opcode::Close, std::move(payload));
        if (!ec && !c.close_received) {
            if (c.reading) {
                // The pending read sees the answer (or its end) and wakes us.
                const auto deadline = std::chrono::steady_clock::now() + answer_wait;
                while (c.reading && !c.close_received) {
                    c.close_answer.expires_at(deadline);
                    auto [waited] = co_await c.close_answer.async_wait(as_result);
                    if (!waited) {
                        break;  // deadline passed
                    }
                }
            } else {
                beast::flat_buffer discard;
                for (;;) {
                    discard.clear();
                    const auto got = co_await read(discard);
                    if (got.kind != WsReadKind::Text && got.kind != WsReadKind::Binary) {
                        break;
                    }
                }
            }
        }
    }
    abort();
}

asio::awaitable<Result<void>> WsConnection::ping() {
    const auto keep = impl_;
    auto writing = write_frame(*keep, Opcode::Ping, std::string{"bookglass"});
    if (const auto ec = co_await std::move(writing)) {
        co_return from_beast(ec);
    }
    co_return Result<void>{};
}

std::chrono::steady_clock::time_point WsConnection::last_received() const {
    // A reader busy elsewhere (a full channel downstream) is not a silent peer: bytes may be
    // waiting unread. Silence is counted only while a read waits on the socket.
    return impl_->reading ? impl_->last_received : std::chrono::steady_clock::now();
}

void WsConnection::interrupt() {
    auto& c = *impl_;
    c.interrupted = true;
    c.pacer.interrupt();
    if (c.reading) {
        boost::system::error_code ignored;
        c.lowest().socket().cancel(ignored);
    }
}

void WsConnection::abort() {
    boost::system::error_code ignored;
    impl_->lowest().socket().close(ignored);
}

// g++ 12 (in RelWithDebInfo) inlines Asio's recycling coroutine-frame allocator into this
// function and then takes its aligned_alloc / frame operator delete pairing for a mismatch. The
// pairing is Asio's own and correct; only this false report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(WsUrl target,
                                                                  WsConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;

    tcp::resolver resolver{ex};
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, as_result);
    if (rec) {
        co_return from_beast(rec).context(fmt::format("Failed to resolve {}", target.host));
    }
    auto stream = std::make_unique<beast::tcp_stream>(ex);
    stream->expires_after(options.handshake_timeout);
    auto [cec, ep] = co_await stream->async_connect(endpoints, as_result);
    (void)ep;
    if (cec) {
        co_return from_beast(cec).context(
            fmt::format("Failed to connect to {}", authority(target)));
    }
    boost::system::error_code ignored;
    stream->socket().set_option(tcp::no_delay(true), ignored);

    beast::flat_buffer received;
    if (!target.tls) {
        if (auto opened = co_await open_websocket(*stream, received, target, options); !opened) {
            co_return std::move(opened).error();
        }
        auto impl = std::make_unique<WsConnection::Impl>(std::move(stream), nullptr,
                                                         std::move(received), options);
        co_return std::make_unique<WsConnection>(std::move(impl));
    }

    auto ctx = make_client_tls_context();
    if (!ctx) {
        co_return std::move(ctx).error();
    }
    auto owned_ctx = std::make_unique<asio::ssl::context>(std::move(*ctx));
    auto tls = std::make_unique<TlsStream>(std::move(*stream), *owned_ctx);
    if (auto prepared = prepare_tls_client(tls->native_handle(), target.host); !prepared) {
        co_return std::move(prepared).error();
    }
    beast::get_lowest_layer(*tls).expires_after(options.handshake_timeout);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, as_result);
    if (hec) {
        co_return from_beast(hec).context(
            fmt::format("TLS handshake with {} failed", authority(target)));
    }
    if (auto opened = co_await open_websocket(*tls, received, target, options); !opened) {
        co_return std::move(opened).error();
    }
    auto impl = std::make_unique<WsConnection::Impl>(std::move(tls), std::move(owned_ctx),
                                                     std::move(received), options);
    co_return std::make_unique<WsConnection>(std::move(impl));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace bookglass::net
