// The broker connection of one symbol: one TWS connection, every subscription of ibkr on it, the
// one-shot company lookup, and the release of the connection when the runner shuts down. Owns
// those tasks; the caller owns the receivers. subscribe() runs on the executor of the coroutine
// that awaits it (one worker), and every task it starts stays there.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "broker/ibkr.hpp"
#include "core/error.hpp"
#include "core/market.hpp"
#include "core/records.hpp"
#include "net/channel.hpp"
#include "net/watch.hpp"

namespace bookglass::ibkr_client {

// What a broker connection gives its runner.
struct BrokerFeed {
    net::Receiver<DepthUpdate> depth;
    net::Receiver<std::string> depth_status;  // why there is no depth (a refusal); empty clears
    net::Receiver<TradeUpdate> trades;        // tick-by-tick trades and RT Volume prints
    net::Receiver<RtVolumeUpdate> volume;
    net::Receiver<std::optional<CompanyInfo>> company_info;  // exactly one item, then the end
    Flag depth_active;  // true while the depth subscription is established
    ibkr::ClientHandle client;
    Cell<Staleness> stale;  // control.stale: the TWS's connectivity reports end up here
};

// Connects (with the client-id retry) and starts the depth, trade, RT Volume, company and link
// tasks; awaits only the first connection. When a connection is lost the link task connects
// again by itself (timings.retry_delay, then doubling waits with jitter up to
// timings.reconnect_cap) and the subscriptions are made again on the new one, each depth
// subscription starting the book afresh. On `shutdown` (true, or its sender gone) the
// depth-active flag goes false and the link lets go of the connection, which closes once the
// subscription tasks, ending as their receivers go, have let go too. A failure of the first
// connection is returned as it is, with nothing started. The TWS's connectivity reports mark
// the book stale in control.stale (ibkr::run_connectivity); control.resync re-requests the
// depth.
boost::asio::awaitable<Result<BrokerFeed>> subscribe(std::string symbol,
                                                     ibkr::Settings settings,
                                                     net::WatchReceiver shutdown,
                                                     ibkr::detail::Timings timings = {},
                                                     ibkr::DepthControl control = {});

}  // namespace bookglass::ibkr_client
