/*
 * Turns decoded relay messages into records on the feed's channels and drives one envelope from
 * raw bytes to delivery. EnvelopeReader::take() decodes, asks the BookSync for a verdict and, when
 * the message is due, tries the channels without suspending. What cannot be completed that way is
 * remembered in left_ and pending_, and finish() resumes from that point: reset, dispatch, then
 * released envelopes. So finish() has to run after each take() that returned true, before the next
 * one overwrites that state. The waiting functions use the same conversions and the same
 * non-blocking attempt, and suspend only when a channel is full.
 */
#include "relay/l2_dispatch.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "relay/book_sync.hpp"

namespace bookglass::relay {

namespace {

Side side_of(std::string_view text) {
    // Exact and case-sensitive: "Bid" and "BID" are the ask side.
    return text == "bid" ? Side::Bid : Side::Ask;
}

DepthOperation operation_of(std::int32_t code) {
    // No code is rejected: 1, 7 and -1 all become Update.
    switch (code) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

// Delivers without suspending when there is room; nullopt means the caller must wait.
template <typename T>
std::optional<bool> try_deliver(net::Sender<T>& tx, T& value) {
    // Callers reuse `value` for the waiting send after a nullopt, so they rely on a Full result
    // leaving it unconsumed. Keep the three outcomes apart: an engaged false means the receiver is
    // gone, while an empty optional means nothing has been decided yet.
    switch (tx.try_send(value)) {
        case net::Sender<T>::TrySend::Sent:
            return true;
        case net::Sender<T>::TrySend::Closed:
            return false;
        case net::Sender<T>::TrySend::Full:
            break;
    }
    return std::nullopt;
}

template <typename T>
Handed hand(net::Sender<T>& tx, T update) {
    // `update` is this function's own copy, so on NotNow it is simply dropped and the caller
    // converts the untouched message again for the waiting send.
    const auto sent = try_deliver(tx, update);
    if (!sent) {
        return Handed::NotNow;
    }
    return *sent ? Handed::Sent : Handed::ReceiverGone;
}

}  // namespace

DepthUpdate to_depth_update(const DepthMessage& depth) {
    return DepthUpdate{
        .exchange = depth.exchange,
        .price = depth.price,
        .size = depth.size,
        .position = depth.position,
        .side = side_of(depth.side),
        .operation = operation_of(depth.operation),
    };
}

// Only the exchange text is moved out; `side` is just compared. A snapshot row carries no
// operation code, so each one becomes an Insert.
DepthUpdate to_depth_update(SnapshotEntry&& entry) {
    return DepthUpdate{
        .exchange = std::move(entry.exchange),
        .price = entry.price,
        .size = entry.size,
        .position = entry.position,
        .side = side_of(entry.side),
        .operation = DepthOperation::Insert,
    };
}

TradeUpdate to_trade_update(const TradeMessage& trade) {
    return TradeUpdate{
        .time = trade.time,
        .exchange = trade.exchange,
        .price = trade.price,
        .size = trade.size,
    };
}

Handed dispatch_l2_message_now(const L2Message& message, RelayFeedSenders& senders) {
    if (const auto* depth = std::get_if<DepthMessage>(&message)) {
        return hand(senders.depth, to_depth_update(*depth));
    }
    if (const auto* trade = std::get_if<TradeMessage>(&message)) {
        return hand(senders.trade, to_trade_update(*trade));
    }
    if (const auto* volume = std::get_if<RtVolumeMessage>(&message)) {
        return hand(senders.volume,
                    RtVolumeUpdate{.total_volume = volume->total_volume, .vwap = volume->vwap});
    }
    // Snapshots, contract info, depth status and LULD messages end here even when their channels
    // have room, because only the coroutine path handles them.
    return Handed::NotNow;
}

// Waits for room, then sends. The value is taken by reference so that a caller's coroutine
// frame holds only a pointer across the wait: Asio recycles frames only up to about 1 KiB, and a
// larger dispatch frame would cost a heap allocation per message.
template <typename T>
boost::asio::awaitable<bool> send_waiting(net::Sender<T>& tx, T& value) {
    // The argument is built outside the co_await expression: see net/channel.hpp on g++ 12.
    auto sending = tx.send(std::move(value));
    co_return co_await std::move(sending);
}

// Bids first, then asks, each in array order; a gone depth receiver ends the snapshot early.
// Requires: awaited directly by the owner of `snapshot`.
boost::asio::awaitable<void> send_snapshot(SnapshotMessage& snapshot,
                                           net::Sender<DepthUpdate>& depth) {
    // Both arrays are walked as one index range. With 2 bids and 3 asks row_count is 5: i = 0 and
    // 1 pick bids[0] and bids[1], and i = 2 to 4 pick asks[0] to asks[2]. Two empty arrays send
    // nothing.
    const std::size_t bid_count = snapshot.bids.size();
    const std::size_t row_count = bid_count + snapshot.asks.size();
    for (std::size_t i = 0; i < row_count; ++i) {
        auto& entry = i < bid_count ? snapshot.bids[i] : snapshot.asks[i - bid_count];
        auto update = to_depth_update(std::move(entry));
        auto sent = try_deliver(depth, update);
        if (!sent) {
            sent = co_await send_waiting(depth, update);
        }
        // `sent` holds a value on both paths by now, either from the immediate attempt or from the
        // wait, so dereferencing it is valid.
        if (!*sent) {
            co_return;
        }
    }
}

// g++ 12 inlines Asio's recycling coroutine-frame allocator into this function and then takes
// its aligned_alloc / frame operator delete pairing for a mismatch. The pairing is Asio's own
// and correct; only this false report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelayFeedSenders& senders) {
    // Each send first tries without suspending; only a full channel costs a nested frame.
    switch (dispatch_l2_message_now(message, senders)) {
        case Handed::Sent:
            co_return false;
        case Handed::ReceiverGone:
            co_return true;
        case Handed::NotNow:
            break;
    }
    // Reached only after NotNow, with the message still whole, so the record is built afresh. A
    // waiting send yields true on delivery, and the negation turns that into this function's "feed
    // must stop" result.
    if (auto* depth = std::get_if<DepthMessage>(&message)) {
        auto update = to_depth_update(*depth);
        co_return !co_await send_waiting(senders.depth, update);
    }
    if (auto* trade = std::get_if<TradeMessage>(&message)) {
        auto update = to_trade_update(*trade);
        co_return !co_await send_waiting(senders.trade, update);
    }
    if (auto* volume = std::get_if<RtVolumeMessage>(&message)) {
        RtVolumeUpdate update{.total_volume = volume->total_volume, .vwap = volume->vwap};
        co_return !co_await send_waiting(senders.volume, update);
    }
    if (auto* info = std::get_if<ContractInfoMessage>(&message)) {
        std::optional<CompanyInfo> update{CompanyInfo{
            .long_name = std::move(info->long_name),
            .category = std::move(info->category),
            .industry = std::move(info->industry),
        }};
        // This tests whether the optional is engaged, not the bool inside it. Sent and
        // receiver-gone both skip the wait, and only a full channel suspends; the outcome is then
        // ignored, so this channel never stops the feed.
        if (!try_deliver(senders.company_info, update)) {
            co_await send_waiting(senders.company_info, update);
        }
        co_return false;
    }
    if (auto* snapshot = std::get_if<SnapshotMessage>(&message)) {
        co_await send_snapshot(*snapshot, senders.depth);
        co_return false;
    }
    if (auto* status = std::get_if<DepthStatusMessage>(&message)) {
        if (!try_deliver(senders.depth_status, status->message)) {
            co_await send_waiting(senders.depth_status, status->message);
        }
        co_return false;
    }
    if (auto* luld = std::get_if<LuldMessage>(&message)) {
        LuldUpdate update{.limit_up = luld->limit_up, .limit_down = luld->limit_down};
        if (!try_deliver(senders.luld, update)) {
            co_await send_waiting(senders.luld, update);
        }
        co_return false;
    }
    // All seven alternatives are handled above. One added to L2Message without a branch here would
    // be dropped silently.
    co_return false;
}

boost::asio::awaitable<void> reset_book(RelayFeedSenders& senders) {
    DepthUpdate reset{.operation = DepthOperation::Reset};
    if (!try_deliver(senders.depth, reset)) {
        co_await send_waiting(senders.depth, reset);
    }
}

bool EnvelopeReader::take(std::span<const std::uint8_t> bytes,
                          Clock::time_point now,
                          Carrier carrier) {
    tap_.received(bytes);
    auto envelope = decode_l2_envelope(bytes);
    if (!envelope) {
        // Indexed by the numeric value of Carrier, so the order must match the enum: WebSocket 0,
        // Datagram 1, Stream 2. A new carrier needs an entry here too.
        static constexpr std::array<std::string_view, 3> what = {
            "msgpack L2 message", "QUIC datagram", "QUIC stream payload"};
        logger_->debug("Failed to decode {}: {}", what[static_cast<std::size_t>(carrier)],
                       envelope.error().message());
        return false;
    }
    left_ = deliver_now(*envelope, now, carrier == Carrier::Stream);
    // Only these two outcomes still need the message, so only they pay for moving the envelope out
    // of this frame. FeedEnds and Release leave pending_ as it was.
    if (left_ == Left::Reset || left_ == Left::Dispatch) {
        pending_.emplace(std::move(*envelope));
    }
    return left_ != Left::Nothing;
}

EnvelopeReader::Left EnvelopeReader::deliver_now(L2Envelope& envelope,
                                                 Clock::time_point now,
                                                 bool on_stream) {
    switch (book_->offer(envelope, now, on_stream)) {
        case Sequencer::Verdict::Duplicate:
        case Sequencer::Verdict::Late:  // the gap it leaves is seen after this
            return Left::Nothing;
        case Sequencer::Verdict::Taken:
            break;
        case Sequencer::Verdict::Apply:
            // Checked before begins_book(), so a foreign snapshot cannot count as the start of
            // this book. The message is dropped, but control still reaches the release check
            // below, since taking its place in the order may have freed later envelopes.
            if (book_->is_foreign(envelope.message, now)) {
                break;
            }
            if (book_->begins_book(envelope.message)) {
                // Returned before any dispatch attempt, so that finish() can queue the reset
                // record ahead of the snapshot's rows.
                return Left::Reset;
            }
            switch (dispatch_l2_message_now(envelope.message, *senders_)) {
                case Handed::Sent:
                    break;
                case Handed::ReceiverGone:
                    return Left::FeedEnds;
                case Handed::NotNow:
                    return Left::Dispatch;
            }
            break;
    }
    return book_->has_released() ? Left::Release : Left::Nothing;
}

boost::asio::awaitable<bool> EnvelopeReader::finish() {
    // Cleared before the first suspension, so the outcome is acted on once and a later take() that
    // fails to decode leaves Nothing behind.
    const auto left = std::exchange(left_, Left::Nothing);
    switch (left) {
        case Left::Nothing:
            co_return false;
        case Left::FeedEnds:
            co_return true;
        // The cases fall through in delivery order. A first snapshot runs all three stages: reset
        // record, its own rows, then the released envelopes. A message that only met a full
        // channel enters at Dispatch.
        case Left::Reset: {
            auto resetting = reset_book(*senders_);
            co_await std::move(resetting);
        }
            [[fallthrough]];
        case Left::Dispatch: {
            auto dispatch = dispatch_l2_message(std::move(pending_->message), *senders_);
            // When the feed must end, the released envelopes are not applied.
            if (co_await std::move(dispatch)) {
                co_return true;
            }
        }
            [[fallthrough]];
        case Left::Release:
            break;
    }
    // The Dispatch and Reset outcomes were returned before deliver_now() looked for released
    // envelopes, so the question is asked here for them.
    if (!book_->has_released()) {
        co_return false;
    }
    auto releasing = book_->apply_released(*senders_);
    co_return co_await std::move(releasing);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool starts_book(const L2Message& message, bool& book_started) {
    // Other messages leave the flag alone. For depth, snapshot, snapshot on one connection the
    // results are false, true, false. The caller owns the flag and must start each connection with
    // it false.
    if (book_started || !std::holds_alternative<SnapshotMessage>(message)) {
        return false;
    }
    book_started = true;
    return true;
}

}  // namespace bookglass::relay
