// The WebSocket relay client on loopback: against the simulator for the market itself (book
// equal to what was sent, LULD on the same connection, keep-alives, drops, shutdown, wss, the
// key kept out of the log), and against a scripted peer where a test needs exact frames (sequence
// numbers across reconnects, bad envelopes, control texts, ping payloads, a stalled handshake).
#include "relay/ws_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "integration/stall_proxy.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "support/log_capture.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using simtest::LogLines;
using simtest::recv_within;
using simtest::wait_until;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The program's waits, shortened so a reconnect takes a moment. The handshake
// bound stays longer than every deadline below, so a stop that only ended by timing out would
// fail the test.
relay::detail::WsTimings quick() {
    relay::detail::WsTimings t;
    t.retry_delay = 100ms;
    t.handshake_timeout = 20s;
    return t;
}

// ---- a scripted WebSocket peer ----

struct Step {
    enum class Kind { Binary, Text, Ping, Close };
    Kind kind;
    std::string data;
};

using Script = std::vector<Step>;

Step binary(const test::Packed& p) {
    return {Step::Kind::Binary, std::string(p.bytes.begin(), p.bytes.end())};
}

Step text(std::string t) {
    return {Step::Kind::Text, std::move(t)};
}

// Plays one script per accepted connection (the last script again for any further ones): its
// frames in order, then it either closes with a close frame (a Close step) or reads until the
// client goes, recording texts, pong payloads and close frames. With `stall_handshake` it
// accepts TCP connections and never answers the upgrade.
class ScriptedRelay {
public:
    ScriptedRelay(const asio::any_io_executor& ex, std::vector<Script> scripts, bool stall = false)
        : ex_(ex), state_(std::make_shared<State>()) {
        state_->scripts = std::move(scripts);
        state_->stall_handshake = stall;
        state_->acceptor = std::make_unique<tcp::acceptor>(
            asio::make_strand(ex), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
        port_ = state_->acceptor->local_endpoint().port();
        asio::co_spawn(state_->acceptor->get_executor(), accept_loop(state_), asio::detached);
    }

    ~ScriptedRelay() {
        // Sockets belong to their strands: close each there, and wait until that is done.
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock{state_->mutex};
            closers.swap(state_->closers);
        }
        auto state = state_;
        asio::post(state_->acceptor->get_executor(), asio::use_future([state] {
                       boost::system::error_code ignored;
                       state->acceptor->close(ignored);
                   }))
            .get();
        for (auto& close : closers) {
            close();
        }
    }

    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::vector<Script> scripts;
        bool stall_handshake = false;
        std::unique_ptr<tcp::acceptor> acceptor;
        std::vector<std::function<void()>> closers;
        std::size_t tcp_accepted = 0;
        std::size_t upgrades = 0;
        std::vector<std::string> texts;
        std::vector<std::string> pongs;
        std::size_t close_frames = 0;
    };

    template <typename F>
    auto locked(F f) const {
        std::lock_guard lock{state_->mutex};
        return f(*state_);
    }

