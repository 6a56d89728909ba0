// The QUIC layer against itself on loopback: a QuicServer and a client on one worker, real
// sockets, certificates from the simulator's generator.
#include "net/quic.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "net/runtime.hpp"
#include "sim/cert.hpp"

// g++ 12 inlines Asio's recycling coroutine-frame allocator into the scenarios below and then
// takes its aligned_alloc / frame operator delete pairing for a mismatch (as in
// relay/l2_dispatch.cpp). The pairing is Asio's own and correct; only the report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace bookglass::net {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// GoogleTest's ASSERT_* return from the function, which a coroutine cannot: this one fails the
// test and ends the coroutine.
#define BOOKGLASS_CO_ASSERT(cond, ...)                                          \
    do {                                                                        \
        if (!(cond)) {                                                          \
            ADD_FAILURE() << "Expected: " #cond " " __VA_OPT__(<<) __VA_ARGS__; \
            co_return;                                                          \
        }                                                                       \
    } while (false)

// Server and client share this name by default; the handshake test overrides the client's to
// provoke a refusal.
constexpr const char* alpn = "vantrel-l2";
// Bounds a whole scenario, including the hundred thousand streams, so it limits a stall and does
// not measure speed.
constexpr auto test_deadline = 120s;

struct Certs {
    sim::Certificates ours;
    std::string ca_file;        // trusts `ours`
    std::string other_ca_file;  // a CA that signed nothing we serve
};

// Generated on first use and then shared by the tests of this process. The CA certificates go to
// files because the client takes its roots by path, while the server takes its own certificate and
// key as text.
const Certs& certs() {
    static const Certs c = [] {
        Certs made;
        auto ours = sim::generate_certificates("DNS:localhost,IP:127.0.0.1");
        auto other = sim::generate_certificates("DNS:localhost");
        EXPECT_TRUE(ours.ok() && other.ok());
        made.ours = *ours;
        const auto dir = std::filesystem::temp_directory_path();
        // The process id in the names keeps test processes that run side by side from overwriting
        // each other's files.
        const auto pid = std::to_string(::getpid());
        made.ca_file = (dir / ("bookglass-quic-ca-" + pid + ".pem")).string();
        made.other_ca_file = (dir / ("bookglass-quic-other-ca-" + pid + ".pem")).string();
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before a client opens it.
        std::ofstream{made.ca_file} << ours->ca_pem;
        std::ofstream{made.other_ca_file} << other->ca_pem;
        return made;
    }();
    return c;
}

QuicOptions test_options() {
    QuicOptions o;
    o.datagram_queue = 16384;  // the datagram test never fills it
    return o;
}

std::unique_ptr<QuicServer> make_server(const asio::any_io_executor& ex,
                                        QuicOptions options = test_options()) {
    QuicServerConfig config;
    // Port 0 lets the system pick a free port. The real one is known only after the bind, which is
    // why client_config() asks the server for its endpoint.
    config.bind = udp::endpoint{asio::ip::make_address("127.0.0.1"), 0};
    config.cert_pem = certs().ours.server_cert_pem;
    config.key_pem = certs().ours.server_key_pem;
    config.alpns = {alpn};
    config.options = options;
    auto server = quic_server(ex, std::move(config));
    EXPECT_TRUE(server.ok()) << server.error().one_line();
    return std::move(*server);
}

QuicClientConfig client_config(const QuicServer& server, QuicOptions options = test_options()) {
    QuicClientConfig config;
    // The server must already exist at this point, since its port is not known beforehand.
    config.remote = server.local_endpoint();
    config.host = "localhost";
    config.alpn = alpn;
    config.trust_file = certs().ca_file;
    config.options = options;
    return config;
}

