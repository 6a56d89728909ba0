// What both relay feeds do alike, run over each transport: the WebSocket feed against the
// simulator's WebSocket endpoint or a scripted WebSocket relay, the QUIC feed against the
// simulator's QUIC endpoint or a scripted QUIC relay. The book as sent, LULD asked for at start
// and on a live connection, reconnects that start each connection's book and numbering afresh,
// and every way a shutdown can find the feed. What only one transport has is tested in its own
// file (ws_client_test.cpp, quic_client_test.cpp).
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "integration/quic_scripted_relay.hpp"
#include "integration/relay_feed_support.hpp"
#include "integration/sim_client_support.hpp"
#include "integration/ws_scripted_relay.hpp"
#include "net/quic.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using simtest::recv_within;
using simtest::venue_ladder;
using simtest::wait_until;

// A port on 127.0.0.1 where nobody listens (TCP or UDP as asked): every attempt there fails.
template <typename Protocol>
std::uint16_t unused_port() {
    asio::io_context io;
    typename Protocol::socket probe{
        io, typename Protocol::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    return probe.local_endpoint().port();
}

// A UDP peer on 127.0.0.1 that reads every packet and answers none: a QUIC handshake with it
// stays pending.
class SilentUdpPeer {
public:
    SilentUdpPeer() : socket_{io_, {asio::ip::make_address("127.0.0.1"), 0}} {
        asio::co_spawn(io_, read_all(), asio::detached);
        thread_ = std::thread{[this] {
            io_.run();
        }};
    }

    ~SilentUdpPeer() {
        io_.stop();
        thread_.join();
    }

    SilentUdpPeer(const SilentUdpPeer&) = delete;
    SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;

    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    std::uint64_t packets() const { return packets_; }

private:
    asio::awaitable<void> read_all() {
        std::array<std::uint8_t, 2048> packet;
        asio::ip::udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(packet), from,
                                                               asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (!ec && n > 0) {
                ++packets_;
            }
        }
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<std::uint64_t> packets_{0};
    std::thread thread_;
};

// ---- the transports ----

// The program's waits, shortened so a reconnect takes a moment. The handshake bound stays longer
// than every deadline of the tests, so a stop that only ended by timing out fails.
template <typename Timings>
Timings quick_timings() {
    Timings t;
    t.retry_delay = 100ms;
    t.handshake_timeout = 20s;
    t.luld_poll = 20ms;
    return t;
}

// Each transport says how to reach its relay, what the relay saw, and the few log texts that are
// its own. The feed is started with relay::detail::subscribe and the transport's quick timings.
struct OverWebSocket {
    using Timings = relay::detail::WsTimings;
    static constexpr std::string_view logger = "bookglass::ws_client";
    static constexpr std::string_view label = "L2 WS";
    static constexpr std::string_view retry_text = "5s";
    static constexpr auto retry_delay = relay::ws_retry_delay;

    static Timings quick() { return quick_timings<Timings>(); }

    static std::string url(const sim::Simulator& s) { return s.ws_url("/api/ws/l2"); }

    static std::uint64_t accepted(const sim::Simulator& s) { return s.connections_accepted(); }

    static std::vector<std::string> requests(const sim::Simulator& s) {
        return s.requests_received();
    }

    // The lines the relay reads before the subscription: none, the key travels in the URL.
    static std::vector<std::string> opening_requests(std::string_view) { return {}; }

    // How each connection's end looked from the relay: the close frames it received.
    static std::vector<std::string> closes(const sim::Simulator& s) {
        std::vector<std::string> out;
        for (const auto& code : s.close_frames_received()) {
            out.push_back(code ? fmt::format("close frame {}", *code) : "close frame, no code");
        }
        return out;
    }

    static constexpr std::string_view shutdown_close = "close frame, no code";
    static constexpr std::string_view resync_close = "close frame 1000";

    // TCP never reorders, so each hole is a gap of its own, confirmed at once.
    static constexpr std::string_view gap_label = "L2";
    static constexpr bool one_hole_per_gap = true;

    static constexpr std::string_view undecodable =
        "DEBUG bookglass::ws_client: Failed to decode msgpack L2 message: ";

    // Which ways the book came: a WebSocket relay has one, its messages on the connection.
    static void expect_both_paths_used(const sim::Simulator&) {}

    // Once per connection, in order; the last says the subscription is made.
    static std::vector<std::string> connected_lines(const sim::Simulator&, bool luld) {
        return {fmt::format("INFO bookglass::ws_client: L2 WS connected, subscribed to AAPL{}",
                            luld ? " (with LULD)" : "")};
    }

    // A relay's end of the connection is no receive error: nothing is logged as an error.
    static constexpr std::string_view peer_end_error = "";

    static std::vector<std::string> shutdown_while_connected_lines() {
        return {"INFO bookglass::ws_client: L2 WS task: shutdown signal for AAPL, closing"};
    }

    static std::vector<std::string> shutdown_during_handshake_lines() {
        return {"INFO bookglass::ws_client: L2 WS task: shutdown during connect for AAPL"};
    }

    // Accepts TCP connections and never answers the upgrade.
    class SilentRelay {
    public:
        explicit SilentRelay(const asio::any_io_executor& ex) : relay_{ex, {{}}, true} {}

        std::string url() const { return relay_.url(); }

        bool reached() const { return relay_.tcp_accepted() == 1; }

    private:
        test::ScriptedRelay relay_;
    };

    // Where every attempt fails at once, and how its warning starts.
    struct RefusingRelay {
        std::uint16_t port = unused_port<asio::ip::tcp>();

        std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/ws/l2", port); }

        std::string failure() const {
            return fmt::format("WARN bookglass::ws_client: L2 WS connect failed ({}): ", url());
        }
    };

    // Serves one connection per list of sequence numbers, a depth envelope each; every connection
    // but the last then ends with a close frame.
    class SequenceRelay {
    public:
        SequenceRelay(const asio::any_io_executor& ex,
                      const std::vector<std::vector<std::uint64_t>>& connections)
            : relay_{ex, scripts(connections)} {}

        std::string url() const { return relay_.url(); }

        std::size_t connections() const { return relay_.upgrades(); }

    private:
        static std::vector<test::Script> scripts(
            const std::vector<std::vector<std::uint64_t>>& connections) {
            std::vector<test::Script> out;
            for (const auto& seqs : connections) {
                test::Script script;
                for (const auto seq : seqs) {
                    script.push_back(test::binary(test::depth_envelope(seq)));
                }
                if (out.size() + 1 < connections.size()) {
                    script.push_back({test::Step::Kind::Close, ""});
                }
                out.push_back(std::move(script));
            }
            return out;
        }

        test::ScriptedRelay relay_;
    };
};

struct OverQuic {
    using Timings = relay::detail::QuicTimings;
    static constexpr std::string_view logger = "bookglass::quic_client";
    static constexpr std::string_view label = "L2 QUIC";
    static constexpr std::string_view retry_text = "3s";
    static constexpr auto retry_delay = relay::quic_retry_delay;

    static Timings quick() { return quick_timings<Timings>(); }

    static std::string url(const sim::Simulator& s) { return s.quic_url(); }

    static std::uint64_t accepted(const sim::Simulator& s) { return s.quic_stats().accepted; }

    static std::vector<std::string> requests(const sim::Simulator& s) {
        return s.quic_requests_received();
    }

    // The authentication line comes first on the control stream, the key in it ("" for none).
    static std::vector<std::string> opening_requests(std::string_view key) {
        return {fmt::format(R"({{"action":"auth","api_key":"{}"}})", key)};
    }

    // How each connection's end looked from the relay: its CONNECTION_CLOSE.
    static std::vector<std::string> closes(const sim::Simulator& s) { return s.quic_closes(); }

    static constexpr std::string_view shutdown_close =
        "Connection closed by peer (code 0): shutdown";
    static constexpr std::string_view resync_close = "Connection closed by peer (code 0): resync";

    // The holes one reorder window holds are one gap, reported at the first with their sum.
    static constexpr std::string_view gap_label = "L2 QUIC";
    static constexpr bool one_hole_per_gap = false;

    static constexpr std::string_view undecodable =
        "DEBUG bookglass::quic_client: Failed to decode QUIC datagram: ";

    // The snapshot came on a stream, the updates as datagrams.
    static void expect_both_paths_used(const sim::Simulator& s) {
        EXPECT_GT(s.quic_stats().streams, 0u);
        EXPECT_GT(s.quic_stats().datagrams, 1000u);
    }

    static std::vector<std::string> connected_lines(const sim::Simulator& s, bool luld) {
        return {fmt::format("INFO bookglass::quic_client: L2 QUIC: connected to 127.0.0.1:{}",
                            s.quic_port()),
                fmt::format("INFO bookglass::quic_client: L2 QUIC: authenticated and subscribed "
                            "to AAPL{}",
                            luld ? " (with LULD)" : "")};
    }

    // A relay's end of the connection ends the wait for its next stream, which says so.
    static constexpr std::string_view peer_end_error =
        "ERROR bookglass::quic_client: QUIC uni stream accept error: ";

    static std::vector<std::string> shutdown_while_connected_lines() {
        return {"INFO bookglass::quic_client: L2 QUIC: shutdown signal for AAPL",
                "INFO bookglass::quic_client: L2 QUIC: clean disconnect for AAPL"};
    }

    static std::vector<std::string> shutdown_during_handshake_lines() {
        return {"INFO bookglass::quic_client: L2 QUIC: clean disconnect for AAPL"};
    }

    // Reads the client's packets and answers none.
    class SilentRelay {
    public:
        explicit SilentRelay(const asio::any_io_executor&) {}

        std::string url() const { return fmt::format("quic://127.0.0.1:{}", peer_.port()); }

        bool reached() const { return peer_.packets() > 0; }

    private:
        SilentUdpPeer peer_;
    };

    struct RefusingRelay {
        std::uint16_t port = unused_port<asio::ip::udp>();

        std::string url() const { return fmt::format("quic://127.0.0.1:{}", port); }

        std::string failure() const {
            return "WARN bookglass::quic_client: L2 QUIC connection error for AAPL: ";
        }
    };

    class SequenceRelay {
    public:
        SequenceRelay(const asio::any_io_executor& ex,
                      const std::vector<std::vector<std::uint64_t>>& connections)
            : relay_{ex, scripts(connections)}, trust_{relay_.ca_file()} {}

        std::string url() const { return relay_.url(); }

        std::size_t connections() const { return relay_.served(); }

    private:
        static std::vector<test::QuicScriptedRelay::Script> scripts(
            const std::vector<std::vector<std::uint64_t>>& connections) {
            std::vector<test::QuicScriptedRelay::Script> out;
            for (const auto& seqs : connections) {
                const bool last = out.size() + 1 == connections.size();
                out.push_back([seqs, last](net::QuicConnection& conn,
                                           net::QuicServer&) -> asio::awaitable<void> {
                    for (const auto seq : seqs) {
                        const auto envelope = test::depth_envelope(seq);
                        auto sending = conn.send_datagram(std::span{envelope.bytes});
                        (void)co_await std::move(sending);
                    }
                    if (!last) {
                        // The feed holds a connection's first envelopes up to 100 ms while it
                        // learns where the numbering starts; the close waits well past that.
                        asio::steady_timer settle{co_await asio::this_coro::executor, 1s};
                        auto [ignored] =
                            co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
                        (void)ignored;
                        auto closing = conn.close(0, "done");
                        co_await std::move(closing);
                    }
                });
            }
            return out;
        }

        test::QuicScriptedRelay relay_;
        simtest::TrustFile trust_;
    };
};

// ---- the fixture ----

template <typename Transport>
class RelayFeed : public simtest::RelayFeedTest {
protected:
    using Timings = typename Transport::Timings;

    // The WebSocket endpoint here is plain ws://; the trust is for the QUIC one.
    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        return start_trusted_simulator(std::move(options));
    }

    relay::RelayFeedHandles subscribe(const std::string& url,
                                      bool luld_enabled = false,
                                      std::optional<std::string> key = std::nullopt,
                                      Timings timings = Transport::quick(),
                                      Flag luld_switch = nullptr) {
        return start_feed(url, luld_enabled, std::move(key), timings, std::move(luld_switch));
    }

    // The feed's own lines, without the relay's (the simulator logs to the same capture).
    std::vector<std::string> client_lines() const { return log_.matching(Transport::logger); }

    std::string disconnected_line() const {
        return fmt::format("INFO {}: {} disconnected for AAPL, reconnecting in {}...",
                           Transport::logger, Transport::label, Transport::retry_text);
    }

    // Every line is there exactly once.
    void expect_once(const std::vector<std::string>& lines) const {
        for (const auto& line : lines) {
            EXPECT_EQ(log_.matching(line), std::vector<std::string>{line})
                << fmt::format("{}", fmt::join(client_lines(), "\n"));
        }
    }

    // The errors logged when the relay ended connections: only the transport's own, if any.
    void expect_peer_ends_logged() const {
        const auto errors = log_.matching("ERROR");
        if (Transport::peer_end_error.empty()) {
            EXPECT_TRUE(errors.empty()) << "a relay's end is no receive error: " << errors[0];
            return;
        }
        EXPECT_FALSE(errors.empty());
        for (const auto& line : errors) {
            EXPECT_TRUE(line.starts_with(Transport::peer_end_error)) << line;
        }
    }
};

