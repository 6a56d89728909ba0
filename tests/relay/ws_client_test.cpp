// The pure part of the WebSocket relay client: the URL a connection opens.
#include "relay/ws_client.hpp"

#include <gtest/gtest.h>

namespace bookglass {
namespace {

TEST(WsConnectionUrl, AddsTheKeyAsAQueryParameter) {
    const struct {
        const char* name;
        const char* url;
        // Unset and empty differ: std::nullopt leaves the URL as it is, even with an api_key of
        // its own, while "" still appends "api_key=". A given key takes the place of the URL's.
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
        EXPECT_EQ(ws_client::connection_url(c.url, c.key), c.expected);
    }
}

}  // namespace
}  // namespace bookglass
