/*
 * Serves market data over WebSocket, plain or over TLS, with one Connection object for each
 * accepted socket. A connection performs its handshakes, then a reader turns client messages into
 * Feed subscriptions and control frames while a writer asks produce for the frames now due and
 * sends them. The two meet in the control queue, the wake call and the closing flags. Options,
 * publisher, TLS context and counters sit in WsServerShared, which the server and its connections
 * own jointly. The upgrade must succeed before any frame is read or produced.
 */
#include "sim/ws_server.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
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

// After a dropped connection's FIN, how long the client gets to close its side.
constexpr auto drop_linger = std::chrono::seconds{5};
// The largest message, 1 MiB, that the reader of a connection takes from a client.
constexpr std::size_t max_client_message = 1 << 20;
constexpr std::string_view l2_path = "/api/ws/l2";
constexpr std::string_view luld_path = "/api/ws/luld";

// The logger is fetched on the first call and kept; initialisation of a function's static is
// thread-safe, so connections on different threads may race to be first.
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
        // Both digits must exist and be hexadecimal, otherwise the percent sign is kept as an
        // ordinary character. "%2B" gives 2 * 16 + 11 = 43, a plus sign, while "100%" comes out
        // unchanged. A literal plus is not turned into a space.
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

// Walks the parameters from left to right and returns the first match, still percent-encoded, as a
// view into `target`. For "/api/ws/l2?x=1&api_key=ab" the name "api_key" gives "ab". A name
// without an equals sign counts as present with an empty value, which differs from nullopt.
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
    // The size is tested first, which keeps the substr and the iterator range below within the
    // text.
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    // Only the alphabet of the 22 characters is checked; nothing is decoded.
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
               || c == '+' || c == '/';
    });
}

// The view points into `req` and lasts only as long as it does. A header that is absent reads as
// empty, so the callers' comparisons fail without a separate test.
std::string_view header_value(const http::request<http::string_body>& req, http::field field) {
    const auto value = req[field];
    return {value.data(), value.size()};
}

enum class Endpoint { L2, Luld };

// Frames waiting to be written (serving.hpp), each a whole WebSocket frame.
using Frames = OutMessages;

// The end is marked after every frame, so a message boundary in the queue is also a frame
// boundary. Both the reader's control frames and the writer's market frames go through here.
void add_frame(Frames& out, Opcode opcode, std::string_view payload) {
    ws::append_frame(out.buffer(), opcode, payload);
    out.end_message();
}

// Market messages become binary frames, the LULD endpoint's bands (and recorded texts) text
// frames.
class FrameSink final : public Feed::Sink {
public:
    explicit FrameSink(Frames& out) : out_(out) {}

    void send(const Outgoing& message) override {
        const bool text =
            message.kind == Outgoing::Kind::BandText || message.kind == Outgoing::Kind::Text;
        add_frame(out_, text ? Opcode::Text : Opcode::Binary, message.bytes);
    }

private:
    // Held by reference: a sink is made for a single produce call and must not outlive the frames
    // it fills.
    Frames& out_;
};

// Declared ahead because WsServerShared names it in its TcpEndpoint, while the full class below
// needs the members of WsServerShared.
class Connection;

}  // namespace

// Each Connection holds a shared pointer to this, so the options and counters stay valid for
// connections that outlast the WsServer object.
struct WsServerShared {
    WsServerOptions options;  // its tls pointer is not kept past listen()
    std::shared_ptr<Publisher> publisher;
    std::unique_ptr<ssl::context> tls;  // absent without tls
    TcpEndpoint<Connection> tcp;
    WsServerStats stats;
};

namespace {

using Shared = WsServerShared;

// One client connection: the TLS and HTTP handshakes, a reader that takes requests and control
// frames, and a writer that sends what the feed produces.
class Connection : public TcpConnection<Connection> {
public:
    static constexpr const char* writer_task = "sim writer";

    // The order of initialisation matters twice. The base class comes first, so it reads `shared`
    // before the parameter is moved from, and shared_ is declared before feed_, so the publisher
    // can be reached through it when the feed is built.
    Connection(std::shared_ptr<Shared> shared, Transport transport, asio::any_io_executor strand)
        : TcpConnection(
            std::move(transport), strand, shared->options.send_mode, shared->stats.writes),
          shared_(std::move(shared)),
          feed_(shared_->publisher) {}

