#include "app/runners.hpp"

#include <functional>
#include <utility>

#include "app/pumps.hpp"
#include "net/watch.hpp"
#include "relay/l2_types.hpp"
#include "relay/ws_client.hpp"

namespace bookglass {

// Until a transport's client exists its runner fails at once with a message naming it: the
// program must never show a screen that no feed will ever fill.

Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& /*ex*/,
                                   const Args& /*args*/,
                                   const std::string& /*symbol*/,
                                   const std::string& /*quic_url*/) {
    return Error{"The QUIC relay transport is not available in this build"};
}

namespace {

// The skeleton both relay runners share: fresh cells and a fresh shutdown signal per call, the
// feed, its six pumps, the interface, then stop. Nothing of this call survives into the next, so
// records of an old symbol still queued can only ever reach the old cells.
Result<RunOutcome> run_relay_feed(
    const boost::asio::any_io_executor& ex,
    const Args& args,
    const std::string& symbol,
    const std::function<RelayFeedHandles(net::WatchReceiver)>& start_feed) {
    auto [shutdown, shutdown_rx] = net::make_watch(false);
    auto feed = start_feed(std::move(shutdown_rx));
    auto cells = MarketCells::create(symbol, static_cast<std::size_t>(args.depth),
                                     args.luld_enabled, args.chart, feed.connected);

    spawn_relay_pumps(ex, std::move(feed), cells);

    tui::TuiState state;
    state.host = args.host.value_or("127.0.0.1");
    state.api_key = args.api_key.value_or("");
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

}  // namespace

Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& ws_url) {
    return run_relay_feed(ex, args, symbol, [&](net::WatchReceiver shutdown) {
        return ws_client::subscribe(ex, ws_url, symbol, args.api_key, args.luld_enabled,
                                    std::move(shutdown));
    });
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
