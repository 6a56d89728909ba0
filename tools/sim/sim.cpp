#include "sim/sim.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "sim/cert.hpp"
#include "sim/envelope.hpp"
#include "sim/market.hpp"
#include "sim/ws_frames.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Sends are batched per tick: at 200,000 updates a second that is 2,000 frames per write.
constexpr auto tick = std::chrono::milliseconds{10};
// A subscription never owes more than this much time's worth of updates: a slow client gets a
// lower rate, not an ever-growing burst.
constexpr double max_backlog_seconds = 0.1;
constexpr auto handshake_limit = std::chrono::seconds{10};
// After a dropped connection's FIN, how long the client gets to close its side.
constexpr auto drop_linger = std::chrono::seconds{5};
constexpr std::size_t max_client_payload = 1 << 20;
constexpr std::string_view l2_path = "/api/ws/l2";
constexpr std::string_view luld_path = "/api/ws/luld";

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass_sim");
    return instance;
}

std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// The value of `name` in the query of `target`, if present.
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

}  // namespace

// Named rather than anonymous: the simulator's state refers to these types.
namespace server {

enum class Endpoint { L2, Luld };

// A tcp socket, or the same under TLS. Only the connection's strand touches it.
class Transport {
public:
    explicit Transport(tcp::socket socket) : plain_(std::move(socket)) {}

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

class Connection;

// Lets stop() wait until its posted closes have run.
class Countdown {
public:
    explicit Countdown(std::size_t count) : count_(count) {}

    void done() {
        std::lock_guard lock{mutex_};
        if (count_ > 0 && --count_ == 0) {
            cv_.notify_all();
        }
    }

    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        cv_.wait_for(lock, limit, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_;
};

}  // namespace server

struct Simulator::State {
    Options options;
    asio::any_io_executor executor;
    asio::any_io_executor acceptor_strand;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<ssl::context> tls;  // absent without tls
    std::uint16_t port = 0;
    std::string ca_file;
    bool ca_file_is_temporary = false;
    std::atomic<bool> stopped{false};

    struct Published {
        L2Book book;
        std::uint64_t updates = 0;
    };

    mutable std::mutex mutex;  // guards everything below it
    std::map<std::string, Published, std::less<>> published;
    std::vector<std::string> requests;
    std::vector<std::optional<std::uint16_t>> close_frames;
    std::vector<std::weak_ptr<server::Connection>> live;

    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> pongs{0};
    std::atomic<std::size_t> pong_frames{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
};

namespace server {

using State = Simulator::State;

// One client connection: a reader that takes requests and control frames, and a writer that
// sends a tick's worth of market messages per socket write. Both run on the connection's strand,
// so the members need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<State> state, Transport transport, asio::any_io_executor strand)
        : state_(std::move(state)),
          transport_(std::move(transport)),
          strand_(strand),
          wake_timer_(strand),
          deadline_(strand) {}

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (upgraded_) {
            --state_->connections;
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
    struct Subscription {
        std::string symbol;
        Market market;
        bool wants_depth = false;
        bool depth_started = false;
        bool wants_luld = false;
        bool luld_pending = false;
        double credit = 0.0;
        Clock::time_point last;
        std::uint64_t steps = 0;
    };

    struct LuldSubscription {
        std::string symbol;
        LuldWalk walk;
        bool started = false;
        Clock::time_point next_due;
    };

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
        std::string leftover;
        if (!co_await upgrade(leftover)) {
            co_return;
        }
        deadline_.cancel();
        upgraded_ = true;
        ++state_->connections;
        ++state_->accepted;
        if (done_) {
            co_return;  // stopped during the handshake
        }
        net::spawn_logged(strand_, write_loop(self), "sim writer");
        co_await read_loop(std::move(leftover));
    }

