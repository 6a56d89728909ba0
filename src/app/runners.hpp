// The four feed runners, one per transport. A runner shows one symbol over its transport from
// start to finish and returns what the user chose; everything it creates (cells, channels, feed
// and pump tasks) is released when it returns. Called on the main thread; the tasks it starts
// run on the runtime's workers through `ex`.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/config.hpp"
#include "core/error.hpp"
#include "tui/tui.hpp"

namespace bookglass {

// How a runner ended when it did not fail: what the user chose in the terminal interface.
using RunOutcome = tui::TuiAction;

// Relay over QUIC, at `quic_url`.
Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& ex,
                                   const Args& args,
                                   const std::string& symbol,
                                   const std::string& quic_url);

// Relay over a WebSocket, at `ws_url`.
Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& ws_url);

// TWS or IB Gateway reached directly at args.host and args.port.
Result<RunOutcome> run_symbol_direct(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol);

// TWS behind the relay's TCP-over-QUIC tunnel at `tunnel_quic_url`.
Result<RunOutcome> run_symbol_tunnel(const boost::asio::any_io_executor& ex,
                                     const Args& args,
                                     const std::string& symbol,
                                     const std::string& tunnel_quic_url);

}  // namespace bookglass
