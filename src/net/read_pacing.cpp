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

void ReadPacer::interrupt() {
    interrupted_ = true;
    timer_.cancel();
}

}  // namespace bookglass::net
