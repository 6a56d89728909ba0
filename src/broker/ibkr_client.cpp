#include "broker/ibkr_client.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/backoff.hpp"
#include "net/feed.hpp"
#include "net/race.hpp"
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
    auto info = co_await ibkr::fetch_company_info(std::move(client), std::move(symbol));
    // A receiver already gone only means nobody wants the answer.
    co_await tx.send(std::move(info));
}

// The next connection-wide message, or nothing when the connection ended; or, first, the stop.
struct LinkEvent {
    std::optional<tws::ErrorMessage> message;
    bool stop = false;
};

asio::awaitable<bool> stop_requested(net::WatchReceiver& shutdown) {
    // A sender gone (the runner is gone) is the same as being told to stop.
    bool stop = shutdown.borrow_and_update();
    while (!stop) {
        const bool changed = co_await shutdown.changed();
        stop = !changed || shutdown.borrow_and_update();
    }
    co_return true;
}

asio::awaitable<LinkEvent> next_link_event(net::Receiver<tws::ErrorMessage>& messages,
                                           net::WatchReceiver& shutdown) {
    std::optional<std::optional<tws::ErrorMessage>> message;
    auto racing =
        net::first_of(net::into(messages.recv(), message), net::discard(stop_requested(shutdown)));
    if (co_await std::move(racing) == 0) {
        co_return LinkEvent{.message = std::move(*message)};
    }
    co_return LinkEvent{.stop = true};
}

// True when the stop came first.
asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration delay,
                                           net::WatchReceiver& shutdown) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, delay};
    auto racing = net::first_of(net::discard(timer.async_wait(asio::as_tuple(asio::use_awaitable))),
                                net::discard(stop_requested(shutdown)));
    co_return co_await std::move(racing) == 1;
}

std::string seconds_text(std::chrono::steady_clock::duration delay) {
    return fmt::format("{:.3g}s", std::chrono::duration<double>(delay).count());
}

// Keeps the symbol's TWS connection: passes its connection-wide messages on, and when it ends,
// connects again (client-id rule included) after a pause that grows to the cap, until shutdown.
// Each new connection goes into the link, where the tasks ask again; their new subscriptions
// start the book afresh. On shutdown the depth-active flag goes false and the link lets go.
asio::awaitable<void> run_link(std::string symbol,
                               ibkr::Settings settings,
                               ibkr::detail::Timings timings,
                               net::WatchReceiver shutdown,
                               Flag depth_active,
                               ibkr::LinkHandle link,
                               net::Receiver<tws::ErrorMessage> messages,
                               net::Sender<tws::ErrorMessage> connectivity) {
    net::Backoff backoff{timings.retry_delay, timings.reconnect_cap};
    bool stopped = false;
    while (!stopped) {
        // The connection's messages end when it does.
        for (;;) {
            auto event = co_await next_link_event(messages, shutdown);
            if (event.stop) {
                stopped = true;
                break;
            }
            if (!event.message) {
                break;
            }
            (void)connectivity.try_send(*event.message);
        }
        if (stopped) {
            break;
        }
        link->replace(nullptr);
        depth_active->store(false);
        for (;;) {
            const auto delay = backoff.next();
            logger()->warn("TWS connection lost for {}, reconnecting in {}", symbol,
                           seconds_text(delay));
            if (co_await sleep_unless_stopped(delay, shutdown)) {
                stopped = true;
                break;
            }
            auto [messages_tx, messages_rx] =
                net::make_channel<tws::ErrorMessage>(connection_messages_capacity);
            auto client = co_await ibkr::connect(settings, timings, std::move(messages_tx));
            if (client) {
                // A stop that came during the attempt wins; the new connection closes unused.
                if (shutdown.borrow() || !shutdown.has_sender()) {
                    stopped = true;
                    break;
                }
                logger()->info("Reconnected to the TWS for {}", symbol);
                messages = std::move(messages_rx);
                link->replace(std::move(*client));
                backoff.reset();
                break;
            }
            logger()->warn("Reconnecting to the TWS for {} failed: {}", symbol,
                           client.error().one_line());
        }
    }
    depth_active->store(false);
    link->stop();
    logger()->info("IBKR direct connection released for {}", symbol);
}

BrokerFeed start_tasks(const asio::any_io_executor& ex,
                       ibkr::ClientHandle client,
                       std::string symbol,
                       const ibkr::Settings& settings,
                       net::WatchReceiver shutdown,
                       ibkr::detail::Timings timings,
                       ibkr::DepthControl control,
                       net::Receiver<tws::ErrorMessage> connection_messages) {
    auto [connectivity_tx, connectivity_rx] =
        net::make_channel<tws::ErrorMessage>(connection_messages_capacity);
    net::spawn_logged(ex, ibkr::run_connectivity(std::move(connectivity_rx), control.stale),
                      "ibkr connectivity");
    auto link = std::make_shared<ibkr::Link>(client);
    auto stale = control.stale;
    auto depth =
        ibkr::subscribe_depth(ex, link, symbol, settings.ibkr_rows, timings, std::move(control));
    auto trades = ibkr::subscribe_trades(ex, link, symbol, timings);
    auto volume = ibkr::subscribe_rtvolume(ex, link, symbol, std::move(trades.extra_sender),
                                           timings, trades.tick_by_tick_active);
    auto [info_tx, info_rx] =
        net::make_channel<std::optional<CompanyInfo>>(net::company_info_channel_capacity);
    net::spawn_logged(ex, run_company(client, symbol, std::move(info_tx)), "ibkr company info");
    net::spawn_logged(ex,
                      run_link(symbol, settings, timings, std::move(shutdown), depth.active, link,
                               std::move(connection_messages), std::move(connectivity_tx)),
                      "ibkr link");
    return BrokerFeed{
        .depth = std::move(depth.updates),
        .depth_status = std::move(depth.status),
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
    // The connection holds the sending end, so the link sees the connection end with it.
    auto [messages_tx, messages_rx] =
        net::make_channel<tws::ErrorMessage>(connection_messages_capacity);
    auto client = co_await ibkr::connect(settings, timings, std::move(messages_tx));
    if (!client) {
        co_return std::move(client).error();
    }
    // Started from a plain function: g++ 12 mishandles the temporaries of these calls (the
    // coroutines they create, their copied arguments) inside a coroutine body.
    auto feed =
        start_tasks(ex, std::move(*client), std::move(symbol), settings, std::move(shutdown),
                    timings, std::move(control), std::move(messages_rx));
    co_return feed;
}

}  // namespace bookglass::ibkr_client
