// The LULD feed against the simulator's LULD endpoint on loopback: bands delivered, the display
// switch connecting and disconnecting (with a close frame), reconnection, the end of the task
// once nobody wants bands, keep-alive answers, wss, and the key kept out of the log.
#include "relay/luld.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using simtest::LogLines;
using simtest::recv_within;
using simtest::wait_until;

// The program's waits, shortened so a reconnect takes a fraction of a second.
relay::detail::LuldTimings quick() {
    relay::detail::LuldTimings t;
    t.disabled_poll_interval = 20ms;
    t.receive_round = 20ms;
    t.reconnect_delay = 100ms;
    t.handshake_timeout = 5s;
    return t;
}

class LuldFeed : public ::testing::Test {
protected:
    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        auto s = sim::Simulator::start(runtime_.executor(), std::move(options));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
        return s.ok() ? std::move(*s) : nullptr;
    }

    net::Receiver<LuldUpdate> subscribe(const std::string& url,
                                        const std::string& symbol,
                                        std::optional<std::string> key = std::nullopt) {
        return relay::detail::subscribe_luld(runtime_.executor(), url, symbol, connected_, enabled_,
                                             std::move(key), quick());
    }

    bool connected() const { return connected_->load(); }

    LogLines log_;
    net::Runtime runtime_{2};
    Flag connected_ = make_flag(false);
    Flag enabled_ = make_flag(true);
};

TEST_F(LuldFeed, DeliversTheBandsOfItsSymbol) {
    auto s = start(sim::Options{.seed = 11, .luld_interval = 20ms});
    ASSERT_TRUE(s);
    auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
    sim::LuldWalk walk{11, "AAPL"};
    for (const auto& expected : {walk.current(), walk.next(), walk.next()}) {
        const auto band = recv_within(runtime_.executor(), bands);
        ASSERT_TRUE(band.has_value());
        EXPECT_EQ(band->limit_up, expected.limit_up);
        EXPECT_EQ(band->limit_down, expected.limit_down);
    }
    EXPECT_TRUE(connected());
    EXPECT_EQ(s->requests_received(),
              std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})"});
    EXPECT_EQ(log_.matching("INFO bookglass::luld: LULD WS connected, subscribed to AAPL").size(),
              1u);
}

// Off from the start: nothing is connected until the display is switched on, within a poll.
TEST_F(LuldFeed, ConnectsOnlyWhileEnabled) {
    auto s = start(sim::Options{.luld_interval = 20ms});
    ASSERT_TRUE(s);
    enabled_->store(false);
    auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
    // Long enough for many polls of the switch; a connection would have been made by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s->connections_accepted(), 0u);
    EXPECT_FALSE(connected());

    enabled_->store(true);
    EXPECT_TRUE(recv_within(runtime_.executor(), bands).has_value());
    EXPECT_TRUE(connected());
    EXPECT_EQ(s->connections_accepted(), 1u);
}

// Switching off sends a close frame without a status code, clears the flag and writes no
// disconnection line; switching on again connects again.
TEST_F(LuldFeed, SwitchingOffClosesWithACloseFrameAndOnReconnects) {
    auto s = start(sim::Options{.luld_interval = 20ms});
    ASSERT_TRUE(s);
    auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
    ASSERT_TRUE(recv_within(runtime_.executor(), bands).has_value());

    enabled_->store(false);
    ASSERT_TRUE(wait_until([&] { return s->close_frames_received().size() == 1; }));
    EXPECT_EQ(s->close_frames_received().front(), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return !connected() && s->connection_count() == 0; }));
    EXPECT_FALSE(log_.contains("LULD WS disconnected"));

    // Bands still queued from before the switch are no proof; wait for the new connection.
    enabled_->store(true);
    ASSERT_TRUE(wait_until([&] { return s->connections_accepted() == 2 && connected(); }));
    while (bands.try_recv()) {
    }
    EXPECT_TRUE(recv_within(runtime_.executor(), bands).has_value());
    EXPECT_EQ(log_.matching("LULD WS connected, subscribed to AAPL").size(), 2u);
}

TEST_F(LuldFeed, ReconnectsAfterTheRelayDropsTheConnection) {
    auto s = start(sim::Options{.drop_after = 2, .luld_interval = 20ms});
    ASSERT_TRUE(s);
    auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
    // Two bands per connection: six bands take three connections.
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(recv_within(runtime_.executor(), bands).has_value()) << k;
    }
    EXPECT_GE(s->connections_accepted(), 3u);
    EXPECT_GE(
        log_.matching("INFO bookglass::luld: LULD WS disconnected, reconnecting in 5s...").size(),
        2u);
    EXPECT_TRUE(s->close_frames_received().empty()) << "a dropped connection is not closed by us";
}