    asio::awaitable<bool> upgrade(std::string& leftover) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024);
        auto read_request = [&](auto& s) -> asio::awaitable<error_code> {
            auto [ec, n] = co_await http::async_read(s, buffer, parser, as_result);
            (void)n;
            co_return ec;
        };
        const auto read_ec = co_await transport_.visit(read_request);
        if (read_ec) {
            co_return false;
        }
        const auto& req = parser.get();
        const std::string_view target{req.target().data(), req.target().size()};
        const auto path = target.substr(0, target.find('?'));
        auto status = http::status::switching_protocols;
        if (path == l2_path) {
            endpoint_ = Endpoint::L2;
        } else if (path == luld_path) {
            endpoint_ = Endpoint::Luld;
        } else {
            status = http::status::not_found;
        }
        if (status == http::status::switching_protocols && !beast::websocket::is_upgrade(req)) {
            status = http::status::bad_request;
        }
        if (status == http::status::switching_protocols) {
            const auto key = query_value(target, "api_key");
            if (state_->options.refuse_key
                || (state_->options.api_key && key != std::string_view{*state_->options.api_key})) {
                status = http::status::unauthorized;
            }
        }
        if (status != http::status::switching_protocols) {
            ++state_->refused;
            logger()->info("Refused an upgrade to {} with {}", std::string{path},
                           static_cast<int>(status));
            http::response<http::string_body> res{status, req.version()};
            res.set(http::field::connection, "close");
            res.set(http::field::content_type, "text/plain");
            res.body() = std::string{http::obsolete_reason(status)};
            res.prepare_payload();
            auto write_refusal = [&](auto& s) -> asio::awaitable<void> {
                co_await http::async_write(s, res, as_result);
            };
            co_await transport_.visit(write_refusal);
            transport_.shutdown_send();
            co_return false;
        }
        http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        const auto client_key = req[http::field::sec_websocket_key];
        res.set(http::field::sec_websocket_accept,
                websocket_accept(std::string_view{client_key.data(), client_key.size()}));
        auto write_response = [&](auto& s) -> asio::awaitable<error_code> {
            auto [ec, n] = co_await http::async_write(s, res, as_result);
            (void)n;
            co_return ec;
        };
        const auto write_ec = co_await transport_.visit(write_response);
        if (write_ec) {
            co_return false;
        }
        leftover = beast::buffers_to_string(buffer.data());
        logger()->info("Accepted a WebSocket connection on {}", std::string{path});
        co_return true;
    }

    void wake() {
        wake_requested_ = true;
        wake_timer_.cancel();
    }

    // ---- reading ----

    asio::awaitable<void> read_loop(std::string buffer) {
        std::array<char, 16 * 1024> chunk{};
        std::string message;
        Opcode message_opcode = Opcode::Text;
        bool assembling = false;
        auto read_some = [&](auto& s) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
            co_return co_await s.async_read_some(asio::buffer(chunk), as_result);
        };
        for (;;) {
            std::size_t offset = 0;
            for (;;) {
                auto parsed =
                    parse_client_frame(std::string_view{buffer}.substr(offset), max_client_payload);
                if (!parsed) {
                    logger()->debug("Closing a connection: {}", parsed.error().message());
                    abort();
                    co_return;
                }
                if (!parsed->frame) {
                    break;
                }
                offset += parsed->consumed;
                auto& frame = *parsed->frame;
                switch (frame.opcode) {
                    case Opcode::Ping:
                        append_frame(control_, Opcode::Pong, frame.payload);
                        wake();
                        break;
                    case Opcode::Pong:
                        ++state_->pong_frames;
                        break;
                    case Opcode::Close: {
                        std::optional<std::uint16_t> code;
                        if (frame.payload.size() >= 2) {
                            code = static_cast<std::uint16_t>(
                                (static_cast<std::uint8_t>(frame.payload[0]) << 8)
                                | static_cast<std::uint8_t>(frame.payload[1]));
                        }
                        {
                            std::lock_guard lock{state_->mutex};
                            state_->close_frames.push_back(code);
                        }
                        // Echo the status code, if any, then close once it is written.
                        append_frame(control_, Opcode::Close,
                                     std::string_view{frame.payload}.substr(0, 2));
                        closing_ = true;
                        wake();
                        co_return;
                    }
                    case Opcode::Text:
                    case Opcode::Binary:
                        if (assembling) {
                            abort();
                            co_return;
                        }
                        if (frame.fin) {
                            on_message(frame.opcode, frame.payload);
                        } else {
                            assembling = true;
                            message_opcode = frame.opcode;
                            message = std::move(frame.payload);
                        }
                        break;
                    case Opcode::Continuation:
                        if (!assembling
                            || message.size() + frame.payload.size() > max_client_payload) {
                            abort();
                            co_return;
                        }
                        message += frame.payload;
                        if (frame.fin) {
                            assembling = false;
                            on_message(message_opcode, message);
                        }
                        break;
                }
            }
            buffer.erase(0, offset);
            auto [ec, n] = co_await transport_.visit(read_some);
            if (ec) {
                // The client went away (or we closed): the writer ends too.
                done_ = true;
                wake();
                co_return;
            }
            buffer.append(chunk.data(), n);
        }
    }

