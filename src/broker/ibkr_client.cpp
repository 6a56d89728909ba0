#include "broker/ibkr_client.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "net/feed.hpp"
#include "net/runtime.hpp"

namespace bookglass::ibkr_client {

namespace asio = boost::asio;

namespace {

// Connection-wide messages are rare (farm notices at the start, connectivity reports); a full
// channel only loses one from the staleness, never from the log.
constexpr std::size_t connection_messages_capacity = 64;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::ibkr_client");
    return instance;
}

asio::awaitable<void> run_company(ibkr::ClientHandle client,
                                  std::string symbol,
                                  net::Sender<std::optional<CompanyInfo>> tx) {
    auto fetching = ibkr::fetch_company_info(std::move(client), std::move(symbol));
    auto info = co_await std::move(fetching);
    // A receiver already gone only means nobody wants the answer.
    co_await tx.send(std::move(info));
}

asio::awaitable<void> run_release(std::string symbol,
                                  net::WatchReceiver shutdown,
                                  Flag depth_active,
                                  ibkr::ClientHandle client) {
    // A sender gone (the runner is gone) is the same as being told to stop.
    bool stop = shutdown.borrow_and_update();
    while (!stop) {
        const bool changed = co_await shutdown.changed();
        stop = !changed || shutdown.borrow_and_update();
    }
    depth_active->store(false);
    client.reset();
    logger()->info("IBKR direct connection released for {}", symbol);
}

BrokerFeed start_tasks(const asio::any_io_executor& ex,
                       ibkr::ClientHandle client,
                       std::string symbol,
                       int rows,
                       net::WatchReceiver shutdown,
                       ibkr::detail::Timings timings,
                       ibkr::DepthControl control,
                       net::Receiver<tws::ErrorMessage> connection_messages) {
    net::spawn_logged(ex, ibkr::run_connectivity(std::move(connection_messages), control.stale),
                      "ibkr connectivity");
    auto stale = control.stale;
    auto depth = ibkr::subscribe_depth(ex, client, symbol, rows, timings, std::move(control));
    auto trades = ibkr::subscribe_trades(ex, client, symbol, timings);
    auto volume = ibkr::subscribe_rtvolume(ex, client, symbol, std::move(trades.extra_sender),
                                           timings, trades.tick_by_tick_active);
    auto [info_tx, info_rx] =
        net::make_channel<std::optional<CompanyInfo>>(net::company_info_channel_capacity);
    net::spawn_logged(ex, run_company(client, symbol, std::move(info_tx)), "ibkr company info");
    net::spawn_logged(ex, run_release(symbol, std::move(shutdown), depth.active, client),
                      "ibkr release");
    return BrokerFeed{
        .depth = std::move(depth.updates),
        .trades = std::move(trades.trades),
        .volume = std::move(volume),
        .company_info = std::move(info_rx),
        .depth_active = std::move(depth.active),
        .client = std::move(client),
        .stale = std::move(stale),
    };
}

}  // namespace

asio::awaitable<Result<BrokerFeed>> subscribe(std::string symbol,
                                              ibkr::Settings settings,
                                              net::WatchReceiver shutdown,
                                              ibkr::detail::Timings timings,
                                              ibkr::DepthControl control) {
    const auto ex = co_await asio::this_coro::executor;
    const int rows = settings.ibkr_rows;
    // The connection holds the sending end, so the connectivity task ends with it.
    auto [messages_tx, messages_rx] =
        net::make_channel<tws::ErrorMessage>(connection_messages_capacity);
    auto connecting = ibkr::connect(std::move(settings), timings, std::move(messages_tx));
    auto client = co_await std::move(connecting);
    if (!client) {
        co_return std::move(client).error();
    }
    // Started from a plain function: g++ 12 mishandles the temporaries of these calls (the
    // coroutines they create, their copied arguments) inside a coroutine body.
    auto feed = start_tasks(ex, std::move(*client), std::move(symbol), rows, std::move(shutdown),
                            timings, std::move(control), std::move(messages_rx));
    co_return feed;
}

}  // namespace bookglass::ibkr_client
