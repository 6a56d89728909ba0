// The relay feed over QUIC, the default transport: one task per subscribe() call connects,
// authenticates and subscribes on a control stream of JSON lines, turns every envelope that
// arrives as a datagram or on a short unidirectional stream into records on the feed's channels,
// and reconnects after any loss, until the runner's `shutdown` says stop. Same handles and the
// same ownership as the WebSocket feed (ws_client.hpp): the task owns its connections, the caller
// the receivers, and the whole data path stays on the one worker behind `ex`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "net/read_pacing.hpp"
#include "net/resync_requests.hpp"
#include "net/watch.hpp"
#include "record/tap.hpp"
#include "relay/l2_dispatch.hpp"

namespace bookglass::relay {

// Between a lost connection and the next attempt; fixed, no back-off.
inline constexpr auto quic_retry_delay = std::chrono::seconds{3};
// The QUIC layer's liveness: a PING after this much quiet, so a healthy but quiet relay is never
// dropped, and the connection given up when nothing is heard for `idle_timeout` after it. QUIC
// starts the idle timer again when that PING goes out, so a path that went dead is given up
// keep_alive + idle_timeout = 30 s after the last packet heard, as the WebSocket feed does.
inline constexpr auto quic_keep_alive = std::chrono::seconds{10};
inline constexpr auto quic_idle_timeout = std::chrono::seconds{20};
inline constexpr auto quic_handshake_timeout = std::chrono::seconds{10};
// How often a live connection looks at the LULD switch.
inline constexpr auto quic_luld_poll = std::chrono::seconds{1};
// The relay's reply line, and a stream's announced payload, at most.
inline constexpr std::size_t quic_reply_max = 4096;
inline constexpr std::uint32_t quic_stream_payload_max = 1'000'000;
// The relay's answer to the authentication line, at most this long after it was sent.
inline constexpr auto quic_reply_timeout = std::chrono::seconds{10};

// Starts the feed for `symbol` at `url` ("quic://host:port") and returns its handles at once;
// never fails, every error is logged and retried inside the task. The key travels only in the
// authentication line on the encrypted control stream and is never logged. With `luld_enabled`
// the relay is also asked for LULD bands; with `luld_switch` (the LULD display's switch) the
// switch decides instead, on each connection and on a live one as soon as it is switched on.
// Envelopes are applied in the relay's order (a reorder window of 64 envelopes or 20 ms); a
// confirmed gap marks the book stale in the handles' cell and brings a fresh one by connecting
// again at once, at most once every 5 seconds, as does a request on `resync`. With `tap` every
// envelope received (a datagram, or a stream's payload without its length) is recorded as it
// came.
RelayFeedHandles subscribe_quic(const boost::asio::any_io_executor& ex,
                                std::string url,
                                std::string symbol,
                                std::optional<std::string> api_key,
                                bool luld_enabled,
                                net::WatchReceiver shutdown,
                                Flag luld_switch = nullptr,
                                net::ResyncRequests resync = {},
                                record::FeedTapPtr tap = nullptr);

namespace detail {

// Shorter waits let tests watch a reconnect or an idle loss happen; the program never changes
// these.
struct QuicTimings {
    std::chrono::steady_clock::duration retry_delay = quic_retry_delay;
    std::chrono::milliseconds keep_alive = quic_keep_alive;
    std::chrono::milliseconds idle_timeout = quic_idle_timeout;
    std::chrono::milliseconds handshake_timeout = quic_handshake_timeout;
    std::chrono::steady_clock::duration read_pause = net::gulp_pause;
    std::chrono::steady_clock::duration luld_poll = quic_luld_poll;
    std::chrono::steady_clock::duration reply_timeout = quic_reply_timeout;
};

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown,
                           QuicTimings timings,
                           Flag luld_switch = nullptr,
                           net::ResyncRequests resync = {},
                           record::FeedTapPtr tap = nullptr);

}  // namespace detail

}  // namespace bookglass::relay
