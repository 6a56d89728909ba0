// Every text the relay reads or writes, and every rule for its addresses: the WebSocket requests
// and text messages, the QUIC control lines and answers, the LULD endpoint's texts, the tunnel's
// service request; the WebSocket URL with its key, the LULD endpoint derived from it, and the
// QUIC URL. The envelopes themselves are relay/l2_decode's. Pure but for the resolver behind
// parse_quic_url, so the rules are tested on texts alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "net/ws_url.hpp"

namespace bookglass::relay {

// ---- WebSocket L2 endpoint ----

// Requests: compact JSON objects with their keys in ascending order.
std::string ws_subscribe_request(std::string_view symbol);
std::string ws_subscribe_luld_request(std::string_view symbol);
std::string ws_pong_request();

// What a WebSocket text message from the relay asks for. Text never produces records.
enum class RelayText {
    Ping,     // an object whose "type" is the string "Ping": answer with the pong request
    Status,   // "type" is "Status": logged at debug
    Unknown,  // any other JSON value: logged at debug
    Invalid,  // not JSON: dropped without a log line
};

RelayText classify_relay_text(std::string_view text);

// ---- QUIC control stream and tunnel ----

// Control-stream lines, each ending in a line feed. The key and the symbol are inserted as JSON
// string contents; member order and spacing are fixed.
std::string quic_auth_line(std::string_view api_key);
std::string quic_subscribe_line(std::string_view symbol);
std::string quic_subscribe_luld_line(std::string_view symbol);
// The tunnel's request for one backend on a new stream: {"service":"..."} and a line feed.
std::string tunnel_service_line(std::string_view service);

// Whether the relay's answer to the authentication line accepts it. A JSON answer accepts only
// with a "status" of "ok" or an "ok" member that is true: an error whose message happens to
// read "ok" is still an error. An answer that is not JSON accepts when it holds "ok" in double
// quotes anywhere, as relays that answer in plain text do.
bool auth_accepted(std::string_view reply);

// Whether the relay's answer to a service line says the stream is joined to its backend: it
// holds "connected" in double quotes.
bool service_joined(std::string_view reply);

// ---- LULD endpoint ----

// {"action":"subscribe","symbol":"<symbol>"}, compact, the symbol JSON-escaped.
std::string luld_subscribe_request(std::string_view symbol);

struct LuldPing {};

struct LuldIgnored {};

// What one text message of the LULD endpoint asks for. Only an object with "type" exactly
// "Luld" and an object "data" is a band (a missing or non-numeric band counts as 0); only
// "type" exactly "Ping" is a keep-alive (answered with ws_pong_request()); everything else,
// invalid JSON included, is ignored.
using LuldText = std::variant<LuldIgnored, LuldPing, LuldUpdate>;
LuldText parse_luld_text(std::string_view text);

// ---- WebSocket URLs ----

// "ws://host[:port][/path][?query]" or "wss://..."; IPv6 literals in brackets. Error texts never
// quote the query, where an API key may sit.
Result<net::WsUrl> parse_ws_url(std::string_view url);

// The relay's key rule: "&api_key=" + key when the URL already holds a "?", else "?api_key=" +
// key. The key is percent-encoded (everything but letters, digits and "-._~"), so that "+", "/",
// "=", "&", "#" or a space reach the relay as they are; an api_key parameter already in the URL
// is removed first (the relay would take the first of two); a fragment is dropped.
std::string with_api_key(std::string_view url, std::string_view key);

// The URL a connection opens: with_api_key() when there is a key, else `url` unchanged.
std::string connection_url(std::string_view url, const std::optional<std::string>& api_key);

// connection_url() parsed for net::ws_connect. The key goes into the URL, and so into the HTTP
// request line, where a space or a control character is invalid HTTP at best and injects a
// header at worst (CR LF): such a URL is refused like an unreachable relay instead of being sent.
Result<net::WsUrl> ws_connection_target(std::string_view url,
                                        const std::optional<std::string>& api_key);

// The LULD endpoint for a relay WebSocket URL: "/api/ws/l2" becomes "/api/ws/luld", a final
// "/l2" becomes "/luld", anything else gets "/api/ws/luld" after its trailing slashes are
// removed. A query part is not looked at, so a key embedded in the relay URL ends up before the
// appended path; such URLs are passed through unchanged rather than guessed at.
std::string derive_luld_ws_url(std::string_view relay_url);

// ---- QUIC URLs ("quic://host:port") ----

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

// split_quic_url, then the system resolver for a host name (the first address it returns), on
// the calling coroutine's executor. Done before every connection attempt: a relay's address may
// change while the program runs, so nothing is cached.
boost::asio::awaitable<Result<RelayAddress>> parse_quic_url(std::string url);

}  // namespace bookglass::relay
