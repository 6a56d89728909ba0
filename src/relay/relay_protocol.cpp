/*
 * Builds the JSON texts sent to a relay, reads the texts it answers with, and turns WebSocket and
 * QUIC addresses written by a user into something connectable. Where an answer is parsed as JSON,
 * malformed input comes back as an ordinary result instead of an exception. For a WebSocket
 * connection, ws_connection_target adds the key, checks the bytes of the joined URL and then hands
 * it to parse_ws_url. For QUIC, split_quic_url tries an address literal first and falls back to a
 * host name, which check_quic_url judges without I/O and parse_quic_url resolves. The functions
 * share no mutable state, so calls may come in any order.
 */
#include "relay/relay_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/format.hpp"
#include "core/log.hpp"

namespace bookglass::relay {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// `text` with every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xE9 is negative and its shift would index before
        // the start of hex; the unsigned copy keeps both table indexes within 0 to 15.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                                || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
                                || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first, then low: '/' is 0x2F, so it becomes "%2F".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// JSON string contents with the standard escapes; bad UTF-8 becomes U+FFFD instead of throwing.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string{text})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ws_request(std::string_view action, std::optional<std::string_view> symbol) {
    // nlohmann's object keeps its keys sorted, which is the order the relay's examples use.
    nlohmann::json request = {{"action", std::string{action}}};
    // Without a symbol the member is left out altogether, not sent as null: the pong request is
    // {"action":"pong"}.
    if (symbol) {
        request["symbol"] = std::string{*symbol};
    }
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts integers as well as floating-point values. A number written as a string, such as "10.5"
// in quotes, is not converted and gives 0.
double number_or_zero(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return 0.0;
    }
    return it->get<double>();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- WebSocket L2 endpoint ----

std::string ws_subscribe_request(std::string_view symbol) {
    return ws_request("subscribe", symbol);
}

std::string ws_subscribe_luld_request(std::string_view symbol) {
    return ws_request("subscribe_luld", symbol);
}

std::string ws_pong_request() {
    return ws_request("pong", std::nullopt);
}

// The tags are compared with their exact case, so "ping" is Unknown. Empty text does not parse and
// is Invalid; a JSON array or a bare number parses and is Unknown.
RelayText classify_relay_text(std::string_view text) {
    // No exceptions: a parse failure comes back as a discarded value.
    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return RelayText::Invalid;
    }
    if (value.is_object()) {
        const auto type = value.find("type");
        if (type != value.end() && type->is_string()) {
            // get_ref throws when the value is of another type, so the is_string test has to come
            // before it.
            const auto& tag = type->get_ref<const std::string&>();
            if (tag == "Ping") {
                return RelayText::Ping;
            }
            if (tag == "Status") {
                return RelayText::Status;
            }
        }
    }
    return RelayText::Unknown;
}

// ---- QUIC control stream and tunnel ----

std::string quic_auth_line(std::string_view api_key) {
    // Doubled braces are the format library's escape for a single one. json_string supplies the
    // quotes: the key a"b gives {"action":"auth","api_key":"a\"b"} and a line feed.
    return fmt::format("{{\"action\":\"auth\",\"api_key\":{}}}\n", json_string(api_key));
}

std::string quic_subscribe_line(std::string_view symbol) {
    return fmt::format("{{\"action\":\"subscribe\",\"symbol\":{}}}\n", json_string(symbol));
}

std::string quic_subscribe_luld_line(std::string_view symbol) {
    return fmt::format("{{\"action\":\"subscribe_luld\",\"symbol\":{}}}\n", json_string(symbol));
}

std::string tunnel_service_line(std::string_view service) {
    return fmt::format("{{\"service\":{}}}\n", json_string(service));
}

bool auth_accepted(std::string_view reply) {
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    // Two JSON objects in one reply also fail to parse as a single document, so such a reply is
    // judged by this text search too. A trailing line feed is plain whitespace to the parser and
    // does no harm.
    if (json.is_discarded()) {
        return reply.find("\"ok\"") != std::string_view::npos;
    }
    if (!json.is_object()) {
        return false;
    }
    // {"status":"error","message":"ok"} fails here and has no "ok" member, so it is refused. A
    // "status" with another value does not refuse by itself: the "ok" member is still looked at.
    const auto status = json.find("status");
    if (status != json.end() && status->is_string() && status->get<std::string>() == "ok") {
        return true;
    }
    const auto ok = json.find("ok");
    return ok != json.end() && ok->is_boolean() && ok->get<bool>();
}