    void on_message(Opcode opcode, const std::string& payload) {
        if (opcode != Opcode::Text) {
            return;
        }
        {
            std::lock_guard lock{state_->mutex};
            state_->requests.push_back(payload);
        }
        const auto request = json::parse(payload, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            return;
        }
        const auto action = request.value("action", std::string{});
        const auto symbol_it = request.find("symbol");
        const std::string symbol = symbol_it != request.end() && symbol_it->is_string()
                                       ? symbol_it->get<std::string>()
                                       : std::string{};
        if (action == "pong") {
            ++state_->pongs;
            return;
        }
        if (symbol.empty()) {
            return;
        }
        if (endpoint_ == Endpoint::Luld) {
            if (action == "subscribe") {
                luld_subscriptions_.push_back(
                    LuldSubscription{symbol, LuldWalk{state_->options.seed, symbol}, false, {}});
                logger()->info("LULD subscription for {}", symbol);
                wake();
            }
            return;
        }
        if (action != "subscribe" && action != "subscribe_luld") {
            return;
        }
        auto& sub = subscription(symbol);
        if (action == "subscribe") {
            sub.wants_depth = true;
            append_frame(control_, Opcode::Text,
                         json{{"type", "Status"}, {"message", "Subscribed to " + symbol}}.dump());
            logger()->info("L2 subscription for {}", symbol);
        } else if (!sub.wants_luld) {
            sub.wants_luld = true;
            sub.luld_pending = true;
        }
        wake();
    }

    Subscription& subscription(const std::string& symbol) {
        for (auto& sub : subscriptions_) {
            if (sub.symbol == symbol) {
                return sub;
            }
        }
        subscriptions_.push_back(Subscription{symbol, Market{state_->options.seed, symbol}});
        return subscriptions_.back();
    }

    // ---- writing ----

    bool drop_due() const {
        return state_->options.drop_after != 0 && messages_ >= state_->options.drop_after;
    }

    // Appends one data message, with the faults that apply to it. False when the connection
    // must be dropped before this message.
    bool add_envelope(std::string& out, std::string_view symbol, const MarketMessage& message) {
        const auto& o = state_->options;
        if (drop_due()) {
            dropping_ = true;
            return false;
        }
        if (o.bad_envelope_every != 0 && (messages_ + 1) % o.bad_envelope_every == 0) {
            append_frame(out, Opcode::Binary,
                         undecodable_envelope(messages_ / o.bad_envelope_every));
            ++messages_;
            if (drop_due()) {
                dropping_ = true;
                return false;
            }
        }
        ++envelopes_;
        seq_ += o.skip_seq_every != 0 && envelopes_ % o.skip_seq_every == 0 ? 2 : 1;
        scratch_.clear();
        append_envelope(scratch_, seq_, symbol, message);
        append_frame(out, Opcode::Binary, scratch_);
        ++messages_;
        if (const auto* depth = std::get_if<DepthUpdate>(&message)) {
            sent_depth_.push_back(*depth);
        } else if (const auto* snapshot = std::get_if<SnapshotRows>(&message)) {
            sent_depth_.insert(sent_depth_.end(), snapshot->bids.begin(), snapshot->bids.end());
            sent_depth_.insert(sent_depth_.end(), snapshot->asks.begin(), snapshot->asks.end());
        }
        if (drop_due()) {
            dropping_ = true;
        }
        return true;
    }

    void publish(const std::string& symbol) {
        if (sent_depth_.empty()) {
            return;
        }
        std::lock_guard lock{state_->mutex};
        auto it = state_->published.find(symbol);
        if (it == state_->published.end()) {
            it = state_->published.emplace(symbol, State::Published{L2Book{symbol}, 0}).first;
        }
        for (auto& update : sent_depth_) {
            it->second.book.apply_update(std::move(update));
        }
        it->second.updates += sent_depth_.size();
        sent_depth_.clear();
    }

