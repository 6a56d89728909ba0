// The QUIC TCP tunnel on loopback: TCP clients of the tunnel's listener, the simulator's tunnel
// endpoint as the relay, and a small TCP server behind it as the backend. Every wait has a
// deadline that fails the test.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/tunnel_client.hpp"
#include "sim/cert.hpp"
#include "sim/sim.hpp"
#include "sim/tunnel_server.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using simtest::LogLines;
using simtest::wait_until;

constexpr auto deadline = 30s;

// ---- the backend behind the relay ----

using Behaviour = std::function<asio::awaitable<void>(tcp::socket)>;

// Sends back what it reads; its end of data ends the echo.
asio::awaitable<void> echo(tcp::socket socket) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        auto [write_ec, written] = co_await asio::async_write(
            socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_ec) {
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Speaks first and finishes, then reads whatever comes until the client finishes.
Behaviour greet_then_listen(std::string greeting) {
    return [greeting](tcp::socket socket) -> asio::awaitable<void> {
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(greeting),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) {
            co_return;
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::vector<std::uint8_t> buffer(8192);
        for (;;) {
            auto [read_ec, n] = co_await socket.async_read_some(
                asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (read_ec) {
                break;
            }
        }
    };
}

asio::awaitable<void> serve_backend(tcp::acceptor acceptor, Behaviour behaviour) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        net::spawn_logged(ex, behaviour(std::move(socket)), "test backend");
    }
}

std::uint16_t start_backend(const asio::any_io_executor& ex, Behaviour behaviour) {
    tcp::acceptor acceptor{ex, tcp::endpoint{asio::ip::address_v4::loopback(), 0}};
    const auto port = acceptor.local_endpoint().port();
    net::spawn_logged(ex, serve_backend(std::move(acceptor), std::move(behaviour)), "backend");
    return port;
}

// ---- TCP clients of the tunnel ----

asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
    std::string received;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        received.append(buffer.data(), n);
        if (ec) {
            co_return received;
        }
    }
}

asio::awaitable<void> write_and_finish(tcp::socket& socket, const std::string& bytes) {
    // One write per 64 KiB, as a client streaming its data does.
    for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
        const auto n = std::min<std::size_t>(64 * 1024, bytes.size() - at);
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, n),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) {
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends `out` and finishes while reading until the end of data; with `read_first` it reads to
// the end before sending. What it received.
asio::awaitable<std::optional<std::string>> talk_on(std::shared_ptr<tcp::socket> client,
                                                    std::string out,
                                                    bool read_first) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = *client;
    if (read_first) {
        auto reading = read_to_end(socket);
        auto received = co_await std::move(reading);
        auto writing = write_and_finish(socket, out);
        co_await std::move(writing);
        co_return received;
    }
    auto writing = write_and_finish(socket, out);
    auto reading = read_to_end(socket);
    auto both = std::move(writing) && std::move(reading);
    co_return co_await std::move(both);
}

// The same on a new connection to `port`; nothing when it cannot connect.
asio::awaitable<std::optional<std::string>> talk_task(std::uint16_t port,
                                                      std::string out,
                                                      bool read_first) {
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    const tcp::endpoint to{asio::ip::address_v4::loopback(), port};
    auto [ec] = co_await socket->async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::nullopt;
    }
    auto talking = talk_on(socket, std::move(out), read_first);
    co_return co_await std::move(talking);
}

// Connects and sees one echo of `hello` come back, keeping the connection open.
asio::awaitable<std::shared_ptr<tcp::socket>> hello_task(std::uint16_t port, std::string hello) {
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    const tcp::endpoint to{asio::ip::address_v4::loopback(), port};
    auto [ec] = co_await socket->async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return nullptr;
    }
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(hello),
                                                          asio::as_tuple(asio::use_awaitable));
    std::string back(hello.size(), '\0');
    auto [read_ec, read] =
        co_await asio::async_read(*socket, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
    (void)written;
    (void)read;
    co_return write_ec || read_ec || back != hello ? nullptr : socket;
}