using Transports = ::testing::Types<OverWebSocket, OverQuic>;

class TransportNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, OverWebSocket> ? "WebSocket" : "Quic";
    }
};

TYPED_TEST_SUITE(RelayFeed, Transports, TransportNames);

// ---- the market ----

TYPED_TEST(RelayFeed, ReceivesTheBookTheRelaySent) {
    constexpr std::uint64_t limit = 2000;
    auto s = this->start(sim::Options{.seed = 7, .rate = 20000.0, .update_limit = limit});
    ASSERT_TRUE(s);
    auto cells = this->pump(this->subscribe(TypeParam::url(*s), false, "k3y"));

    const auto snapshot = sim::Market{7, "AAPL"}.snapshot();
    const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
    ASSERT_TRUE(wait_until([&] { return cells.book_cell->lock()->update_count == expected; }, 10s))
        << "applied " << cells.book_cell->lock()->update_count << " of " << expected;
    ASSERT_EQ(s->updates_sent("AAPL"), expected);
    const auto received = venue_ladder(*cells.book_cell->lock());
    EXPECT_EQ(received, venue_ladder(s->book("AAPL")));
    EXPECT_GE(received.size(), 10u);
    TypeParam::expect_both_paths_used(*s);

    EXPECT_TRUE(cells.connected_flag->load());
    EXPECT_TRUE(cells.company_info_cell->get().has_value());
    EXPECT_GT(cells.total_volume_cell->get(), 0.0);
    EXPECT_GT(cells.trades_cell->lock()->size(), 0u);
    auto requests = TypeParam::opening_requests("k3y");
    requests.push_back(R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(TypeParam::requests(*s), requests);
    this->expect_once(TypeParam::connected_lines(*s, false));
    EXPECT_TRUE(this->log_.matching("seq gap").empty())
        << fmt::format("{}", fmt::join(this->log_.matching("seq gap"), "\n"));
    EXPECT_TRUE(this->log_.matching("k3y").empty());
}

TYPED_TEST(RelayFeed, AsksForLuldBandsOnTheSameConnection) {
    auto s = this->start(sim::Options{.seed = 3, .rate = 200.0});
    ASSERT_TRUE(s);
    auto handles = this->subscribe(TypeParam::url(*s), /*luld_enabled=*/true);
    const auto band = recv_within(this->runtime_.executor(), handles.luld);
    ASSERT_TRUE(band.has_value());
    EXPECT_GT(band->limit_up, band->limit_down);
    EXPECT_GT(band->limit_down, 0.0);
    auto requests = TypeParam::opening_requests("");
    requests.push_back(R"({"action":"subscribe","symbol":"AAPL"})");
    requests.push_back(R"({"action":"subscribe_luld","symbol":"AAPL"})");
    EXPECT_EQ(TypeParam::requests(*s), requests);
    this->expect_once(TypeParam::connected_lines(*s, true));
    EXPECT_EQ(TypeParam::accepted(*s), 1u);
}

// The user switches LULD on while connected: the request goes out on the live connection and
// the relay's next bands arrive without a reconnect. Switched off and on again, nothing more is
// asked on that connection (the relay already sends bands).
TYPED_TEST(RelayFeed, LuldSwitchedOnWhileConnectedIsAskedForOnTheLiveConnection) {
    auto s = this->start(sim::Options{.seed = 3, .rate = 200.0});
    ASSERT_TRUE(s);
    const auto luld_switch = make_flag(false);
    auto handles =
        this->subscribe(TypeParam::url(*s), false, std::nullopt, TypeParam::quick(), luld_switch);
    ASSERT_TRUE(wait_until([&] { return handles.connected->load(); }));
    ASSERT_TRUE(recv_within(this->runtime_.executor(), handles.depth).has_value());
    EXPECT_FALSE(recv_within(this->runtime_.executor(), handles.luld, 200ms).has_value());

    luld_switch->store(true);
    const auto band = recv_within(this->runtime_.executor(), handles.luld);
    ASSERT_TRUE(band.has_value());
    EXPECT_GT(band->limit_up, band->limit_down);
    luld_switch->store(false);
    luld_switch->store(true);
    std::this_thread::sleep_for(200ms);  // ten looks at the switch
    auto requests = TypeParam::opening_requests("");
    requests.push_back(R"({"action":"subscribe","symbol":"AAPL"})");
    requests.push_back(R"({"action":"subscribe_luld","symbol":"AAPL"})");
    EXPECT_EQ(TypeParam::requests(*s), requests);
    EXPECT_EQ(TypeParam::accepted(*s), 1u);
    this->expect_once({fmt::format("INFO {}: {}: LULD switched on, subscribed to LULD for AAPL",
                                   TypeParam::logger, TypeParam::label)});
}

// ---- reconnects ----

// The relay drops every connection after 30 messages: the feed reconnects each time, the
// connected flag goes down and up again, no gap is reported across a reconnect (each connection
// numbers its messages from 1), and every connection's rows replace the last one's: the book is
// one snapshot's worth, not three stacked.
TYPED_TEST(RelayFeed, ReconnectsAfterTheRelayDropsAndStartsEachConnectionsBookAfresh) {
    auto s = this->start(sim::Options{.rate = 500.0, .drop_after = 30});
    ASSERT_TRUE(s);
    auto handles = this->subscribe(TypeParam::url(*s));
    const auto connected = handles.connected;
    auto cells = this->pump(std::move(handles));
    // The relay counts a connection when it accepts it, before the client has subscribed and
    // said so: wait for the client's own lines.
    const auto subscribed = TypeParam::connected_lines(*s, false).back();
    ASSERT_TRUE(wait_until([&] { return this->log_.matching(subscribed).size() >= 3; }, 10s));
    EXPECT_GE(TypeParam::accepted(*s), 3u);
    EXPECT_GE(this->log_.matching(this->disconnected_line()).size(), 2u);
    EXPECT_TRUE(this->log_.matching("seq gap").empty());
    this->expect_peer_ends_logged();
    // The dropped connection was seen as gone at least once between two connections.
    bool saw_down = false;
    ASSERT_TRUE(wait_until([&] {
        saw_down = saw_down || !connected->load();
        return saw_down && connected->load();
    }));
    ASSERT_TRUE(wait_until(
        [&] { return venue_ladder(*cells.book_cell->lock()) == venue_ladder(s->book("AAPL")); }));
}

// The first connection ends at seq 6, closed by the relay; the second starts at 100. Had the old
// number survived the reconnect, 100 would be reported as a gap after 6.
TYPED_TEST(RelayFeed, EachConnectionStartsItsSequenceAfresh) {
    typename TypeParam::SequenceRelay relay{this->runtime_.executor(), {{5, 6}, {100, 101}}};
    auto handles = this->subscribe(relay.url());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(recv_within(this->runtime_.executor(), handles.depth).has_value())
            << i << "\n"
            << fmt::format("{}", fmt::join(this->client_lines(), "\n"));
    }
    EXPECT_EQ(relay.connections(), 2u);
    EXPECT_TRUE(handles.connected->load());
    EXPECT_TRUE(this->log_.matching("seq gap").empty());
    EXPECT_EQ(this->log_.matching(this->disconnected_line()).size(), 1u);
    EXPECT_EQ(this->log_.matching("subscribed to AAPL").size(), 2u);
    this->expect_peer_ends_logged();
}

