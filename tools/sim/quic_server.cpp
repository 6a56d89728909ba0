#include "sim/quic_server.hpp"

#include <future>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/quic.hpp"
#include "net/runtime.hpp"
#include "sim/pacing.hpp"
#include "sim/quic_serving.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::sim::quic");
    return instance;
}

constexpr std::size_t control_line_max = 8192;
constexpr std::uint32_t oversized_length = 1'000'001;
// Longest a reordered datagram waits for a next one to overtake it: well inside a client's
// reorder window, so reordering alone never looks like loss.
constexpr auto reorder_hold = std::chrono::milliseconds{5};
// Recorded envelopes a replay's turn hands out at most (see write_feed).
constexpr std::size_t replay_turn_max = 2000;
// A replay's pause after an envelope sent on a stream (see write_feed).
constexpr auto replay_stream_pause = std::chrono::milliseconds{20};

// What a Feed hands out, kept past the call (its views last for the call only).
class Collect final : public Feed::Sink {
public:
    void send(const Outgoing& message) override {
        if (message.kind != Outgoing::Kind::BandText && message.kind != Outgoing::Kind::Text) {
            messages_.emplace_back(message.bytes);
        }
    }

    std::vector<std::string>& messages() { return messages_; }

private:
    std::vector<std::string> messages_;
};

}  // namespace

struct QuicL2Server::Shared {
    asio::any_io_executor ex;
    QuicServerOptions options;
    std::shared_ptr<Publisher> publisher;
    std::unique_ptr<net::QuicServer> server;  // the executor's only
    QuicServerStats stats;
    std::uint16_t port = 0;
    std::atomic<bool> stopped{false};
    std::mt19937_64 loss{20261215};
    std::atomic<double> loss_share{0.0};
    std::atomic<double> reorder_share{0.0};
    std::atomic<double> duplicate_share{0.0};
    bool announced_oversized = false;
    std::promise<void> ended;  // set when the accept loop has let the server go
};

namespace {

using Shared = QuicL2Server::Shared;

struct Served {
    std::shared_ptr<net::QuicConnection> conn;
    Feed feed;
    asio::steady_timer wake;
    bool done = false;
    std::uint64_t envelopes = 0;
    // The reorder switch's datagram held back, and since when.
    std::string held_back;
    Clock::time_point held_since{};

    Served(const asio::any_io_executor& ex,
           std::shared_ptr<net::QuicConnection> c,
           std::shared_ptr<Publisher> publisher)
        : conn(std::move(c)), feed(std::move(publisher)), wake(ex) {}
};

std::string ok_reply(std::size_t bytes) {
    std::string reply = R"({"status":"ok"})";
    if (bytes > reply.size()) {
        // {"status":"ok","pad":"xxx"} grown to the exact length asked for.
        const std::string head = R"({"status":"ok","pad":")";
        const std::string tail = R"("})";
        const auto pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
        reply = head + std::string(pad, 'x') + tail;
    }
    return reply + "\n";
}

asio::awaitable<void> send_on_stream(Shared& shared, Served& s, const std::string& envelope) {
    auto opening = s.conn->open_uni_stream();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return;
    }
    std::uint32_t length = static_cast<std::uint32_t>(envelope.size());
    if (shared.options.oversized_announcement && !shared.announced_oversized) {
        shared.announced_oversized = true;
        length = oversized_length;
    }
    std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    bytes += envelope;
    auto writing = stream->write(bytes);
    if (co_await std::move(writing)) {
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
        ++shared.stats.streams;
    }
}

// True (with the share's odds) when a fault switch set to `share` hits this datagram.
bool hits(Shared& shared, const std::atomic<double>& share) {
    const double p = share.load(std::memory_order_relaxed);
    return p > 0.0 && std::bernoulli_distribution{p}(shared.loss);
}

asio::awaitable<void> put_datagram(Shared& shared, Served& s, const std::string& envelope) {
    const std::span<const std::uint8_t> bytes{
        reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()};
    auto sending = s.conn->send_datagram(bytes);
    if (co_await std::move(sending)) {
        ++shared.stats.datagrams;
    }
}

