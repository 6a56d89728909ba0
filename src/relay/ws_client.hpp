// The relay feed over WebSocket: one task per subscribe() call connects, subscribes, turns every
// binary envelope into records on the feed's channels and reconnects after any loss, until the
// runner's `shutdown` says stop or a depth, trade or volume receiver is gone. Owns its task and
// its connections; the caller owns the returned receivers. subscribe() may be called from any
// thread; the task runs on the given executor, which must be one worker's (net/runtime.hpp), and
// the runner starts the pumps on the same one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/read_pacing.hpp"
#include "net/resync_requests.hpp"
#include "net/watch.hpp"
#include "record/tap.hpp"
#include "relay/l2_dispatch.hpp"

namespace bookglass::relay {

// Between a lost connection and the next attempt; fixed, no back-off.
inline constexpr auto ws_retry_delay = std::chrono::seconds{5};
// Bounds connecting, each handshake and the closing handshake.
inline constexpr auto ws_handshake_timeout = std::chrono::seconds{30};
// A connection silent this long is pinged; silent as long again, it is treated as lost.
inline constexpr auto silence_ping_after = std::chrono::seconds{15};
inline constexpr auto silence_lost_after = std::chrono::seconds{15};
// How often a live connection looks at the LULD switch.
inline constexpr auto ws_luld_poll = std::chrono::seconds{1};

// Starts the feed for `symbol` at `url` (ws:// or wss://) and returns its handles at once; never
// fails, every error is logged and retried inside the task. With `luld_enabled` the relay is also
// asked for LULD bands on the same connection. With `luld_switch` (the LULD display's switch,
// initially `luld_enabled`) the switch decides instead, on each connection as it starts and on a
// live connection as soon as it is switched on (looked at every `luld_poll`). The key is never
// logged. A repeated envelope is dropped; a gap in the numbers marks the book stale in the
// handles' cell and brings a fresh one by connecting again at once (a close frame first), at
// most once every 5 seconds, as does a request on `resync`. With `tap` every envelope received
// is recorded as it came.
RelayFeedHandles subscribe_ws(const boost::asio::any_io_executor& ex,
                              std::string url,
                              std::string symbol,
                              std::optional<std::string> api_key,
                              bool luld_enabled,
                              net::WatchReceiver shutdown,
                              Flag luld_switch = nullptr,
                              net::ResyncRequests resync = {},
                              record::FeedTapPtr tap = nullptr);

namespace detail {

// Shorter waits let tests watch a reconnect happen; the program never changes
// these.
struct WsTimings {
    std::chrono::steady_clock::duration retry_delay = ws_retry_delay;
    std::chrono::steady_clock::duration handshake_timeout = ws_handshake_timeout;
    std::chrono::steady_clock::duration read_pause = net::gulp_pause;
    std::chrono::steady_clock::duration ping_after = silence_ping_after;
    std::chrono::steady_clock::duration lost_after = silence_lost_after;
    std::chrono::steady_clock::duration luld_poll = ws_luld_poll;
};

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown,
                           WsTimings timings,
                           Flag luld_switch = nullptr,
                           net::ResyncRequests resync = {},
                           record::FeedTapPtr tap = nullptr);

}  // namespace detail

}  // namespace bookglass::relay