// ---- gaps and damage ----

// A skipped number is a gap: the book is marked stale, the gap reported with the relay's numbers,
// the connection closed saying why and opened again at once (a resync is no disconnect), and the
// fresh book ends the mark. `r` does the same on request.
TYPED_TEST(RelayFeed, AGapMarksTheBookStaleAndOneResyncBringsTheRelaysBook) {
    auto s = this->start(sim::Options{.rate = 2000.0, .update_limit = 3000, .skip_seq_every = 40});
    ASSERT_TRUE(s);
    net::ResyncRequests resync;
    auto handles = this->start_feed(TypeParam::url(*s), false, std::nullopt, TypeParam::quick(),
                                    nullptr, resync);
    auto cells = this->pump(std::move(handles));
    const auto warning =
        fmt::format("WARN {}: {} seq gap: ", TypeParam::logger, TypeParam::gap_label);
    ASSERT_TRUE(wait_until([&] { return !this->log_.matching("seq gap").empty(); }));
    // The mark comes before the warning, so it is there the moment the warning is.
    const auto marked = cells.stale_cell->get();
    const auto gaps = this->log_.matching(warning);
    s->set_skip_seq_every(0);
    EXPECT_TRUE(marked.is_stale() || TypeParam::accepted(*s) >= 2);
    // One warning per connection; the holes after it on the same connection go to the count.
    ASSERT_EQ(gaps.size(), 1u) << fmt::format("{}",
                                              fmt::join(this->log_.matching("seq gap"), "\n"));
    // The 40th number is the first skipped.
    EXPECT_TRUE(gaps[0].ends_with(" messages missed (last=39, got=41)")) << gaps[0];
    const std::string resyncing = fmt::format("INFO {}: {}: resyncing AAPL after a sequence gap (",
                                              TypeParam::logger, TypeParam::label);
    if (TypeParam::one_hole_per_gap) {
        EXPECT_NE(gaps[0].find(" seq gap: 1 messages missed "), std::string::npos) << gaps[0];
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return !cells.stale_cell->get().is_stale()
                   && venue_ladder(*cells.book_cell->lock()) == venue_ladder(s->book("AAPL"))
                   && s->updates_sent("AAPL") > 3000;
        },
        8s))
        << fmt::format("{}", fmt::join(this->client_lines(), "\n"));
    EXPECT_GE(TypeParam::accepted(*s), 2u);
    const auto resyncs = this->log_.matching(resyncing);
    ASSERT_FALSE(resyncs.empty()) << fmt::format("{}", fmt::join(this->client_lines(), "\n"));
    if (TypeParam::one_hole_per_gap) {
        EXPECT_EQ(resyncs[0], resyncing + "1 missed)");
    }
    EXPECT_TRUE(this->log_.contains(fmt::format("INFO {}: {} resync for AAPL, reconnecting now",
                                                TypeParam::logger, TypeParam::label)));
    EXPECT_TRUE(this->log_.matching(fmt::format("{} disconnected", TypeParam::label)).empty());
    const auto closes = TypeParam::closes(*s);
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0], TypeParam::resync_close);

    // On request: a new connection at once, even with nothing wrong (the last resync is more
    // than five seconds ago only if the test was slow; either way it comes).
    const auto before = TypeParam::accepted(*s);
    resync.request();
    ASSERT_TRUE(wait_until([&] { return TypeParam::accepted(*s) > before; }, 7s));
    EXPECT_TRUE(this->log_.contains(fmt::format("INFO {}: {}: resyncing AAPL on request",
                                                TypeParam::logger, TypeParam::label)));
}

