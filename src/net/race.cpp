/*
 * Joins two or three waits with asio's || and reports the winner by its position, read from the
 * index of the variant the combined wait yields.
 */
#include "net/race.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace bookglass::net {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a,
                                             boost::asio::awaitable<void> b) {
    auto racing = std::move(a) || std::move(b);
    const auto first = co_await std::move(racing);
    co_return first.index();
}

boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a,
                                             boost::asio::awaitable<void> b,
                                             boost::asio::awaitable<void> c) {
    // || groups from the left, but asio appends `c` to the first pair's variant instead of nesting
    // it, so `c` finishing first gives 2.
    auto racing = std::move(a) || std::move(b) || std::move(c);
    const auto first = co_await std::move(racing);
    co_return first.index();
}

}  // namespace bookglass::net
