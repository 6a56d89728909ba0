#include "net/read_pacing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

namespace bookglass::net {

namespace {

// Bytes a paused socket holds before it reports itself readable: more than a pause gathers.
constexpr int quiet_low_water = 256 * 1024;

bool set_low_water(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0;
}

}  // namespace

ReadPacer::ReadPacer(const boost::asio::any_io_executor& ex,
                     std::chrono::steady_clock::duration pause)
    : timer_(ex), pause_(pause) {}

boost::asio::awaitable<void> ReadPacer::before_read(int tcp_socket) {
    if (!pause_next_ || interrupted_ || pause_ <= std::chrono::steady_clock::duration::zero()) {
        co_return;
    }
    pause_next_ = false;
    // The reactor keeps the socket in its epoll set for good: without this, every segment that
    // arrives during the pause wakes the worker for nothing, several times per read at a
    // steady rate. Failing either call only costs those wake-ups.
    const bool quiet = tcp_socket >= 0 && set_low_water(tcp_socket, quiet_low_water);
    timer_.expires_after(pause_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (quiet) {
        // Before the read: a read that finds nothing then waits for the next byte, as before.
        (void)set_low_water(tcp_socket, 1);
    }
}

std::chrono::steady_clock::time_point ReadPacer::next_read_at(
    std::chrono::steady_clock::time_point now) {
    if (!pause_next_ || interrupted_ || pause_ <= std::chrono::steady_clock::duration::zero()) {
        return now;
    }
    pause_next_ = false;
    return now + pause_;
}

void ReadPacer::interrupt() {
    interrupted_ = true;
    timer_.cancel();
}

}  // namespace bookglass::net