public:
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/ws/l2", port_); }

    std::size_t tcp_accepted() const {
        return locked([](State& s) { return s.tcp_accepted; });
    }

    std::size_t upgrades() const {
        return locked([](State& s) { return s.upgrades; });
    }

    std::vector<std::string> texts() const {
        return locked([](State& s) { return s.texts; });
    }

    std::vector<std::string> pongs() const {
        return locked([](State& s) { return s.pongs; });
    }

    std::size_t close_frames() const {
        return locked([](State& s) { return s.close_frames; });
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
        for (std::size_t index = 0;; ++index) {
            auto strand = asio::make_strand(state->acceptor->get_executor());
            auto [ec, socket] = co_await state->acceptor->async_accept(strand, as_result);
            if (ec) {
                co_return;
            }
            asio::co_spawn(strand, serve(state, std::move(socket), index), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> state,
                                       tcp::socket socket,
                                       std::size_t index) {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
        {
            std::lock_guard lock{state->mutex};
            ++state->tcp_accepted;
            state->closers.push_back([weak = std::weak_ptr(ws), ex = ws->get_executor()] {
                asio::post(ex, asio::use_future([weak] {
                               if (auto w = weak.lock()) {
                                   boost::system::error_code ignored;
                                   beast::get_lowest_layer(*w).socket().close(ignored);
                               }
                           }))
                    .get();
            });
        }
        beast::flat_buffer buffer;
        if (state->stall_handshake) {
            auto [ec, n] = co_await beast::get_lowest_layer(*ws).async_read_some(
                buffer.prepare(4096), as_result);
            (void)n;
            // Whatever arrived is never answered; hold the connection until the client goes.
            while (!ec) {
                std::tie(ec, n) = co_await beast::get_lowest_layer(*ws).async_read_some(
                    buffer.prepare(4096), as_result);
            }
            co_return;
        }
        ws->control_callback([state](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                std::lock_guard lock{state->mutex};
                state->pongs.emplace_back(payload.data(), payload.size());
            }
        });
        auto [aec] = co_await ws->async_accept(as_result);
        if (aec) {
            co_return;
        }
        const Script* script = nullptr;
        {
            std::lock_guard lock{state->mutex};
            ++state->upgrades;
            script = &state->scripts[std::min(index, state->scripts.size() - 1)];
        }
        for (const auto& step : *script) {
            boost::system::error_code ec;
            switch (step.kind) {
                case Step::Kind::Binary:
                case Step::Kind::Text: {
                    ws->binary(step.kind == Step::Kind::Binary);
                    auto [wec, n] = co_await ws->async_write(
                        asio::buffer(step.data.data(), step.data.size()), as_result);
                    (void)n;
                    ec = wec;
                    break;
                }
                case Step::Kind::Ping: {
                    // Named, not a temporary inside co_await (see net/channel.hpp on g++ 12).
                    const websocket::ping_data payload{step.data.data(), step.data.size()};
                    auto [pec] = co_await ws->async_ping(payload, as_result);
                    ec = pec;
                    break;
                }
                case Step::Kind::Close: {
                    const websocket::close_reason normal{websocket::close_code::normal};
                    auto [cec] = co_await ws->async_close(normal, as_result);
                    (void)cec;
                    co_return;
                }
            }
            if (ec) {
                co_return;
            }
        }
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws->async_read(buffer, as_result);
            (void)n;
            std::lock_guard lock{state->mutex};
            if (ec == websocket::error::closed) {
                ++state->close_frames;
            }
            if (ec) {
                co_return;
            }
            if (ws->got_text()) {
                state->texts.push_back(beast::buffers_to_string(buffer.data()));
            }
        }
    }

    asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

test::Packed depth_envelope(std::uint64_t seq, double price = 100.0) {
    using namespace bookglass::test;
    return map({{"seq", u64(seq)},
                {"type", str("depth")},
                {"symbol", str("AAPL")},
                {"position", u64(0)},
                {"operation", u64(0)},
                {"side", str("bid")},
                {"price", f64(price)},
                {"size", u64(100)},
                {"exchange", str("NSDQ")}});
}

// ---- the fixture ----