// Runs `scenario` on one worker (client and server share it) and waits for it, bounded.
void run(std::function<asio::awaitable<void>(asio::any_io_executor)> scenario) {
    // With one worker, client and server code take turns and switch only where a co_await
    // suspends. The scenarios rely on that when they share locals between tasks without locks.
    Runtime rt{1};
    const auto ex = rt.executor();
    // A scenario's captures live in the function object, which is a parameter of run() and so
    // outlasts the coroutine it creates here.
    auto done = asio::co_spawn(ex, scenario(ex), asio::use_future);
    ASSERT_EQ(done.wait_for(test_deadline), std::future_status::ready) << "scenario stalled";
    // Rethrows what escaped from the scenario, so that an exception fails the test instead of
    // vanishing.
    done.get();
}

// A task started now on `ex`, to be joined later from a coroutine on the same executor.
// (co_spawn with use_awaitable would only start it when awaited.)
class Task {
public:
    Task(const asio::any_io_executor& ex, asio::awaitable<void> body)
        : state_(std::make_shared<State>(ex)) {
        // The completion handler holds its own reference to the state, so it can finish even when
        // the Task object is already gone.
        asio::co_spawn(ex, std::move(body), [s = state_](std::exception_ptr e) {
            if (e) {
                ADD_FAILURE() << "task threw";
            }
            // The flag is set before the timer is cancelled, so a joiner woken by the cancel finds
            // it true and leaves its loop.
            s->done = true;
            s->timer.cancel();
        });
    }

    // Waits on a timer that does not expire by itself, so it is the cancel in the completion
    // handler that ends the wait. If the body finished earlier, the flag is already set and
    // nothing is awaited. No wake-up can slip in between the check and the wait, because both run
    // on the same single worker as the handler.
    asio::awaitable<void> join() {
        auto s = state_;
        while (!s->done) {
            // The cancel arrives as an error code; as_tuple returns it as a value, where plain
            // use_awaitable would throw.
            co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex)
            : timer(ex, asio::steady_timer::time_point::max()) {}

        bool done = false;
        asio::steady_timer timer;
    };

    std::shared_ptr<State> state_;
};

// Makes bytes that reveal lost, repeated or swapped pieces. i * 31 alone repeats after 256 bytes,
// and the i / 251 term shifts the later rounds. With seed 1, byte 0 is 1, byte 256 is 2 and byte
// 8192 is 33, so two 8 KiB blocks in the wrong order do not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
    }
    return bytes;
}

