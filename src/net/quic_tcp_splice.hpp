// Joins one TCP connection to one bidirectional QUIC stream, byte for byte, both directions at
// once, each with its own fixed buffer, passing each side's end on as a half-close: the TCP end
// of data finishes the stream, the stream's finish shuts the TCP sending side down. Used by the
// tunnel client and by the simulator's tunnel endpoint. Runs on the stream's executor, which
// must also be the socket's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "net/quic.hpp"

namespace bookglass::net {

inline constexpr std::size_t splice_buffer_bytes = 8192;

// How each direction ended: the bytes it copied, or the error that stopped it.
struct SpliceOutcome {
    Result<std::uint64_t> tcp_to_quic{std::uint64_t{0}};
    Result<std::uint64_t> quic_to_tcp{std::uint64_t{0}};
};

// Returns once both directions have ended. The outcome of the half-close after each direction is
// ignored. Takes both ends: they are released (the TCP socket closed, the stream dropped) on
// return.
boost::asio::awaitable<SpliceOutcome> splice(boost::asio::ip::tcp::socket tcp, QuicStream stream);

}  // namespace bookglass::net