// A ladder as text, so two books compare with one readable diff.
std::vector<std::string> ladder(const L2Book& book) {
    std::vector<std::string> out;
    for (const auto& [levels, name] : {std::pair{aggregate(book.bids, 1000, true), "bid"},
                                       std::pair{aggregate(book.asks, 1000, false), "ask"}}) {
        for (const auto& level : levels) {
            std::string line = fmt::format("{} {:.4f} {}", name, level.price, level.total_size);
            for (const auto& [venue, size] : level.venues) {
                line += fmt::format(" {}:{}", venue, size);
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

class WsClientFeed : public ::testing::Test {
protected:
    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        auto s = sim::Simulator::start(runtime_.executor(), std::move(options));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
        return s.ok() ? std::move(*s) : nullptr;
    }

    relay::RelayFeedHandles subscribe(const std::string& url,
                                      bool luld_enabled = false,
                                      std::optional<std::string> key = std::nullopt,
                                      relay::detail::WsTimings timings = quick()) {
        return relay::detail::subscribe(runtime_.executor(), url, "AAPL", std::move(key),
                                        luld_enabled, shutdown_rx_, timings);
    }

    // The runner's six pumps on the handles, filling fresh cells.
    MarketCells pump(relay::RelayFeedHandles handles) {
        auto cells = MarketCells::create("AAPL", 10, true, false, handles.connected, handles.stale);
        const auto ex = runtime_.executor();
        net::spawn_logged(
            ex, run_depth_pump(std::move(handles.depth), cells.book_cell, cells.stale_cell),
            "depth");
        net::spawn_logged(
            ex,
            run_trade_pump(std::move(handles.trade), cells.price_history_cell, cells.trades_cell),
            "trade");
        net::spawn_logged(
            ex,
            run_volume_pump(std::move(handles.volume), cells.total_volume_cell, cells.vwap_cell),
            "volume");
        net::spawn_logged(
            ex, run_company_info_pump(std::move(handles.company_info), cells.company_info_cell),
            "company info");
        net::spawn_logged(
            ex, run_depth_status_pump(std::move(handles.depth_status), cells.depth_status_cell),
            "depth status");
        net::spawn_logged(
            ex,
            run_luld_pump(std::move(handles.luld), cells.luld_received_flag, cells.limit_up_cell,
                          cells.limit_down_cell, cells.connected_flag),
            "luld");
        return cells;
    }

    // True once `rx` has closed (every sender gone), draining what is queued on the way.
    template <typename T>
    bool closes(net::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!recv_within(runtime_.executor(), rx, 100ms) && rx.is_finished()) {
                return true;
            }
        }
        return false;
    }

    LogLines log_;
    net::Runtime runtime_{2};
    net::WatchSender shutdown_;
    net::WatchReceiver shutdown_rx_;

    WsClientFeed() : WsClientFeed(net::make_watch(false)) {}

private:
    explicit WsClientFeed(std::pair<net::WatchSender, net::WatchReceiver> watch)
        : shutdown_(std::move(watch.first)), shutdown_rx_(std::move(watch.second)) {}
};

TEST_F(WsClientFeed, ReceivesTheBookTheSimulatorSent) {
    constexpr std::uint64_t limit = 2000;
    auto s = start(sim::Options{.seed = 7, .rate = 20000.0, .update_limit = limit});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->ws_url("/api/ws/l2")));

    const auto snapshot = sim::Market{7, "AAPL"}.snapshot();
    const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
    ASSERT_TRUE(wait_until([&] { return cells.book_cell->lock()->update_count == expected; }, 10s))
        << "applied " << cells.book_cell->lock()->update_count << " of " << expected;
    ASSERT_EQ(s->updates_sent("AAPL"), expected);
    const auto sent = s->book("AAPL");
    const auto received = ladder(*cells.book_cell->lock());
    EXPECT_EQ(received, ladder(sent));
    EXPECT_GE(received.size(), 10u);

    EXPECT_TRUE(cells.connected_flag->load());
    EXPECT_TRUE(cells.company_info_cell->get().has_value());
    EXPECT_GT(cells.total_volume_cell->get(), 0.0);
    EXPECT_GT(cells.trades_cell->lock()->size(), 0u);
    EXPECT_EQ(s->requests_received(),
              std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})"});
    EXPECT_EQ(
        log_.matching("INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL"),
        std::vector<std::string>{"INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL"});
    EXPECT_TRUE(log_.matching("seq gap").empty());
}

TEST_F(WsClientFeed, AsksForLuldBandsOnTheSameConnection) {
    auto s = start(sim::Options{.seed = 3, .rate = 200.0});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2"), /*luld_enabled=*/true);
    const auto band = recv_within(runtime_.executor(), handles.luld);
    ASSERT_TRUE(band.has_value());
    EXPECT_GT(band->limit_up, band->limit_down);
    EXPECT_GT(band->limit_down, 0.0);
    EXPECT_EQ(s->requests_received(),
              (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                        R"({"action":"subscribe_luld","symbol":"AAPL"})"}));
    EXPECT_TRUE(log_.contains(
        "INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL (with LULD)"));
    EXPECT_EQ(s->connections_accepted(), 1u);
}

// The user switches LULD on while connected: the request goes out on the live connection and
// the relay's next bands arrive without a reconnect. Switched off and on again, nothing more is
// asked on that connection (the relay already sends bands).
TEST_F(WsClientFeed, LuldSwitchedOnWhileConnectedIsAskedForOnTheLiveConnection) {
    auto s = start(sim::Options{.seed = 3, .rate = 200.0});
    ASSERT_TRUE(s);
    auto timings = quick();
    timings.luld_poll = 20ms;
    const auto luld_switch = make_flag(false);
    auto handles =
        relay::detail::subscribe(runtime_.executor(), s->ws_url("/api/ws/l2"), "AAPL", std::nullopt,
                                 false, shutdown_rx_, timings, luld_switch);
    ASSERT_TRUE(wait_until([&] { return handles.connected->load(); }));
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    EXPECT_FALSE(recv_within(runtime_.executor(), handles.luld, 200ms).has_value());

    luld_switch->store(true);
    const auto band = recv_within(runtime_.executor(), handles.luld);
    ASSERT_TRUE(band.has_value());
    EXPECT_GT(band->limit_up, band->limit_down);
    luld_switch->store(false);
    luld_switch->store(true);
    std::this_thread::sleep_for(200ms);  // ten looks at the switch
    EXPECT_EQ(s->requests_received(),
              (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                        R"({"action":"subscribe_luld","symbol":"AAPL"})"}));
    EXPECT_EQ(s->connections_accepted(), 1u);
    EXPECT_TRUE(log_.contains(
        "INFO bookglass::ws_client: L2 WS: LULD switched on, subscribed to LULD for AAPL"));
}