TEST_F(LuldFeed, ConnectFailuresAreRetriedAndNeverLogTheKey) {
    auto s = start(sim::Options{.api_key = "SECRET-KEY", .luld_interval = 20ms});
    ASSERT_TRUE(s);
    const auto url = s->ws_url("/api/ws/luld");
    {
        auto bands = subscribe(url, "AAPL", "WRONG-KEY");
        ASSERT_TRUE(wait_until([&] { return s->upgrades_refused() >= 2; }));
        EXPECT_FALSE(connected());
    }
    const auto failures =
        log_.matching("WARN bookglass::luld: LULD WS connect failed (" + url + "): ");
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures.front().find("declined"), std::string::npos) << failures.front();

    auto bands = subscribe(url, "AAPL", "SECRET-KEY");
    EXPECT_TRUE(recv_within(runtime_.executor(), bands).has_value());

    // A key embedded in the URL itself is dropped from the log line as well.
    auto gone = start(sim::Options{});
    ASSERT_TRUE(gone);
    const auto gone_url = gone->ws_url("/api/ws/luld");
    gone->stop();
    auto embedded = subscribe(gone_url + "?api_key=SECRET-KEY", "AAPL");
    ASSERT_TRUE(wait_until([&] { return log_.contains("connect failed (" + gone_url + "): "); }));
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find("SECRET-KEY"), std::string::npos) << line;
        EXPECT_EQ(line.find("WRONG-KEY"), std::string::npos) << line;
    }
}

// The task ends at the first band it cannot deliver: it logs, closes and never comes back.
TEST_F(LuldFeed, EndsWhenItsReceiverIsGone) {
    auto s = start(sim::Options{.luld_interval = 20ms});
    ASSERT_TRUE(s);
    {
        auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
        ASSERT_TRUE(recv_within(runtime_.executor(), bands).has_value());
    }
    ASSERT_TRUE(
        wait_until([&] { return log_.contains("DEBUG bookglass::luld: LULD receiver dropped"); }));
    EXPECT_TRUE(wait_until([&] { return s->connection_count() == 0 && !connected(); }));
    EXPECT_EQ(s->close_frames_received().size(), 1u);
    // Several reconnect delays later there is still only the one connection.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s->connections_accepted(), 1u);
    EXPECT_EQ(log_.matching("LULD receiver dropped").size(), 1u);
}

// Not delivering anything while switched off, the task still notices a dropped receiver.
TEST_F(LuldFeed, EndsWhileSwitchedOffOnceItsReceiverIsGone) {
    enabled_->store(false);
    { auto bands = subscribe("ws://127.0.0.1:9/api/ws/luld", "AAPL"); }
    EXPECT_TRUE(wait_until([&] { return log_.contains("LULD receiver dropped"); }));
}

TEST_F(LuldFeed, AnswersPingsWithPong) {
    auto s = start(sim::Options{.ping_interval = 20ms, .luld_interval = 10s});
    ASSERT_TRUE(s);
    auto bands = subscribe(s->ws_url("/api/ws/luld"), "AAPL");
    ASSERT_TRUE(wait_until([&] { return s->pongs_received() >= 2; }));
    const auto requests = s->requests_received();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1], R"({"action":"pong"})");
    // Pings are not bands: only the one band sent on subscribe has arrived.
    EXPECT_TRUE(bands.try_recv().has_value());
    EXPECT_FALSE(bands.try_recv().has_value());
}

TEST_F(LuldFeed, WssTrustedThroughSslCertFile) {
    auto s = start(sim::Options{.tls = true, .luld_interval = 20ms});
    ASSERT_TRUE(s);
    const char* old = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = old ? std::optional<std::string>{old} : std::nullopt;
    {
        ::setenv("SSL_CERT_FILE", s->ca_file().c_str(), 1);
        auto bands = subscribe(fmt::format("wss://localhost:{}/api/ws/luld", s->ws_port()), "AAPL");
        EXPECT_TRUE(recv_within(runtime_.executor(), bands).has_value());
    }
    {
        ::unsetenv("SSL_CERT_FILE");
        auto bands = subscribe(s->ws_url("/api/ws/luld"), "MSFT");
        EXPECT_TRUE(wait_until([&] { return log_.contains("certificate verify failed"); }));
        EXPECT_EQ(s->connections_accepted(), 1u);
    }
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    }
}

}  // namespace
}  // namespace bookglass
