/*
 * Keeps the process-wide replay starter and rewrites an Args so that runners connect to a replay
 * session. The starter must be set before a replay is started. The session must outlive every Args
 * pointed at it, copies included, because their clock callback holds a reference to it.
 */
#include "app/replay.hpp"

#include <ctime>
#include <utility>

namespace bookglass {

namespace {

ReplayStarter& starter() {
    static ReplayStarter instance;
    return instance;
}

}  // namespace

void set_replay_starter(ReplayStarter starter_function) {
    starter() = std::move(starter_function);
}

Result<std::unique_ptr<ReplaySession>> start_replay(const Args& args) {
    if (!starter()) {
        return Error{"This program cannot replay recordings"};
    }
    return starter()(args.replay.value_or(""), args.speed);
}

void point_at_replay(Args& args, const ReplaySession& session) {
    const auto& e = session.endpoints();
    if (!args.symbol) {
        args.symbol = e.symbol;
    }
    // A recorded "direct" becomes protocol "quic" with the direct flag set; "ws" stays "ws" with
    // the flag cleared.
    args.protocol = e.transport == "direct" ? "quic" : e.transport;
    args.direct = e.transport == "direct";
    args.remote = e.ws_url;
    args.quic_url = e.quic_url;
    args.tunnel_quic_url = e.tunnel_url;
    args.host = "127.0.0.1";
    args.port = e.tws_port;
    // The simulator's tunnel joins its own TWS endpoint and takes any key.
    args.tunnel_ibkr_host = "127.0.0.1:" + std::to_string(e.tws_port);
    if (!args.api_key) {
        args.api_key = "replay";
    }
    args.replay_clock = [&session] {
        return local_clock_text(session.replayed_wall_ns());
    };
}

std::string local_clock_text(std::int64_t unix_ns) {
    // Division drops the fraction: 1,999,999,999 ns gives second 1.
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1'000'000'000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

}  // namespace bookglass
