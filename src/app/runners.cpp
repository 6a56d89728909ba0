#include "app/runners.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/pumps.hpp"
#include "broker/ibkr_client.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/watch.hpp"
#include "record/tap.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/tunnel_client.hpp"
#include "relay/ws_client.hpp"

namespace bookglass {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass_tui");
    return instance;
}

// The backend the relay joins the tunnel's TCP connections to.
constexpr std::string_view tunnel_service = "ibkr";

// How long a failed start waits for the tunnel's own reason: the TWS client gives up after its
// connect timeout, the tunnel's wait for the relay's answer ends a moment later.
constexpr auto tunnel_reason_wait = std::chrono::seconds{5};

}  // namespace

// Until a transport's client exists its runner fails at once with a message naming it: the
// program must never show a screen that no feed will ever fill.

Result<RunOutcome> run_feed(const boost::asio::any_io_executor& ex,
                            const Args& args,
                            const std::string& symbol,
                            const FeedStarter& start_feed,
                            std::string form_api_key,
                            const std::shared_ptr<record::Recorder>& recorder) {
    if (recorder) {
        recorder->begin_section(symbol, transport_word(args));
    }
    auto [shutdown, shutdown_rx] = net::make_watch(false);
    // The feed brings its own connected flag; it is put in the cells once the feed exists.
    auto cells = MarketCells::create(symbol, static_cast<std::size_t>(args.depth),
                                     args.luld_enabled, args.chart, nullptr);
    cells.changes_enabled_flag->store(args.changes, std::memory_order_relaxed);
    cells.map_enabled_flag->store(args.map, std::memory_order_relaxed);
    auto started = start_feed(ex, std::move(shutdown_rx), cells);
    if (!started) {
        return std::move(started).error();
    }
    cells.connected_flag = started->handles.connected;
    if (started->handles.stale) {
        cells.stale_cell = started->handles.stale;
    }
    std::optional<net::FeedCloser> closer;
    if (started->ends_with_its_receivers) {
        closer.emplace(started->handles);
    }
    spawn_pumps(ex, std::move(started->handles), cells, started->luld_form);

    tui::TuiState state;
    state.host = args.host.value_or("127.0.0.1");
    state.api_key = std::move(form_api_key);
    state.protocol = args.protocol;
    state.remote = args.remote;
    state.quic_url = args.quic_url;
    state.cells = std::move(cells);
    state.max_depth = static_cast<std::size_t>(args.ibkr_rows < 1 ? 1 : args.ibkr_rows);
    state.theme = theme_for(args, std::getenv("NO_COLOR"));
    state.port = args.port.value_or(4001);
    state.save_settings = save_settings_edit;
    state.request_resync = [resync = started->resync] {
        resync.request();
    };
    state.replay_time = args.replay_clock;

    auto outcome = tui::run(std::move(state));
    // Stop the feed; the pumps drain into the old cells and end once its senders are gone, or
    // at once when the receiving ends are closed here.
    shutdown.send(true);
    if (closer) {
        closer->close();
    }
    return outcome;
}

namespace {

// The two relay clients take the same arguments and give the same handles.
using RelaySubscribe = relay::RelayFeedHandles (*)(const boost::asio::any_io_executor&,
                                                   std::string,
                                                   std::string,
                                                   std::optional<std::string>,
                                                   bool,
                                                   net::WatchReceiver,
                                                   Flag,
                                                   net::ResyncRequests,
                                                   record::FeedTapPtr);

Result<RunOutcome> run_relay(const boost::asio::any_io_executor& ex,
                             const Args& args,
                             const std::string& symbol,
                             const std::string& url,
                             RelaySubscribe subscribe,
                             const std::shared_ptr<record::Recorder>& recorder) {
    const FeedStarter start = [&](const boost::asio::any_io_executor& worker,
                                  net::WatchReceiver shutdown,
                                  const MarketCells& cells) -> Result<StartedFeed> {
        net::ResyncRequests resync;
        return StartedFeed{
            .handles = subscribe(worker, url, symbol, args.api_key, args.luld_enabled,
                                 std::move(shutdown), cells.luld_enabled_flag, resync,
                                 record::make_feed_tap(recorder, record::Source::RelayL2)),
            .luld_form = LuldForm::Relay,
            .resync = resync,
        };
    };
    return run_feed(ex, args, symbol, start, args.api_key.value_or(""), recorder);
}

}  // namespace

Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& ex,
                                   const Args& args,
                                   const std::string& symbol,
                                   const std::string& quic_url,
                                   const std::shared_ptr<record::Recorder>& recorder) {
    return run_relay(ex, args, symbol, quic_url, &relay::subscribe_quic, recorder);
}

Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& ws_url,
                                     const std::shared_ptr<record::Recorder>& recorder) {
    return run_relay(ex, args, symbol, ws_url, &relay::subscribe_ws, recorder);
}

namespace {

// A future needs a default-constructible value, which a Result is not.
boost::asio::awaitable<std::optional<Result<ibkr_client::BrokerFeed>>> connect_broker(
    std::string symbol,
    ibkr::Settings settings,
    net::WatchReceiver shutdown,
    ibkr::DepthControl control) {
    auto subscribing = ibkr_client::subscribe(std::move(symbol), std::move(settings),
                                              std::move(shutdown), {}, std::move(control));
    auto result = co_await std::move(subscribing);
    co_return std::move(result);
}

}  // namespace

