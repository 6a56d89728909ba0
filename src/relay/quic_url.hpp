// The relay's QUIC address as the user writes it, "quic://host:port": checked, split and
// resolved before every connection attempt (a relay's address may change while the program
// runs, so nothing is cached). No I/O but the resolver; runs on the feed's executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace bookglass::quic_client {

// Where to connect and the name the server's certificate must carry (for an address literal,
// the address's own text, checked as an IP identity).
struct RelayAddress {
    boost::asio::ip::udp::endpoint endpoint;
    std::string host;
};

// A host name that still has to be resolved.
struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
};

// The URL's checks without the resolver: an address literal ("1.2.3.4:443", "[::1]:443") comes
// back whole, anything else as a host name and port. Errors carry the texts users see.
Result<std::variant<RelayAddress, HostAndPort>> split_quic_url(std::string_view url);

// split_quic_url and the few things it lets through that no connection can ever use: port 0,
// an empty host, a bracket of an IPv6 address left open or put where no address parses. For
// checking a configured URL once at start, without the resolver (a name may resolve later).
Result<void> check_quic_url(std::string_view url);

// split_quic_url, then the system resolver for a host name (the first address it returns).
boost::asio::awaitable<Result<RelayAddress>> parse_quic_url(std::string url);

}  // namespace bookglass::quic_client
