// A TCP proxy on 127.0.0.1 for tests of connection liveness: it forwards both ways between each
// client and `target`, until stall() makes it swallow everything it reads from then on while
// keeping the sockets open, like a middlebox that stops forwarding. resume() makes it forward
// again on connections accepted afterwards.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bookglass::test {

// Relays loopback TCP traffic on a private thread that runs one io_context, so a test can block
// while bytes still flow. The accept loop pairs each client with its own upstream socket and
// spawns two pipes, one per direction, which share the sockets and a frozen flag. The test's
// thread touches the running proxy through atomics and the port, which is fixed at construction.
class StallProxy {
public:
    explicit StallProxy(std::uint16_t target_port)
        : target_{boost::asio::ip::address_v4::loopback(), target_port},
          acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}} {
        // Queued before the thread starts, so run() finds work at once; the pending accept then
        // keeps it from returning.
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread{[this] {
            io_.run();
        }};
    }

    ~StallProxy() {
        // Stopping first makes run() return despite pending accepts and reads; join() alone would
        // wait on them.
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void stall() { stalled_ = true; }

    void resume() { stalled_ = false; }

    std::size_t accepted() const { return accepted_; }

private:
    using tcp = boost::asio::ip::tcp;

    boost::asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to,
                                      std::shared_ptr<std::atomic<bool>> frozen) {
        std::array<char, 16384> chunk{};
        constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(chunk), as_result);
            if (ec) {
                break;
            }
            // Checked after the read, so a stall takes effect with the next chunk, which is itself
            // swallowed. A connection that reads nothing between stall() and resume() never
            // freezes.
            if (stalled_ && !frozen->load()) {
                frozen->store(true);  // this connection stays stalled for good
            }
            if (frozen->load()) {
                continue;
            }
            auto [wec, w] =
                co_await boost::asio::async_write(*to, boost::asio::buffer(chunk, n), as_result);
            (void)w;
            if (wec) {
                break;
            }
        }
        boost::system::error_code ignored;
        // Passes the end of data on as a half-close, leaving the opposite pipe able to deliver its
        // remaining bytes.
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    boost::asio::awaitable<void> accept_loop() {
        constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            auto [ec, client] = co_await acceptor_.async_accept(as_result);
            if (ec) {
                co_return;
            }
            // Counted before the upstream connect, so a client whose connect fails counts too;
            // that client is closed as `client` leaves scope.
            ++accepted_;
            auto upstream = std::make_shared<tcp::socket>(io_);
            auto [cec] = co_await upstream->async_connect(target_, as_result);
            if (cec) {
                continue;
            }
            auto down = std::make_shared<tcp::socket>(std::move(client));
            // One flag for both directions: whichever pipe reads first during a stall silences the
            // other as well.
            auto frozen = std::make_shared<std::atomic<bool>>(false);
            boost::asio::co_spawn(io_, pipe(down, upstream, frozen), boost::asio::detached);
            boost::asio::co_spawn(io_, pipe(upstream, down, frozen), boost::asio::detached);
        }
    }

    tcp::endpoint target_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stalled_{false};
    std::atomic<std::size_t> accepted_{0};
};

}  // namespace bookglass::test