    void build_l2(std::string& out, Clock::time_point now) {
        const auto& o = state_->options;
        std::string trade_time;
        for (auto& sub : subscriptions_) {
            if (dropping_) {
                break;
            }
            if (sub.wants_depth && !sub.depth_started) {
                sub.depth_started = true;
                sub.last = now;
                const MarketMessage info{sub.market.company_info()};
                const MarketMessage snapshot{sub.market.snapshot()};
                const MarketMessage volume{sub.market.volume()};
                (void)(add_envelope(out, sub.symbol, info)
                       && add_envelope(out, sub.symbol, snapshot)
                       && add_envelope(out, sub.symbol, volume));
            }
            if (sub.luld_pending && !dropping_) {
                sub.luld_pending = false;
                const MarketMessage bands{sub.market.luld()};
                add_envelope(out, sub.symbol, bands);
            }
            if (sub.depth_started) {
                const std::chrono::duration<double> elapsed = now - sub.last;
                sub.last = now;
                sub.credit = std::min(sub.credit + o.rate * elapsed.count(),
                                      o.rate * max_backlog_seconds + 1.0);
                while (sub.credit >= 1.0 && !dropping_
                       && (o.update_limit == 0 || sub.steps < o.update_limit)) {
                    sub.credit -= 1.0;
                    step_messages_.clear();
                    sub.market.step(step_messages_);
                    ++sub.steps;
                    for (auto& m : step_messages_) {
                        if (std::holds_alternative<LuldUpdate>(m) && !sub.wants_luld) {
                            continue;
                        }
                        if (auto* trade = std::get_if<TradeUpdate>(&m)) {
                            if (trade_time.empty()) {
                                trade_time = clock_text();
                            }
                            trade->time = trade_time;
                        }
                        if (!add_envelope(out, sub.symbol, m)) {
                            break;
                        }
                    }
                }
            }
            publish(sub.symbol);
        }
    }

    void build_luld(std::string& out, Clock::time_point now) {
        for (auto& sub : luld_subscriptions_) {
            if (sub.started && now < sub.next_due) {
                continue;
            }
            if (drop_due()) {
                dropping_ = true;
                return;
            }
            const auto band = sub.started ? sub.walk.next() : sub.walk.current();
            sub.started = true;
            sub.next_due = now + state_->options.luld_interval;
            append_frame(
                out, Opcode::Text,
                fmt::format(R"({{"type":"Luld","data":{{"limit_up":{:.2f},"limit_down":{:.2f}}}}})",
                            band.limit_up, band.limit_down));
            ++messages_;
        }
        if (drop_due()) {
            dropping_ = true;
        }
    }

    void build_batch(std::string& out) {
        const auto now = Clock::now();
        const auto& o = state_->options;
        if (o.ping_interval.count() > 0 && now >= next_ping_) {
            append_frame(out, Opcode::Text, R"({"type":"Ping"})");
            next_ping_ = now + o.ping_interval;
        }
        if (o.frame_ping_interval.count() > 0 && now >= next_frame_ping_) {
            append_frame(out, Opcode::Ping, "bookglass-sim");
            next_frame_ping_ = now + o.frame_ping_interval;
        }
        if (endpoint_ == Endpoint::L2) {
            build_l2(out, now);
        } else {
            build_luld(out, now);
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        const auto& o = state_->options;
        next_ping_ = Clock::now() + o.ping_interval;
        next_frame_ping_ = Clock::now() + o.frame_ping_interval;
        std::string out;
        auto write_out = [&](auto& s) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
            co_return co_await asio::async_write(s, asio::buffer(out), as_result);
        };
        Clock::time_point drop_deadline{};
        while (!done_) {
            wake_requested_ = false;
            out.clear();
            out.swap(control_);
            const bool close_after = closing_;
            if (!close_after && !dropping_) {
                build_batch(out);
                if (dropping_) {
                    drop_deadline = Clock::now() + drop_linger;
                }
            }
            if (!out.empty()) {
                auto [ec, n] = co_await transport_.visit(write_out);
                (void)n;
                if (ec) {
                    break;
                }
            }
            if (close_after) {
                transport_.shutdown_send();
                break;
            }
            if (dropping_) {
                // A drop is a FIN after everything written, so nothing sent is lost; the client
                // then closes its side, which ends the reader.
                transport_.shutdown_send();
                if (Clock::now() >= drop_deadline) {
                    break;
                }
            }
            if (!wake_requested_ && !done_) {
                wake_timer_.expires_after(tick);
                co_await wake_timer_.async_wait(as_result);
            }
        }
        abort();
        (void)self;
    }

