#include "sim/ws_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_http.hpp"
#include "sim/serving.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = net::ws;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ws::Opcode;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Batched sends go out once per tick: at 200,000 updates a second that is 2,000 frames a write.
constexpr auto tick = std::chrono::milliseconds{10};
// Market steps a per-message writer takes per turn: enough to keep up at any rate, few enough
// that control frames and stop() are never kept waiting behind a burst.
constexpr std::size_t per_message_steps = 64;
// A batched turn's bound, for absurd rates: 20 million steps a second, a few dozen megabytes a
// write.
constexpr std::size_t batched_steps = 200'000;
constexpr auto handshake_limit = std::chrono::seconds{10};
// After a dropped connection's FIN, how long the client gets to close its side.
constexpr auto drop_linger = std::chrono::seconds{5};
constexpr std::size_t max_client_message = 1 << 20;
constexpr std::string_view l2_path = "/api/ws/l2";
constexpr std::string_view luld_path = "/api/ws/luld";

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass_sim");
    return instance;
}

// The value of `name` in the query of `target`, if present.
// A query value as a server reads it: %XX decoded (a client percent-encodes its key).
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0
            && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    auto query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto param = query.substr(0, amp);
        const auto eq = param.find('=');
        if (param.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

// A client's Sec-WebSocket-Key is 16 random bytes in base64: 22 characters and "==".
bool valid_handshake_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
               || c == '+' || c == '/';
    });
}

std::string_view header_value(const http::request<http::string_body>& req, http::field field) {
    const auto value = req[field];
    return {value.data(), value.size()};
}

enum class Endpoint { L2, Luld };

template <typename Stream>
asio::awaitable<std::tuple<error_code, std::size_t>> read_some_of(Stream& s,
                                                                  asio::mutable_buffer room) {
    co_return co_await s.async_read_some(room, as_result);
}

template <typename Stream>
asio::awaitable<std::tuple<error_code, std::size_t>> write_to(Stream& s, std::string_view bytes) {
    co_return co_await asio::async_write(s, asio::buffer(bytes), as_result);
}

// A tcp socket, or the same under TLS. Only the connection's strand touches it.
class Transport {
public:
    explicit Transport(tcp::socket socket) : plain_(std::move(socket)) {
        error_code ignored;
        plain_->non_blocking(true, ignored);  // for write_now()
    }

    Transport(tcp::socket socket, ssl::context& ctx)
        : tls_(std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), ctx)) {}

    bool is_tls() const { return tls_ != nullptr; }

    ssl::stream<tcp::socket>& tls() { return *tls_; }

    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    // Runs `f` on whichever stream this is; `f` returns the same awaitable type for both.
    template <typename F>
    auto visit(F&& f) {
        return tls_ ? f(*tls_) : f(*plain_);
    }

    // What the socket takes at once without waiting; 0 under TLS, whose records always go
    // through the asynchronous write.
    std::size_t write_now(std::string_view bytes) {
        if (tls_) {
            return 0;
        }
        error_code ec;
        const auto n = plain_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        return ec ? 0 : n;
    }

    void shutdown_send() {
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() {
        error_code ignored;
        socket().close(ignored);
    }

private:
    std::optional<tcp::socket> plain_;
    std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

// Frames waiting to be written (serving.hpp), each a whole WebSocket frame.
using Frames = OutMessages;

void add_frame(Frames& out, Opcode opcode, std::string_view payload) {
    ws::append_frame(out.buffer(), opcode, payload);
    out.end_message();
}

// Market messages become binary frames, the LULD endpoint's bands text frames.
class FrameSink final : public Feed::Sink {
public:
    explicit FrameSink(Frames& out) : out_(out) {}

    void send(const Outgoing& message) override {
        add_frame(out_, message.kind == Outgoing::Kind::BandText ? Opcode::Text : Opcode::Binary,
                  message.bytes);
    }

private:
    Frames& out_;
};

class Connection;

}  // namespace