// Collects bytes until the peer finishes its direction of the stream. A read error is recorded as
// a test failure and also ends the loop, so the caller then gets what had arrived so far.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(QuicStream& stream) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> chunk(8192);
    for (;;) {
        auto n = co_await stream.read_some(chunk);
        EXPECT_TRUE(n.ok()) << n.error().one_line();
        // A successful read of 0 bytes means the end of the stream, not that nothing is there yet.
        if (!n || *n == 0) {
            co_return all;
        }
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Where the client's trusted roots come from: the config's file, or SSL_CERT_FILE when the
// config names none.
enum class Trust { OurCa, OtherCa, OurCaFromEnvironment, OtherCaFromEnvironment };

TEST(Quic, HandshakeChecksAlpnChainAndName) {
    const struct {
        const char* name;
        const char* host;
        const char* alpn;
        Trust trust;
        // The expected text is a part of the message, not the whole of it.
        const char* error;  // null: the handshake succeeds
    } cases[] = {
        {"host name", "localhost", alpn, Trust::OurCa, nullptr},
        {"IP identity", "127.0.0.1", alpn, Trust::OurCa, nullptr},
        {"roots from SSL_CERT_FILE", "localhost", alpn, Trust::OurCaFromEnvironment, nullptr},
        {"ALPN not offered by the server", "localhost", "vantrel-tunnel", Trust::OurCa,
         "QUIC handshake failed: Connection closed by peer: TLS alert 120"},
        {"untrusted certificate", "localhost", alpn, Trust::OtherCa,
         "QUIC handshake failed: certificate verification failed"},
        {"untrusted by SSL_CERT_FILE", "localhost", alpn, Trust::OtherCaFromEnvironment,
         "QUIC handshake failed: certificate verification failed"},
        {"wrong host name", "relay.example", alpn, Trust::OurCa,
         "QUIC handshake failed: certificate verification failed"},
    };

    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied because the setenv() calls below may invalidate the pointer that getenv() returned.
    const std::string saved_value = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool other = c.trust == Trust::OtherCa || c.trust == Trust::OtherCaFromEnvironment;
        const auto& file = other ? certs().other_ca_file : certs().ca_file;
        const bool from_environment =
            c.trust == Trust::OurCaFromEnvironment || c.trust == Trust::OtherCaFromEnvironment;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        // The variable is set before run() creates the worker for this case, so the client reads
        // the value meant for it.
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto server = make_server(ex);
            auto config = client_config(*server);
            config.host = c.host;
            config.alpn = c.alpn;
            // The empty path makes the client fall back to SSL_CERT_FILE.
            config.trust_file = from_environment ? "" : file;
            auto conn = co_await quic_connect(config);
            if (c.error == nullptr) {
                BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
                // Both ends must report the negotiated protocol, so it is compared here and again
                // on the accepted connection.
                EXPECT_EQ((*conn)->alpn(), alpn);
                auto accepted = co_await server->accept();
                BOOKGLASS_CO_ASSERT(accepted.ok(), accepted.error().one_line());
                EXPECT_EQ((*accepted)->alpn(), alpn);
            } else {
                BOOKGLASS_CO_ASSERT(!(conn.ok()));
                // The refusals come from different sides: an unknown ALPN is turned down by the
                // server and reaches the client as a TLS alert, while a bad chain or name is
                // rejected by the client's own verification.
                EXPECT_NE(conn.error().message().find(c.error), std::string::npos)
                    << conn.error().message();
            }
        });
    }
    // Unsetting and setting to an empty string are different states, so the variable is put back
    // to whichever it had.
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

TEST(Quic, MegabyteOnABidirectionalStreamBothWaysByteExact) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        // 1 << 20 is 1,048,576 bytes, exactly 128 pieces of 8192. The write loop below depends on
        // this, since it takes a full piece each time without checking what is left.
        const auto up = pattern(1 << 20, 1);
        // A different seed for the way down, so data echoed back by mistake would not pass for the
        // reply.
        const auto down = pattern(1 << 20, 7);
        // The coroutine reaches its captures through this lambda object. It therefore needs to be
        // a named local that outlives the task, and not a temporary passed straight to Task.
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            BOOKGLASS_CO_ASSERT(conn.ok());
            auto stream = co_await (*conn)->accept_stream();
            BOOKGLASS_CO_ASSERT(stream.ok());
            EXPECT_TRUE(stream->is_bidirectional());
            // Returns once the client has finished its direction, so the reply starts only after
            // the complete upload.
            const auto got = co_await read_to_end(*stream);
            EXPECT_TRUE(got == up) << "server received " << got.size() << " bytes";
            auto written = co_await stream->write(down);
            EXPECT_TRUE(written.ok());
            auto finished_down = co_await stream->finish();
            EXPECT_TRUE(finished_down.ok());
            // Stay until the client has read everything and closes.
            auto more = co_await (*conn)->accept_stream();
            // The failure is the expected result: the client opens no second stream, and its close
            // ends this wait.
            EXPECT_FALSE(more.ok());
        };
        // Started before the client connects, so the server side is ready to run whenever the
        // client suspends.
        Task served{ex, serve()};

        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        auto stream = co_await (*conn)->open_bidi_stream();
        BOOKGLASS_CO_ASSERT(stream.ok());
        // 8 KiB writes, as the tunnel copies.
        for (std::size_t off = 0; off < up.size(); off += 8192) {
            const std::span<const std::uint8_t> piece{up.data() + off, 8192};
            auto written = co_await stream->write(piece);
            BOOKGLASS_CO_ASSERT(written.ok(), written.error().one_line());
        }
        // Ends the client's sending direction but leaves the other one open. Without it the server
        // would go on reading and both sides would wait for each other.
        auto finished_up = co_await stream->finish();
        BOOKGLASS_CO_ASSERT(finished_up.ok(), finished_up.error().one_line());
        const auto got = co_await read_to_end(*stream);
        EXPECT_TRUE(got == down) << "client received " << got.size() << " bytes";
        // The server task is parked in accept_stream() at this point, so the close has to come
        // before the join or the join would not return.
        co_await (*conn)->close(0, "shutdown");
        // The task refers to locals of this coroutine, so they must not go away before it has
        // finished.
        co_await served.join();
    });
}

