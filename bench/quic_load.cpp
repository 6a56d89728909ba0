// Load runs over the QUIC layer on loopback: a QuicServer on one single-thread runtime, the
// client on another, so the client's CPU time can be told apart. Prints figures; asserts
// nothing.
//
//   quic_load [datagrams=200000] [rate=0]
//       the server sends that many ~100-byte datagrams, one per send with a turn of its worker
//       in between, then a stream that marks the end; at `rate` datagrams per second (in 1 ms
//       ticks), or as fast as congestion control lets it with 0. At a rate the stack can keep up
//       with, each datagram leaves in its own packet, as a live relay's do; flat out, datagrams
//       that queue behind the congestion window share packets. Prints the client's CPU per
//       datagram, datagrams per second, UDP packets on loopback, and how many arrived, were
//       dropped by a full queue, or were lost on the way.
//   quic_load streams [count=100000]
//       that many short unidirectional streams (4 bytes each), read and released by the client
//       as they come; prints streams per second and the process's resident memory as it goes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <time.h>
#include <unistd.h>

#include "net/quic.hpp"
#include "net/runtime.hpp"
#include "sim/cert.hpp"

using namespace bookglass;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long resident_kib() {
    std::ifstream statm{"/proc/self/statm"};
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Setup {
    sim::Certificates certs;
    std::string ca_file;
};

Setup make_setup() {
    auto certs = sim::generate_certificates("DNS:localhost,IP:127.0.0.1");
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().report().c_str());
        std::exit(1);
    }
    Setup s{*certs, "/tmp/bookglass-quic-load-ca-" + std::to_string(::getpid()) + ".pem"};
    std::ofstream{s.ca_file} << s.certs.ca_pem;
    return s;
}

std::unique_ptr<net::QuicServer> start_server(net::Runtime& rt, const Setup& setup) {
    net::QuicServerConfig config;
    config.bind = asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0};
    config.cert_pem = setup.certs.server_cert_pem;
    config.key_pem = setup.certs.server_key_pem;
    config.alpns = {"vantrel-l2"};
    std::promise<std::unique_ptr<net::QuicServer>> made;
    asio::post(rt.executor(), [&] {
        auto server = net::quic_server(rt.executor(), config);
        if (!server) {
            std::fprintf(stderr, "%s\n", server.error().report().c_str());
            std::exit(1);
        }
        made.set_value(std::move(*server));
    });
    return made.get_future().get();
}

// The server lives on its worker: it is destroyed there too.
void stop_server(net::Runtime& rt, std::unique_ptr<net::QuicServer>& server) {
    std::promise<void> done;
    asio::post(rt.executor(), [&] {
        server.reset();
        done.set_value();
    });
    done.get_future().get();
}

// Server side: one connection, then `send` on it; the connection stays until the client closes.
template <typename Send>
std::future<void> serve(net::Runtime& rt, net::QuicServer& server, Send send) {
    auto task = [](net::QuicServer* server, Send send) -> asio::awaitable<void> {
        auto conn = co_await server->accept();
        if (!conn) {
            std::fprintf(stderr, "accept: %s\n", conn.error().one_line().c_str());
            co_return;
        }
        co_await send(**conn);
        auto rest = co_await (*conn)->accept_stream();  // ends when the client closes
        (void)rest;
    };
    return asio::co_spawn(rt.executor(), task(&server, std::move(send)), asio::use_future);
}

net::QuicClientConfig client_config(const net::QuicServer& server, const Setup& setup) {
    net::QuicClientConfig config;
    config.remote = server.local_endpoint();
    config.host = "localhost";
    config.alpn = "vantrel-l2";
    config.trust_file = setup.ca_file;
    return config;
}

struct DatagramFigures {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    double cpu = 0;
    double seconds = 0;
};

asio::awaitable<DatagramFigures> receive_datagrams(net::QuicClientConfig config) {
    DatagramFigures f;
    auto conn = co_await net::quic_connect(config);
    if (!conn) {
        std::fprintf(stderr, "connect: %s\n", conn.error().one_line().c_str());
        co_return f;
    }
    const double cpu_start = thread_cpu();
    Clock::time_point first{};
    for (;;) {
        auto next = co_await (*conn)->next_incoming();
        if (!next || std::holds_alternative<net::QuicStream>(*next)) {
            break;
        }
        if (f.received++ == 0) {
            first = Clock::now();
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - first).count();
    f.cpu = thread_cpu() - cpu_start;
    f.dropped = (*conn)->dropped_datagrams();
    co_await (*conn)->close(0, "shutdown");
    co_return f;
}

// UDP datagrams the kernel delivered so far (all sockets; the run is alone on loopback).
long udp_in_datagrams() {
    std::ifstream snmp{"/proc/net/snmp"};
    std::string line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) == 0 && line.find("InDatagrams") == std::string::npos) {
            return std::strtol(line.c_str() + 5, nullptr, 10);
        }
    }
    return 0;
}