struct WsServerShared {
    WsServerOptions options;  // its tls pointer is not kept past listen()
    std::shared_ptr<Publisher> publisher;
    asio::any_io_executor executor;
    asio::any_io_executor acceptor_strand;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<ssl::context> tls;  // absent without tls
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};

    WsServerStats stats;
    std::mutex live_mutex;  // guards live
    std::vector<std::weak_ptr<Connection>> live;
};

namespace {

using Shared = WsServerShared;

// One client connection: a reader that takes requests and control frames, and a writer that
// sends what the feed produces. Both run on the connection's strand, so the members need no
// lock.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Shared> shared, Transport transport, asio::any_io_executor strand)
        : shared_(std::move(shared)),
          transport_(std::move(transport)),
          strand_(strand),
          wake_timer_(strand),
          deadline_(strand),
          feed_(shared_->publisher) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (upgraded_) {
            --shared_->stats.connections;
        }
    }

    const asio::any_io_executor& strand() const { return strand_; }

    // Requires: on the strand.
    void abort() {
        done_ = true;
        transport_.close();
        wake_timer_.cancel();
        deadline_.cancel();
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        co_await self->serve(self);
    }

private:
    asio::awaitable<void> serve(std::shared_ptr<Connection> self) {
        deadline_.expires_after(handshake_limit);
        deadline_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) {
                return;
            }
            if (auto c = weak.lock()) {
                c->transport_.close();
            }
        });
        if (transport_.is_tls()) {
            auto [ec] =
                co_await transport_.tls().async_handshake(ssl::stream_base::server, as_result);
            if (ec) {
                logger()->debug("TLS handshake failed: {}", ec.message());
                co_return;
            }
        }
        auto received = co_await upgrade();
        if (!received) {
            co_return;
        }
        deadline_.cancel();
        if (done_) {
            co_return;  // stopped during the handshake
        }
        net::spawn_logged(strand_, write_loop(self), "sim writer");
        co_await read_loop(std::move(*received));
    }

    // The status that answers an upgrade request (101 when it may become a WebSocket); notes
    // which endpoint it asked for.
    http::status check_upgrade(const http::request<http::string_body>& req) {
        const std::string_view target{req.target().data(), req.target().size()};
        const auto path = target.substr(0, target.find('?'));
        if (path == l2_path) {
            endpoint_ = Endpoint::L2;
        } else if (path == luld_path) {
            endpoint_ = Endpoint::Luld;
        } else {
            return http::status::not_found;
        }
        if (!beast::websocket::is_upgrade(req)
            || !valid_handshake_key(header_value(req, http::field::sec_websocket_key))
            || header_value(req, http::field::sec_websocket_version) != "13") {
            return http::status::bad_request;
        }
        const auto& o = shared_->options;
        const auto key = query_value(target, "api_key");
        if (o.refuse_key || (o.api_key && (!key || percent_decoded(*key) != *o.api_key))) {
            return http::status::unauthorized;
        }
        return http::status::switching_protocols;
    }

    // The bytes that came after the request (the first frames) once upgraded; nothing when the
    // upgrade failed or was refused.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> upgrade() {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024);
        const net::ws_http::ReadSome read_more = [this](asio::mutable_buffer room) {
            return transport_.visit([room](auto& s) { return read_some_of(s, room); });
        };
        auto reading = net::ws_http::read_message(parser, buffer, read_more);
        if (const auto read_ec = co_await std::move(reading)) {
            co_return std::nullopt;
        }
        const auto& req = parser.get();
        const std::string_view target{req.target().data(), req.target().size()};
        const auto path = std::string{target.substr(0, target.find('?'))};
        const auto status = check_upgrade(req);
        if (status != http::status::switching_protocols) {
            ++shared_->stats.refused;
            logger()->info("Refused an upgrade to {} with {}", path, static_cast<int>(status));
            http::response<http::string_body> res{status, req.version()};
            res.set(http::field::connection, "close");
            res.set(http::field::content_type, "text/plain");
            res.body() = std::string{http::obsolete_reason(status)};
            res.prepare_payload();
            const auto refusal = net::ws_http::to_text(res);
            auto refusing = write_head(refusal);
            (void)co_await std::move(refusing);
            transport_.shutdown_send();
            co_return std::nullopt;
        }
        http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        res.set(http::field::sec_websocket_accept,
                ws::websocket_accept(header_value(req, http::field::sec_websocket_key)));
        const auto answer = net::ws_http::to_text(res);
        // Counted before the answer goes out: the client may act on it (and a test read the
        // counters) before this write's completion resumes us.
        upgraded_ = true;
        ++shared_->stats.connections;
        ++shared_->stats.accepted;
        auto answering = write_head(answer);
        if (const auto [write_ec, n] = co_await std::move(answering); write_ec) {
            co_return std::nullopt;
        }
        logger()->info("Accepted a WebSocket connection on {}", path);
        const auto* first = static_cast<const std::uint8_t*>(buffer.data().data());
        co_return std::vector<std::uint8_t>(first, first + buffer.size());
    }

    void wake() {
        wake_requested_ = true;
        wake_timer_.cancel();
    }

    // ---- reading ----

    asio::awaitable<void> read_loop(std::vector<std::uint8_t> in) {
        ws::MessageReader reader{ws::From::Client, max_client_message};
        std::array<std::uint8_t, 16 * 1024> chunk{};
        auto read_some = [&chunk](auto& s) {
            return read_some_of(s, asio::buffer(chunk));
        };
        for (;;) {
            std::size_t used = 0;
            for (;;) {
                std::size_t consumed = 0;
                const auto event = reader.next(std::span{in}.subspan(used), consumed);
                used += consumed;
                if (event.kind == ws::Event::Kind::NeedMore) {
                    break;
                }
                if (!on_event(event)) {
                    co_return;
                }
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
            auto [ec, n] = co_await transport_.visit(read_some);
            if (ec) {
                // The client went away (or we closed): the writer ends too.
                done_ = true;
                wake();
                co_return;
            }
            in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }

    // False when the reader is done: a protocol error, or the client's close frame.
    bool on_event(const ws::Event& event) {
        using Kind = ws::Event::Kind;
        switch (event.kind) {
            case Kind::Text:
                on_text(event.payload);
                return true;
            case Kind::Ping:
                add_frame(control_, Opcode::Pong, event.payload);
                wake();
                return true;
            case Kind::Pong:
                ++shared_->stats.pong_frames;
                return true;
            case Kind::Close: {
                std::optional<std::uint16_t> code;
                if (event.payload.size() >= 2) {
                    code = static_cast<std::uint16_t>(
                        (static_cast<std::uint8_t>(event.payload[0]) << 8)
                        | static_cast<std::uint8_t>(event.payload[1]));
                }
                {
                    std::lock_guard lock{shared_->stats.mutex};
                    shared_->stats.close_frames.push_back(code);
                }
                // Echo the status code, if any, then close once it is written.
                add_frame(control_, Opcode::Close, event.payload.substr(0, 2));
                closing_ = true;
                wake();
                return false;
            }
            case Kind::Error:
                logger()->debug("Closing a connection: {}", event.error);
                abort();
                return false;
            default:
                return true;  // binary messages mean nothing to the relay
        }
    }

    void on_text(std::string_view text) {
        {
            std::lock_guard lock{shared_->stats.mutex};
            shared_->stats.requests.emplace_back(text);
        }
        using Action = RelayRequest::Action;
        const auto request = parse_relay_request(text);
        if (request.action == Action::Pong) {
            ++shared_->stats.pongs;
            return;
        }
        if (endpoint_ == Endpoint::Luld) {
            if (request.action == Action::Subscribe) {
                feed_.subscribe_bands(request.symbol);
                logger()->info("LULD subscription for {}", request.symbol);
                wake();
            }
            return;
        }
        if (request.action == Action::Subscribe) {
            feed_.subscribe_depth(request.symbol);
            add_frame(
                control_, Opcode::Text,
                nlohmann::json{{"type", "Status"}, {"message", "Subscribed to " + request.symbol}}
                    .dump());
            logger()->info("L2 subscription for {}", request.symbol);
            wake();
        } else if (request.action == Action::SubscribeLuld) {
            feed_.subscribe_luld(request.symbol);
            wake();
        }
    }

    // ---- writing ----

    bool per_message() const { return shared_->options.send_mode == SendMode::PerMessage; }

    // The relay's keep-alives, then what the feed has due.
    void produce(Frames& out, Clock::time_point now) {
        const auto& o = shared_->options;
        if (o.ping_interval.count() > 0 && now >= next_ping_) {
            add_frame(out, Opcode::Text, R"({"type":"Ping"})");
            next_ping_ = now + o.ping_interval;
        }
        if (o.frame_ping_interval.count() > 0 && now >= next_frame_ping_) {
            add_frame(out, Opcode::Ping, "bookglass-sim");
            next_frame_ping_ = now + o.frame_ping_interval;
        }
        FrameSink sink{out};
        feed_.produce(now, per_message() ? per_message_steps : batched_steps, sink);
    }

    // The handshake's answer: not a frame, so not counted in the writes.
    asio::awaitable<std::tuple<error_code, std::size_t>> write_head(std::string_view bytes) {
        return transport_.visit([bytes](auto& s) { return write_to(s, bytes); });
    }

    asio::awaitable<error_code> write(std::string_view bytes) {
        const auto [ec, n] =
            co_await transport_.visit([bytes](auto& s) { return write_to(s, bytes); });
        (void)n;
        ++shared_->stats.writes;
        co_return ec;
    }

    // One write for the lot, or one per frame.
    asio::awaitable<bool> write_out(const Frames& out) {
        if (out.empty()) {
            co_return true;
        }
        if (!per_message()) {
            co_return !co_await write(out.all());
        }
        for (std::size_t i = 0; i < out.count(); ++i) {
            // A socket with room takes a frame at once: one send() and no suspension, where the
            // asynchronous write would cost a handler and a resume per message on top.
            const auto frame = out.message(i);
            const auto taken = transport_.write_now(frame);
            if (taken == frame.size()) {
                ++shared_->stats.writes;
            } else if (co_await write(frame.substr(taken))) {
                co_return false;
            }
        }
        co_return true;
    }

    // When the writer's next turn is due. A batched writer ticks; a per-message one wakes when
    // the next step is owed (the tick still bounds the wait, for keep-alives and bands).
    Clock::time_point next_turn(Clock::time_point now) const {
        const auto ticked = now + tick;
        return per_message() ? std::min(ticked, feed_.next_due()) : ticked;
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        const auto& o = shared_->options;
        next_ping_ = Clock::now() + o.ping_interval;
        next_frame_ping_ = Clock::now() + o.frame_ping_interval;
        Frames out;
        Clock::time_point drop_deadline{};
        while (!done_) {
            wake_requested_ = false;
            out.clear();
            out.swap(control_);
            const bool close_after = closing_;
            if (!close_after && !feed_.dropping()) {
                produce(out, Clock::now());
                if (feed_.dropping()) {
                    drop_deadline = Clock::now() + drop_linger;
                }
            }
            if (!co_await write_out(out)) {
                break;
            }
            if (close_after) {
                transport_.shutdown_send();
                break;
            }
            if (feed_.dropping()) {
                // A drop is a FIN after everything written, so nothing sent is lost; the client
                // then closes its side, which ends the reader.
                transport_.shutdown_send();
                if (Clock::now() >= drop_deadline) {
                    break;
                }
            }
            if (!wake_requested_ && !done_) {
                // Even a turn that is already due waits here once, so the reader and stop() get
                // the strand between turns.
                wake_timer_.expires_at(next_turn(Clock::now()));
                co_await wake_timer_.async_wait(as_result);
            }
        }
        abort();
        (void)self;
    }

    std::shared_ptr<Shared> shared_;
    Transport transport_;
    asio::any_io_executor strand_;
    asio::steady_timer wake_timer_;  // the writer's wait; cancelled to wake it early
    asio::steady_timer deadline_;    // bounds the TLS and HTTP handshakes
    Feed feed_;
    Endpoint endpoint_ = Endpoint::L2;
    bool upgraded_ = false;
    bool done_ = false;     // the connection is over
    bool closing_ = false;  // a close frame came: answer it, then close
    bool wake_requested_ = false;
    Frames control_;  // frames the reader queued for the writer
    Clock::time_point next_ping_;
    Clock::time_point next_frame_ping_;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared) {
    for (;;) {
        auto strand = asio::make_strand(shared->executor);
        auto [ec, socket] = co_await shared->acceptor->async_accept(strand, as_result);
        if (ec) {
            if (shared->stopped || ec == asio::error::operation_aborted
                || !shared->acceptor->is_open()) {
                co_return;
            }
            // Out of descriptors and the like: try again shortly instead of spinning.
            asio::steady_timer pause{co_await asio::this_coro::executor,
                                     std::chrono::milliseconds{50}};
            co_await pause.async_wait(as_result);
            continue;
        }
        error_code ignored;
        if (shared->stopped) {
            socket.close(ignored);  // accepted in the instant stop() ran
            co_return;
        }
        // Each message leaves when written, never held back to fill a packet.
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = shared->tls ? std::make_shared<Connection>(
                        shared, Transport{std::move(socket), *shared->tls}, strand)
                                : std::make_shared<Connection>(shared, Transport{std::move(socket)},
                                                               strand);
        {
            std::lock_guard lock{shared->live_mutex};
            std::erase_if(shared->live, [](const auto& w) { return w.expired(); });
            shared->live.push_back(conn);
        }
        net::spawn_logged(strand, Connection::run(conn), "sim connection");
    }
}

Result<std::unique_ptr<ssl::context>> server_tls(const Certificates& certs) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                         | ssl::context::no_sslv3 | ssl::context::no_tlsv1
                         | ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) {
        ctx->use_certificate_chain(asio::buffer(certs.server_cert_pem), ec);
    }
    if (!ec) {
        ctx->use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem, ec);
    }
    if (ec) {
        return Error::from(ec).context("Failed to set up TLS");
    }
    return ctx;
}

}  // namespace