// The datagram the reorder switch held back, once it has waited long enough for a next one.
asio::awaitable<void> flush_held_back(Shared& shared, Served& s, Clock::time_point now) {
    if (s.held_back.empty() || now < s.held_since + reorder_hold) {
        co_return;
    }
    const auto held = std::exchange(s.held_back, std::string{});
    auto sending = put_datagram(shared, s, held);
    co_await std::move(sending);
}

asio::awaitable<void> send_datagram(Shared& shared, Served& s, const std::string& envelope) {
    if (hits(shared, shared.loss_share)) {
        ++shared.stats.lost;
        co_return;
    }
    if (s.held_back.empty() && hits(shared, shared.reorder_share)) {
        ++shared.stats.reordered;
        s.held_back = envelope;
        s.held_since = Clock::now();
        co_return;
    }
    auto sending = put_datagram(shared, s, envelope);
    co_await std::move(sending);
    if (hits(shared, shared.duplicate_share)) {
        ++shared.stats.duplicated;
        auto again = put_datagram(shared, s, envelope);
        co_await std::move(again);
    }
}

asio::awaitable<void> send_one_envelope(Shared& shared, Served& s, const std::string& envelope) {
    const auto& o = shared.options;
    ++s.envelopes;
    const bool both = o.both_paths_every != 0 && s.envelopes % o.both_paths_every == 0;
    // As a live relay does: whatever fits goes as a datagram, even right after a stream it may
    // overtake; the client puts them back in order by number.
    if (envelope.size() <= o.datagram_max) {
        auto sending = send_datagram(shared, s, envelope);
        co_await std::move(sending);
        if (!both) {
            co_return;
        }
    }
    auto streaming = send_on_stream(shared, s, envelope);
    co_await std::move(streaming);
}

// A datagram the reorder switch held back goes right after the next envelope, whichever path
// that one takes: overtaken by exactly one, as a path that reorders does it.
asio::awaitable<void> send_envelope(Shared& shared, Served& s, const std::string& envelope) {
    auto held = std::exchange(s.held_back, std::string{});
    auto sending = send_one_envelope(shared, s, envelope);
    co_await std::move(sending);
    if (!held.empty()) {
        auto late = put_datagram(shared, s, held);
        co_await std::move(late);
    }
}

// The client's control lines after authentication: subscriptions.
asio::awaitable<void> read_requests(std::shared_ptr<Shared> shared,
                                    std::shared_ptr<Served> s,
                                    std::shared_ptr<net::QuicStream> control) {
    for (;;) {
        auto reading = control->read_line(control_line_max);
        auto line = co_await std::move(reading);
        if (!line) {
            break;
        }
        record(*shared, &QuicServerStats::requests, *line);
        const auto request = parse_relay_request(*line);
        if (request.action == RelayRequest::Action::Subscribe) {
            s->feed.subscribe_depth(request.symbol);
            logger()->info("L2 QUIC subscription for {}", request.symbol);
        } else if (request.action == RelayRequest::Action::SubscribeLuld) {
            s->feed.subscribe_luld(request.symbol);
        }
        s->wake.cancel();
    }
    s->done = true;
    s->wake.cancel();
}