TEST_F(WsClientFeed, AnswersTextPingsAndPingFrames) {
    auto s = start(sim::Options{.rate = 50.0, .ping_interval = 20ms, .frame_ping_interval = 20ms});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->ws_url("/api/ws/l2")));
    EXPECT_TRUE(wait_until([&] { return s->pongs_received() >= 3; }));
    EXPECT_TRUE(wait_until([&] { return s->pong_frames_received() >= 3; }));
    const auto requests = s->requests_received();
    EXPECT_GE(std::count(requests.begin(), requests.end(), R"({"action":"pong"})"), 3);
    EXPECT_EQ(s->connections_accepted(), 1u);
}

// A quiet connection is kept: silence is no reason to reconnect, and the next message is still
// served on the same connection.
TEST_F(WsClientFeed, KeepsAQuietConnection) {
    auto s = start(sim::Options{.rate = 1000.0, .update_limit = 5, .ping_interval = 300ms});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->ws_url("/api/ws/l2")));
    ASSERT_TRUE(wait_until([&] { return s->pongs_received() >= 2; }));
    EXPECT_EQ(s->connections_accepted(), 1u);
    EXPECT_EQ(s->connection_count(), 1u);
    EXPECT_TRUE(cells.connected_flag->load());
    EXPECT_TRUE(log_.matching("disconnected").empty());
    EXPECT_TRUE(log_.matching("WARN").empty());
    EXPECT_TRUE(log_.matching("ERROR").empty());
}

TEST_F(WsClientFeed, ReconnectsAfterTheRelayDropsTheConnection) {
    auto s = start(sim::Options{.rate = 500.0, .drop_after = 30});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2"));
    const auto connected = handles.connected;
    auto cells = pump(std::move(handles));
    // The simulator counts a connection when it accepts it, before the client has subscribed
    // and said so: wait for the client's own lines.
    ASSERT_TRUE(wait_until([&] {
        return log_.matching("INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL")
                   .size()
               >= 3;
    }));
    EXPECT_GE(s->connections_accepted(), 3u);
    EXPECT_GE(log_.matching("INFO bookglass::ws_client: L2 WS disconnected for AAPL, reconnecting "
                            "in 5s...")
                  .size(),
              2u);
    // Each connection numbers its messages from 1: no gap may be reported across a reconnect.
    EXPECT_TRUE(log_.matching("seq gap").empty());
    // The dropped connection was seen as gone at least once between two connections.
    bool saw_down = false;
    ASSERT_TRUE(wait_until([&] {
        saw_down = saw_down || !connected->load();
        return saw_down && connected->load();
    }));
}

