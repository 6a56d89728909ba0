// Dispatch of a decoded relay message into a feed's channels: the step after decoding on both
// relay transports. Suspends only on a full channel, which is how back-pressure reaches the
// socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/feed.hpp"
#include "relay/l2_decode.hpp"

namespace bookglass::relay {

// What a relay client returns to its runner.
using RelayFeedHandles = net::FeedHandles;
using RelayFeedSenders = net::FeedSenders;

// The records a message becomes (dispatch sends them). A depth or trade message is copied, so
// that one whose channel is full is still whole for the waiting send; its texts (venue, time)
// fit std::string's inline buffer, so the copy costs what a move would. A snapshot's rows are
// moved out.
DepthUpdate to_depth_update(const DepthMessage& depth);
DepthUpdate to_depth_update(SnapshotEntry&& entry);
TradeUpdate to_trade_update(const TradeMessage& trade);

enum class Handed { Sent, ReceiverGone, NotNow };

// The hot path of dispatch_l2_message(), run without a coroutine: a depth, trade or volume
// message is handed on when its channel has room (ReceiverGone when its receiver is gone, which
// ends the feed). NotNow, for a full channel or any other kind of message, leaves `message`
// whole for dispatch_l2_message().
Handed dispatch_l2_message_now(const L2Message& message, RelayFeedSenders& senders);

// Turns one message into records on the feed's channels, waiting while a channel is full.
// Yields true when the feed must stop: the depth, trade or volume receiver is gone. A gone
// company-info, depth-status or LULD receiver is ignored; a gone depth receiver during a
// snapshot ends that snapshot without stopping the feed.
// Requires: `senders` outlives the call; the caller co_awaits it directly.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelayFeedSenders& senders);

// Rows of an earlier connection (or an earlier relay) must not survive into a new book. So on
// each connection the first snapshot is preceded by a reset record on the depth channel, in
// order with the records still queued; until its rows arrive the screen waits for data.
// True (once per connection) when `message` is that first snapshot.
bool starts_book(const L2Message& message, bool& book_started);

// Sends the reset record, waiting for room. A gone depth receiver is left for the dispatch that
// follows to report.
boost::asio::awaitable<void> reset_book(RelayFeedSenders& senders);

}  // namespace bookglass::relay
