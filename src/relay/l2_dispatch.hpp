// A decoded relay message into a feed's channels, and the whole receive step of both relay
// transports around it (EnvelopeReader). Suspends only on a full channel, which is how
// back-pressure reaches the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "net/feed.hpp"
#include "record/tap.hpp"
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

class BookSync;

// How an envelope came: its decode failure's wording, and whether it may trail the datagrams
// (a reliable stream's snapshot, see Sequencer::offer).
enum class Carrier { WebSocket, Datagram, Stream };

// The receive step both relay feeds share, for one envelope's bytes: decode, offer to the feed's
// BookSync (order, repeats, other symbols), the reset before a connection's first snapshot, the
// dispatch, then what the sequencer released. take() goes as far as that needs no waiting (for
// an envelope in order whose channel has room, all the way, without a coroutine) and finish()
// does the rest only when take() says so: a gulp of envelopes costs the reading coroutine's one
// frame, not one per envelope. Every envelope's bytes go to `tap` first, decodable or not, so a
// recording holds exactly what the connection received. Lives on the stack of the feed's
// reading coroutine.
class EnvelopeReader {
public:
    using Clock = std::chrono::steady_clock;

    EnvelopeReader(BookSync& book,
                   RelayFeedSenders& senders,
                   spdlog::logger& logger,
                   record::ConnectionTap tap = {})
        : book_{&book}, senders_{&senders}, logger_{&logger}, tap_{tap} {}

    // Decodes and delivers the envelope in `bytes`, received at `now`. One that does not decode
    // is logged at debug and dropped. True when finish() must be awaited before the next take().
    bool take(std::span<const std::uint8_t> bytes, Clock::time_point now, Carrier carrier);

    // The rest of take()'s delivery, in the relay's order. Yields true when the feed must end (a
    // receiver it depends on is gone).
    boost::asio::awaitable<bool> finish();

private:
    enum class Left { Nothing, FeedEnds, Reset, Dispatch, Release };

    Left deliver_now(L2Envelope& envelope, Clock::time_point now, bool on_stream);

    BookSync* book_;
    RelayFeedSenders* senders_;
    spdlog::logger* logger_;
    record::ConnectionTap tap_;
    Left left_ = Left::Nothing;
    std::optional<L2Envelope> pending_;  // what finish() still has to dispatch
};

}  // namespace bookglass::relay
