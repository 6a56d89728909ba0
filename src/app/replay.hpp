// Replaying a recording in the program itself: the simulator serves the recording on loopback
// and the program shows it through the recorded transport, as a live session. The simulator is
// not part of this library (it lives in tools/sim and depends on it), so the entry point, which
// links both, hands in the way to start one (set_replay_starter); the library only knows the
// endpoints it gets back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "core/error.hpp"

namespace bookglass {

// Where the simulator serving a recording listens, and what the recording's first section says.
struct ReplayEndpoints {
    std::string symbol;
    std::string transport;  // the recorded transport word: "quic", "ws", "direct", "quic-tunnel"
    std::string ws_url;     // the relay's L2 WebSocket endpoint (the LULD endpoint beside it)
    std::string quic_url;
    std::string tunnel_url;
    std::uint16_t tws_port = 0;
};

// A running replay; stopping it (the destructor) closes every endpoint.
class ReplaySession {
public:
    virtual ~ReplaySession() = default;

    virtual const ReplayEndpoints& endpoints() const = 0;

    // Unix epoch nanoseconds: the recorded wall-clock time of the message replayed last, or of
    // the recording's start before any. Any thread.
    virtual std::int64_t replayed_wall_ns() const = 0;

    // What the recording's reader warned about (a truncated last frame), if anything.
    virtual std::optional<std::string> warning() const = 0;
};

// Reads the whole recording (refusing a damaged one with an error naming the file and what is
// wrong) and starts serving it at `speed` times the recorded pace (0: as fast as possible).
using ReplayStarter =
    std::function<Result<std::unique_ptr<ReplaySession>>(const std::string& file, double speed)>;

// Set once by the entry point before run_program.
void set_replay_starter(ReplayStarter starter);

// Starts the replay of args.replay with the starter set; an error when none was set.
Result<std::unique_ptr<ReplaySession>> start_replay(const Args& args);

// Points `args` at the session: the recorded transport at its endpoints (over anything given or
// saved), the recorded symbol when none was given, and the clock of the border's title.
void point_at_replay(Args& args, const ReplaySession& session);

// "HH:MM:SS" of a Unix epoch time in nanoseconds, in local time.
std::string local_clock_text(std::int64_t unix_ns);

}  // namespace bookglass
