// The TWS market-data subscriptions of one symbol: connecting with the client-id retry, the depth,
// tick-by-tick and RT Volume tasks that turn TWS items into records, the one-shot company lookup,
// and the two pure conversions. Owns its tasks; the TWS wire and routing are tws_client's. The
// subscribe_* functions may be called from any thread; every task runs on the executor given,
// which must be the connection's (one worker), so a record never changes thread on its way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "broker/tws_client.hpp"
#include "core/error.hpp"
#include "core/market.hpp"
#include "core/records.hpp"
#include "net/channel.hpp"
#include "net/resync_requests.hpp"
#include "net/watch.hpp"

namespace bookglass::ibkr {

// Between a failed or ended subscription and the next request; fixed, no back-off.
inline constexpr auto retry_delay = std::chrono::seconds{2};
// Client ids tried, from the configured one upwards, while the TWS reports the id in use.
inline constexpr int max_connect_attempts = 10;

// Where the TWS is and what to ask it for (the program fills it from its options).
struct Settings {
    std::string host = "127.0.0.1";
    int port = 4001;
    int client_id = 1100;
    int ibkr_rows = 10;      // depth rows per side
    record::FeedTapPtr tap;  // records what every connection receives; none when not recording
};

// One TWS connection, shared by every task of a symbol; it closes when the last holder lets go.
using ClientHandle = std::shared_ptr<tws::Client>;

// The TWS connection of a symbol as its tasks see it across reconnections: the current client
// while it is connected, else a wait for the next one. Whoever keeps the link up (ibkr_client)
// puts each new connection in and stops it at shutdown. Any thread.
class Link {
public:
    explicit Link(ClientHandle first);

    // The connected client; while there is none, waits for the next. Nothing once stopped.
    boost::asio::awaitable<std::optional<ClientHandle>> client();

    // The current client, connected or not; nothing between connections and once stopped.
    ClientHandle current() const;