    ~Connection() {
        // Only a connection that was counted is taken off again; one that failed its TLS handshake
        // or was refused never raised the number.
        if (upgraded_) {
            --shared_->stats.connections;
        }
    }

private:
    friend class TcpConnection<Connection>;
    friend class sim::TcpWriter;

    asio::awaitable<bool> handshake() {
        auto handshaking = transport_.handshake();
        if (const auto ec = co_await std::move(handshaking)) {
            logger()->debug("TLS handshake failed: {}", ec.message());
            co_return false;
        }
        auto upgrading = upgrade();
        auto received = co_await std::move(upgrading);
        if (!received) {
            co_return false;
        }
        // Kept for read_loop, which starts with these bytes. A client may send its first request
        // right behind the upgrade, and those bytes will not come from the socket again.
        first_frames_ = std::move(*received);
        const auto& o = shared_->options;
        // Both keep-alives count from the end of the handshake, so the first is due one full
        // interval later.
        next_ping_ = Clock::now() + o.ping_interval;
        next_frame_ping_ = Clock::now() + o.frame_ping_interval;
        co_return true;
    }

    // The status that answers an upgrade request (101 when it may become a WebSocket); notes
    // which endpoint it asked for.
    http::status check_upgrade(const http::request<http::string_body>& req) {
        const std::string_view target{req.target().data(), req.target().size()};
        const auto path = target.substr(0, target.find('?'));
        // The checks go from path to headers to key, and the first failure gives the status: an
        // unknown path is answered with 404 even when the key is wrong too.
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
        // refuse_key turns away every client whatever it sends. Otherwise a key is demanded only
        // when the options name one, and it is compared after decoding, so "a%2Bb" matches a
        // configured "a+b".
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
        // Header and body are capped at 16 KiB each. Going over makes the read fail, which ends
        // the connection without an HTTP answer and without counting it as refused.
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024);
        const net::ws_http::ReadSome read_more = [this](asio::mutable_buffer room) {
            return transport_.read_some(room);
        };
        auto reading = net::ws_http::read_message(parser, buffer, read_more);
        if (const auto read_ec = co_await std::move(reading)) {
            co_return std::nullopt;
        }
        const auto& req = parser.get();
        const std::string_view target{req.target().data(), req.target().size()};
        // Only the path goes into the log lines, because the query may carry the api_key.
        const auto path = std::string{target.substr(0, target.find('?'))};
        const auto status = check_upgrade(req);
        if (status != http::status::switching_protocols) {
            ++shared_->stats.refused;
            logger()->info("Refused an upgrade to {} with {}", path, static_cast<int>(status));
            http::response<http::string_body> res{status, req.version()};
            res.set(http::field::connection, "close");
            res.set(http::field::content_type, "text/plain");
            res.body() = std::string{http::obsolete_reason(status)};
            // Sets the Content-Length from the body, so it has to come after the body is filled
            // in.
            res.prepare_payload();
            const auto refusal = net::ws_http::to_text(res);
            auto refusing = transport_.write(refusal);
            (void)co_await std::move(refusing);
            // Ends the sending side once the refusal is written, matching the "close" it
            // announced. The write's own result is ignored, as the connection ends either way.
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
        // Goes together with upgraded_, which makes the destructor take it back even when the
        // write below fails. The accepted counter is a running total and stays raised.
        ++shared_->stats.connections;
        ++shared_->stats.accepted;
        auto answering = transport_.write(answer);
        if (const auto [write_ec, n] = co_await std::move(answering); write_ec) {
            co_return std::nullopt;
        }
        logger()->info("Accepted a WebSocket connection on {}", path);
        // The parser has consumed the request, so what the buffer still holds is the start of the
        // WebSocket stream. It is copied because the buffer dies with this coroutine.
        const auto* first = static_cast<const std::uint8_t*>(buffer.data().data());
        co_return std::vector<std::uint8_t>(first, first + buffer.size());
    }

    // ---- reading ----