// TCP never reorders, so a skipped number is a gap at once: the book is marked stale, the gap
// reported with the relay's numbers, the connection closed with a close frame saying why and
// opened again at once, and the fresh book ends the mark. `r` does the same on request.
TEST_F(WsClientFeed, AGapMarksTheBookStaleAndOneResyncBringsTheRelaysBook) {
    auto s = start(sim::Options{.rate = 2000.0, .update_limit = 3000, .skip_seq_every = 40});
    ASSERT_TRUE(s);
    net::ResyncRequests resync;
    auto handles =
        relay::detail::subscribe(runtime_.executor(), s->ws_url("/api/ws/l2"), "AAPL", std::nullopt,
                                 false, shutdown_rx_, quick(), nullptr, resync);
    auto cells = pump(std::move(handles));
    ASSERT_TRUE(wait_until([&] { return !log_.matching("seq gap").empty(); }));
    // The mark comes before the warning, so it is there the moment the warning is.
    const auto marked = cells.stale_cell->get();
    s->set_skip_seq_every(0);
    EXPECT_TRUE(marked.is_stale() || s->connections_accepted() >= 2);
    const auto gaps = log_.matching("seq gap");
    EXPECT_NE(gaps[0].find("WARN bookglass::ws_client: L2 seq gap: 1 messages missed (last="),
              std::string::npos)
        << gaps[0];
    ASSERT_TRUE(wait_until(
        [&] {
            return !cells.stale_cell->get().is_stale()
                   && ladder(*cells.book_cell->lock()) == ladder(s->book("AAPL"))
                   && s->updates_sent("AAPL") > 3000;
        },
        8s))
        << fmt::format("{}", fmt::join(log_.matching("ws_client"), "\n"));
    EXPECT_TRUE(log_.contains(
        "INFO bookglass::ws_client: L2 WS: resyncing AAPL after a sequence gap (1 missed)"));
    EXPECT_TRUE(
        log_.contains("INFO bookglass::ws_client: L2 WS resync for AAPL, reconnecting now"));
    EXPECT_TRUE(log_.matching("L2 WS disconnected").empty());
    ASSERT_FALSE(s->close_frames_received().empty());
    EXPECT_EQ(s->close_frames_received()[0], std::optional<std::uint16_t>{1000});

    // On request: a new connection at once, even with nothing wrong (the last resync is more
    // than five seconds ago only if the test was slow; either way it comes).
    const auto before = s->connections_accepted();
    resync.request();
    ASSERT_TRUE(wait_until([&] { return s->connections_accepted() > before; }, 7s));
    EXPECT_TRUE(log_.contains("INFO bookglass::ws_client: L2 WS: resyncing AAPL on request"));
}

TEST_F(WsClientFeed, SkipsUndecodableEnvelopes) {
    auto s = start(sim::Options{.rate = 500.0, .bad_envelope_every = 5});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->ws_url("/api/ws/l2")));
    ASSERT_TRUE(wait_until([&] {
        return log_.matching("Failed to decode msgpack L2 message: ").size() >= 4
               && cells.book_cell->lock()->update_count > 50;
    }));
    const auto failures = log_.matching("Failed to decode msgpack L2 message: ");
    EXPECT_EQ(
        failures[0].rfind("DEBUG bookglass::ws_client: Failed to decode msgpack L2 message: ", 0),
        0u);
    EXPECT_EQ(s->connections_accepted(), 1u);
}

TEST_F(WsClientFeed, EndsWithACloseFrameWhenTheDepthReceiverIsDropped) {
    auto s = start(sim::Options{.rate = 500.0});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2"));
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    { auto gone = std::move(handles.depth); }
    // The task ends: every other channel closes once it has dropped its senders.
    EXPECT_TRUE(closes(handles.trade));
    EXPECT_TRUE(closes(handles.luld));
    EXPECT_TRUE(wait_until([&] { return s->close_frames_received().size() == 1; }));
    EXPECT_EQ(s->close_frames_received(), std::vector<std::optional<std::uint16_t>>{std::nullopt});
    EXPECT_TRUE(log_.contains("DEBUG bookglass::ws_client: Receiver dropped, closing WS"));
    EXPECT_TRUE(wait_until([&] { return s->connection_count() == 0; }));
    EXPECT_EQ(s->connections_accepted(), 1u);
}

TEST_F(WsClientFeed, ShutdownBeforeConnectConnectsNothing) {
    auto s = start(sim::Options{});
    ASSERT_TRUE(s);
    shutdown_.send(true);
    auto handles = subscribe(s->ws_url("/api/ws/l2"));
    EXPECT_TRUE(closes(handles.depth));
    // Only the client's own lines: the simulator logs to the same capture.
    EXPECT_EQ(log_.matching("bookglass::ws_client"),
              std::vector<std::string>{
                  "INFO bookglass::ws_client: L2 WS task: shutdown before connect for AAPL"});
    EXPECT_EQ(s->connections_accepted(), 0u);
    EXPECT_FALSE(handles.connected->load());
}

TEST_F(WsClientFeed, ShutdownDuringConnectEndsTheTask) {
    ScriptedRelay relay{runtime_.executor(), {{}}, /*stall=*/true};
    auto handles = subscribe(relay.url());
    ASSERT_TRUE(wait_until([&] { return relay.tcp_accepted() == 1; }));
    shutdown_.send(true);
    EXPECT_TRUE(closes(handles.depth));
    EXPECT_EQ(log_.matching("bookglass::ws_client"),
              std::vector<std::string>{
                  "INFO bookglass::ws_client: L2 WS task: shutdown during connect for AAPL"});
    EXPECT_FALSE(handles.connected->load());
}

