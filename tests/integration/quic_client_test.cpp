// What only the QUIC relay client does, on loopback: against the simulator's QUIC endpoint
// (datagram packing, both paths, loss, reordering and duplication, the authentication and its
// reply, stream limits, URLs, certificates, a relay restarted), and against a scripted QUIC peer
// where a test needs exact bytes (reply lengths, stream announcements, a peer that vanishes).
// What it shares with the WebSocket client is in relay_feed_test.cpp.
#include "relay/quic_client.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "integration/quic_scripted_relay.hpp"
#include "integration/relay_feed_support.hpp"
#include "integration/sim_client_support.hpp"
#include "net/quic.hpp"
#include "net/watch.hpp"
#include "sim/cert.hpp"
#include "sim/sim.hpp"
#include "support/log_capture.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using simtest::recv_within;
using simtest::TrustFile;
using simtest::wait_until;

relay::detail::QuicTimings quick() {
    relay::detail::QuicTimings t;
    t.retry_delay = 100ms;
    t.luld_poll = 20ms;
    return t;
}

using simtest::ladder;

class QuicClientFeed : public simtest::RelayFeedTest {
protected:
    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        return start_trusted_simulator(std::move(options));
    }

    relay::RelayFeedHandles subscribe(const std::string& url,
                                      bool luld_enabled = false,
                                      std::optional<std::string> key = std::nullopt,
                                      relay::detail::QuicTimings timings = quick()) {
        return start_feed(url, luld_enabled, std::move(key), timings);
    }
};

// A UDP relay between one QUIC client and `target` on 127.0.0.1 that counts the 1-RTT packets
// (short header: the first bit clear) coming back from the target. It cannot read them, but it
// need not: a sender that packs datagrams needs fewer packets than datagrams.
class PacketCountingRelay {
public:
    explicit PacketCountingRelay(std::uint16_t target_port)
        : target_{asio::ip::address_v4::loopback(), target_port},
          front_{io_, {asio::ip::address_v4::loopback(), 0}},
          back_{io_, {asio::ip::address_v4::loopback(), 0}} {
        // Room for a whole tick's packets, so the relay itself loses none.
        const asio::socket_base::receive_buffer_size room{4 * 1024 * 1024};
        front_.set_option(room);
        back_.set_option(room);
        asio::co_spawn(io_, toward_target(), asio::detached);
        asio::co_spawn(io_, toward_client(), asio::detached);
        thread_ = std::thread{[this] {
            io_.run();
        }};
    }

    ~PacketCountingRelay() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return front_.local_endpoint().port(); }

    std::uint64_t short_header_packets() const { return short_header_packets_; }