using Talk = std::future<std::optional<std::string>>;

Talk start_talk(const asio::any_io_executor& ex,
                std::uint16_t port,
                std::string out,
                bool read_first = false) {
    return asio::co_spawn(ex, talk_task(port, std::move(out), read_first), asio::use_future);
}

// The received bytes; a missed deadline fails the test.
std::optional<std::string> finish(Talk& talk) {
    if (talk.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the TCP client did not finish in time";
        return std::nullopt;
    }
    return talk.get();
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen{seed};
    std::string bytes(n, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(gen());
    }
    return bytes;
}

// ---- a client in another process ----

// What a TCP client in a child process saw: its connection's source port and every byte it
// received until the connection ended.
struct ForeignClient {
    std::uint16_t port = 0;
    std::string received;
};

// The child's side: connect, report the source port, send `hello` and finish, then pass on
// what arrives until the end. Only async-signal-safe calls: the parent has threads.
[[noreturn]] void run_foreign_client(int report, std::uint16_t port, const std::string& hello) {
    ::alarm(30);  // a child that hangs dies instead of holding the test up
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::_exit(1);
    }
    sockaddr_in self{};
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    const std::uint16_t source = ntohs(self.sin_port);
    (void)!::write(report, &source, sizeof source);
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        (void)!::write(report, buffer, static_cast<std::size_t>(n));
    }
    ::_exit(0);
}

// Runs such a client in a child process to its end; nothing when it could not connect.
std::optional<ForeignClient> connect_from_another_process(std::uint16_t port,
                                                          const std::string& hello) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        run_foreign_client(report[1], port, hello);
    }
    ::close(report[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0 || out.size() < sizeof(std::uint16_t)) {
        return std::nullopt;
    }
    ForeignClient seen;
    std::memcpy(&seen.port, out.data(), sizeof seen.port);
    seen.received = out.substr(sizeof seen.port);
    return seen;
}

// ---- the fixture ----

class Tunnel : public ::testing::Test {
protected:
    Tunnel() {
        auto [tx, rx] = net::make_watch(false);
        shutdown_.emplace(std::move(tx));
        shutdown_rx_ = std::move(rx);
    }

    // The relay: the simulator's tunnel endpoint, trusted through SSL_CERT_FILE.
    void start_relay(sim::TunnelServerOptions options) {
        auto certs = sim::generate_certificates("IP:127.0.0.1,IP:::1");
        ASSERT_TRUE(certs.ok()) << certs.error().report();
        options.certificates = &*certs;
        auto server = sim::TunnelServer::listen(servers_, options);
        ASSERT_TRUE(server.ok()) << server.error().report();
        relay_ = std::move(*server);
        trust(certs->ca_pem);
    }

    void trust(const std::string& ca_pem) {
        ca_file_ = ::testing::TempDir() + "tunnel-test-ca.pem";
        FILE* f = std::fopen(ca_file_.c_str(), "w");
        std::fputs(ca_pem.c_str(), f);
        std::fclose(f);
        trust_.emplace(ca_file_);
    }

    // The tunnel's listener port, or 0 after a failed start (the test has failed then).
    std::uint16_t start_tunnel(const std::string& url) {
        relay::detail::TunnelSettings settings{.url = url, .api_key = "k\"ey", .service = "ibkr"};
        settings.quic.handshake_timeout = 2000ms;
        auto bound = relay::detail::start_tunnel(tunnel_ex_, settings, *shutdown_rx_);
        EXPECT_TRUE(bound.ok()) << bound.error().report();
        return bound.ok() ? bound->port() : 0;
    }

    std::string backend_target(Behaviour behaviour) {
        return fmt::format("127.0.0.1:{}", start_backend(servers_, std::move(behaviour)));
    }

    // The one "Tunnel closed" line, once it is there.
    std::string closed_line() {
        EXPECT_TRUE(wait_until([&] { return log_.contains("Tunnel closed: "); }));
        const auto lines = log_.matching("Tunnel closed: ");
        return lines.empty() ? "" : lines.front();
    }