TEST(Quic, TenThousandDatagramsArriveOrAreCounted) {
    // Static, so that the lambda without captures can use it in any way, including by reference.
    static constexpr std::uint32_t count = 10'000;
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            BOOKGLASS_CO_ASSERT(conn.ok());
            std::vector<std::uint8_t> d(100, 0xab);
            for (std::uint32_t i = 0; i < count; ++i) {
                // The sequence number goes into the first four bytes, highest byte first: 258
                // becomes 0, 0, 1, 2. The remaining 96 bytes stay at 0xab.
                d[0] = static_cast<std::uint8_t>(i >> 24);
                d[1] = static_cast<std::uint8_t>(i >> 16);
                d[2] = static_cast<std::uint8_t>(i >> 8);
                d[3] = static_cast<std::uint8_t>(i);
                // Awaited one by one because the same buffer is overwritten for the next number.
                auto sent = co_await (*conn)->send_datagram(d);
                BOOKGLASS_CO_ASSERT(sent.ok(), sent.error().one_line());
            }
            // A stream after the last datagram marks the end.
            auto end = co_await (*conn)->open_uni_stream();
            BOOKGLASS_CO_ASSERT(end.ok());
            const std::string_view end_text = "end";
            auto wrote_end = co_await end->write(end_text);
            EXPECT_TRUE(wrote_end.ok());
            auto finished_end = co_await end->finish();
            EXPECT_TRUE(finished_end.ok());
            // Keeps the connection open on the server side until the client has counted everything
            // and closes.
            auto more = co_await (*conn)->accept_stream();
            EXPECT_FALSE(more.ok());
        };
        Task served{ex, serve()};

        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        std::vector<bool> seen(count, false);
        std::uint32_t received = 0;
        for (;;) {
            // Returns datagrams and streams through one call, so the loop sees the end marker in
            // the same sequence as the data.
            auto next = co_await (*conn)->next_incoming();
            BOOKGLASS_CO_ASSERT(next.ok(), next.error().one_line());
            if (std::holds_alternative<QuicStream>(*next)) {
                break;
            }
            const auto d = std::get<QuicDatagramView>(*next);
            BOOKGLASS_CO_ASSERT((d.size()) == (100u));
            // The bytes are widened to 32 unsigned bits before the shift; a plain byte would be
            // promoted to int, where the top one could reach the sign bit.
            const std::uint32_t i = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16)
                                    | (std::uint32_t{d[2]} << 8) | d[3];
            // Checked before the number is used as an index, since a damaged datagram could point
            // outside the vector.
            BOOKGLASS_CO_ASSERT((i) < (count));
            EXPECT_FALSE(seen[i]) << "datagram " << i << " twice";
            seen[i] = true;
            ++received;
        }
        // The queue has 16384 places for 10000 datagrams, so nothing should be dropped for lack of
        // room. With this at zero, the next check demands that every datagram was received.
        EXPECT_EQ((*conn)->dropped_datagrams(), 0u);
        EXPECT_EQ(received + (*conn)->dropped_datagrams(), count);
        co_await (*conn)->close(0, "shutdown");
        co_await served.join();
    });
}

