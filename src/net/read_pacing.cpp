#include "net/read_pacing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bookglass::net {

ReadPacer::ReadPacer(const boost::asio::any_io_executor& ex,
                     std::chrono::steady_clock::duration pause)
    : timer_(ex), pause_(pause) {}

boost::asio::awaitable<void> ReadPacer::before_read() {
    if (!pause_next_ || interrupted_ || pause_ <= std::chrono::steady_clock::duration::zero()) {
        co_return;
    }
    pause_next_ = false;
    timer_.expires_after(pause_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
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