    LogLines log_;
    net::Runtime runtime_{2};
    // The tunnel's own worker; servers and clients run on the other.
    asio::any_io_executor tunnel_ex_ = runtime_.worker(0);
    asio::any_io_executor servers_ = runtime_.worker(1);
    std::optional<net::WatchSender> shutdown_;
    std::optional<net::WatchReceiver> shutdown_rx_;
    std::string ca_file_;
    std::optional<simtest::TrustFile> trust_;
    std::unique_ptr<sim::TunnelServer> relay_;
};

TEST_F(Tunnel, TwoConnectionsAtOnceShareOneAuthenticatedQuicConnection) {
    start_relay({.target = backend_target(echo)});
    const auto port = start_tunnel(relay_->url());
    auto first = start_talk(servers_, port, "first");
    auto second = start_talk(servers_, port, "second");
    EXPECT_EQ(finish(first), "first");
    EXPECT_EQ(finish(second), "second");
    EXPECT_EQ(relay_->stats().accepted, 1u);
    EXPECT_EQ(relay_->stats().streams, 2u);
    std::lock_guard lock{relay_->stats().mutex};
    EXPECT_EQ(relay_->stats().requests,
              (std::vector<std::string>{R"({"action":"auth","api_key":"k\"ey"})",
                                        R"({"service":"ibkr"})", R"({"service":"ibkr"})"}));
}

TEST_F(Tunnel, TenMegabytesEachWayArriveByteExact) {
    start_relay({.target = backend_target(echo)});
    const auto port = start_tunnel(relay_->url());
    const auto sent = random_bytes(10 * 1024 * 1024, 11);
    auto talk = start_talk(servers_, port, sent);
    const auto received = finish(talk);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->size(), sent.size());
    EXPECT_TRUE(*received == sent);
    EXPECT_NE(closed_line().find("(tcp->quic: Ok(10485760), quic->tcp: Ok(10485760))"),
              std::string::npos);
}

// Either side may finish first; the other keeps sending, and the line shows both counts.
TEST_F(Tunnel, HalfCloseEitherWayShowsBothByteCounts) {
    start_relay({.target = backend_target(greet_then_listen(std::string(300, 'g')))});
    const auto port = start_tunnel(relay_->url());
    auto talk = start_talk(servers_, port, std::string(700, 'c'), true);
    EXPECT_EQ(finish(talk), std::string(300, 'g'));
    const auto line = closed_line();
    EXPECT_NE(line.find("DEBUG bookglass::tunnel_client: Tunnel closed: 127.0.0.1:"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("(tcp->quic: Ok(700), quic->tcp: Ok(300))"), std::string::npos) << line;
}

TEST_F(Tunnel, TheClientFinishingFirstFinishesTheStream) {
    start_relay({.target = backend_target(echo)});
    const auto port = start_tunnel(relay_->url());
    auto talk = start_talk(servers_, port, std::string(1000, 'c'));
    EXPECT_EQ(finish(talk), std::string(1000, 'c'));
    EXPECT_NE(closed_line().find("(tcp->quic: Ok(1000), quic->tcp: Ok(1000))"), std::string::npos);
}

// The simulator as the relay: after it closes the QUIC connection, a later TCP connection
// notices, says so, and authenticates on a new connection.
// The relay closes the connection on demand, or by itself after the first forwarding.
TEST_F(Tunnel, ARelayThatClosedTheConnectionIsConnectedAgain) {
    const auto target = backend_target(echo);
    for (const std::uint64_t close_after_streams : {0, 1}) {
        SCOPED_TRACE(close_after_streams);
        LogLines log;
        auto simulator = sim::Simulator::start(
            servers_, sim::Options{.quic = false,
                                   .tunnel = true,
                                   .tunnel_target = target,
                                   .tunnel_close_after_streams = close_after_streams});
        ASSERT_TRUE(simulator.ok()) << simulator.error().report();
        auto& s = **simulator;
        trust_.emplace(s.ca_file());
        const auto port = start_tunnel(s.tunnel_url());
        auto before = start_talk(servers_, port, "before");
        ASSERT_EQ(finish(before), "before");
        if (close_after_streams == 0) {
            s.close_tunnel_connections();
        }
        ASSERT_TRUE(wait_until([&] { return s.tunnel_stats().connections == 0; }));
        // The relay's close may still be on its way when the next connection arrives; a few
        // tries.
        EXPECT_TRUE(wait_until(
            [&] {
                auto after = start_talk(servers_, port, "after");
                return finish(after) == "after";
            },
            10s));
        EXPECT_EQ(log.matching("INFO bookglass::tunnel_client: Tunnel QUIC connection lost, "
                               "reconnecting...")
                      .size(),
                  1u);
        EXPECT_EQ(s.tunnel_stats().authenticated, 2u);
        EXPECT_EQ(log.matching("Tunnel authenticated with quic://127.0.0.1:").size(), 2u);
        shutdown_->send(true);
        auto [tx, rx] = net::make_watch(false);
        shutdown_.emplace(std::move(tx));
        shutdown_rx_ = std::move(rx);
    }
}

TEST_F(Tunnel, ShutdownStopsListeningAndClosesTheConnectionWithShutdown) {
    start_relay({.target = backend_target(echo)});
    const auto port = start_tunnel(relay_->url());
    auto before = start_talk(servers_, port, "before");
    ASSERT_EQ(finish(before), "before");
    shutdown_->send(false);
    auto still = start_talk(servers_, port, "still");
    EXPECT_EQ(finish(still), "still");
    shutdown_->send(true);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock{relay_->stats().mutex};
        return !relay_->stats().closes.empty();
    }));
    std::lock_guard lock{relay_->stats().mutex};
    EXPECT_EQ(relay_->stats().closes,
              std::vector<std::string>{"Connection closed by peer (code 0): shutdown"});
    EXPECT_TRUE(log_.contains("INFO bookglass::tunnel_client: Tunnel accept loop shutting down"));
    auto refused = start_talk(servers_, port, "late");
    EXPECT_EQ(finish(refused), std::nullopt);
}