TEST(Quic, HundredThousandShortUniStreamsOnOneConnection) {
    static constexpr std::uint32_t count = 100'000;
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            BOOKGLASS_CO_ASSERT(conn.ok());
            for (std::uint32_t i = 0; i < count; ++i) {
                // Opening waits for the client to release earlier streams.
                auto s = co_await (*conn)->open_uni_stream();
                BOOKGLASS_CO_ASSERT(s.ok(), s.error().one_line());
                // Each stream carries its own number, so the client can notice a lost, repeated or
                // reordered stream and not just a wrong count.
                const std::uint8_t msg[4] = {
                    static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
                auto wrote = co_await s->write(msg);
                BOOKGLASS_CO_ASSERT(wrote.ok(), wrote.error().one_line());
                // The streams have no other end mark, and finishing them is part of what lets the
                // connection retire them and grant new ones.
                auto finished = co_await s->finish();
                BOOKGLASS_CO_ASSERT(finished.ok(), finished.error().one_line());
            }
            auto more = co_await (*conn)->accept_stream();
            EXPECT_FALSE(more.ok());
        };
        Task served{ex, serve()};

        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        for (std::uint32_t i = 0; i < count; ++i) {
            // The stream object lives for one round of the loop. Keeping the objects, in a vector
            // for example, would hold the streams and could leave the server waiting to open more.
            auto s = co_await (*conn)->accept_stream();
            BOOKGLASS_CO_ASSERT(s.ok(), s.error().one_line());
            std::uint8_t msg[4];
            auto read = co_await s->read_exact(msg);
            BOOKGLASS_CO_ASSERT(read.ok(), read.error().one_line());
            const std::uint32_t got = (std::uint32_t{msg[0]} << 24) | (std::uint32_t{msg[1]} << 16)
                                      | (std::uint32_t{msg[2]} << 8) | msg[3];
            // Holds only if streams are accepted in the order in which they were opened.
            BOOKGLASS_CO_ASSERT((got) == (i));
        }
        co_await (*conn)->close(0, "shutdown");
        co_await served.join();
    });
}

TEST(Quic, CloseCodeAndReasonReachThePeer) {
    // The same checks run in both directions, because accepted and connecting ends must report a
    // close alike.
    for (const bool server_closes : {true, false}) {
        SCOPED_TRACE(server_closes ? "server closes" : "client closes");
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto server = make_server(ex);
            auto conn = co_await quic_connect(client_config(*server));
            BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
            // No server task is needed here: the handshake completes by itself, and accept() then
            // hands over the connection.
            auto accepted = co_await server->accept();
            BOOKGLASS_CO_ASSERT(accepted.ok());
            // The first star opens the result and the second follows the pointer. The references
            // stay valid because accepted and conn live to the end of the scenario.
            auto& closer = server_closes ? **accepted : **conn;
            auto& peer = server_closes ? **conn : **accepted;
            co_await closer.close(7, "bye now");
            // The close reaches the peer as a failed wait, with code and reason in the message;
            // close_info() gives the same facts as separate fields.
            auto next = co_await peer.next_incoming();
            BOOKGLASS_CO_ASSERT(!(next.ok()));
            EXPECT_EQ(next.error().message(), "Connection closed by peer (code 7): bye now");
            const auto info = peer.close_info();
            BOOKGLASS_CO_ASSERT(info.has_value());
            EXPECT_EQ(info->kind, QuicCloseInfo::Kind::PeerApplication);
            EXPECT_EQ(info->code, 7u);
            EXPECT_EQ(info->reason, "bye now");
            // The side that closed keeps a record too, marked as its own doing and not as the
            // peer's.
            EXPECT_EQ(closer.close_info()->kind, QuicCloseInfo::Kind::Local);
        });
    }
}