namespace {

// The broker feed of both TWS transports, connected through `settings` on `worker`: everything
// but where the connection goes is the same for the direct and the tunnel runner.
Result<StartedFeed> start_broker_feed(const boost::asio::any_io_executor& worker,
                                      net::WatchReceiver shutdown,
                                      const MarketCells& cells,
                                      const Args& args,
                                      const std::string& symbol,
                                      const ibkr::Settings& settings,
                                      const std::shared_ptr<record::Recorder>& recorder) {
    // The connection comes first and is waited for here: a broker that cannot be reached ends
    // the program before any screen is shown.
    const ibkr::DepthControl control;
    auto recorded = settings;
    recorded.tap = record::make_feed_tap(recorder, record::Source::Tws);
    auto connected = boost::asio::co_spawn(
                         worker, connect_broker(symbol, recorded, std::move(shutdown), control),
                         boost::asio::use_future)
                         .get();
    if (!*connected) {
        return std::move(*connected).error();
    }
    auto& broker = **connected;
    // The relay's LULD endpoint supplies the bands; it keeps the received flag itself.
    auto luld =
        relay::subscribe_luld(worker, relay::derive_luld_ws_url(args.remote), symbol,
                              cells.luld_received_flag, cells.luld_enabled_flag, args.api_key,
                              record::make_feed_tap(recorder, record::Source::RelayLuld));
    // The client handle goes here: the tasks and the release task hold the connection.
    return StartedFeed{
        .handles =
            net::FeedHandles{
                .depth = std::move(broker.depth),
                .trade = std::move(broker.trades),
                .volume = std::move(broker.volume),
                .company_info = std::move(broker.company_info),
                .depth_status = std::move(broker.depth_status),
                .luld = std::move(luld),
                .connected = std::move(broker.depth_active),
                .stale = std::move(broker.stale),
            },
        .luld_form = LuldForm::Broker,
        .ends_with_its_receivers = true,
        .resync = control.resync,
    };
}

ibkr::Settings broker_settings(const Args& args) {
    return ibkr::Settings{
        .host = args.host.value_or("127.0.0.1"),
        .port = args.port.value_or(4001),
        .client_id = args.client_id,
        .ibkr_rows = args.ibkr_rows,
    };
}

}  // namespace

Result<RunOutcome> run_symbol_direct(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::shared_ptr<record::Recorder>& recorder) {
    const FeedStarter start = [&](const boost::asio::any_io_executor& worker,
                                  net::WatchReceiver shutdown,
                                  const MarketCells& cells) -> Result<StartedFeed> {
        return start_broker_feed(worker, std::move(shutdown), cells, args, symbol,
                                 broker_settings(args), recorder);
    };
    // The settings form of the direct transport never shows a key.
    return run_feed(ex, args, symbol, start, "", recorder);
}

Result<RunOutcome> run_symbol_tunnel(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& tunnel_quic_url,
                                     const std::shared_ptr<record::Recorder>& recorder) {
    // Checked before anything starts, and in this order: with both missing only the first is
    // reported.
    if (!args.tunnel_ibkr_host) {
        return Error{"--tunnel-ibkr-host is required for quic-tunnel mode"};
    }
    if (!args.api_key) {
        return Error{"--api-key is required for quic-tunnel mode"};
    }
    const FeedStarter start = [&](const boost::asio::any_io_executor& worker,
                                  net::WatchReceiver shutdown,
                                  const MarketCells& cells) -> Result<StartedFeed> {
        // The tunnel stops with the feed: on the runner's stop, or when a failed start drops
        // the shutdown sender.
        auto local = relay::start_tunnel(worker, tunnel_quic_url, *args.api_key,
                                         std::string{tunnel_service}, shutdown);
        if (!local) {
            return std::move(local).error();
        }
        logger()->info("Tunnel started: 127.0.0.1:{} -> {} -> {}", local->port(),
                       log::redact_url(tunnel_quic_url), *args.tunnel_ibkr_host);
        // The relay picks the gateway by the service word; only the broker connection goes
        // through the tunnel, the LULD feed and the form keep the configured addresses.
        auto settings = broker_settings(args);
        settings.host = local->address().to_string();
        settings.port = local->port();
        auto started =
            start_broker_feed(worker, std::move(shutdown), cells, args, symbol, settings, recorder);
        if (!started) {
            // When the tunnel closed the broker's connection, the TWS error only says so (a
            // reset, an early end, a client id not accepted in time) and names the tunnel's own
            // port, which nobody configured: the tunnel's reason takes its place.
            auto cause = std::move(started).error();
            if (auto failure = local->last_failure(tunnel_reason_wait)) {
                logger()->info("The TWS connection through the tunnel ended: {}", cause.one_line());
                cause = std::move(*failure);
            }
            return std::move(cause).context(
                fmt::format("Failed to connect to IBKR through the QUIC tunnel to {}",
                            log::redact_url(tunnel_quic_url)));
        }
        return started;
    };
    return run_feed(ex, args, symbol, start, *args.api_key, recorder);
}

}  // namespace bookglass