private:
    asio::awaitable<void> toward_target() {
        std::array<std::uint8_t, 2048> packet;
        for (;;) {
            auto [ec, n] = co_await front_.async_receive_from(asio::buffer(packet), client_,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (!ec) {
                co_await back_.async_send_to(asio::buffer(packet.data(), n), target_,
                                             asio::as_tuple(asio::use_awaitable));
            }
        }
    }

    asio::awaitable<void> toward_client() {
        std::array<std::uint8_t, 2048> packet;
        asio::ip::udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await back_.async_receive_from(asio::buffer(packet), from,
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec || n == 0) {
                continue;
            }
            if ((packet[0] & 0x80) == 0) {
                ++short_header_packets_;
            }
            co_await front_.async_send_to(asio::buffer(packet.data(), n), client_,
                                          asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::io_context io_;
    asio::ip::udp::endpoint target_;
    asio::ip::udp::socket front_;  // the client's side
    asio::ip::udp::socket back_;   // the target's side
    asio::ip::udp::endpoint client_;
    std::atomic<std::uint64_t> short_header_packets_{0};
    std::thread thread_;
};

// By default the simulator sends each datagram in a QUIC packet of its own, as relays on common
// QUIC stacks do, so the client pays a packet per envelope; packing is only there on request.
// Batched sending queues a tick's worth of envelopes at once: a packing sender fills its packets.
TEST_F(QuicClientFeed, EachDatagramComesInAPacketOfItsOwnUnlessPackingIsAskedFor) {
    constexpr std::uint64_t limit = 1000;
    for (const bool pack : {false, true}) {
        SCOPED_TRACE(pack ? "many datagrams per packet" : "one datagram per packet");
        auto s = start(sim::Options{.seed = 3,
                                    .rate = 5000.0,
                                    .update_limit = limit,
                                    .send_mode = sim::SendMode::Batched,
                                    .quic_pack_datagrams = pack});
        ASSERT_TRUE(s);
        PacketCountingRelay relay{s->quic_port()};
        auto [stop, stop_rx] = net::make_watch(false);
        auto cells = pump(relay::detail::subscribe(runtime_.executor(),
                                                   fmt::format("quic://127.0.0.1:{}", relay.port()),
                                                   "AAPL", std::nullopt, false, stop_rx, quick()));
        const auto snapshot = sim::Market{3, "AAPL"}.snapshot();
        const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
        ASSERT_TRUE(
            wait_until([&] { return cells.book_cell->lock()->update_count == expected; }, 10s))
            << "applied " << cells.book_cell->lock()->update_count << " of " << expected;
        const std::uint64_t datagrams = s->quic_stats().datagrams;
        const std::uint64_t packets = relay.short_header_packets();
        ASSERT_GT(datagrams, limit);
        if (pack) {
            EXPECT_LT(packets, datagrams / 2);
        } else {
            // Besides one per datagram: the snapshot's stream, acknowledgements and the like.
            EXPECT_GE(packets, datagrams);
        }
        stop.send(true);
    }
}

// An envelope that comes both as a datagram and on a stream is applied once.
TEST_F(QuicClientFeed, AnEnvelopeOnBothPathsIsAppliedOnce) {
    constexpr std::uint64_t limit = 500;
    auto s = start(
        sim::Options{.seed = 2, .rate = 5000.0, .update_limit = limit, .quic_both_paths_every = 3});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->quic_url()));
    const auto snapshot = sim::Market{2, "AAPL"}.snapshot();
    const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
    ASSERT_TRUE(wait_until(
        [&] {
            return ladder(*cells.book_cell->lock()) == ladder(s->book("AAPL"))
                   && s->updates_sent("AAPL") == expected;
        },
        10s))
        << "sent " << s->updates_sent("AAPL") << " of " << expected << ", applied "
        << cells.book_cell->lock()->update_count << ", stats: " << s->quic_stats().datagrams
        << " datagrams, " << s->quic_stats().streams << " streams\n"
        << fmt::format("{}", fmt::join(s->quic_requests_received(), "\n")) << "\n"
        << fmt::format("{}", fmt::join(log_.matching("INFO"), "\n"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cells.book_cell->lock()->update_count, expected) << "a copy was applied twice";
    EXPECT_TRUE(log_.matching("seq gap").empty());
    EXPECT_FALSE(cells.stale_cell->get().is_stale());
}

// A path that loses datagrams for three seconds, then heals: every confirmed gap marks the book
// stale at once, resyncs follow at most every five seconds, the connected flag never drops, and
// within six seconds of the end of the loss the book is the relay's again and marked good.
TEST_F(QuicClientFeed, ALossyPathMarksTheBookStaleUntilAFreshBookHasArrived) {
    auto s = start(
        sim::Options{.seed = 5, .rate = 2000.0, .update_limit = 4000, .quic_datagram_loss = 0.05});
    ASSERT_TRUE(s);
    auto cells = pump(subscribe(s->quic_url()));
    bool was_up = false;
    bool saw_down = false;
    const auto watch_flag = [&] {
        const bool up = cells.connected_flag->load();
        saw_down = saw_down || (was_up && !up);
        was_up = was_up || up;
    };
    const auto loss_ends = std::chrono::steady_clock::now() + 3s;
    // The first gap resyncs at once; the next one, on the new connection, must wait out the
    // five seconds, and the book stays marked meanwhile.
    ASSERT_TRUE(wait_until(
        [&] {
            watch_flag();
            return s->quic_stats().accepted >= 2 && cells.stale_cell->get().is_stale();
        },
        3s));
    const auto marked = cells.stale_cell->get();
    EXPECT_GT(marked.missed, 0u);
    EXPECT_EQ(marked.reason, StaleReason::Gap);
    while (std::chrono::steady_clock::now() < loss_ends) {
        watch_flag();
        std::this_thread::sleep_for(10ms);
    }
    s->set_quic_datagram_faults(0.0, 0.0, 0.0);
    ASSERT_TRUE(wait_until(
        [&] {
            watch_flag();
            return !cells.stale_cell->get().is_stale()
                   && ladder(*cells.book_cell->lock()) == ladder(s->book("AAPL"))
                   && s->updates_sent("AAPL") > 0;
        },
        6s))
        << "stale: " << cells.stale_cell->get().is_stale() << ", connections "
        << s->quic_stats().accepted;
    EXPECT_FALSE(saw_down) << "a resync is not a disconnect\n"
                           << fmt::format("{}", fmt::join(log_.matching("INFO"), "\n"));
    EXPECT_TRUE(log_.matching("L2 QUIC disconnected").empty());
    const auto resyncs = log_.matching("L2 QUIC: resyncing AAPL after a sequence gap (");
    EXPECT_GE(resyncs.size(), 2u);
    EXPECT_LE(resyncs.size(), 3u) << "at most one resync every five seconds";
    EXPECT_LE(log_.matching("WARN bookglass::quic_client: L2 QUIC seq gap").size(),
              s->quic_stats().accepted)
        << "one warning per connection, the rest go to the count";
}

// Reordering and duplication are put right without a word: no gap, no resync, no stale mark,
// every update applied exactly once and every trade counted once.
TEST_F(QuicClientFeed, AReorderingDuplicatingPathNeverLooksLikeLoss) {
    constexpr std::uint64_t limit = 3000;
    const auto run = [&](double reorder, double duplicate) {
        auto s = start(sim::Options{.seed = 9,
                                    .rate = 20000.0,
                                    .update_limit = limit,
                                    .quic_datagram_reorder = reorder,
                                    .quic_datagram_duplicate = duplicate});
        auto [stop, stop_rx] = net::make_watch(false);
        auto handles = relay::detail::subscribe(runtime_.executor(), s->quic_url(), "AAPL",
                                                std::nullopt, false, stop_rx, quick());
        // Trades are counted as they come instead of kept by a pump, whose ring keeps 200.
        auto trades = std::move(handles.trade);
        auto [unused_tx, no_trades] = net::make_channel<TradeUpdate>(1);
        handles.trade = std::move(no_trades);
        auto counted = std::make_shared<std::atomic<std::size_t>>(0);
        asio::co_spawn(
            runtime_.executor(),
            [](net::Receiver<TradeUpdate> rx,
               std::shared_ptr<std::atomic<std::size_t>> n) -> asio::awaitable<void> {
                for (;;) {
                    auto receiving = rx.recv();
                    if (!co_await std::move(receiving)) {
                        co_return;
                    }
                    ++*n;
                }
            }(std::move(trades), counted),
            asio::detached);
        auto cells = pump(std::move(handles));
        const auto snapshot = sim::Market{9, "AAPL"}.snapshot();
        const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
        EXPECT_TRUE(wait_until(
            [&] {
                EXPECT_FALSE(cells.stale_cell->get().is_stale());
                return cells.book_cell->lock()->update_count >= expected;
            },
            10s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(cells.book_cell->lock()->update_count, expected);
        EXPECT_EQ(ladder(*cells.book_cell->lock()), ladder(s->book("AAPL")));
        EXPECT_EQ(s->quic_stats().accepted, 1u);
        stop.send(true);
        return std::pair{counted->load(), s->quic_stats().reordered + s->quic_stats().duplicated};
    };
    const auto [clean_trades, clean_faults] = run(0.0, 0.0);
    const auto [trades, faults] = run(0.05, 0.05);
    EXPECT_EQ(clean_faults, 0u);
    EXPECT_GT(faults, 100u);
    EXPECT_GT(clean_trades, 0u);
    EXPECT_EQ(trades, clean_trades);
    EXPECT_TRUE(log_.matching("seq gap").empty())
        << fmt::format("{}", fmt::join(log_.matching("seq gap"), "\n"));
    EXPECT_TRUE(log_.matching("resync").empty());
}

TEST_F(QuicClientFeed, RefusedAuthenticationIsRetriedAndTheKeyNeverLogged) {
    auto s = start(sim::Options{.api_key = "right", .quic_refuse_auth = false});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->quic_url(), false, "wrong-secret");
    ASSERT_TRUE(wait_until([&] { return s->quic_stats().refused >= 2; }));
    const auto errors = log_.matching(
        "WARN bookglass::quic_client: L2 QUIC connection error for "
        "AAPL: QUIC auth failed: ");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(R"(QUIC auth failed: {"status":"error","message":"invalid api key"})"),
              std::string::npos)
        << errors[0];
    EXPECT_TRUE(log_.contains("L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
    EXPECT_FALSE(handles.connected->load());
    EXPECT_TRUE(log_.matching("wrong-secret").empty());
}

TEST_F(QuicClientFeed, ReplyLinesUpTo4096BytesAreAccepted) {
    const struct {
        std::size_t bytes;
        bool accepted;
    } cases[] = {{4096, true}, {4097, false}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto [stop, stop_rx] = net::make_watch(false);
        auto s = start(sim::Options{.quic_reply_bytes = c.bytes});
        ASSERT_TRUE(s);
        auto handles = relay::detail::subscribe(runtime_.executor(), s->quic_url(), "AAPL",
                                                std::nullopt, false, stop_rx, quick());
        if (c.accepted) {
            EXPECT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
        } else {
            EXPECT_TRUE(wait_until([&] {
                return log_.matching("L2 QUIC connection error for AAPL: Response too large").size()
                       >= 2;
            }));
            EXPECT_FALSE(handles.connected->load());
        }
        stop.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }
}

TEST_F(QuicClientFeed, AStreamAnnouncingTooMuchIsDroppedAndTheFeedGoesOn) {
    auto s = start(sim::Options{.rate = 200.0, .quic_oversized_announcement = true});
    ASSERT_TRUE(s);
    auto handles = subscribe(s->quic_url());
    // The snapshot was the oversized stream; the updates after it still arrive.
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    EXPECT_TRUE(log_.contains(
        "WARN bookglass::quic_client: QUIC reliable stream payload too large: 1000001 bytes"));
    // The refused stream leaves the connection up. Its envelope's number is missing from the
    // sequence, so a resync may follow (a reconnect at once): that is the book's rule, not a
    // failed connection.
    EXPECT_TRUE(log_.matching("L2 QUIC disconnected").empty());
    EXPECT_TRUE(log_.matching("L2 QUIC connection error").empty());
    EXPECT_GE(s->quic_stats().accepted, 1u);
    // The depth status line says why the ladder may stay empty.
    const auto status = recv_within(runtime_.executor(), handles.depth_status);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, "relay message of 1000001 bytes refused (over 1000000)");
}

TEST_F(QuicClientFeed, BadUrlsAreRetriedWithTheirErrors) {
    auto handles = subscribe("quic://relay.example");
    EXPECT_TRUE(wait_until([&] {
        return log_.matching(
                       "WARN bookglass::quic_client: L2 QUIC connection error for AAPL: QUIC "
                       "URL must include port: relay.example")
                   .size()
               >= 2;
    }));
    shutdown_.send(true);
    EXPECT_TRUE(closes(handles.depth));
}

// ---- a scripted QUIC peer ----

using ScriptedRelay = test::QuicScriptedRelay;

asio::awaitable<void> send_stream(net::QuicConnection& conn,
                                  std::uint32_t announced,
                                  std::string payload) {
    auto opening = conn.open_uni_stream();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return;
    }
    std::string bytes{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                      static_cast<char>(announced >> 8), static_cast<char>(announced)};
    bytes += payload;
    auto writing = stream->write(bytes);
    (void)co_await std::move(writing);
    auto finishing = stream->finish();
    (void)co_await std::move(finishing);
}

// A stream of exactly 1,000,000 bytes is read (and here fails to decode, at debug level); one
// announcing a byte more is dropped unread with the warning; a stream that ends early is dropped
// without a word. The connection carries on after each.
TEST_F(QuicClientFeed, StreamAnnouncementsUpToOneMillionBytesAreRead) {
    ScriptedRelay relay{runtime_.executor(),
                        [](net::QuicConnection& conn, net::QuicServer&) -> asio::awaitable<void> {
                            auto big = send_stream(conn, 1'000'000, std::string(1'000'000, '\xc1'));
                            co_await std::move(big);
                            auto too_big = send_stream(conn, 1'000'001, std::string(16, '\xc1'));
                            co_await std::move(too_big);
                            auto short_one = send_stream(conn, 100, std::string(10, '\xc1'));
                            co_await std::move(short_one);
                            const auto envelope = test::map({{"seq", test::u64(1)},
                                                             {"type", test::str("depth_status")},
                                                             {"symbol", test::str("AAPL")},
                                                             {"message", test::str("ok")}});
                            std::string payload{envelope.bytes.begin(), envelope.bytes.end()};
                            const auto length = static_cast<std::uint32_t>(payload.size());
                            auto status = send_stream(conn, length, std::move(payload));
                            co_await std::move(status);
                        }};
    TrustFile trust{relay.ca_file()};
    auto handles = subscribe(relay.url());
    const auto status = recv_within(runtime_.executor(), handles.depth_status, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(
        log_.contains("DEBUG bookglass::quic_client: Failed to decode QUIC stream payload: "));
    EXPECT_EQ(log_.matching("payload too large").size(), 1u);
    EXPECT_TRUE(log_.contains(
        "WARN bookglass::quic_client: QUIC reliable stream payload too large: 1000001 bytes"));
}

// A relay that vanishes without a word (no CONNECTION_CLOSE) is noticed by the idle timeout and
// the feed reconnects, however quiet the symbol.
TEST_F(QuicClientFeed, ARelayThatVanishesIsGivenUpByTheIdleTimeout) {
    ScriptedRelay relay{runtime_.executor(),
                        [](net::QuicConnection&, net::QuicServer& server) -> asio::awaitable<void> {
                            server.abort();
                            co_return;
                        }};
    TrustFile trust{relay.ca_file()};
    auto timings = quick();
    timings.idle_timeout = 1000ms;
    timings.keep_alive = 300ms;
    auto handles = subscribe(relay.url(), false, std::nullopt, timings);
    ASSERT_TRUE(wait_until([&] { return handles.connected->load(); }));
    ASSERT_TRUE(wait_until([&] { return log_.contains("QUIC uni stream accept error: "); }, 10s));
    EXPECT_TRUE(wait_until([&] { return !handles.connected->load(); }));
    const auto warning = log_.matching("WARN bookglass::quic_client: L2 QUIC connection error");
    ASSERT_FALSE(warning.empty());
    EXPECT_NE(warning[0].find("idle"), std::string::npos) << warning[0];
}

// Success is the four characters "ok" with their quotes anywhere in the line, nothing else.
// Keep-alives hold a connection up whatever the relay does, so an authentication the relay
// never answers must be given up by the client itself, and tried again.
TEST_F(QuicClientFeed, AnUnansweredAuthenticationIsGivenUp) {
    auto [stop, stop_rx] = net::make_watch(false);
    ScriptedRelay relay{
        runtime_.executor(),
        [](net::QuicConnection&, net::QuicServer&) -> asio::awaitable<void> { co_return; }, ""};
    TrustFile trust{relay.ca_file()};
    auto timings = quick();
    timings.reply_timeout = 300ms;
    auto handles = relay::detail::subscribe(runtime_.executor(), relay.url(), "AAPL", std::nullopt,
                                            false, stop_rx, timings);
    EXPECT_TRUE(wait_until([&] {
        return log_.contains(
            "WARN bookglass::quic_client: L2 QUIC connection error for AAPL: No answer from the "
            "relay within 0.3s");
    }));
    EXPECT_TRUE(
        wait_until([&] { return log_.matching("L2 QUIC disconnected for AAPL").size() >= 1; }));
    EXPECT_FALSE(handles.connected->load());
    stop.send(true);
}

TEST_F(QuicClientFeed, TheReplyMustHoldOkInQuotes) {
    const struct {
        const char* reply;
        bool accepted;
    } cases[] = {
        {"{\"status\": \"ok\", \"user\": \"x\"}\n", true},
        {"OK\n", false},
        {"{\"status\":\"okay\"}\n", false},
        {"{\"status\":\"error\",\"message\":\"ok\"}\n", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto [stop, stop_rx] = net::make_watch(false);
        ScriptedRelay relay{
            runtime_.executor(),
            [](net::QuicConnection&, net::QuicServer&) -> asio::awaitable<void> { co_return; },
            c.reply};
        TrustFile trust{relay.ca_file()};
        auto handles = relay::detail::subscribe(runtime_.executor(), relay.url(), "AAPL",
                                                std::nullopt, false, stop_rx, quick());
        if (c.accepted) {
            EXPECT_TRUE(wait_until([&] { return handles.connected->load(); }));
        } else {
            std::string line{c.reply};
            line.pop_back();
            EXPECT_TRUE(wait_until([&] {
                return log_.contains(
                    "WARN bookglass::quic_client: L2 QUIC connection error for "
                    "AAPL: QUIC auth failed: "
                    + line);
            }));
            EXPECT_FALSE(handles.connected->load());
        }
        stop.send(true);
        EXPECT_TRUE(closes(handles.depth));
    }
}

// A relay whose certificate is not trusted is refused on every attempt, and the loop goes on.
TEST_F(QuicClientFeed, AnUntrustedCertificateIsRefusedAndRetried) {
    auto s = start(sim::Options{});
    ASSERT_TRUE(s);
    trust_.reset();
    auto other = sim::generate_certificates("IP:127.0.0.1");
    ASSERT_TRUE(other.ok());
    const auto other_ca = ::testing::TempDir() + "quic-other-ca.pem";
    FILE* f = std::fopen(other_ca.c_str(), "w");
    std::fputs(other->ca_pem.c_str(), f);
    std::fclose(f);
    TrustFile another_ca{other_ca};
    auto handles = subscribe(s->quic_url());
    EXPECT_TRUE(wait_until([&] {
        return log_.matching("WARN bookglass::quic_client: L2 QUIC connection error for AAPL: ")
                   .size()
               >= 2;
    }));
    EXPECT_EQ(s->quic_stats().connections, 0u);
    EXPECT_FALSE(handles.connected->load());
}

// An IPv6 literal in brackets, checked against the certificate's IP identity.
TEST_F(QuicClientFeed, ConnectsToAnIpv6Literal) {
    auto s = start(sim::Options{.bind_address = "::1", .rate = 200.0});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->quic_url().rfind("quic://[::1]:", 0), 0u);
    auto handles = subscribe(s->quic_url());
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    EXPECT_TRUE(log_.contains(fmt::format(
        "INFO bookglass::quic_client: L2 QUIC: connected to [::1]:{}", s->quic_port())));
}

// The relay restarts on the same port: the feed finds it again on its own.
TEST_F(QuicClientFeed, FindsARelayRestartedOnTheSamePort) {
    auto first = start(sim::Options{.rate = 200.0});
    ASSERT_TRUE(first);
    const auto port = first->quic_port();
    auto handles = subscribe(first->quic_url());
    ASSERT_TRUE(recv_within(runtime_.executor(), handles.depth).has_value());
    first->stop();
    first.reset();
    auto second = start(sim::Options{.rate = 200.0, .quic_port = port});
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] { return second->quic_stats().connections == 1; }, 10s));
    EXPECT_TRUE(
        log_.contains("INFO bookglass::quic_client: L2 QUIC disconnected for AAPL, "
                      "reconnecting in 3s..."));
}

}  // namespace
}  // namespace bookglass