// The quotes are part of the search text, so "disconnected" in quotes does not match: its opening
// quote stands before the d.
bool service_joined(std::string_view reply) {
    return reply.find("\"connected\"") != std::string_view::npos;
}

// ---- LULD endpoint ----

std::string luld_subscribe_request(std::string_view symbol) {
    // Keys of a json object are kept sorted, which is exactly the order the relay expects.
    return json{{"action", "subscribe"}, {"symbol", symbol}}.dump();
}

LuldText parse_luld_text(std::string_view text) {
    const auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return LuldIgnored{};
    }
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) {
        return LuldIgnored{};
    }
    // The type is settled before "data" is looked at, so a ping needs no "data" member.
    const auto& tag = type->get_ref<const std::string&>();
    if (tag == "Ping") {
        return LuldPing{};
    }
    if (tag != "Luld") {
        return LuldIgnored{};
    }
    const auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) {
        return LuldIgnored{};
    }
    // With "data" of {"limit_up":10.5} the update carries 10.5 and 0.
    return LuldUpdate{number_or_zero(*data, "limit_up"), number_or_zero(*data, "limit_down")};
}

// ---- WebSocket URLs ----

Result<net::WsUrl> parse_ws_url(std::string_view url) {
    net::WsUrl out;
    std::string_view rest;
    if (starts_with_nocase(url, "wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (starts_with_nocase(url, "ws://")) {
        rest = url.substr(5);
    } else {
        return Error{"WebSocket URL must start with ws:// or wss://"};
    }
    const auto authority_end = rest.find_first_of("/?#");
    auto host_port = rest.substr(0, authority_end);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // A fragment is meant for the client alone and has no place in an HTTP request target.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    // User information has to go before the port is looked for: "user:pw@host:80" would otherwise
    // split at its first colon and give the host "user". The last '@' is taken, so one inside the
    // password does not cut the host short.
    if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
        host_port = host_port.substr(at + 1);
    }
    std::string_view host;
    std::string_view port;
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) {
            return Error{"WebSocket URL has an unterminated IPv6 address"};
        }
        // The brackets are dropped: in "[::1]:8443" close is 4, so three characters from index 1
        // give "::1", and what follows is ":8443".
        host = host_port.substr(1, close - 1);
        const auto after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Error{"WebSocket URL has text after its IPv6 address"};
            }
            port = after.substr(1);
            if (port.empty()) {
                return Error{"Invalid port in WebSocket URL: empty"};
            }
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets does not pass: "fe80::1"
        // gives the host "fe80" and the port ":1", which the number check refuses.
        const auto colon = host_port.find(':');
        host = host_port.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = host_port.substr(colon + 1);
            if (port.empty()) {
                return Error{"Invalid port in WebSocket URL: empty"};
            }
        }
    }
    if (host.empty()) {
        return Error{"WebSocket URL has no host"};
    }
    // An empty port here means that no colon was written, since "host:" has already been refused.
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first character it cannot use, so the end has to be compared as
        // well: "80x" yields 80 but leaves the x. A leading '+' is not accepted.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error{fmt::format("Invalid port in WebSocket URL: {}", port)};
        }
    }
    out.host = std::string{host};
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string{port};
    out.target = target.empty() ? "/" : std::string{target};
    // A request target has to begin with a slash: "?x=1" becomes "/?x=1".
    if (out.target.front() == '?') {
        out.target.insert(0, "/");
    }
    return out;
}

