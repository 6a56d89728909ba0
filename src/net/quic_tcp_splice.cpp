/*
 * Relays bytes between a TCP socket and a QUIC stream with one read-then-write loop per direction.
 * Both loops run as coroutines inside one call and share only the two ends, which that call owns;
 * each has its own buffer and count. A loop reads the next piece only after the previous one has
 * been written, so a slow receiver holds back its sender. An error ends its own direction and is
 * returned as a value, while the other direction runs on to its own end.
 */
#include "net/quic_tcp_splice.hpp"

#include <array>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bookglass::net {

namespace asio = boost::asio;

namespace {

// Reads the socket until its end of data (Ok) or an error, writing each piece to the stream.
asio::awaitable<Result<std::uint64_t>> copy_tcp_to_quic(asio::ip::tcp::socket& tcp,
                                                        QuicStream& stream) {
    std::array<std::uint8_t, splice_buffer_bytes> buffer{};
    std::uint64_t copied = 0;
    Result<std::uint64_t> outcome{copied};
    for (;;) {
        auto [ec, n] =
            co_await tcp.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // End of data arrives as an error code too, so it is tested before the general check,
        // which would report a normal close as a failure.
        if (ec == asio::error::eof) {
            outcome = copied;
            break;
        }
        if (ec) {
            outcome = Error::from(ec);
            break;
        }
        auto writing = stream.write(std::span<const std::uint8_t>{buffer.data(), n});
        auto written = co_await std::move(writing);
        if (!written) {
            outcome = std::move(written).error();
            break;
        }
        copied += n;
    }
    (void)co_await stream.finish();
    co_return outcome;
}

// Reads the stream until it is finished (Ok) or fails, writing each piece to the socket.
asio::awaitable<Result<std::uint64_t>> copy_quic_to_tcp(QuicStream& stream,
                                                        asio::ip::tcp::socket& tcp) {
    std::array<std::uint8_t, splice_buffer_bytes> buffer{};
    std::uint64_t copied = 0;
    Result<std::uint64_t> outcome{copied};
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) {
            outcome = std::move(n).error();
            break;
        }
        // A successful read of zero bytes is the stream's end, not an empty piece.
        if (*n == 0) {
            outcome = copied;
            break;
        }
        auto [ec, written] = co_await asio::async_write(tcp, asio::buffer(buffer.data(), *n),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            outcome = Error::from(ec);
            break;
        }
        copied += written;
    }
    // The overload taking an error code does not throw, so a socket the peer has already reset
    // still lets the outcome be returned.
    boost::system::error_code ignored;
    tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return outcome;
}

}  // namespace

asio::awaitable<SpliceOutcome> splice(asio::ip::tcp::socket tcp, QuicStream stream) {
    using namespace asio::experimental::awaitable_operators;
    // Neither copy throws (errors are values), so `&&` always waits for both.
    auto up = copy_tcp_to_quic(tcp, stream);
    // Both copies refer to this coroutine's parameters and start only when awaited below.
    auto down = copy_quic_to_tcp(stream, tcp);
    auto both = std::move(up) && std::move(down);
    auto [tcp_to_quic, quic_to_tcp] = co_await std::move(both);
    co_return SpliceOutcome{std::move(tcp_to_quic), std::move(quic_to_tcp)};
}

}  // namespace bookglass::net