    asio::awaitable<void> read_loop() {
        auto in = std::move(first_frames_);
        // Lives across reads, so a message may arrive in pieces; `in` holds the bytes that the
        // reader has not consumed yet.
        ws::MessageReader reader{ws::From::Client, max_client_message};
        std::array<std::uint8_t, 16 * 1024> chunk{};
        for (;;) {
            std::size_t used = 0;
            // One read can bring several frames, so events are taken until the reader asks for
            // more bytes. Going back to the socket after the first event could leave a complete
            // request waiting for the client's next packet.
            for (;;) {
                std::size_t consumed = 0;
                const auto event = reader.next(std::span{in}.subspan(used), consumed);
                // Added before the kind is looked at, because bytes may be consumed even when no
                // event is complete.
                used += consumed;
                if (event.kind == ws::Event::Kind::NeedMore) {
                    break;
                }
                // The writer is not stopped here: after a close frame it still has to send the
                // echo.
                if (!on_event(event)) {
                    co_return;
                }
            }
            // Drops the consumed front in one go after the inner loop, leaving an incomplete
            // frame's bytes, if any, for the next chunk to extend.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
            auto reading = transport_.read_some(asio::buffer(chunk));
            auto [ec, n] = co_await std::move(reading);
            if (ec) {
                // The client went away (or we closed): the writer ends too.
                writer_.stop();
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
                // The pong carries the ping's payload back, as the protocol demands. It is queued
                // for the writer, not written here, so it cannot land inside another frame.
                add_frame(control(), Opcode::Pong, event.payload);
                wake();
                return true;
            case Kind::Pong:
                ++shared_->stats.pong_frames;
                return true;
            case Kind::Close: {
                std::optional<std::uint16_t> code;
                // A close frame may have no status code, which is recorded as nullopt. The code is
                // big-endian: bytes 3 and 232 give 3 * 256 + 232 = 1000. The casts to unsigned
                // come before the shift because a plain char may be negative.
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
                add_frame(control(), Opcode::Close, event.payload.substr(0, 2));
                // Set once the echo is queued, so the writer's next turn finds both. The reader
                // ends here, and after_write does the closing.
                closing_ = true;
                wake();
                return false;
            }
            case Kind::Error:
                logger()->debug("Closing a connection: {}", event.error);
                // A protocol error ends the connection without a close frame.
                abort();
                return false;
            default:
                return true;  // binary messages mean nothing to the relay
        }
    }

    void on_text(std::string_view text) {
        {
            // Every text is recorded as received, before parsing, so pongs and unrecognised
            // messages appear too. The lock covers only the append, as the stats can be read from
            // other threads.
            std::lock_guard lock{shared_->stats.mutex};
            shared_->stats.requests.emplace_back(text);
        }
        using Action = RelayRequest::Action;
        const auto request = parse_relay_request(text);
        if (request.action == Action::Pong) {
            ++shared_->stats.pongs;
            return;
        }
        // This endpoint takes band subscriptions and nothing else; other actions are dropped
        // without a reply, and the return keeps them from reaching the depth branch.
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
            // The confirmation goes into the control queue as JSON, built by the library so that
            // quotes in a symbol are escaped. The LULD subscriptions get no such message.
            add_frame(
                control(), Opcode::Text,
                nlohmann::json{{"type", "Status"}, {"message", "Subscribed to " + request.symbol}}
                    .dump());
            logger()->info("L2 subscription for {}", request.symbol);
            wake();
        } else if (request.action == Action::SubscribeLuld) {
            feed_.subscribe_luld(request.symbol);
            wake();
        }
    }

    // ---- writing: the writer's protocol ----

