// The four feed runners, one per transport. A runner shows one symbol over its transport from
// start to finish and returns what the user chose; everything it creates (cells, channels, feed
// and pump tasks) is released when it returns. Called on the main thread; the tasks it starts
// run on the runtime worker behind `ex`.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/config.hpp"
#include "app/pumps.hpp"
#include "core/error.hpp"
#include "core/market.hpp"
#include "net/feed.hpp"
#include "net/resync_requests.hpp"
#include "net/watch.hpp"
#include "record/recording.hpp"
#include "tui/tui.hpp"

namespace bookglass {

// How a runner ended when it did not fail: what the user chose in the terminal interface.
using RunOutcome = tui::TuiAction;

// What a runner's feed gives it: the record receivers with the feed's connected flag, and which
// LULD pump they need.
struct StartedFeed {
    net::FeedHandles handles;
    LuldForm luld_form = LuldForm::Relay;
    // The feed's tasks end when their receivers go rather than on `shutdown` (the broker feed
    // and the LULD feed beside it). The pumps hold the receivers until the senders go, so the
    // runner closes the receiving ends itself when it stops.
    bool ends_with_its_receivers = false;
    // What the `r` key asks the feed for a fresh book through.
    net::ResyncRequests resync;
};

// Starts one transport's feed on the worker `ex`, stopping on `shutdown`. Gets the fresh cells
// for feeds that write flags of their own (the LULD feed beside a broker feed). Connecting
// before the screen exists (the broker) may fail; the error then ends the runner.
using FeedStarter = std::function<Result<StartedFeed>(
    const boost::asio::any_io_executor& ex, net::WatchReceiver shutdown, const MarketCells& cells)>;

// The skeleton every runner shares: fresh cells and a fresh shutdown signal per call, the feed,
// its pumps on the feed's worker, the interface (whose settings form shows `form_api_key`), then
// stop. Nothing of this call survives into the next, so records of an old symbol still queued
// can only ever reach the old cells. With `recorder` the call opens a section of the recording
// for its symbol before the feed starts.
Result<RunOutcome> run_feed(const boost::asio::any_io_executor& ex,
                            const Args& args,
                            const std::string& symbol,
                            const FeedStarter& start_feed,
                            std::string form_api_key,
                            const std::shared_ptr<record::Recorder>& recorder = nullptr);

// Relay over QUIC, at `quic_url`.
Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& ex,
                                   const Args& args,
                                   const std::string& symbol,
                                   const std::string& quic_url,
                                   const std::shared_ptr<record::Recorder>& recorder = nullptr);

// Relay over a WebSocket, at `ws_url`.
Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& ws_url,
                                     const std::shared_ptr<record::Recorder>& recorder = nullptr);

// TWS or IB Gateway reached directly at args.host and args.port.
Result<RunOutcome> run_symbol_direct(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::shared_ptr<record::Recorder>& recorder = nullptr);

// TWS behind the relay's TCP-over-QUIC tunnel at `tunnel_quic_url`.
Result<RunOutcome> run_symbol_tunnel(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& tunnel_quic_url,
                                     const std::shared_ptr<record::Recorder>& recorder = nullptr);

}  // namespace bookglass