// Our QUIC layer binds [::]:0 for an IPv6 relay, so an IPv6 literal reaches one; with nothing
// listening there, each forwarding ends with the connection's error.
TEST_F(Tunnel, AnIpv6RelayIsReachedAndAMissingOneEndsEachForwarding) {
    start_relay({.bind_address = "::1", .target = backend_target(echo)});
    EXPECT_EQ(relay_->url().rfind("quic://[::1]:", 0), 0u);
    const auto port = start_tunnel(relay_->url());
    auto reached = start_talk(servers_, port, "v6");
    EXPECT_EQ(finish(reached), "v6");

    std::uint16_t silent = 0;
    {
        asio::ip::udp::socket probe{servers_, {asio::ip::make_address("::1"), 0}};
        silent = probe.local_endpoint().port();
    }
    const auto missing = start_tunnel(fmt::format("quic://[::1]:{}", silent));
    auto talk = start_talk(servers_, missing, "nobody");
    EXPECT_EQ(finish(talk), "");
    EXPECT_TRUE(wait_until(
        [&] {
            return log_.contains("WARN bookglass::tunnel_client: Tunnel session from 127.0.0.1:");
        },
        10s));
    const auto warning = log_.matching("Tunnel session from");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_NE(warning[0].find(" ended: "), std::string::npos);
}

// Only this process's own connections are carried: one from another process (another local
// user's, say) is closed unread, never reaching the relay, and named in a WARN; ours still is.
TEST_F(Tunnel, AConnectionFromAnotherProcessIsRefusedAndOursStillCarried) {
    start_relay({.target = backend_target(echo)});
    const auto port = start_tunnel(relay_->url());
    const auto foreign = connect_from_another_process(port, "not yours");
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->received, "");
    const auto warning = fmt::format(
        "WARN bookglass::tunnel_client: Tunnel refused a connection from 127.0.0.1:{}: it was not "
        "made by this program",
        foreign->port);
    EXPECT_TRUE(wait_until([&] { return log_.contains(warning); })) << warning;
    EXPECT_EQ(relay_->stats().accepted, 0u);

    auto ours = start_talk(servers_, port, "ours");
    EXPECT_EQ(finish(ours), "ours");
    EXPECT_EQ(relay_->stats().accepted, 1u);
    EXPECT_EQ(relay_->stats().streams, 1u);
    EXPECT_EQ(log_.matching("Tunnel refused").size(), 1u);
}