TEST(Quic, VanishedPeerEndsTheConnectionByIdleTimeout) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto options = test_options();
        // The keep-alive interval is shorter than the timeout, so a live peer's answers would hold
        // the connection open. After the abort the client's probes go unanswered, and sending them
        // must not put the timeout off. Both ends get these options because QUIC applies the
        // smaller of the two announced idle timeouts.
        options.idle_timeout = 1s;
        options.keep_alive = 300ms;
        auto server = make_server(ex, options);
        auto conn = co_await quic_connect(client_config(*server, options));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        auto accepted = co_await server->accept();
        BOOKGLASS_CO_ASSERT(accepted.ok());
        server->abort();  // no CONNECTION_CLOSE: the host is simply gone
        // Nothing arrives any more, so this wait can end only through the client's own timer.
        auto next = co_await (*conn)->next_incoming();
        BOOKGLASS_CO_ASSERT(!(next.ok()));
        EXPECT_EQ(next.error().message(), "Connection idle timeout");
        EXPECT_EQ((*conn)->close_info()->kind, QuicCloseInfo::Kind::IdleTimeout);
    });
}

TEST(Quic, InterruptEndsAPendingHandshake) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A socket nobody serves: the handshake can only wait.
        udp::socket silent{ex, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
        // Filled in by hand because client_config() needs a QuicServer, and here there is just a
        // bare socket.
        QuicClientConfig config;
        config.remote = silent.local_endpoint();
        config.host = "localhost";
        config.alpn = alpn;
        config.trust_file = certs().ca_file;
        // Creates the connection without shaking hands, unlike quic_connect(), so the test has a
        // handle to interrupt while the handshake is pending.
        auto conn = quic_client(ex, config);
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        // Runs once handshake() below is parked.
        asio::post(ex, [c = *conn] { c->interrupt(); });
        auto done = co_await (*conn)->handshake();
        BOOKGLASS_CO_ASSERT(!(done.ok()));
        EXPECT_EQ(done.error().message(), "QUIC connection interrupted");
        // The state remains readable after the failed wait, so a caller can tell an interrupt from
        // a network error.
        EXPECT_TRUE((*conn)->interrupted());
    });
}

// A feed drains a gulp with try_next_datagram() and waits only when it runs dry. The server
// queues the datagrams before the stream, so they travel in the same or earlier packets: once
// the stream is accepted they are all queued.
TEST(Quic, TryNextDatagramTakesWhatIsQueuedWithoutWaitingUntilInterrupted) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        auto accepted = co_await server->accept();
        BOOKGLASS_CO_ASSERT(accepted.ok());
        // An empty result means that nothing is available now, and the call returns without
        // suspending.
        EXPECT_FALSE((*conn)->try_next_datagram().has_value());  // nothing queued yet
        for (std::uint8_t i = 1; i <= 3; ++i) {
            const std::vector<std::uint8_t> d(10, i);
            auto sent = co_await (*accepted)->send_datagram(d);
            BOOKGLASS_CO_ASSERT(sent.ok(), sent.error().one_line());
        }
        auto stream = co_await (*accepted)->open_uni_stream();
        BOOKGLASS_CO_ASSERT(stream.ok());
        // Finished without writing a byte: the arrival of the stream is the signal, so it needs no
        // content.
        auto finished = co_await stream->finish();
        BOOKGLASS_CO_ASSERT(finished.ok());
        // Waiting for the stream gives the worker a chance to take in the packets. It leaves the
        // datagrams queued, and the loop below counts on that.
        auto marker = co_await (*conn)->accept_stream();
        BOOKGLASS_CO_ASSERT(marker.ok(), marker.error().one_line());

        // Takes two of the three datagrams on purpose. The one with value 3 stays behind, so the
        // empty result after the interrupt cannot be explained by an empty queue.
        for (std::uint8_t i = 1; i <= 2; ++i) {
            const auto d = (*conn)->try_next_datagram();
            BOOKGLASS_CO_ASSERT(d.has_value());
            EXPECT_EQ(std::vector<std::uint8_t>(d->begin(), d->end()),
                      std::vector<std::uint8_t>(10, i));
        }
        // An interrupt wins over what is still queued; the waiting call reports it.
        (*conn)->interrupt();
        EXPECT_FALSE((*conn)->try_next_datagram().has_value());
        auto next = co_await (*conn)->next_incoming();
        BOOKGLASS_CO_ASSERT(!next.ok());
        EXPECT_EQ(next.error().message(), "QUIC connection interrupted");
        // An interrupt ends the local waits but does not tell the peer anything, so the orderly
        // close still follows.
        co_await (*conn)->close(0, "shutdown");
    });
}

