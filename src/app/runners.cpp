#include "app/runners.hpp"

#include <functional>
#include <utility>

#include "app/pumps.hpp"
#include "net/watch.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"

namespace bookglass {

// Until a transport's client exists its runner fails at once with a message naming it: the
// program must never show a screen that no feed will ever fill.

Result<RunOutcome> run_feed(const boost::asio::any_io_executor& ex,
                            const Args& args,
                            const std::string& symbol,
                            const FeedStarter& start_feed,
                            std::string form_api_key) {
    auto [shutdown, shutdown_rx] = net::make_watch(false);
    // The feed brings its own connected flag; it is put in the cells once the feed exists.
    auto cells = MarketCells::create(symbol, static_cast<std::size_t>(args.depth),
                                     args.luld_enabled, args.chart, nullptr);
    auto started = start_feed(ex, std::move(shutdown_rx), cells);
    if (!started) {
        return std::move(started).error();
    }
    cells.connected_flag = started->handles.connected;
    spawn_pumps(ex, std::move(started->handles), cells, started->luld_form);

    tui::TuiState state;
    state.host = args.host.value_or("127.0.0.1");
    state.api_key = std::move(form_api_key);
    state.protocol = args.protocol;
    state.remote = args.remote;
    state.quic_url = args.quic_url;
    state.cells = std::move(cells);
    state.max_depth = static_cast<std::size_t>(args.ibkr_rows < 1 ? 1 : args.ibkr_rows);
    state.port = args.port.value_or(4001);
    state.save_settings = save_settings_edit;

    auto outcome = tui::run(std::move(state));
    // Stop the feed; the pumps drain into the old cells and end once its senders are gone.
    shutdown.send(true);
    return outcome;
}

namespace {

// The two relay clients take the same arguments and give the same handles.
using RelaySubscribe = RelayFeedHandles (*)(const boost::asio::any_io_executor&,
                                            std::string,
                                            std::string,
                                            std::optional<std::string>,
                                            bool,
                                            net::WatchReceiver,
                                            Flag);

Result<RunOutcome> run_relay(const boost::asio::any_io_executor& ex,
                             const Args& args,
                             const std::string& symbol,
                             const std::string& url,
                             RelaySubscribe subscribe) {
    const FeedStarter start = [&](const boost::asio::any_io_executor& worker,
                                  net::WatchReceiver shutdown,
                                  const MarketCells& cells) -> Result<StartedFeed> {
        return StartedFeed{
            .handles = subscribe(worker, url, symbol, args.api_key, args.luld_enabled,
                                 std::move(shutdown), cells.luld_enabled_flag),
            .luld_form = LuldForm::Relay,
        };
    };
    return run_feed(ex, args, symbol, start, args.api_key.value_or(""));
}

}  // namespace

Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& ex,
                                   const Args& args,
                                   const std::string& symbol,
                                   const std::string& quic_url) {
    return run_relay(ex, args, symbol, quic_url, &quic_client::subscribe);
}

Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& ws_url) {
    return run_relay(ex, args, symbol, ws_url, &ws_client::subscribe);
}

Result<RunOutcome> run_symbol_direct(const boost::asio::any_io_executor& /*ex*/,
                                     const Args& /*args*/,
                                     const std::string& /*symbol*/) {
    return Error{"The direct IBKR transport is not available in this build"};
}

Result<RunOutcome> run_symbol_tunnel(const boost::asio::any_io_executor& /*ex*/,
                                     const Args& args,
                                     const std::string& /*symbol*/,
                                     const std::string& /*tunnel_quic_url*/) {
    // Checked before anything starts, and in this order: with both missing only the first is
    // reported.
    if (!args.tunnel_ibkr_host) {
        return Error{"--tunnel-ibkr-host is required for quic-tunnel mode"};
    }
    if (!args.api_key) {
        return Error{"--api-key is required for quic-tunnel mode"};
    }
    return Error{"The QUIC tunnel transport is not available in this build"};
}

}  // namespace bookglass