TYPED_TEST(RelayFeed, SkipsUndecodableEnvelopes) {
    auto s = this->start(sim::Options{.rate = 500.0, .bad_envelope_every = 5});
    ASSERT_TRUE(s);
    auto cells = this->pump(this->subscribe(TypeParam::url(*s)));
    ASSERT_TRUE(wait_until([&] {
        return this->log_.matching("Failed to decode").size() >= 4
               && cells.book_cell->lock()->update_count > 50;
    }));
    for (const auto& line : this->log_.matching("Failed to decode")) {
        EXPECT_TRUE(line.starts_with(TypeParam::undecodable)) << line;
    }
    EXPECT_EQ(TypeParam::accepted(*s), 1u);
    EXPECT_TRUE(this->log_.matching("seq gap").empty());
}

// ---- shutdown ----

TYPED_TEST(RelayFeed, ShutdownBeforeConnectConnectsNothing) {
    auto s = this->start(sim::Options{});
    ASSERT_TRUE(s);
    this->shutdown_.send(true);
    auto handles = this->subscribe(TypeParam::url(*s));
    EXPECT_TRUE(this->closes(handles.depth));
    EXPECT_EQ(this->client_lines(),
              std::vector<std::string>{fmt::format("INFO {}: {} task: shutdown before connect "
                                                   "for AAPL",
                                                   TypeParam::logger, TypeParam::label)});
    EXPECT_EQ(TypeParam::accepted(*s), 0u);
    EXPECT_FALSE(handles.connected->load());
}