    // The relay's keep-alives, then what the feed has due; nothing but the control frames once a
    // close frame came or the feed drops the connection.
    void produce(Frames& out, Clock::time_point now) {
        // A copy for this turn. A close frame that arrives while a write is under way sets
        // closing_ only, so after_write does not end the connection until a later turn has sent
        // the echo.
        close_after_ = closing_;
        if (close_after_ || feed_.dropping()) {
            return;
        }
        const auto& o = shared_->options;
        // An interval of zero turns the ping off. The next one is set from `now` and not from the
        // missed time, so a writer that was held up for several intervals sends one ping, not a
        // burst.
        if (o.ping_interval.count() > 0 && now >= next_ping_) {
            add_frame(out, Opcode::Text, R"({"type":"Ping"})");
            next_ping_ = now + o.ping_interval;
        }
        if (o.frame_ping_interval.count() > 0 && now >= next_frame_ping_) {
            // A WebSocket ping, answered by the client's protocol layer and counted in
            // pong_frames; the JSON ping above is answered by a text message and counted in pongs.
            add_frame(out, Opcode::Ping, "bookglass-sim");
            next_frame_ping_ = now + o.frame_ping_interval;
        }
        FrameSink sink{out};
        feed_.produce(now, writer_.pacing().steps(), sink);
        // True only in the turn in which the feed starts to drop, because later turns return at
        // the top. That fixes the deadline once; setting it on every turn would push it ahead
        // forever.
        if (feed_.dropping()) {
            drop_deadline_ = Clock::now() + drop_linger;
        }
    }

    bool after_write() {
        // The reply to a close frame comes before a drop: the echo is out, so the sending side is
        // shut and the writer ends at once, with no linger.
        if (close_after_) {
            transport_.shutdown_send();
            return false;
        }
        if (feed_.dropping()) {
            // A drop is a FIN after everything written, so nothing sent is lost; the client then
            // closes its side, which ends the reader.
            transport_.shutdown_send();
            // True keeps the writer alive while the client has time left to close its side, five
            // seconds from the start of the drop; after that the result is false.
            return Clock::now() < drop_deadline_;
        }
        return true;
    }

    Clock::time_point next_due() const { return feed_.next_due(); }

    std::shared_ptr<Shared> shared_;
    Feed feed_;
    std::vector<std::uint8_t> first_frames_;  // what came after the upgrade request
    Endpoint endpoint_ = Endpoint::L2;
    bool upgraded_ = false;
    bool closing_ = false;      // a close frame came: answer it, then close
    bool close_after_ = false;  // the writer's turn answers that close frame
    Clock::time_point drop_deadline_;
    Clock::time_point next_ping_;
    Clock::time_point next_frame_ping_;
};

// Builds a server context that leaves TLS 1.2 and newer enabled. Each step runs only if the one
// before it succeeded, so `ec` holds the first failure and a single check at the end reports it.
// The private key must belong to the certificate loaded before it.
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
    std::unique_ptr<ssl::context> tls;
    // TLS is prepared before the listener opens, so a bad certificate or key is reported without a
    // port having been taken.
    if (options.tls != nullptr) {
        auto ctx = server_tls(*options.tls);
        if (!ctx) {
            return std::move(ctx).error();
        }
        tls = std::move(*ctx);
    }
    auto shared = std::make_shared<WsServerShared>();
    shared->options = options;
    // The certificates are the caller's and were needed only to build the context, so the copied
    // pointer is cleared before it can dangle.
    shared->options.tls = nullptr;
    shared->tls = std::move(tls);
    shared->publisher = std::move(publisher);
    // Called for each accepted socket. It captures the shared state by value, so it does not
    // depend on this function's local pointer, which is moved into the server at the end.
    const auto make = [shared](tcp::socket socket, const asio::any_io_executor& strand) {
        auto transport =
            shared->tls ? Transport{std::move(socket), *shared->tls} : Transport{std::move(socket)};
        return std::make_shared<Connection>(shared, std::move(transport), strand);
    };
    auto listening = shared->tcp.listen(ex, options.bind_address, options.port, make, "sim");
    if (!listening) {
        return std::move(listening).error();
    }
    logger()->info("Listening on {}",
                   fmt::format("{}:{}", options.bind_address, shared->tcp.port()));
    return std::unique_ptr<WsServer>{new WsServer{std::move(shared)}};
}

WsServer::~WsServer() {
    stop();
}

std::uint16_t WsServer::port() const {
    return shared_->tcp.port();
}

// The counters go on changing while the caller holds this reference. The atomics can be read
// directly, but the recorded requests and close frames need the stats mutex.
const WsServerStats& WsServer::stats() const {
    return shared_->stats;
}

// The destructor calls this as well, so after an explicit stop the endpoint's stop runs a second
// time.
void WsServer::stop() {
    shared_->tcp.stop();
}

}  // namespace bookglass::sim
