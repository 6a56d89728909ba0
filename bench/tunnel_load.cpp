// tunnel_load: 100 MB each way through the QUIC TCP tunnel on loopback (TCP client -> tunnel
// listener -> QUIC -> simulator's tunnel endpoint -> TCP echo backend, and back), against the same
// transfer straight to the echo backend over TCP in the same run. Prints MB/s each way, the CPU
// time of the whole process per MB and the ratio to direct TCP. The client writes 64 KiB per
// socket write, as a program streaming its data does.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>

#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/tunnel_client.hpp"
#include "sim/sim.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace bookglass;

// 100 MiB is 1600 whole writes of 64 KiB. Keep the total a multiple of write_bytes, because
// send_all sends full blocks with no shorter last one.
constexpr std::size_t total_bytes = 100 * 1024 * 1024;
constexpr std::size_t write_bytes = 64 * 1024;

// Writes back exactly the n bytes just read, so a short read is echoed short. A failed write drops
// the connection by destroying the socket.
asio::awaitable<void> echo(tcp::socket socket) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        auto [write_ec, written] = co_await asio::async_write(
            socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        if (write_ec || written != n) {
            co_return;
        }
    }
    // End of input closes just the sending half; that end of stream is what lets receive_all stop
    // counting.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Gives every accepted connection its own coroutine, so a long transfer doesn't hold up the next
// accept. An accept error ends the loop.
asio::awaitable<void> serve_echo(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        net::spawn_logged(acceptor.get_executor(), echo(std::move(socket)), "echo");
    }
}

// Holds references across suspensions, so socket and data must outlive the coroutine. Shutting
// down the send side tells the echo end that no more is coming.
asio::awaitable<void> send_all(tcp::socket& socket, const std::vector<char>& data) {
    for (std::size_t at = 0; at < data.size(); at += write_bytes) {
        auto [ec, n] =
            co_await asio::async_write(socket, asio::buffer(data.data() + at, write_bytes),
                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Counts until end of stream or an error, without checking the content; a broken connection
// therefore shows up as a short count.
asio::awaitable<std::size_t> receive_all(tcp::socket& socket) {
    std::vector<char> buffer(64 * 1024);
    std::size_t received = 0;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) {
            co_return received;
        }
    }
}

// Bytes that came back.
asio::awaitable<std::size_t> round_trip(std::uint16_t port, const std::vector<char>* data) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket socket{co_await asio::this_coro::executor};
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    // Zero differs from total_bytes, so a failed connect is printed as incomplete.
    if (ec) {
        co_return 0;
    }
    // Neither coroutine starts until awaited. They must run together: sending all 100 MB before
    // reading would fill the socket buffers with echoed bytes and stall both ends.
    auto sending = send_all(socket, *data);
    auto receiving = receive_all(socket);
    // The && operator waits for both and drops the void result of the sender, leaving just the
    // received count.
    auto both = std::move(sending) && std::move(receiving);
    co_return co_await std::move(both);
}

// User plus system time over all threads, so the client, tunnel, simulator and echo backend are
// all included.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return t.tv_sec + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    double mb_per_s = 0;
    double cpu_ms_per_mb = 0;
};

// Blocks the calling thread until the round trip ends, which keeps data alive for the pointer the
// coroutine holds. Call it from outside client_ex's own thread, or get() would wait for work that
// thread has to run.
Figures measure(const char* name,
                const asio::any_io_executor& client_ex,
                std::uint16_t port,
                const std::vector<char>& data) {
    const auto cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto back = asio::co_spawn(client_ex, round_trip(port, &data), asio::use_future).get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double mb = static_cast<double>(total_bytes) / (1024.0 * 1024.0);
    // Each MB travels out and back, hence 2 * mb for CPU but mb for speed: 0.5 s and 0.4 s of CPU
    // give 200 MB/s each way and 2 ms per MB.
    Figures f{mb / seconds, cpu * 1000.0 / (2 * mb)};
    std::printf("%-7s %zu MB each way in %.3f s: %.1f MB/s each way, %.3f ms CPU per MB moved%s\n",
                name, total_bytes >> 20, seconds, f.mb_per_s, f.cpu_ms_per_mb,
                back == total_bytes ? "" : "  (INCOMPLETE)");
    return f;
}

}  // namespace

int main() {
    // Worker 0 is handed to the tunnel; the echo backend, the simulator and the client of both
    // measurements use worker 1.
    net::Runtime runtime{2};
    const auto tunnel_ex = runtime.worker(0);
    const auto other_ex = runtime.worker(1);
    // Port 0 lets the kernel choose a free port, which must be read before the acceptor is moved
    // away.
    tcp::acceptor acceptor{other_ex, {asio::ip::address_v4::loopback(), 0}};
    const auto echo_port = acceptor.local_endpoint().port();
    net::spawn_logged(other_ex, serve_echo(std::move(acceptor)), "echo acceptor");

    auto simulator = sim::Simulator::start(
        other_ex, sim::Options{.quic = false,
                               .tunnel = true,
                               .tunnel_target = "127.0.0.1:" + std::to_string(echo_port)});
    if (!simulator) {
        std::fprintf(stderr, "%s\n", simulator.error().report().c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", (*simulator)->ca_file().c_str(), 1);
    auto [shutdown, shutdown_rx] = net::make_watch(false);
    // Started after SSL_CERT_FILE names the simulator's CA file, so the setting is already in the
    // environment.
    auto tunnel =
        relay::start_tunnel(tunnel_ex, (*simulator)->tunnel_url(), "key", "ibkr", shutdown_rx);
    if (!tunnel) {
        std::fprintf(stderr, "%s\n", tunnel.error().report().c_str());
        return 1;
    }
    std::vector<char> data(total_bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Repeatable, varied filler from bits 13 to 20 of the product: i = 0, 1, 2 give 0, 187,
        // 119 as unsigned bytes.
        data[i] = static_cast<char>(i * 2654435761u >> 13);
    }
    // The client shares the relay's worker, as the TWS client would share the tunnel's process.
    const auto direct = measure("direct", other_ex, echo_port, data);
    const auto tunnelled = measure("tunnel", other_ex, tunnel->port(), data);
    std::printf("tunnel/direct: %.2f of the throughput, %.1fx the CPU per MB\n",
                tunnelled.mb_per_s / direct.mb_per_s,
                tunnelled.cpu_ms_per_mb / direct.cpu_ms_per_mb);
    // Signals the tunnel through its watch before the simulator it connects to is stopped.
    shutdown.send(true);
    (*simulator)->stop();
    return 0;
}
