// The relay's texts and address rules, on texts alone: the requests each endpoint is sent, what
// its answers and text messages mean, the WebSocket URL with its key, the LULD endpoint and the
// QUIC URL.
#include "relay/relay_protocol.hpp"

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bookglass::relay {
namespace {

namespace asio = boost::asio;

// ---- WebSocket URLs ----

TEST(ParseWsUrl, SplitsSchemeHostPortAndTarget) {
    const struct {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
    } cases[] = {
        {"ws://127.0.0.1:8080/api/ws/l2", false, "127.0.0.1", "8080", "/api/ws/l2"},
        {"wss://relay.example/api/ws/l2", true, "relay.example", "443", "/api/ws/l2"},
        {"ws://relay.example", false, "relay.example", "80", "/"},
        {"WSS://relay.example:9443", true, "relay.example", "9443", "/"},
        {"ws://h:1/p?api_key=K&x=1", false, "h", "1", "/p?api_key=K&x=1"},
        {"ws://h:1?api_key=K", false, "h", "1", "/?api_key=K"},
        {"ws://h:1/p#frag", false, "h", "1", "/p"},
        {"ws://[::1]:4000/api/ws/luld", false, "::1", "4000", "/api/ws/luld"},
        {"wss://[::1]/x", true, "::1", "443", "/x"},
        {"ws://user@h:2/x", false, "h", "2", "/x"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parse_ws_url(c.url);
        ASSERT_TRUE(url.ok()) << url.error().message();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(ParseWsUrl, RefusesWhatCannotBeConnectedToWithoutQuotingTheQuery) {
    const struct {
        const char* url;
        const char* message;
    } cases[] = {
        {"http://h/x", "WebSocket URL must start with ws:// or wss://"},
        {"quic://h:4433", "WebSocket URL must start with ws:// or wss://"},
        {"ws:///x", "WebSocket URL has no host"},
        {"ws://:80/x", "WebSocket URL has no host"},
        {"ws://h:/x?api_key=SECRET", "Invalid port in WebSocket URL: empty"},
        {"ws://h:0/x", "Invalid port in WebSocket URL: 0"},
        {"ws://h:65536/x", "Invalid port in WebSocket URL: 65536"},
        {"ws://h:8o/x?api_key=SECRET", "Invalid port in WebSocket URL: 8o"},
        {"ws://[::1/x", "WebSocket URL has an unterminated IPv6 address"},
        {"ws://[::1]x/y", "WebSocket URL has text after its IPv6 address"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parse_ws_url(c.url);
        ASSERT_FALSE(url.ok());
        EXPECT_EQ(url.error().message(), c.message);
    }
}

TEST(WithApiKey, AppendsAsAQueryParameterVerbatim) {
    EXPECT_EQ(with_api_key("wss://r/api/ws/luld", "K"), "wss://r/api/ws/luld?api_key=K");
    EXPECT_EQ(with_api_key("wss://r/api/ws/luld?x=1", "K"), "wss://r/api/ws/luld?x=1&api_key=K");
    // Any "?" counts, even one that is not the start of a proper query.
    EXPECT_EQ(with_api_key("ws://h/a?", "K"), "ws://h/a?&api_key=K");
    // Reserved characters reach the relay as they are: percent-encoded.
    EXPECT_EQ(with_api_key("ws://h/a", "k y&z"), "ws://h/a?api_key=k%20y%26z");
    EXPECT_EQ(with_api_key("ws://h/a", "a+b/c=d#e?f%g~h.i_j-k"),
              "ws://h/a?api_key=a%2Bb%2Fc%3Dd%23e%3Ff%25g~h.i_j-k");
    // An explicit key replaces one already in the URL; other parameters stay in order.
    EXPECT_EQ(with_api_key("ws://h/a?api_key=old", "K"), "ws://h/a?api_key=K");
    EXPECT_EQ(with_api_key("ws://h/a?x=1&api_key=old&y=2", "K"), "ws://h/a?x=1&y=2&api_key=K");
    EXPECT_EQ(with_api_key("ws://h/a?api_key=old&api_key=older", "K"), "ws://h/a?api_key=K");
    // Not a parameter named api_key: kept.
    EXPECT_EQ(with_api_key("ws://h/a?my_api_key=1", "K"), "ws://h/a?my_api_key=1&api_key=K");
    // A fragment would carry the key away from the request: dropped.
    EXPECT_EQ(with_api_key("ws://h/a#top", "K"), "ws://h/a?api_key=K");
}

// ---- the URL a connection opens ----

TEST(WsConnectionUrl, AddsTheKeyAsAQueryParameter) {
    const struct {
        const char* name;
        const char* url;
        std::optional<std::string> key;
        const char* expected;
    } cases[] = {
        {"no query", "wss://relay.example/api/ws/l2", "K1",
         "wss://relay.example/api/ws/l2?api_key=K1"},
        {"query present", "ws://h:1/api/ws/l2?region=us", "K1",
         "ws://h:1/api/ws/l2?region=us&api_key=K1"},
        {"question mark anywhere", "ws://h:1/a?", "K1", "ws://h:1/a?&api_key=K1"},
        {"key percent-encoded", "ws://h:1/x", "a b&c=d", "ws://h:1/x?api_key=a%20b%26c%3Dd"},
        {"explicit key replaces the URL's", "ws://h:1/x?api_key=old", "new",
         "ws://h:1/x?api_key=new"},
        {"no key", "ws://h:1/x?api_key=mine", std::nullopt, "ws://h:1/x?api_key=mine"},
        {"empty key still added", "ws://h:1/x", "", "ws://h:1/x?api_key="},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connection_url(c.url, c.key), c.expected);
    }
}

// The key's own bytes are encoded, so only the URL as given can carry what no request line may.
TEST(WsConnectionTarget, ParsesTheUrlWithItsKeyAndRefusesWhatHttpCannotCarry) {
    const struct {
        const char* name;
        const char* url;
        std::optional<std::string> key;
        const char* target;  // nullptr: refused
    } cases[] = {
        {"key added", "ws://h:1/api/ws/l2", "a b", "/api/ws/l2?api_key=a%20b"},
        {"no key", "wss://h/x?y=1", std::nullopt, "/x?y=1"},
        {"space in the URL", "ws://h:1/a b", "k", nullptr},
        {"line break in the URL", "ws://h:1/a\r\nX-Injected: 1", std::nullopt, nullptr},
        {"delete character", "ws://h:1/a\x7f", std::nullopt, nullptr},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ws_connection_target(c.url, c.key);
        if (c.target == nullptr) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message(),
                      "The connection URL holds a space or a control character");
        } else {
            ASSERT_TRUE(parsed.ok()) << parsed.error().message();
            EXPECT_EQ(parsed->target, c.target);
        }
    }
}

// ---- WebSocket and QUIC requests, WebSocket text ----

TEST(RelayRequests, WebSocketObjectsAreCompactWithSortedKeys) {
    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"subscribe", ws_subscribe_request("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})"},
        {"subscribe_luld", ws_subscribe_luld_request("BRK.B"),
         R"({"action":"subscribe_luld","symbol":"BRK.B"})"},
        {"pong", ws_pong_request(), R"({"action":"pong"})"},
        {"escaped symbol", ws_subscribe_request("A\"B\\C\n"),
         R"({"action":"subscribe","symbol":"A\"B\\C\n"})"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(RelayRequests, QuicLinesFollowTheFixedTemplates) {
    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"auth", quic_auth_line("k3y"), "{\"action\":\"auth\",\"api_key\":\"k3y\"}\n"},
        {"auth without key", quic_auth_line(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
        {"escaped key", quic_auth_line("a\"b\\c\x01"),
         "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\u0001\"}\n"},
        {"subscribe", quic_subscribe_line("AAPL"),
         "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"},
        {"subscribe_luld", quic_subscribe_luld_line("AAPL"),
         "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n"},
        {"escaped symbol", quic_subscribe_line("\"}\n"),
         "{\"action\":\"subscribe\",\"symbol\":\"\\\"}\\n\"}\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(quic_auth_line("").size(), 31u);
}

TEST(RelayText, ClassifiesControlMessages) {
    const struct {
        const char* text;
        RelayText expected;
    } cases[] = {
        {R"({"type":"Ping"})", RelayText::Ping},
        {R"({"type":"Ping","ts":12})", RelayText::Ping},
        {R"({"type":"Status","message":"ok"})", RelayText::Status},
        {R"({"type":"ping"})", RelayText::Unknown},
        {R"({"type":"PING"})", RelayText::Unknown},
        {R"({"kind":"Ping"})", RelayText::Unknown},
        {R"({"type":5})", RelayText::Unknown},
        {R"(["Ping"])", RelayText::Unknown},
        {R"("Ping")", RelayText::Unknown},
        {"not json", RelayText::Invalid},
        {"", RelayText::Invalid},
        {R"({"type":"Ping")", RelayText::Invalid},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_relay_text(c.text), c.expected);
    }
}

// ---- authentication answers ----

TEST(AuthReply, JsonByItsMeaningPlainTextByTheQuotedOk) {
    const struct {
        const char* reply;
        bool accepted;
    } cases[] = {
        {R"({"status":"ok"})", true},
        {R"({"status": "ok", "user": "x"})", true},
        {R"({"ok":true})", true},
        {R"({"status":"error","message":"ok"})", false},
        {R"({"status":"error","detail":"\"ok\""})", false},
        {R"({"ok":"true"})", false},
        {R"({"ok":false,"status":"okay"})", false},
        {R"({"status":"OK"})", false},
        {R"(["ok"])", false},
        {R"("ok")", false},
        {R"(auth "ok" user=x)", true},
        {"OK", false},
        {"", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(auth_accepted(c.reply), c.accepted);
    }
}

TEST(ServiceReply, JoinedOnlyWhenItSaysConnectedInQuotes) {
    EXPECT_TRUE(service_joined(R"({"status":"connected"})"));
    EXPECT_TRUE(service_joined(R"({"status": "connected", "service":"ibkr"})"));
    EXPECT_FALSE(service_joined(R"({"status":"error","message":"not connected"})"));
    EXPECT_FALSE(service_joined("connected"));
    EXPECT_FALSE(service_joined(""));
}

// ---- the LULD endpoint ----

TEST(DeriveLuldWsUrl, FollowsTheThreeRulesInOrder) {
    const struct {
        const char* name;
        const char* relay;
        const char* luld;
    } cases[] = {
        {"relay path", "wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/luld"},
        {"relay path with port", "ws://127.0.0.1:9000/api/ws/l2",
         "ws://127.0.0.1:9000/api/ws/luld"},
        {"l2 under another path", "wss://relay.example/feeds/l2", "wss://relay.example/feeds/luld"},
        {"bare l2 segment", "ws://h:1/l2", "ws://h:1/luld"},
        {"no path", "wss://relay.example", "wss://relay.example/api/ws/luld"},
        {"one trailing slash", "wss://relay.example/", "wss://relay.example/api/ws/luld"},
        {"many trailing slashes", "wss://relay.example///", "wss://relay.example/api/ws/luld"},
        {"other path", "ws://h:1/api/ws", "ws://h:1/api/ws/api/ws/luld"},
        {"l2 not a whole segment", "ws://h:1/xl2", "ws://h:1/xl2/api/ws/luld"},
        {"relay path then a slash", "ws://h:1/api/ws/l2/", "ws://h:1/api/ws/l2/api/ws/luld"},
        // The query is not looked at: the path lands after it, and the URL is used as it is.
        {"key in the query", "wss://r/api/ws/l2?api_key=K",
         "wss://r/api/ws/l2?api_key=K/api/ws/luld"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(derive_luld_ws_url(c.relay), c.luld);
    }
}

TEST(LuldRequests, SubscribeIsCompactWithActionFirstAndTheSymbolEscaped) {
    EXPECT_EQ(luld_subscribe_request("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(luld_subscribe_request("A\"B\\C"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
    EXPECT_EQ(ws_pong_request(), R"({"action":"pong"})");
}

TEST(LuldMessages, BandsPingsAndEverythingElse) {
    const struct {
        const char* name;
        const char* text;
        std::optional<LuldUpdate> band;  // set for a band
        bool ping;
    } cases[] = {
        {"decimal band", R"({"type":"Luld","data":{"limit_up":105.25,"limit_down":95.5}})",
         LuldUpdate{105.25, 95.5}, false},
        {"integer band", R"({"type":"Luld","data":{"limit_up":105,"limit_down":95}})",
         LuldUpdate{105.0, 95.0}, false},
        {"missing lower band", R"({"type":"Luld","data":{"limit_up":12.5}})", LuldUpdate{12.5, 0.0},
         false},
        {"non-numeric band", R"({"type":"Luld","data":{"limit_up":"12.5","limit_down":null}})",
         LuldUpdate{0.0, 0.0}, false},
        {"empty data", R"({"type":"Luld","data":{}})", LuldUpdate{0.0, 0.0}, false},
        {"extra members", R"({"x":1,"type":"Luld","data":{"limit_up":2,"limit_down":1,"y":3}})",
         LuldUpdate{2.0, 1.0}, false},
        {"ping", R"({"type":"Ping"})", std::nullopt, true},
        {"ping with members", R"({"type":"Ping","at":5})", std::nullopt, true},
        {"upper-case tag", R"({"type":"LULD","data":{"limit_up":1,"limit_down":1}})", std::nullopt,
         false},
        {"lower-case tag", R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})", std::nullopt,
         false},
        {"lower-case ping", R"({"type":"ping"})", std::nullopt, false},
        {"no data", R"({"type":"Luld","limit_up":1,"limit_down":1})", std::nullopt, false},
        {"data not an object", R"({"type":"Luld","data":[1,2]})", std::nullopt, false},
        {"type not a string", R"({"type":1})", std::nullopt, false},
        {"no type", R"({"data":{"limit_up":1}})", std::nullopt, false},
        {"status", R"({"type":"Status","message":"ok"})", std::nullopt, false},
        {"not an object", R"(["Luld"])", std::nullopt, false},
        {"not JSON", "Luld 1 2", std::nullopt, false},
        {"empty", "", std::nullopt, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = parse_luld_text(c.text);
        if (c.band) {
            const auto* band = std::get_if<LuldUpdate>(&message);
            ASSERT_NE(band, nullptr);
            EXPECT_EQ(band->limit_up, c.band->limit_up);
            EXPECT_EQ(band->limit_down, c.band->limit_down);
        } else if (c.ping) {
            EXPECT_TRUE(std::holds_alternative<LuldPing>(message));
        } else {
            EXPECT_TRUE(std::holds_alternative<LuldIgnored>(message));
        }
    }
}

// ---- QUIC URLs ----

Result<RelayAddress> parse(const std::string& url) {
    asio::io_context io;
    std::optional<Result<RelayAddress>> out;
    const auto task = [&]() -> asio::awaitable<void> {
        auto parsing = relay::parse_quic_url(url);
        out.emplace(co_await std::move(parsing));
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    return std::move(*out);
}

TEST(QuicUrl, EveryErrorTextAndEveryAcceptedForm) {
    const struct {
        const char* url;
        const char* endpoint;  // "address:port" when accepted
        const char* host;
        const char* error;  // when refused
    } cases[] = {
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1", nullptr},
        {"quic://[::1]:4433", "[::1]:4433", "::1", nullptr},
        {"quic://10.0.0.1:+443", "10.0.0.1:443", "10.0.0.1", nullptr},  // a name-style port
        {"quic://127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", nullptr},
        {"quic://localhost:65535", nullptr, "localhost", nullptr},
        {"https://relay.example:4433", nullptr, nullptr, "QUIC URL must start with quic://"},
        {"QUIC://h:1", nullptr, nullptr, "QUIC URL must start with quic://"},
        {"quic://relay.example", nullptr, nullptr, "QUIC URL must include port: relay.example"},
        {"quic://relay.example:", nullptr, nullptr,
         "Invalid port '': cannot parse integer from empty string"},
        {"quic://relay.example:99999", nullptr, nullptr,
         "Invalid port '99999': number too large to fit in target type"},
        {"quic://relay.example:4433/l2", nullptr, nullptr,
         "Invalid port '4433/l2': invalid digit found in string"},
        {"quic://relay.example:-1", nullptr, nullptr,
         "Invalid port '-1': invalid digit found in string"},
        {"quic://relay.example:+", nullptr, nullptr,
         "Invalid port '+': invalid digit found in string"},
        {"quic://[::1]", nullptr, nullptr, "Invalid port '1]': invalid digit found in string"},
        {"quic://no-such-host.invalid:4433", nullptr, nullptr,
         "DNS resolution failed for 'no-such-host.invalid': "},
        // Error texts reach the log: a key or a password in the URL stays out of them.
        {"quic://relay.example:4433?api_key=SECRET", nullptr, nullptr,
         "Invalid port '4433': invalid digit found in string"},
        {"quic://relay.example?api_key=SECRET", nullptr, nullptr,
         "QUIC URL must include port: relay.example"},
        {"quic://user:SECRET@no-such-host.invalid:4433", nullptr, nullptr,
         "DNS resolution failed for 'no-such-host.invalid': "},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = parse(c.url);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
            EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->host, c.host);
        if (c.endpoint) {
            std::string text = r->endpoint.address().to_string();
            if (r->endpoint.address().is_v6()) {
                text = "[" + text + "]";
            }
            EXPECT_EQ(text + ":" + std::to_string(r->endpoint.port()), c.endpoint);
        } else {
            EXPECT_TRUE(r->endpoint.address().is_loopback());
            EXPECT_EQ(r->endpoint.port(), 65535);
        }
    }
}

// An address literal needs no resolver: it is split without one.
TEST(QuicUrl, AnAddressLiteralComesBackWithoutResolving) {
    const auto split = split_quic_url("quic://192.0.2.7:4433");
    ASSERT_TRUE(split.ok());
    ASSERT_TRUE(std::holds_alternative<RelayAddress>(*split));
    const auto named = split_quic_url("quic://relay.example:4433");
    ASSERT_TRUE(named.ok());
    ASSERT_TRUE(std::holds_alternative<HostAndPort>(*named));
    EXPECT_EQ(std::get<HostAndPort>(*named).host, "relay.example");
    EXPECT_EQ(std::get<HostAndPort>(*named).port, 4433);
}

}  // namespace
}  // namespace bookglass::relay
