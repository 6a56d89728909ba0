#include "relay/reply_line.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <utf8.h>

namespace bookglass::relay {

boost::asio::awaitable<Result<std::string>> read_reply_line(net::QuicStream& stream,
                                                            std::size_t max_bytes) {
    auto reading = stream.read_line(max_bytes);
    auto line = co_await std::move(reading);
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

}  // namespace bookglass::relay
