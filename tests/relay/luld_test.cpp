// The LULD feed's pure parts: the endpoint derived from the relay URL, the subscribe request,
// and what each text message of the endpoint means.
#include "relay/luld.hpp"

#include <gtest/gtest.h>

namespace bookglass::luld {
namespace {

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
    EXPECT_EQ(subscribe_request("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(subscribe_request("A\"B\\C"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
    EXPECT_EQ(pong_request, R"({"action":"pong"})");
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
        const auto message = parse_message(c.text);
        if (c.band) {
            const auto* band = std::get_if<LuldUpdate>(&message);
            ASSERT_NE(band, nullptr);
            EXPECT_EQ(band->limit_up, c.band->limit_up);
            EXPECT_EQ(band->limit_down, c.band->limit_down);
        } else if (c.ping) {
            EXPECT_TRUE(std::holds_alternative<Ping>(message));
        } else {
            EXPECT_TRUE(std::holds_alternative<Ignored>(message));
        }
    }
}

}  // namespace
}  // namespace bookglass::luld
