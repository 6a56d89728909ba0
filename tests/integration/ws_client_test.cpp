// What only the WebSocket relay client does, on loopback: against the simulator (pings as texts
// and as frames, a quiet connection kept, a gap closed with a close frame, damaged envelopes, a
// receiver that goes, wss, the key in the URL kept out of the log, a path gone silent), and
// against a scripted peer where a test needs exact frames (every frame kind, bad envelopes,
// control texts, ping payloads). What it shares with the QUIC client is in relay_feed_test.cpp.
#include "relay/ws_client.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "integration/relay_feed_support.hpp"
#include "integration/sim_client_support.hpp"
#include "integration/stall_proxy.hpp"
#include "integration/ws_scripted_relay.hpp"
#include "net/watch.hpp"
#include "sim/sim.hpp"
#include "support/log_capture.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using simtest::recv_within;
using simtest::venue_ladder;
using simtest::wait_until;
using test::binary;
using test::depth_envelope;
using test::ScriptedRelay;
using test::Step;
using test::text;

// The program's waits, shortened so a reconnect takes a moment. The handshake
// bound stays longer than every deadline below, so a stop that only ended by timing out would
// fail the test.
relay::detail::WsTimings quick() {
    relay::detail::WsTimings t;
    t.retry_delay = 100ms;
    t.handshake_timeout = 20s;
    return t;
}

// ---- the fixture ----

class WsClientFeed : public simtest::RelayFeedTest {
protected:
    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        return start_simulator(std::move(options));
    }

    relay::RelayFeedHandles subscribe(const std::string& url,
                                      bool luld_enabled = false,
                                      std::optional<std::string> key = std::nullopt,
                                      relay::detail::WsTimings timings = quick()) {
        return start_feed(url, luld_enabled, std::move(key), timings);
    }
};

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

// ---- exact frames from a scripted peer ----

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
    renew_shutdown();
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