    std::shared_ptr<State> state_;
    Transport transport_;
    asio::any_io_executor strand_;
    asio::steady_timer wake_timer_;  // the writer's tick; cancelled to wake it early
    asio::steady_timer deadline_;    // bounds the TLS and HTTP handshakes
    Endpoint endpoint_ = Endpoint::L2;
    bool upgraded_ = false;
    bool done_ = false;      // the connection is over
    bool closing_ = false;   // a close frame came: answer it, then close
    bool dropping_ = false;  // the drop fault fired: no more data
    bool wake_requested_ = false;
    std::string control_;  // frames the reader queued for the writer
    std::vector<Subscription> subscriptions_;
    std::vector<LuldSubscription> luld_subscriptions_;
    std::uint64_t seq_ = 0;
    std::uint64_t envelopes_ = 0;  // envelopes with a sequence number
    std::uint64_t messages_ = 0;   // data messages, damaged ones included
    Clock::time_point next_ping_;
    Clock::time_point next_frame_ping_;
    std::string scratch_;
    std::vector<MarketMessage> step_messages_;
    std::vector<DepthUpdate> sent_depth_;  // this batch's depth rows, for the published book
};

}  // namespace server

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Simulator::State> state) {
    for (;;) {
        auto strand = asio::make_strand(state->executor);
        auto [ec, socket] = co_await state->acceptor->async_accept(strand, as_result);
        if (ec) {
            if (state->stopped || ec == asio::error::operation_aborted
                || !state->acceptor->is_open()) {
                co_return;
            }
            // Out of descriptors and the like: try again shortly instead of spinning.
            asio::steady_timer pause{co_await asio::this_coro::executor,
                                     std::chrono::milliseconds{50}};
            co_await pause.async_wait(as_result);
            continue;
        }
        error_code ignored;
        if (state->stopped) {
            socket.close(ignored);  // accepted in the instant stop() ran
            co_return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = state->tls ? std::make_shared<server::Connection>(
                        state, server::Transport{std::move(socket), *state->tls}, strand)
                               : std::make_shared<server::Connection>(
                                   state, server::Transport{std::move(socket)}, strand);
        {
            std::lock_guard lock{state->mutex};
            std::erase_if(state->live, [](const auto& w) { return w.expired(); });
            state->live.push_back(conn);
        }
        net::spawn_logged(strand, server::Connection::run(conn), "sim connection");
    }
}

Result<std::string> write_ca_file(const std::string& requested,
                                  const std::string& pem,
                                  bool& temporary) {
    std::string path = requested;
    temporary = path.empty();
    if (temporary) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string{dir != nullptr && *dir != '\0' ? dir : "/tmp"}
               + "/bookglass-sim-ca-XXXXXX.pem";
        const int fd = mkstemps(path.data(), 4);
        if (fd < 0) {
            return Error::from(std::error_code{errno, std::generic_category()})
                .context("Failed to create the CA file");
        }
        ::close(fd);
    }
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << pem;
    file.close();
    if (!file) {
        return Error{fmt::format("Failed to write the CA file {}", path)};
    }
    return path;
}

}  // namespace