// The relay's answer lines: at most 4096 bytes, the auth answer must hold "ok" and the service
// answer "connected", each with its quotes.
TEST_F(Tunnel, AnswerLinesAreCheckedAsWritten) {
    const std::string ok_4096 = R"({"status":"ok","pad":")" + std::string(4096 - 24, 'x') + "\"}";

    const struct {
        const char* name;
        sim::TunnelServerOptions relay;
        std::string ended;  // the WARN's message; empty when the echo must come back
    } cases[] = {
        {"4096-byte auth answer", {.auth_reply = ok_4096}, ""},
        {"4097-byte auth answer", {.auth_reply = ok_4096 + " "}, "Response too large"},
        {"4097-byte service answer",
         {.service_reply = std::string(4097, 'c')},
         "Response too large"},
        {"ok without quotes", {.auth_reply = "ok"}, "Tunnel auth failed: ok"},
        {"refused key",
         {.refuse_auth = true},
         R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"},
        {"connected without quotes",
         {.service_reply = "{status: connected}"},
         "Tunnel handshake failed: {status: connected}"},
        {"refused service",
         {.refuse_service = true},
         R"(Tunnel handshake failed: {"status":"error","message":"unknown service"})"},
        {"bad UTF-8", {.auth_reply = "\"ok\" \xff"}, "invalid utf-8 sequence from index 5"},
    };

    const auto target = backend_target(echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = c.relay;
        options.target = target;
        start_relay(options);
        const auto port = start_tunnel(relay_->url());
        auto talk = start_talk(servers_, port, "hello");
        EXPECT_EQ(finish(talk), c.ended.empty() ? "hello" : "");
        if (!c.ended.empty()) {
            const auto expected = " ended: " + c.ended;
            EXPECT_TRUE(wait_until([&] {
                const auto lines = log_.matching("WARN bookglass::tunnel_client: Tunnel session");
                return !lines.empty() && lines.back().ends_with(expected);
            })) << expected;
        }
        shutdown_->send(true);
        shutdown_.reset();
        auto [tx, rx] = net::make_watch(false);
        shutdown_.emplace(std::move(tx));
        shutdown_rx_ = std::move(rx);
        relay_.reset();
    }
}

// A stream the relay resets mid-copy ends its own forwarding (the copy to TCP reports the reset,
// the TCP client is closed); another forwarding on the same connection goes on.
TEST_F(Tunnel, AResetStreamEndsOnlyItsOwnForwarding) {
    start_relay({.target = backend_target(echo), .reset_stream = 2});
    const auto port = start_tunnel(relay_->url());
    // The keeper's stream is the first, echoing before the second arrives.
    auto opening = asio::co_spawn(servers_, hello_task(port, "keep"), asio::use_future);
    ASSERT_EQ(opening.wait_for(deadline), std::future_status::ready);
    const auto keeper = opening.get();
    ASSERT_TRUE(keeper);
    auto reset = start_talk(servers_, port, random_bytes(1024 * 1024, 3));
    const auto received = finish(reset);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, "");
    const auto line = closed_line();
    EXPECT_NE(line.find("quic->tcp: Err(Stream reset by peer (code "), std::string::npos) << line;
    EXPECT_TRUE(log_.matching("WARN").empty());
    auto kept = asio::co_spawn(servers_, talk_on(keeper, "more", false), asio::use_future);
    EXPECT_EQ(finish(kept), "more");
    auto after = start_talk(servers_, port, "after");
    EXPECT_EQ(finish(after), "after");
    EXPECT_EQ(relay_->stats().accepted, 1u);
}

}  // namespace
}  // namespace bookglass
