// The LULD band feed: limit-up/limit-down bands of one symbol from the relay's own LULD
// WebSocket endpoint, connected only while the LULD display is switched on. Owns its task and
// connection; the caller owns the receiver, and dropping it is how the feed learns to end.
// subscribe() may be called from any thread; the task runs on a strand of the given executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/market.hpp"
#include "core/records.hpp"
#include "net/channel.hpp"
#include "record/tap.hpp"

namespace bookglass::relay {

inline constexpr std::size_t luld_channel_capacity = 50;
// How often the enabled flag is looked at while the display is off.
inline constexpr auto luld_disabled_poll_interval = std::chrono::seconds{1};
// One wait for a frame while connected; the flags are looked at between rounds.
inline constexpr auto luld_receive_round = std::chrono::seconds{1};
// Between a lost connection and the next attempt; fixed, no back-off.
inline constexpr auto luld_reconnect_delay = std::chrono::seconds{5};
// Bounds connecting, each handshake and the closing handshake.
inline constexpr auto luld_handshake_timeout = std::chrono::seconds{30};

// Starts the feed task and returns the receiving end of its band channel at once. `connected`
// is written by the feed (true while subscribed); `enabled` is read by it at least once a
// second. With `api_key` the key is added to the URL as a query parameter; it is never logged.
// With `tap` every text received is recorded as it came.
net::Receiver<LuldUpdate> subscribe_luld(const boost::asio::any_io_executor& ex,
                                         std::string url,
                                         std::string symbol,
                                         Flag connected,
                                         Flag enabled,
                                         std::optional<std::string> api_key,
                                         record::FeedTapPtr tap = nullptr);

namespace detail {

// Shorter waits let tests watch a reconnect happen; the program never changes these.
struct LuldTimings {
    std::chrono::steady_clock::duration disabled_poll_interval = luld_disabled_poll_interval;
    std::chrono::steady_clock::duration receive_round = luld_receive_round;
    std::chrono::steady_clock::duration reconnect_delay = luld_reconnect_delay;
    std::chrono::steady_clock::duration handshake_timeout = luld_handshake_timeout;
    // A connection silent this long is pinged; silent as long again, it is treated as lost.
    std::chrono::steady_clock::duration ping_after = std::chrono::seconds{15};
    std::chrono::steady_clock::duration lost_after = std::chrono::seconds{15};
};

net::Receiver<LuldUpdate> subscribe_luld(const boost::asio::any_io_executor& ex,
                                         std::string url,
                                         std::string symbol,
                                         Flag connected,
                                         Flag enabled,
                                         std::optional<std::string> api_key,
                                         LuldTimings timings,
                                         record::FeedTapPtr tap = nullptr);

}  // namespace detail

}  // namespace bookglass::relay