std::string with_api_key(std::string_view url, std::string_view key) {
    const auto base = url.substr(0, url.find('#'));  // a key after a fragment would never be sent
    const auto question = base.find('?');
    std::string out{base};
    bool dropped = false;
    if (question != std::string_view::npos) {
        // A key already in the URL would be sent too, and a relay takes the first one: the key
        // given explicitly replaces it. Other parameters and their order stay as they are.
        std::vector<std::string_view> kept;
        auto query = base.substr(question + 1);
        for (;;) {
            const auto amp = query.find('&');
            const auto param = query.substr(0, amp);
            // Matches the whole parameter name, so "api_key_id=5" is kept.
            if (param.starts_with("api_key=") || param == "api_key") {
                dropped = true;
            } else {
                kept.push_back(param);
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
        if (dropped) {
            // The views in kept point into url's text, not into out, so out can be overwritten
            // while they are read. Without a dropped key, out stays the exact copy of base.
            out.assign(base.substr(0, question + 1));
            for (std::size_t i = 0; i < kept.size(); ++i) {
                out += i == 0 ? "" : "&";
                out += kept[i];
            }
        }
    }
    if (question == std::string_view::npos) {
        out += "?api_key=";
    } else {
        // Only a URL whose every parameter was an old key ends in "?" here by our doing.
        out += dropped && out.back() == '?' ? "api_key=" : "&api_key=";
    }
    out += percent_encode(key);
    return out;
}

std::string connection_url(std::string_view url, const std::optional<std::string>& api_key) {
    return api_key ? with_api_key(url, *api_key) : std::string{url};
}

Result<net::WsUrl> ws_connection_target(std::string_view url,
                                        const std::optional<std::string>& api_key) {
    const auto full = connection_url(url, api_key);
    // The lambda takes unsigned char so that bytes of 0x80 and above, negative where char is
    // signed, pass the comparison with 0x20. A key added by with_api_key is already
    // percent-encoded, so what this catches comes from the URL itself. The error text quotes none
    // of it.
    const bool sendable = std::all_of(full.begin(), full.end(),
                                      [](unsigned char c) { return c > 0x20 && c != 0x7f; });
    if (!sendable) {
        return Error{"The connection URL holds a space or a control character"};
    }
    return parse_ws_url(full);
}

std::string derive_luld_ws_url(std::string_view relay_url) {
    constexpr std::string_view l2_path = "/api/ws/l2";
    if (relay_url.ends_with(l2_path)) {
        return std::string{relay_url.substr(0, relay_url.size() - l2_path.size())} + "/api/ws/luld";
    }
    if (relay_url.ends_with("/l2")) {
        return std::string{relay_url.substr(0, relay_url.size() - 2)} + "luld";
    }
    auto base = relay_url;
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    return std::string{base} + "/api/ws/luld";
}

// ---- QUIC URLs ----

namespace {

constexpr std::string_view scheme = "quic://";

// A part of the URL as error texts may name it: these end up in the log, so a key in a query or
// a password in user information is left out as in every logged URL.
std::string shown(std::string_view part) {
    // The scheme is put in front so that redact_url is given a whole URL, and is cut off again
    // afterwards. This relies on the redacted text still beginning with it.
    std::string url{scheme};
    url += part;
    return log::redact_url(url).substr(scheme.size());
}

// The reasons match those of the integer parser the relay's other tools report, so that users
// see one wording everywhere.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    // Only digits loses the sign; text keeps it, so the error quotes the port as it was written. A
    // lone "+" is therefore an invalid digit, not an empty string.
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
        // "70000" passes the limit at its fifth digit and is set to 65536; one more digit gives at
        // most 655369, which fits in 32 bits. The loop goes on so that a later bad character
        // decides the reason: "99999x" reports an invalid digit, not a number too large.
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
        // "::1:443" without brackets gives "::1" as the host, which does not parse as IPv4, so it
        // is no literal.
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host_text = rest.substr(0, colon);
        port_text = rest.substr(colon + 1);
    }
    // The overloads taking an error code report a bad address through ec instead of throwing,
    // which matters because an ordinary host name comes through here as well.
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
    // The host is the address printed anew, not the user's spelling: "[0:0:0:0:0:0:0:1]:443" gives
    // "::1".
    return RelayAddress{{address, *port}, address.to_string()};
}

}  // namespace

Result<std::variant<RelayAddress, HostAndPort>> split_quic_url(std::string_view url) {
    // Unlike the WebSocket schemes, this one is matched with its exact case.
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
    // A null pointer means the variant holds a RelayAddress, which is why the std::get further
    // down cannot throw.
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

// The URL is taken by value because an awaitable starts running only when awaited: the coroutine
// keeps its own copy, whatever happens to the caller's string by then.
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
    // as_tuple delivers a resolver failure as ec instead of an exception, so it can be returned as
    // an Error like the others.
    auto [ec, results] =
        co_await resolver.async_resolve(named.host, port_text, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return Error{
            fmt::format("DNS resolution failed for '{}': {}", shown(named.host), ec.message())};
    }
    if (results.empty()) {
        co_return Error{fmt::format("No addresses found for '{}'", shown(named.host))};
    }
    // The endpoint already carries the port, which went to the resolver as the service text. The
    // host is moved out last because the error texts above still read it.
    co_return RelayAddress{results.begin()->endpoint(), std::move(named.host)};
}

}  // namespace bookglass::relay