    void replace(ClientHandle next);
    // Lets go of the client (tasks keep theirs while their receivers want rows) and ends every
    // wait with nothing.
    void stop();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    ClientHandle current_;
    bool stopped_ = false;
    net::WatchSender changes_;
};

using LinkHandle = std::shared_ptr<Link>;

// The depth stream, its status line (why there is no depth; empty clears it) and its active
// flag: true while a depth subscription is established, or refused on a live connection.
struct DepthFeed {
    net::Receiver<DepthUpdate> updates;
    net::Receiver<std::string> status;
    Flag active;
};

// The trade stream, a second sender of it for the RT Volume task's prints, and whether the
// tick-by-tick subscription is active (while it is, the prints would only repeat its trades).
struct TradeFeed {
    net::Receiver<TradeUpdate> trades;
    net::Sender<TradeUpdate> extra_sender;
    Flag tick_by_tick_active;
};

namespace detail {

// Shorter waits let tests watch a re-subscription happen; the program never changes these.
struct Timings {
    std::chrono::steady_clock::duration retry_delay = ibkr::retry_delay;
    // Bounds one connection attempt from the TCP connect to the TWS's ready signal.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds{10};
    // Between depth requests the TWS refuses with 10092.
    std::chrono::steady_clock::duration refused_retry_delay = std::chrono::minutes{1};
    // After a lost connection: retry_delay, then doubling waits up to this one.
    std::chrono::steady_clock::duration reconnect_cap = std::chrono::seconds{30};
};

}  // namespace detail

// Connects as settings.client_id and, while the TWS reports that id in use, as the next ones (ten
// attempts, no delay). Runs on the calling coroutine's executor, which the connection keeps.
// Yields the handle, or the error of the last attempt.
// With `connection_messages`, the TWS's connection-wide messages (1100, 1101, 1102, farm
// notices) go there too.
boost::asio::awaitable<Result<ClientHandle>> connect(
    Settings settings,
    detail::Timings timings = {},
    std::optional<net::Sender<tws::ErrorMessage>> connection_messages = std::nullopt);

// What the depth task shares with its runner besides the rows: the book's staleness cell, in
// which it counts the Reset records it sends, and the requests for a fresh book.
struct DepthControl {
    Cell<Staleness> stale = std::make_shared<Locked<Staleness>>();
    net::ResyncRequests resync;
};

// The subscriptions below ask again on the link's next connection when theirs is lost, and end
// when their consumer goes or the link stops.

// SMART depth of `rows` rows. Every established subscription (and a depth-reset notice) first
// puts a Reset record on the stream, so no row of an earlier subscription survives into the book.
// The TWS's rows are lists (DepthLists); the stream carries the keyed updates they imply.
// A request on control.resync cancels the subscription and makes it again at once (at most once
// every 5 seconds).
DepthFeed subscribe_depth(const boost::asio::any_io_executor& ex,
                          LinkHandle link,
                          std::string symbol,
                          int rows,
                          detail::Timings timings = {},
                          DepthControl control = {});

// Turns the TWS's connectivity reports into the book's staleness: 1100 (the TWS lost its
// servers) marks it stale until 1102 (restored, data kept) or, after 1101 (restored, data lost),
// until the re-requested depth's rows are in. Ends when the connection's messages end.
boost::asio::awaitable<void> run_connectivity(net::Receiver<tws::ErrorMessage> messages,
                                              Cell<Staleness> stale);

// Tick-by-tick "AllLast" trades. Ends for good when the TWS refuses them with 10189.
TradeFeed subscribe_trades(const boost::asio::any_io_executor& ex,
                           LinkHandle link,
                           std::string symbol,
                           detail::Timings timings = {});

// Market data with RT Volume: the day's volume (tick 8, in hundreds) and each RT Volume print's
// VWAP; with `trades`, each print also goes there as a trade with no exchange, but only while
// `tick_by_tick_active` (when given) is false: the prints stand in for tick-by-tick trades
// that are refused (10189) or not flowing, and would otherwise show every trade twice.
net::Receiver<RtVolumeUpdate> subscribe_rtvolume(const boost::asio::any_io_executor& ex,
                                                 LinkHandle link,
                                                 std::string symbol,
                                                 std::optional<net::Sender<TradeUpdate>> trades,
                                                 detail::Timings timings = {},
                                                 Flag tick_by_tick_active = nullptr);

// One contract-details request: the first entry's long name, industry and category (in that
// order: the second member of CompanyInfo receives the TWS industry), or nothing.
boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client,
                                                                      std::string symbol);

// Why a depth row from the TWS cannot be shown, or nothing for a good row: a negative position,
// an operation other than 0 to 2, a side other than 0 or 1; and, except on a delete (whose
// price and size mean nothing), a price that is not a positive finite number or a size that is
// negative, not finite or beyond a count. Such rows are skipped, as the relay's decoder refuses
// such envelopes: one of them would break the spread, the ladder or its columns.
std::optional<std::string_view> depth_row_fault(
    int position, int operation, int side, double price, double size);

// One market-depth L2 row as a record: side 1 is Bid, anything else Ask; operation 0 Insert,
// 2 Delete, anything else Update; the size saturated to a count.
DepthUpdate convert_depth_l2(const tws::MarketDepthL2& row);

// The same for a plain depth row, which names no venue.
DepthUpdate convert_depth(const tws::MarketDepth& row);

// A tick-by-tick trade: the time of day in UTC ("09:30:05"), the exchange, price, size.
TradeUpdate convert_trade(const tws::TickByTickLast& trade);

// An RT Volume text "price;size;time;totalVolume;vwap;singleTrade" as a trade (time of day in the
// machine's local zone, empty when the time field is unreadable; no exchange) and the VWAP.
// Nothing when there are fewer than five fields, a malformed price, size or VWAP, or a time no
// calendar can hold.
std::optional<std::pair<TradeUpdate, double>> parse_rtvolume(std::string_view text);

}  // namespace bookglass::ibkr