WsServer::WsServer(std::shared_ptr<WsServerShared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<WsServer>> WsServer::listen(asio::any_io_executor ex,
                                                   const WsServerOptions& options,
                                                   std::shared_ptr<Publisher> publisher) {
    auto shared = std::make_shared<WsServerShared>();
    shared->options = options;
    shared->options.tls = nullptr;
    shared->publisher = std::move(publisher);
    shared->executor = ex;
    shared->acceptor_strand = asio::make_strand(ex);
    if (options.tls != nullptr) {
        auto ctx = server_tls(*options.tls);
        if (!ctx) {
            return std::move(ctx).error();
        }
        shared->tls = std::move(*ctx);
    }

    auto acceptor = open_listener(shared->acceptor_strand, options.bind_address, options.port);
    if (!acceptor) {
        return std::move(acceptor).error();
    }
    shared->port = (*acceptor)->local_endpoint().port();
    shared->acceptor = std::move(*acceptor);
    logger()->info("Listening on {}", fmt::format("{}:{}", options.bind_address, shared->port));
    net::spawn_logged(shared->acceptor_strand, accept_loop(shared), "sim acceptor");
    return std::unique_ptr<WsServer>{new WsServer{std::move(shared)}};
}

WsServer::~WsServer() {
    stop();
}

std::uint16_t WsServer::port() const {
    return shared_->port;
}

const WsServerStats& WsServer::stats() const {
    return shared_->stats;
}

void WsServer::stop() {
    if (shared_->stopped.exchange(true)) {
        return;
    }
    stop_serving(shared_->acceptor_strand, shared_->acceptor, shared_->live_mutex, shared_->live);
}

}  // namespace bookglass::sim
