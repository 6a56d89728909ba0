#include "relay/quic_url.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bookglass::quic_client {
namespace {

namespace asio = boost::asio;

Result<RelayAddress> parse(const std::string& url) {
    asio::io_context io;
    std::optional<Result<RelayAddress>> out;
    const auto task = [&]() -> asio::awaitable<void> {
        auto parsing = parse_quic_url(url);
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
}  // namespace bookglass::quic_client
