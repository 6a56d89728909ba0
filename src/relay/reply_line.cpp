#include "relay/reply_line.hpp"

#include <iterator>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <utf8.h>

#include "core/format.hpp"

namespace bookglass::relay {

boost::asio::awaitable<Result<std::string>> read_reply_line(net::QuicStream& stream,
                                                            std::size_t max_bytes) {
    auto line = co_await stream.read_line(max_bytes);
    if (!line) {
        // The layer stops at the limit; the wording is the relay clients'.
        if (line.error().message().starts_with("Line longer than")) {
            co_return Error{"Response too large"};
        }
        co_return Error{fmt::format("read_line failed: {}", line.error().one_line())};
    }
    if (const auto bad = utf8::find_invalid(line->begin(), line->end()); bad != line->end()) {
        co_return Error{
            fmt::format("invalid utf-8 sequence from index {}", std::distance(line->begin(), bad))};
    }
    co_return std::move(*line);
}

boost::asio::awaitable<Result<std::string>> read_reply_line_within(
    std::shared_ptr<net::QuicConnection> conn,
    net::QuicStream& stream,
    std::size_t max_bytes,
    std::chrono::steady_clock::duration timeout) {
    // Both flags live on the connection's executor, as the timer's handler does; `done` keeps a
    // handler already queued when the answer came from interrupting a healthy connection.
    struct Flags {
        bool done = false;
        bool fired = false;
    };

    const auto flags = std::make_shared<Flags>();
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, timeout};
    timer.async_wait([conn, flags](const boost::system::error_code& ec) {
        if (!ec && !flags->done) {
            flags->fired = true;
            conn->interrupt();
        }
    });
    auto line = co_await read_reply_line(stream, max_bytes);
    flags->done = true;
    timer.cancel();
    if (flags->fired) {
        co_return Error{fmt::format("No answer from the relay within {:g}s",
                                    std::chrono::duration<double>(timeout).count())};
    }
    co_return line;
}

}  // namespace bookglass::relay
