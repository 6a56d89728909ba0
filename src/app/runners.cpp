#include "app/runners.hpp"

namespace bookglass {

// Until a transport's client exists its runner fails at once with a message naming it: the
// program must never show a screen that no feed will ever fill.

Result<RunOutcome> run_symbol_quic(const boost::asio::any_io_executor& /*ex*/,
                                   const Args& /*args*/,
                                   const std::string& /*symbol*/,
                                   const std::string& /*quic_url*/) {
    return Error{"The QUIC relay transport is not available in this build"};
}

Result<RunOutcome> run_symbol_remote(const boost::asio::any_io_executor& /*ex*/,
                                     const Args& /*args*/,
                                     const std::string& /*symbol*/,
                                     const std::string& /*ws_url*/) {
    // TODO(#4): the WebSocket relay client and its runner.
    return Error{"The WebSocket relay transport is not available in this build"};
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