asio::awaitable<void> write_feed(Shared& shared, Served& s) {
    // As on the TCP endpoints: a batched writer hands out a tick's worth at a time, a
    // per-message one each message when it is due.
    const Pacing pacing{shared.options.send_mode};
    // A replay owes everything at once at --speed 0, and datagrams have no back-pressure: a
    // client flooded past what it reads loses them. A turn's share stays at what a client
    // takes (replay_turn_max a tick is 200,000 envelopes a second).
    const bool replaying = shared.publisher->replay() != nullptr;
    const std::size_t steps =
        replaying ? std::min(pacing.steps(), replay_turn_max) : pacing.steps();
    Collect sink;
    while (!s.done && !s.conn->is_closed()) {
        sink.messages().clear();
        s.feed.produce(Clock::now(), steps, sink);
        for (const auto& envelope : sink.messages()) {
            auto sending = send_envelope(shared, s, envelope);
            co_await std::move(sending);
            if (replaying && envelope.size() > shared.options.datagram_max) {
                // A client reads a stream whole while the datagrams behind it queue up: a
                // replay's burst behind a snapshot would overflow that queue, so it waits.
                s.wake.expires_after(replay_stream_pause);
                auto [ignored] = co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)ignored;
            }
        }
        if (s.feed.dropping()) {
            auto closing = s.conn->close(0, "simulated drop");
            co_await std::move(closing);
            break;
        }
        auto flushing = flush_held_back(shared, s, Clock::now());
        co_await std::move(flushing);
        const auto now = Clock::now();
        auto next = pacing.next_turn(now, s.feed.next_due());
        if (!s.held_back.empty()) {
            next = std::min(next, s.held_since + reorder_hold);
        }
        s.wake.expires_at(next);
        auto [ignored] = co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Shared> shared,
                            std::shared_ptr<net::QuicConnection> conn) {
    ++shared->stats.accepted;
    auto accepting = conn->accept_stream();
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
        co_return;
    }
    auto control = std::make_shared<net::QuicStream>(std::move(*accepted));
    auto reading = control->read_line(control_line_max);
    auto auth = co_await std::move(reading);
    if (!auth) {
        co_return;
    }
    record(*shared, &QuicServerStats::requests, *auth);
    if (!authenticates(*auth, shared->options.refuse_auth, shared->options.api_key)) {
        ++shared->stats.refused;
        auto refusing = refuse(*control, R"({"status":"error","message":"invalid api key"})"
                                         "\n");
        co_await std::move(refusing);
        co_return;
    }
    // Named: the write holds a view of it until awaited.
    const auto reply = ok_reply(shared->options.reply_bytes);
    auto replying = control->write(reply);
    if (!co_await std::move(replying)) {
        co_return;
    }
    auto s = std::make_shared<Served>(shared->ex, conn, shared->publisher);
    ++shared->stats.connections;
    asio::co_spawn(shared->ex, read_requests(shared, s, control), asio::detached);
    auto writing = write_feed(*shared, *s);
    co_await std::move(writing);
    --shared->stats.connections;
    s->done = true;
    conn->interrupt();  // ends the request reader
    if (const auto info = conn->close_info()) {
        record(*shared, &QuicServerStats::closes, info->message());
    }
}

}  // namespace

Result<std::unique_ptr<QuicL2Server>> QuicL2Server::listen(asio::any_io_executor ex,
                                                           const QuicServerOptions& options,
                                                           std::shared_ptr<Publisher> publisher) {
    auto shared = std::make_shared<Shared>();
    shared->ex = ex;
    shared->options = options;
    shared->loss_share = options.datagram_loss;
    shared->reorder_share = options.datagram_reorder;
    shared->duplicate_share = options.datagram_duplicate;
    shared->options.certificates = nullptr;
    shared->publisher = std::move(publisher);
    auto opened = open_quic_endpoint(shared, options,
                                     net::QuicServerConfig{
                                         .alpns = {"vantrel-l2"},
                                         .pack_datagrams = options.pack_datagrams,
                                     },
                                     &serve, logger(),
                                     QuicEndpointNames{
                                         .endpoint = "QUIC",
                                         .listen_for = "QUIC",
                                         .listening = "QUIC L2",
                                         .accepts = "QUIC",
                                         .acceptor = "sim QUIC acceptor",
                                     });
    if (!opened) {
        return std::move(opened).error();
    }
    return std::unique_ptr<QuicL2Server>{new QuicL2Server{std::move(shared)}};
}

QuicL2Server::QuicL2Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

QuicL2Server::~QuicL2Server() {
    stop();
}

std::uint16_t QuicL2Server::port() const {
    return shared_->port;
}

const QuicServerStats& QuicL2Server::stats() const {
    return shared_->stats;
}

void QuicL2Server::set_datagram_faults(double loss, double reorder, double duplicate) {
    shared_->loss_share = loss;
    shared_->reorder_share = reorder;
    shared_->duplicate_share = duplicate;
}

void QuicL2Server::stop() {
    stop_quic_endpoint(shared_);
}

}  // namespace bookglass::sim