TEST_F(WsClientFeed, ShutdownWhileConnectedSendsACloseFrame) {
    auto s = start(sim::Options{.rate = 200.0});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2"));
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    shutdown_.send(true);
    EXPECT_TRUE(closes(handles.depth));
    EXPECT_TRUE(closes(handles.volume));
    EXPECT_TRUE(wait_until([&] { return s->close_frames_received().size() == 1; }));
    EXPECT_TRUE(
        log_.contains("INFO bookglass::ws_client: L2 WS task: shutdown signal for AAPL, closing"));
    EXPECT_EQ(s->connections_accepted(), 1u);
}

TEST_F(WsClientFeed, ShutdownDuringTheRetryWaitEndsAtOnce) {
    // A port with nobody listening: every attempt fails and the feed waits its retry delay,
    // here the program's own 5 s, longer than the deadline below.
    tcp::acceptor probe{runtime_.executor(), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto timings = quick();
    timings.retry_delay = relay::ws_retry_delay;
    auto handles =
        subscribe(fmt::format("ws://127.0.0.1:{}/api/ws/l2", port), false, std::nullopt, timings);
    ASSERT_TRUE(wait_until([&] { return log_.contains("reconnecting in 5s..."); }));
    const auto warnings = log_.matching("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind(fmt::format("WARN bookglass::ws_client: L2 WS connect failed "
                                            "(ws://127.0.0.1:{}/api/ws/l2): ",
                                            port),
                                0),
              0u)
        << warnings[0];
    shutdown_.send(true);
    EXPECT_TRUE(closes(handles.depth, 2s));
}

// ---- exact frames from a scripted peer ----

TEST_F(WsClientFeed, EachConnectionStartsItsSequenceAfresh) {
    // The first connection ends at seq 6 with a close frame; the second starts at 100. Had the
    // old number survived the reconnect, 100 would be reported as a gap after 6.
    ScriptedRelay relay{
        runtime_.executor(),
        {{binary(depth_envelope(5)), binary(depth_envelope(6)), {Step::Kind::Close, ""}},
         {binary(depth_envelope(100)), binary(depth_envelope(101))}}};
    auto handles = subscribe(relay.url());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value()) << i;
    }
    EXPECT_EQ(relay.upgrades(), 2u);
    EXPECT_TRUE(handles.connected->load());
    EXPECT_TRUE(log_.matching("seq gap").empty());
    EXPECT_EQ(log_.matching("INFO bookglass::ws_client: L2 WS disconnected for AAPL, "
                            "reconnecting in 5s...")
                  .size(),
              1u);
    EXPECT_EQ(log_.matching("connected, subscribed to AAPL").size(), 2u);
    EXPECT_TRUE(log_.matching("ERROR").empty()) << "a close frame is no receive error";
}

TEST_F(WsClientFeed, HandlesEveryKindOfFrameInOrder) {
    const std::string status = R"({"type":"Status","message":"depth delayed"})";
    const std::string unknown = R"({"type":"Heartbeat","n":1})";
    ScriptedRelay relay{runtime_.executor(),
                        {{binary(depth_envelope(5, 101.0)),
                          binary(test::raw({0x81, 0xa3, 's', 'e', 'q', 0xc1})),
                          binary(depth_envelope(6, 102.0)),
                          binary(depth_envelope(7, 103.0)),
                          text(status),
                          text(unknown),
                          text("not json at all"),
                          {Step::Kind::Ping, "ping-payload"},
                          text(R"({"type":"Ping"})")}}};
    auto handles = subscribe(relay.url());
    // The pong text answers the last frame of the script, so everything before it was handled.
    ASSERT_TRUE(wait_until([&] { return relay.texts().size() == 2; }));
    EXPECT_EQ(relay.texts(), (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})",
                                                       R"({"action":"pong"})"}));
    ASSERT_TRUE(wait_until([&] { return relay.pongs().size() == 1; }));
    EXPECT_EQ(relay.pongs(), std::vector<std::string>{"ping-payload"});

    std::vector<double> prices;
    while (auto update = handles.depth.try_recv()) {
        prices.push_back(update->price);
    }
    EXPECT_EQ(prices, (std::vector<double>{101.0, 102.0, 103.0}));
    EXPECT_FALSE(handles.trade.try_recv().has_value());
    EXPECT_FALSE(handles.depth_status.try_recv().has_value());

    const auto lines = log_.matching("bookglass::ws_client");
    const std::vector<std::string> expected = {
        "INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL",
        "DEBUG bookglass::ws_client: Failed to decode msgpack L2 message: invalid MessagePack: "
        "reserved byte 0xc1",
        "DEBUG bookglass::ws_client: L2 WS status message: " + status,
        "DEBUG bookglass::ws_client: L2 WS unknown text message: " + unknown,
    };
    EXPECT_EQ(lines, expected);
}

