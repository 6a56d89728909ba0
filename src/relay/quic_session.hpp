// How both QUIC clients of the relay (the feed and the tunnel) open their connection: the URL
// resolved, the handshake, a first bidirectional stream carrying the authentication line, and
// the relay's answer to it checked. What differs between them (transport parameters, their log
// lines, a stop watched during the handshake, an error's wording) is said by the caller. Runs on
// the calling coroutine's executor, which the connection keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/quic.hpp"
#include "relay/feed_loop.hpp"
#include "relay/relay_protocol.hpp"

namespace bookglass::relay {

struct QuicSessionPlan {
    std::string url;  // "quic://host:port"
    std::string_view alpn;
    net::QuicOptions options;
    std::string_view api_key;  // may be empty: the relay decides
    // The answer line, at most this long before its line feed and this long after the auth line.
    std::size_t reply_max = 0;
    std::chrono::steady_clock::duration reply_timeout{};
    // When given: looked at before the handshake and watched while it runs. Must outlive the
    // opening.
    const StopSignal* stop = nullptr;
    // Called with the resolved address before the handshake, and once it is done: the caller's
    // log lines.
    std::function<void(const RelayAddress&)> before_handshake;
    std::function<void(const RelayAddress&)> after_handshake;
    // A refused key reads "{refusal} auth failed: {answer}".
    std::string_view refusal;
    // When not empty, the error of an answer that did not come within reply_timeout.
    std::string no_answer;
};

// An authenticated connection and the stream the authentication went on, still open.
struct QuicSession {
    std::shared_ptr<net::QuicConnection> conn;
    net::QuicStream stream;
};

// Nothing when the plan's stop was requested before or during the handshake. Errors are the
// resolver's, the layer's, the answer's (see relay/reply_line.hpp) and the refusal.
boost::asio::awaitable<Result<std::optional<QuicSession>>> open_quic_session(QuicSessionPlan plan);

}  // namespace bookglass::relay
