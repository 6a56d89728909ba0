// What every feed hands its runner, whatever the transport: the receiving ends of the record
// channels and the flag that says whether the feed is live. The feed task keeps the sending
// ends; the runner's pumps drain the receivers into the cells.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/market.hpp"
#include "core/records.hpp"
#include "net/channel.hpp"

namespace bookglass::net {

// Channel capacities of a feed.
inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trade_channel_capacity = 1000;
inline constexpr std::size_t volume_channel_capacity = 200;
inline constexpr std::size_t company_info_channel_capacity = 4;
inline constexpr std::size_t depth_status_channel_capacity = 16;
inline constexpr std::size_t luld_channel_capacity = 50;

// The six record receivers, the feed's connected flag (true while the feed is live: a relay
// connection established and subscribed, or the broker's depth subscription active) and its
// staleness cell (written by the feed the moment it knows the book is wrong).
struct FeedHandles {
    Receiver<DepthUpdate> depth;
    Receiver<TradeUpdate> trade;
    Receiver<RtVolumeUpdate> volume;
    Receiver<std::optional<CompanyInfo>> company_info;
    Receiver<std::string> depth_status;
    Receiver<LuldUpdate> luld;
    Flag connected;
    Cell<Staleness> stale;
};

// The feed task's ends of the same six channels.
struct FeedSenders {
    Sender<DepthUpdate> depth;
    Sender<TradeUpdate> trade;
    Sender<RtVolumeUpdate> volume;
    Sender<std::optional<CompanyInfo>> company_info;
    Sender<std::string> depth_status;
    Sender<LuldUpdate> luld;
};

// Six fresh channels with the capacities above, a connected flag that starts false and a
// staleness cell that starts good.
std::pair<FeedSenders, FeedHandles> make_feed();

// Closes all six channels of `handles` from the receiving side, whoever holds the receivers by
// then: for feeds whose tasks end only when their consumers go (see ReceiverCloser).
class FeedCloser {
public:
    explicit FeedCloser(const FeedHandles& handles)
        : depth_(handles.depth),
          trade_(handles.trade),
          volume_(handles.volume),
          company_info_(handles.company_info),
          depth_status_(handles.depth_status),
          luld_(handles.luld) {}

    void close() const {
        depth_.close();
        trade_.close();
        volume_.close();
        company_info_.close();
        depth_status_.close();
        luld_.close();
    }

private:
    ReceiverCloser<DepthUpdate> depth_;
    ReceiverCloser<TradeUpdate> trade_;
    ReceiverCloser<RtVolumeUpdate> volume_;
    ReceiverCloser<std::optional<CompanyInfo>> company_info_;
    ReceiverCloser<std::string> depth_status_;
    ReceiverCloser<LuldUpdate> luld_;
};

}  // namespace bookglass::net