// A key that would break the HTTP request line (CR LF, a space, a tab) travels percent-encoded:
// the relay gets exactly that key and no injected header. A URL that itself holds such a
// character is refused before anything is sent.
TEST_F(WsClientFeed, KeysThatWouldBreakTheRequestLineTravelEncoded) {
    for (const std::string key : {"k\r\nX-Injected: 1", "two words", "tab\there"}) {
        SCOPED_TRACE(key);
        auto s = start(sim::Options{.rate = 200.0, .api_key = key});
        ASSERT_TRUE(s);
        auto [stop, stop_rx] = net::make_watch(false);
        auto handles = relay::detail::subscribe(runtime_.executor(), s->ws_url("/api/ws/l2"),
                                                "AAPL", key, false, stop_rx, quick());
        EXPECT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
        EXPECT_EQ(s->upgrades_refused(), 0u);
        stop.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }

    ScriptedRelay relay{runtime_.executor(), {{binary(depth_envelope(1))}}};
    auto [stop, stop_rx] = net::make_watch(false);
    auto handles = relay::detail::subscribe(runtime_.executor(), relay.url() + "?x=two words",
                                            "AAPL", std::nullopt, false, stop_rx, quick());
    ASSERT_TRUE(wait_until([&] { return log_.contains("space or a control character"); }));
    stop.send(true);
    EXPECT_TRUE(closes(handles.depth));
    EXPECT_EQ(relay.tcp_accepted(), 0u);
}

// ---- TLS and the key ----