void run_datagrams(std::uint64_t count, std::uint64_t rate) {
    const long packets_start = udp_in_datagrams();
    const auto setup = make_setup();
    net::Runtime server_rt{1};
    net::Runtime client_rt{1};
    auto server = start_server(server_rt, setup);
    auto served = serve(
        server_rt, *server, [count, rate](net::QuicConnection& conn) -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            asio::steady_timer tick{ex};
            const std::uint64_t per_tick = std::max<std::uint64_t>(rate / 1000, 1);
            auto due = Clock::now();
            std::vector<std::uint8_t> d(100, 0x5a);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (rate != 0 && i % per_tick == 0) {
                    due += std::chrono::milliseconds{1};
                    tick.expires_at(due);
                    co_await tick.async_wait(asio::use_awaitable);
                }
                std::memcpy(d.data(), &i, sizeof i);
                auto sent = co_await conn.send_datagram(d);
                if (!sent) {
                    std::fprintf(stderr, "send: %s\n", sent.error().one_line().c_str());
                    co_return;
                }
                // A turn for the endpoint's driver: this datagram leaves in its own packet.
                co_await asio::post(ex, asio::use_awaitable);
            }
            auto end = co_await conn.open_uni_stream();
            if (end) {
                const std::string_view text = "end";
                (void)co_await end->write(text);
                (void)co_await end->finish();
            }
        });
    auto figures =
        asio::co_spawn(client_rt.executor(), receive_datagrams(client_config(*server, setup)),
                       asio::use_future)
            .get();
    served.get();
    stop_server(server_rt, server);
    const long packets = udp_in_datagrams() - packets_start;
    const auto lost = count - figures.received - figures.dropped;
    std::printf(
        "datagrams sent %llu, received %llu, dropped (queue full) %llu, lost %llu\n",
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(figures.received),
        static_cast<unsigned long long>(figures.dropped), static_cast<unsigned long long>(lost));
    std::printf("UDP packets on loopback (both ways, handshake included): %ld\n", packets);
    if (figures.received > 0) {
        std::printf("client CPU %.3f s: %.2f us per datagram; %.0f datagrams/s over %.3f s\n",
                    figures.cpu, figures.cpu * 1e6 / static_cast<double>(figures.received),
                    static_cast<double>(figures.received) / figures.seconds, figures.seconds);
    }
    std::remove(setup.ca_file.c_str());
}

asio::awaitable<void> receive_streams(net::QuicClientConfig config, std::uint64_t count) {
    auto conn = co_await net::quic_connect(config);
    if (!conn) {
        std::fprintf(stderr, "connect: %s\n", conn.error().one_line().c_str());
        co_return;
    }
    const auto start = Clock::now();
    const double cpu_start = thread_cpu();
    std::printf("resident memory at start: %ld KiB\n", resident_kib());
    for (std::uint64_t i = 0; i < count; ++i) {
        auto s = co_await (*conn)->accept_stream();
        if (!s) {
            std::fprintf(stderr, "accept: %s\n", s.error().one_line().c_str());
            co_return;
        }
        std::uint8_t msg[4];
        auto read = co_await s->read_exact(msg);
        if (!read) {
            std::fprintf(stderr, "read: %s\n", read.error().one_line().c_str());
            co_return;
        }
        if ((i + 1) % (count / 4 == 0 ? 1 : count / 4) == 0) {
            std::printf("after %llu streams: resident memory %ld KiB\n",
                        static_cast<unsigned long long>(i + 1), resident_kib());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu() - cpu_start;
    std::printf("%llu streams in %.3f s: %.0f streams/s, client CPU %.2f us per stream\n",
                static_cast<unsigned long long>(count), seconds,
                static_cast<double>(count) / seconds, cpu * 1e6 / static_cast<double>(count));
    co_await (*conn)->close(0, "shutdown");
}

void run_streams(std::uint64_t count) {
    const auto setup = make_setup();
    net::Runtime server_rt{1};
    net::Runtime client_rt{1};
    auto server = start_server(server_rt, setup);
    auto served =
        serve(server_rt, *server, [count](net::QuicConnection& conn) -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < count; ++i) {
                auto s = co_await conn.open_uni_stream();
                if (!s) {
                    co_return;
                }
                const std::uint8_t msg[4] = {1, 2, 3, 4};
                (void)co_await s->write(msg);
                (void)co_await s->finish();
            }
        });
    asio::co_spawn(client_rt.executor(), receive_streams(client_config(*server, setup), count),
                   asio::use_future)
        .get();
    served.get();
    stop_server(server_rt, server);
    std::remove(setup.ca_file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string{argv[1]} == "streams") {
        run_streams(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000);
        return 0;
    }
    run_datagrams(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000,
                  argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0);
    return 0;
}