Simulator::Simulator(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Simulator>> Simulator::start(boost::asio::any_io_executor ex,
                                                    Options options) {
    if (!(options.rate > 0.0)) {
        return Error{"The update rate must be positive"};
    }
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->executor = ex;
    state->acceptor_strand = asio::make_strand(ex);
    const auto& o = state->options;

    if (o.tls) {
        auto certs = generate_certificates(o.tls_names);
        if (!certs) {
            return std::move(certs).error().context("Failed to make the TLS certificates");
        }
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        error_code ec;
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                             | ssl::context::no_sslv3 | ssl::context::no_tlsv1
                             | ssl::context::no_tlsv1_1,
                         ec);
        if (!ec) {
            ctx->use_certificate_chain(asio::buffer(certs->server_cert_pem), ec);
        }
        if (!ec) {
            ctx->use_private_key(asio::buffer(certs->server_key_pem), ssl::context::pem, ec);
        }
        if (ec) {
            return Error::from(ec).context("Failed to set up TLS");
        }
        state->tls = std::move(ctx);
        auto path = write_ca_file(o.ca_file, certs->ca_pem, state->ca_file_is_temporary);
        if (!path) {
            return std::move(path).error();
        }
        state->ca_file = std::move(*path);
    }

    error_code ec;
    const auto address = asio::ip::make_address(o.bind_address, ec);
    if (ec) {
        return Error{fmt::format("Invalid bind address: {}", o.bind_address)};
    }
    const tcp::endpoint endpoint{address, o.ws_port};
    auto acceptor = std::make_unique<tcp::acceptor>(state->acceptor_strand);
    const auto fail = [&](const error_code& e) {
        return Error::from(e).context(
            fmt::format("Failed to listen on {}:{}", o.bind_address, o.ws_port));
    };
    if (acceptor->open(endpoint.protocol(), ec); ec) {
        return fail(ec);
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) {
        return fail(ec);
    }
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail(ec);
    }
    state->port = acceptor->local_endpoint().port();
    state->acceptor = std::move(acceptor);
    logger()->info("Listening on {}", fmt::format("{}:{}", o.bind_address, state->port));
    net::spawn_logged(state->acceptor_strand, accept_loop(state), "sim acceptor");
    return std::unique_ptr<Simulator>{new Simulator{std::move(state)}};
}

Simulator::~Simulator() {
    stop();
    if (state_->ca_file_is_temporary) {
        std::remove(state_->ca_file.c_str());
    }
}

std::uint16_t Simulator::ws_port() const {
    return state_->port;
}

std::string Simulator::ws_url(std::string_view path) const {
    std::string host = state_->options.bind_address;
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (host == "::") {
        host = "::1";
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return fmt::format("{}://{}:{}{}", state_->tls ? "wss" : "ws", host, state_->port, path);
}

std::string Simulator::ca_file() const {
    return state_->ca_file;
}

L2Book Simulator::book(std::string_view symbol) const {
    std::lock_guard lock{state_->mutex};
    const auto it = state_->published.find(symbol);
    return it == state_->published.end() ? L2Book{std::string{symbol}} : it->second.book;
}

std::uint64_t Simulator::updates_sent(std::string_view symbol) const {
    std::lock_guard lock{state_->mutex};
    const auto it = state_->published.find(symbol);
    return it == state_->published.end() ? 0 : it->second.updates;
}

std::size_t Simulator::connection_count() const {
    return state_->connections;
}

std::size_t Simulator::pongs_received() const {
    return state_->pongs;
}

std::uint64_t Simulator::connections_accepted() const {
    return state_->accepted;
}

std::uint64_t Simulator::upgrades_refused() const {
    return state_->refused;
}

std::size_t Simulator::pong_frames_received() const {
    return state_->pong_frames;
}

std::vector<std::optional<std::uint16_t>> Simulator::close_frames_received() const {
    std::lock_guard lock{state_->mutex};
    return state_->close_frames;
}

std::vector<std::string> Simulator::requests_received() const {
    std::lock_guard lock{state_->mutex};
    return state_->requests;
}

void Simulator::stop() {
    if (state_->stopped.exchange(true)) {
        return;
    }
    std::vector<std::shared_ptr<server::Connection>> connections;
    {
        std::lock_guard lock{state_->mutex};
        for (const auto& weak : state_->live) {
            if (auto c = weak.lock()) {
                connections.push_back(std::move(c));
            }
        }
    }
    auto pending = std::make_shared<server::Countdown>(connections.size() + 1);
    asio::post(state_->acceptor_strand, [state = state_, pending] {
        error_code ignored;
        state->acceptor->close(ignored);
        pending->done();
    });
    for (auto& c : connections) {
        asio::post(c->strand(), [c, pending] {
            c->abort();
            pending->done();
        });
    }
    pending->wait_for(std::chrono::seconds{2});
}

}  // namespace bookglass::sim
