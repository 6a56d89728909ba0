// The relay's answer line on a QUIC control stream, read the one way both QUIC clients (the relay
// feed and the tunnel) need: bytes up to the first line feed, bounded, checked as UTF-8, with the
// error texts users see in the log. Runs on the stream's executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/quic.hpp"

namespace bookglass::relay {

// One line without its line feed; bytes after it stay in the stream. More than `max_bytes`
// before the line feed fails with "Response too large", a read failure or an early end with
// "read_line failed: {reason}", bad UTF-8 with the index of the first bad byte. Requires:
// `stream` outlives the wait.
boost::asio::awaitable<Result<std::string>> read_reply_line(net::QuicStream& stream,
                                                            std::size_t max_bytes);

// The same, for an answer the relay owes: a relay that never answers would otherwise be waited
// for forever, since QUIC's keep-alives hold the connection up. After `timeout` the connection is
// interrupted (it is of no use any more) and the read fails with "No answer from the relay
// within {timeout}s". Requires: `conn` and `stream` outlive the wait.
boost::asio::awaitable<Result<std::string>> read_reply_line_within(
    std::shared_ptr<net::QuicConnection> conn,
    net::QuicStream& stream,
    std::size_t max_bytes,
    std::chrono::steady_clock::duration timeout);

}  // namespace bookglass::relay