TEST(Quic, InterruptEndsAPendingReadAndCloseStillWorks) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        auto accepted = co_await server->accept();
        BOOKGLASS_CO_ASSERT(accepted.ok());
        // Posted and not called directly: on the single worker it cannot run before
        // next_incoming() suspends, so it hits a wait that is really pending.
        asio::post(ex, [c = *conn] { c->interrupt(); });
        auto next = co_await (*conn)->next_incoming();
        BOOKGLASS_CO_ASSERT(!(next.ok()));
        EXPECT_EQ(next.error().message(), "QUIC connection interrupted");
        co_await (*conn)->close(0, "shutdown");
        // The server learns of the code and reason given to close(). The interrupt before it
        // leaves no trace on this side.
        auto seen = co_await (*accepted)->accept_stream();
        BOOKGLASS_CO_ASSERT(!(seen.ok()));
        EXPECT_EQ(seen.error().message(), "Connection closed by peer (code 0): shutdown");
    });
}

TEST(Quic, ReadLineLeavesTheRestInTheStream) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = make_server(ex);
        auto serve = [&]() -> asio::awaitable<void> {
            auto conn = co_await server->accept();
            BOOKGLASS_CO_ASSERT(conn.ok());
            auto s = co_await (*conn)->accept_stream();
            BOOKGLASS_CO_ASSERT(s.ok());
            // The argument limits the length of a line, so a peer that sends no newline cannot
            // make the buffer grow without end.
            auto line = co_await s->read_line(4096);
            BOOKGLASS_CO_ASSERT(line.ok());
            // The line comes back without its newline.
            EXPECT_EQ(*line, R"({"action":"auth","api_key":""})");
            // One write carries the line and the bytes after it, so they can arrive together and
            // read_line() has to keep what it did not return.
            const std::string_view reply = "{\"status\":\"ok\"}\nDATA";
            auto replied = co_await s->write(reply);
            EXPECT_TRUE(replied.ok());
            auto finished_reply = co_await s->finish();
            EXPECT_TRUE(finished_reply.ok());
            auto more = co_await (*conn)->accept_stream();
            EXPECT_FALSE(more.ok());
        };
        Task served{ex, serve()};
        auto conn = co_await quic_connect(client_config(*server));
        BOOKGLASS_CO_ASSERT(conn.ok(), conn.error().one_line());
        auto s = co_await (*conn)->open_bidi_stream();
        BOOKGLASS_CO_ASSERT(s.ok());
        const std::string_view auth = "{\"action\":\"auth\",\"api_key\":\"\"}\n";
        auto sent_auth = co_await s->write(auth);
        BOOKGLASS_CO_ASSERT(sent_auth.ok(), sent_auth.error().one_line());
        // The reply line has 15 characters, so a limit of 4 must fail. The failure must not
        // consume anything either, since the next call expects the whole line from its start.
        auto too_short = co_await s->read_line(4);
        BOOKGLASS_CO_ASSERT(!(too_short.ok()));
        EXPECT_EQ(too_short.error().message(), "Line longer than 4 bytes");
        auto line = co_await s->read_line(4096);
        BOOKGLASS_CO_ASSERT(line.ok(), line.error().one_line());
        EXPECT_EQ(*line, R"({"status":"ok"})");
        // Reads through the same stream object, which must hand out the bytes buffered behind the
        // newline before any new ones. A lost buffer would show as a missing "DATA".
        const auto rest = co_await read_to_end(*s);
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "DATA");
        co_await (*conn)->close(0, "shutdown");
        co_await served.join();
    });
}

}  // namespace
}  // namespace bookglass::net
