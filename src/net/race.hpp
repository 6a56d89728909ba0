// Racing waits: the first to finish wins, the others are cancelled and waited for. This is
// asio's awaitable operator ||, whose machinery (a parallel group of spawned coroutines) is
// instantiated for every combination of result types it meets, tens of kilobytes of code and
// seconds of -O3 compile time each. Here it is compiled once, in race.cpp, for waits without a
// result; `into` and `discard` bring any wait to that form, at the price of one small coroutine
// frame per wait raced. Races sit on paths where nothing is ready yet, never per message.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace bookglass::net {

// The index of the wait that finished first; the others were cancelled and have finished too.
// An exception from the first is rethrown, those of the others are dropped, as with ||.
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a,
                                             boost::asio::awaitable<void> b);
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a,
                                             boost::asio::awaitable<void> b,
                                             boost::asio::awaitable<void> c);

// `wait`, with its result put in `out` when it finishes.
template <typename T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> wait, std::optional<T>& out) {
    out.emplace(co_await std::move(wait));
}

// `wait`, with its result dropped.
template <typename T>
boost::asio::awaitable<void> discard(boost::asio::awaitable<T> wait) {
    (void)co_await std::move(wait);
}

}  // namespace bookglass::net
