#include "relay/quic_url.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "core/log.hpp"

namespace bookglass::quic_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view scheme = "quic://";

// A part of the URL as error texts may name it: these end up in the log, so a key in a query or
// a password in user information is left out as in every logged URL.
std::string shown(std::string_view part) {
    std::string url{scheme};
    url += part;
    return log::redact_url(url).substr(scheme.size());
}

// The reasons match those of the integer parser the relay's other tools report, so that users
// see one wording everywhere.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const auto invalid = [&](std::string_view why) {
        return Error{fmt::format("Invalid port '{}': {}", shown(text), why)};
    };
    if (text.empty()) {
        return invalid("cannot parse integer from empty string");
    }
    if (digits.empty()) {
        return invalid("invalid digit found in string");
    }
    std::uint32_t value = 0;
    bool too_large = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return invalid("invalid digit found in string");
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            too_large = true;
            value = 65536;  // stays above the limit without overflowing
        }
    }
    if (too_large) {
        return invalid("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:443" or "[::1]:443", else nothing.
std::optional<RelayAddress> address_literal(std::string_view rest) {
    std::string_view host_text;
    std::string_view port_text;
    if (rest.starts_with('[')) {
        const auto close = rest.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host_text = rest.substr(1, close - 1);
        port_text = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host_text = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    }
    boost::system::error_code ec;
    const auto address = rest.starts_with('[')
                             ? asio::ip::address{asio::ip::make_address_v6(host_text, ec)}
                             : asio::ip::address{asio::ip::make_address_v4(host_text, ec)};
    // A literal's port has no sign and no room for anything else.
    if (ec || port_text.empty() || port_text.front() == '+') {
        return std::nullopt;
    }
    auto port = parse_port(port_text);
    if (!port) {
        return std::nullopt;
    }
    return RelayAddress{{address, *port}, address.to_string()};
}

}  // namespace

Result<std::variant<RelayAddress, HostAndPort>> split_quic_url(std::string_view url) {
    if (!url.starts_with(scheme)) {
        return Error{"QUIC URL must start with quic://"};
    }
    const auto rest = url.substr(scheme.size());
    if (auto literal = address_literal(rest)) {
        return std::variant<RelayAddress, HostAndPort>{std::move(*literal)};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return Error{fmt::format("QUIC URL must include port: {}", shown(rest))};
    }
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) {
        return std::move(port).error();
    }
    return std::variant<RelayAddress, HostAndPort>{
        HostAndPort{std::string{rest.substr(0, colon)}, *port}};
}

Result<void> check_quic_url(std::string_view url) {
    auto split = split_quic_url(url);
    if (!split) {
        return std::move(split).error();
    }
    const auto* named = std::get_if<HostAndPort>(&*split);
    if (named != nullptr && named->host.empty()) {
        return Error{"QUIC URL has no host"};
    }
    // A bracket is never part of a host name: what is left is an IPv6 address the literal
    // rule did not take ("[::1" unterminated, "[zz]:1" not an address).
    if (named != nullptr && named->host.find_first_of("[]") != std::string::npos) {
        return Error{"QUIC URL has an unterminated or invalid IPv6 address"};
    }
    const auto port =
        named != nullptr ? named->port : std::get<RelayAddress>(*split).endpoint.port();
    if (port == 0) {
        return Error{"Invalid port '0': no server listens on port 0"};
    }
    return {};
}

asio::awaitable<Result<RelayAddress>> parse_quic_url(std::string url) {
    auto split = split_quic_url(url);
    if (!split) {
        co_return std::move(split).error();
    }
    if (auto* literal = std::get_if<RelayAddress>(&*split)) {
        co_return std::move(*literal);
    }
    auto& named = std::get<HostAndPort>(*split);
    asio::ip::udp::resolver resolver{co_await asio::this_coro::executor};
    const auto port_text = std::to_string(named.port);
    auto [ec, results] =
        co_await resolver.async_resolve(named.host, port_text, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return Error{
            fmt::format("DNS resolution failed for '{}': {}", shown(named.host), ec.message())};
    }
    if (results.empty()) {
        co_return Error{fmt::format("No addresses found for '{}'", shown(named.host))};
    }
    co_return RelayAddress{results.begin()->endpoint(), std::move(named.host)};
}

}  // namespace bookglass::quic_client