// Nobody answers: the handshake is still pending when shutdown comes. The attempt ends cleanly
// at once, not at the handshake's time limit (20 s, past every deadline here).
TYPED_TEST(RelayFeed, ShutdownWhileTheHandshakeIsPendingEndsTheTask) {
    typename TypeParam::SilentRelay relay{this->runtime_.executor()};
    auto handles = this->subscribe(relay.url());
    ASSERT_TRUE(wait_until([&] { return relay.reached(); }));
    this->shutdown_.send(true);
    EXPECT_TRUE(this->closes(handles.depth));
    EXPECT_EQ(this->client_lines(), TypeParam::shutdown_during_handshake_lines());
    EXPECT_TRUE(this->log_.matching("WARN").empty());
    EXPECT_FALSE(handles.connected->load());
}

// The feed closes the connection itself, so the relay sees a close and not a lost peer, and
// does not reconnect.
TYPED_TEST(RelayFeed, ShutdownWhileConnectedClosesTheConnection) {
    auto s = this->start(sim::Options{.rate = 200.0});
    ASSERT_TRUE(s);
    auto handles = this->subscribe(TypeParam::url(*s));
    ASSERT_TRUE(recv_within(this->runtime_.executor(), handles.depth).has_value());
    this->shutdown_.send(true);
    EXPECT_TRUE(this->closes(handles.depth));
    EXPECT_TRUE(this->closes(handles.volume));
    ASSERT_TRUE(wait_until([&] { return !TypeParam::closes(*s).empty(); }));
    EXPECT_EQ(TypeParam::closes(*s),
              std::vector<std::string>{std::string{TypeParam::shutdown_close}});
    this->expect_once(TypeParam::shutdown_while_connected_lines());
    EXPECT_TRUE(this->log_.matching("reconnecting").empty());
    EXPECT_EQ(TypeParam::accepted(*s), 1u);
}

TYPED_TEST(RelayFeed, ShutdownDuringTheRetryWaitEndsAtOnce) {
    // Every attempt fails and the feed waits its retry delay, here the program's own, longer
    // than the deadline below.
    const typename TypeParam::RefusingRelay relay;
    auto timings = TypeParam::quick();
    timings.retry_delay = TypeParam::retry_delay;
    timings.handshake_timeout = 500ms;
    auto handles = this->subscribe(relay.url(), false, std::nullopt, timings);
    ASSERT_TRUE(wait_until([&] { return this->log_.contains(this->disconnected_line()); }));
    const auto warnings = this->log_.matching("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(relay.failure())) << warnings[0];
    this->shutdown_.send(true);
    EXPECT_TRUE(this->closes(handles.depth, 2s));
}

}  // namespace
}  // namespace bookglass
