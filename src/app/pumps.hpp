// The pump tasks of a runner: each moves records from one bounded channel into its cells and
// ends when the channel closes (every sender gone) after draining what is queued. Run detached
// on the runtime's workers; each holds at most one cell lock at a time.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/market.hpp"
#include "net/channel.hpp"
#include "net/feed.hpp"

namespace bookglass {

// With `stale`, a fresh book's first rows end a stale mark that waited for them.
boost::asio::awaitable<void> run_depth_pump(net::Receiver<DepthUpdate> rx,
                                            Cell<L2Book> book,
                                            Cell<Staleness> stale = nullptr,
                                            std::shared_ptr<ScreenWake> wake = nullptr);

boost::asio::awaitable<void> run_trade_pump(net::Receiver<TradeUpdate> rx,
                                            Cell<RingBuffer<double>> prices,
                                            Cell<RingBuffer<TradeUpdate>> trades,
                                            std::shared_ptr<ScreenWake> wake = nullptr);

boost::asio::awaitable<void> run_volume_pump(net::Receiver<RtVolumeUpdate> rx,
                                             Cell<double> total_volume,
                                             Cell<double> vwap,
                                             std::shared_ptr<ScreenWake> wake = nullptr);

boost::asio::awaitable<void> run_company_info_pump(net::Receiver<std::optional<CompanyInfo>> rx,
                                                   Cell<std::optional<CompanyInfo>> info,
                                                   std::shared_ptr<ScreenWake> wake = nullptr);

boost::asio::awaitable<void> run_depth_status_pump(net::Receiver<std::string> rx,
                                                   Cell<std::string> status,
                                                   std::shared_ptr<ScreenWake> wake = nullptr);

// Relay form: marks the bands received; when the stream ends while the feed is disconnected,
// marks them not received again.
boost::asio::awaitable<void> run_luld_pump(net::Receiver<LuldUpdate> rx,
                                           Flag received,
                                           Cell<double> limit_up,
                                           Cell<double> limit_down,
                                           Flag connected,
                                           std::shared_ptr<ScreenWake> wake = nullptr);

// Broker form: bands only; the LULD feed keeps the received flag itself.
boost::asio::awaitable<void> run_luld_bands_pump(net::Receiver<LuldUpdate> rx,
                                                 Cell<double> limit_up,
                                                 Cell<double> limit_down,
                                                 std::shared_ptr<ScreenWake> wake = nullptr);

// Which LULD pump a feed gets. Relay: the bands come on the feed's own connection, and the pump
// keeps the received flag. Broker: the bands come from the separate LULD feed, which keeps the
// flag itself; a broker feed has no depth-status stream either, so its pump is not started.
enum class LuldForm { Relay, Broker };

// Starts the pumps of a feed on `ex` (the feed's own worker, so that a record never crosses
// threads on its way to the cells), each logged under its name if it escapes with an
// exception. The cells' connected flag and staleness cell are the feed's.
void spawn_pumps(const boost::asio::any_io_executor& ex,
                 net::FeedHandles feed,
                 const MarketCells& cells,
                 LuldForm luld_form);

}  // namespace bookglass
