// What the gulp rule costs a lone message: a server on loopback writes one small binary frame at
// a time, at random gaps of 0.1 to 5 ms (so some arrive while the reader pauses and some while
// it waits on the socket), each carrying its send time; the client reads them through the
// program's own WebSocket connection and records how long each took. Run once with the pause
// and once without; the difference is the added delay.
//
//   gulp_latency_load [messages=2000]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "net/runtime.hpp"
#include "net/ws_connect.hpp"
#include "net/ws_frame.hpp"

using namespace bookglass;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Serves exactly one client with blocking calls: handshake, then the timed frames. The socket
// closes on return, so the client must already be connecting when this thread waits in accept, or
// do so later.
void serve(tcp::acceptor& acceptor, int messages) {
    tcp::socket socket{acceptor.get_executor()};
    acceptor.accept(socket);
    // Without this, Nagle's algorithm could hold back a small frame until earlier data is
    // acknowledged, and that wait would be counted as read delay.
    socket.set_option(tcp::no_delay(true));
    std::string request;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n");
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name);
    // The length is the line's end minus the header's start minus the name's 19 characters. With
    // the header at 100 and its line end at 143, that leaves 143 - 100 - 19 = 24 characters of
    // key. The match is case-sensitive, so it relies on the client spelling the header this way.
    const auto key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    asio::write(socket, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                     + net::ws::websocket_accept(key) + "\r\n\r\n"));
    // The fixed seed gives both runs the same sequence of gaps, so they differ in the pause and
    // not in the traffic.
    std::mt19937 rng{7};
    std::uniform_int_distribution<int> gap_us{100, 5000};
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds{gap_us(rng)});
        // Stamped after the sleep, so the gap is not part of the delay. Raw steady_clock ticks can
        // be sent as they are because both ends live in one process and share clock and byte
        // order.
        const auto sent = Clock::now().time_since_epoch().count();
        std::string payload(sizeof sent, '\0');
        std::memcpy(payload.data(), &sent, sizeof sent);
        std::string frame;
        net::ws::append_frame(frame, net::ws::Opcode::Binary, payload);
        asio::write(socket, asio::buffer(frame));
    }
}

std::vector<double> run(Clock::duration pause, int messages) {
    asio::io_context server_io;
    // Port 0 lets the system pick a free one. The acceptor is listening before the thread starts,
    // so the client can connect even if serve has not reached accept yet.
    tcp::acceptor acceptor{server_io, {asio::ip::address_v4::loopback(), 0}};
    const auto port = acceptor.local_endpoint().port();
    std::thread server{[&] {
        serve(acceptor, messages);
    }};

    net::Runtime rt{1};
    // The coroutine uses the captures through this lambda object, so the object has to stay alive
    // until the future below is ready.
    auto client = [&]() -> asio::awaitable<std::vector<double>> {
        std::vector<double> delays_us;
        net::WsConnectOptions options;
        options.read_pause = pause;
        net::WsUrl target{.host = "127.0.0.1", .port = std::to_string(port), .target = "/"};
        auto opened = co_await net::ws_connect(std::move(target), options);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().report().c_str());
            co_return delays_us;
        }
        for (int i = 0; i < messages; ++i) {
            boost::beast::flat_buffer buffer;
            const auto got = co_await (*opened)->read(buffer);
            const auto now = Clock::now().time_since_epoch().count();
            // A close, an error or a payload of another size ends the run early; the delays
            // gathered so far are still returned.
            if (got.kind != net::WsReadKind::Binary || buffer.size() != sizeof now) {
                break;
            }
            Clock::rep sent = 0;
            std::memcpy(&sent, buffer.cdata().data(), sizeof sent);
            // Dividing by 1000 gives microseconds where the clock ticks in nanoseconds: 250000
            // ticks become 250.0.
            delays_us.push_back(static_cast<double>(now - sent) / 1000.0);
        }
        (*opened)->abort();
        co_return delays_us;
    };
    auto delays = asio::co_spawn(rt.executor(), client(), asio::use_future).get();
    // The thread uses acceptor and messages by reference, so it must finish before they go out of
    // scope.
    server.join();
    // report reads percentiles by index and the maximum from the back, so it needs ascending
    // order.
    std::sort(delays.begin(), delays.end());
    return delays;
}

void report(const char* name, const std::vector<double>& d) {
    if (d.empty()) {
        std::printf("%s: no messages\n", name);
        return;
    }
    // Picks an existing sample, rounding the index down: with 2000 delays p50 is index 999 (from
    // 999.5) and p99 is 1979 (from 1979.01). The empty check above keeps size() - 1 from wrapping.
    auto at = [&](double q) {
        return d[static_cast<std::size_t>(q * (d.size() - 1))];
    };
    double sum = 0;
    for (double v : d) {
        sum += v;
    }
    std::printf("%s: %zu messages, delay us: mean %.0f, p50 %.0f, p90 %.0f, p99 %.0f, max %.0f\n",
                name, d.size(), sum / d.size(), at(0.5), at(0.9), at(0.99), d.back());
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0; no frames are then sent and both reports say
    // so.
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    report("read as data comes", run(Clock::duration::zero(), messages));
    report("gulp pause 1 ms   ", run(net::gulp_pause, messages));
    return 0;
}