class SavedCertFile {
public:
    SavedCertFile() {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            saved_ = old;
        }
    }

    ~SavedCertFile() {
        if (saved_) {
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(WsClientFeed, WssTrustedThroughSslCertFile) {
    SavedCertFile saved;
    auto s = start(sim::Options{.rate = 200.0, .tls = true});
    ASSERT_TRUE(s);
    ::setenv("SSL_CERT_FILE", s->ca_file().c_str(), 1);
    for (const auto* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto [stop, stop_rx] = net::make_watch(false);
        auto handles = relay::detail::subscribe(
            runtime_.executor(), fmt::format("wss://{}:{}/api/ws/l2", host, s->ws_port()), "AAPL",
            std::nullopt, false, stop_rx, quick());
        EXPECT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
        EXPECT_TRUE(handles.connected->load());
        stop.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }
    EXPECT_TRUE(log_.matching("connect failed").empty());
}

TEST_F(WsClientFeed, WssRefusedWhenTheCertificateIsNotTrusted) {
    SavedCertFile saved;
    ::unsetenv("SSL_CERT_FILE");
    auto s = start(sim::Options{.rate = 200.0, .tls = true});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2"));
    ASSERT_TRUE(wait_until([&] { return log_.matching("connect failed").size() >= 2; }));
    const auto failures = log_.matching("connect failed");
    EXPECT_NE(failures[0].find("certificate verify failed"), std::string::npos) << failures[0];
    EXPECT_FALSE(handles.connected->load());
    EXPECT_EQ(s->connections_accepted(), 0u);
}

TEST_F(WsClientFeed, WssRefusedWhenTheNameDoesNotMatch) {
    // The simulator's certificate names localhost, 127.0.0.1 and ::1; 127.0.0.2 reaches it on
    // loopback under a name the certificate does not carry.
    SavedCertFile saved;
    auto s = start(sim::Options{.bind_address = "127.0.0.2", .rate = 200.0, .tls = true});
    ASSERT_TRUE(s);
    ::setenv("SSL_CERT_FILE", s->ca_file().c_str(), 1);
    auto handles = subscribe(fmt::format("wss://127.0.0.2:{}/api/ws/l2", s->ws_port()));
    ASSERT_TRUE(wait_until([&] { return log_.matching("connect failed").size() >= 1; }));
    EXPECT_NE(log_.matching("connect failed")[0].find("certificate verify failed"),
              std::string::npos);
    EXPECT_EQ(s->connections_accepted(), 0u);
}

// A key full of characters a URL reserves, given explicitly while the URL still holds an old
// one: the relay sees exactly that key, once, and lets the client in.
TEST_F(WsClientFeed, AnExplicitKeyWithReservedCharactersIsAccepted) {
    const std::string key = "a+b/c=d&e#f g%h";
    auto s = start(sim::Options{.rate = 200.0, .api_key = key});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->ws_url("/api/ws/l2?api_key=stale"), false, key);
    EXPECT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    EXPECT_EQ(s->upgrades_refused(), 0u);
    EXPECT_EQ(s->connections_accepted(), 1u);
}

TEST_F(WsClientFeed, TheKeyNeverReachesTheLogFile) {
    const std::string embedded = "embedded-secret-4711";
    const std::string given = "given-secret-0815";
    test::LogCapture file;
    {
        // Refused first (every line of a failing attempt), then accepted and dropped (the
        // lines of a working connection and a reconnect).
        auto refusing = start(sim::Options{.api_key = given, .refuse_key = true});
        ASSERT_TRUE(refusing);
        auto [stop, stop_rx] = net::make_watch(false);
        auto handles = relay::detail::subscribe(runtime_.executor(),
                                                refusing->ws_url("/api/ws/l2?api_key=" + embedded),
                                                "AAPL", given, false, stop_rx, quick());
        ASSERT_TRUE(wait_until([&] { return refusing->upgrades_refused() >= 2; }));
        stop.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }
    {
        auto accepting = start(sim::Options{.rate = 500.0, .api_key = given, .drop_after = 20});
        ASSERT_TRUE(accepting);
        auto [stop, stop_rx] = net::make_watch(false);
        auto handles =
            relay::detail::subscribe(runtime_.executor(), accepting->ws_url("/api/ws/l2"), "AAPL",
                                     given, true, stop_rx, quick());
        auto cells = pump(std::move(handles));
        ASSERT_TRUE(wait_until([&] { return accepting->connections_accepted() >= 2; }));
        stop.send(true);
    }
    const auto text = file.text();
    EXPECT_NE(text.find("L2 WS connect failed (ws://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("L2 WS connected, subscribed to AAPL (with LULD)"), std::string::npos);
    EXPECT_EQ(text.find(embedded), std::string::npos) << text;
    EXPECT_EQ(text.find(given), std::string::npos) << text;
    EXPECT_EQ(text.find("api_key"), std::string::npos) << text;
}

// A path that stops forwarding without closing: the feed pings after the first silence, gives
// the connection up after the second, says why, and reconnects. A quiet but healthy relay (here
// the simulator at a crawl, answering pings) is never given up.
TEST_F(WsClientFeed, ASilentConnectionIsPingedThenGivenUpAndAQuietOneIsKept) {
    auto timings = quick();
    timings.ping_after = 300ms;
    timings.lost_after = 700ms;
    {
        auto s = start(sim::Options{.rate = 0.01});
        ASSERT_TRUE(s);
        auto handles = subscribe(s->ws_url("/api/ws/l2"), false, std::nullopt, timings);
        ASSERT_TRUE(wait_until([&] { return handles.connected->load(); }));
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(s->connections_accepted(), 1u);
        EXPECT_FALSE(log_.contains("silent"));
        shutdown_.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }
    auto [tx, rx] = net::make_watch(false);
    shutdown_ = std::move(tx);
    shutdown_rx_ = std::move(rx);
    auto s = start(sim::Options{.rate = 50.0});
    ASSERT_TRUE(s);
    test::StallProxy proxy{s->ws_port()};
    auto handles = subscribe(fmt::format("ws://127.0.0.1:{}/api/ws/l2", proxy.port()), false,
                             std::nullopt, timings);
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    proxy.stall();
    ASSERT_TRUE(wait_until(
        [&] {
            return log_.matching(
                           "WARN bookglass::ws_client: L2 WS connection for AAPL silent for "
                           "1s (no data, no pong), treating it as lost")
                       .size()
                   == 1;
        },
        5s));
    proxy.resume();
    EXPECT_TRUE(wait_until([&] { return proxy.accepted() >= 2 && handles.connected->load(); }, 5s));
    EXPECT_TRUE(
        log_.contains("INFO bookglass::ws_client: L2 WS disconnected for AAPL, reconnecting in "
                      "5s..."));
    shutdown_.send(true);
    EXPECT_TRUE(closes(handles.depth));
}

}  // namespace
}  // namespace bookglass
