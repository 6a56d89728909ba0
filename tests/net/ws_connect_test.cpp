// The pure parts of opening a relay WebSocket: reading the URL and adding the API key.
#include "net/ws_connect.hpp"

#include <gtest/gtest.h>

namespace bookglass::net {
namespace {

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

}  // namespace
}  // namespace bookglass::net
