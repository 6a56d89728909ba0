/*
 * Splits each channel into its two ends and moves them into separate bundles, one for the task
 * that produces records and one for the runner that drains them, so the two sides share nothing
 * else but the flag and staleness cell.
 */
#include "net/feed.hpp"

namespace bookglass::net {

std::pair<FeedSenders, FeedHandles> make_feed() {
    auto [depth_tx, depth_rx] = net::make_channel<DepthUpdate>(depth_channel_capacity);
    auto [trade_tx, trade_rx] = net::make_channel<TradeUpdate>(trade_channel_capacity);
    auto [volume_tx, volume_rx] = net::make_channel<RtVolumeUpdate>(volume_channel_capacity);
    auto [info_tx, info_rx] =
        net::make_channel<std::optional<CompanyInfo>>(company_info_channel_capacity);
    auto [status_tx, status_rx] = net::make_channel<std::string>(depth_status_channel_capacity);
    auto [luld_tx, luld_rx] = net::make_channel<LuldUpdate>(luld_channel_capacity);
    // Both lists are positional, so their order must follow the field order of FeedSenders and
    // FeedHandles.
    return {
        FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                    std::move(info_tx), std::move(status_tx), std::move(luld_tx)},
        FeedHandles{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                    std::move(info_rx), std::move(status_rx), std::move(luld_rx), make_flag(false),
                    std::make_shared<Locked<Staleness>>()},
    };
}

}  // namespace bookglass::net
