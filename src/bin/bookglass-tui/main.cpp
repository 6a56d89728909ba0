// The entry point. It also hands the program its replay: the simulator, which the library may not
// depend on, serving a recording in this process (see ARCHITECTURE.md, "Replay").
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/replay.hpp"
#include "app/run_loop.hpp"
#include "core/format.hpp"
#include "net/runtime.hpp"
#include "sim/sim.hpp"

namespace {

using bookglass::Error;
using bookglass::ReplayEndpoints;
using bookglass::ReplaySession;
using bookglass::Result;

class SimulatorReplay final : public ReplaySession {
public:
    static Result<std::unique_ptr<ReplaySession>> start(const std::string& file, double speed) {
        auto recording = bookglass::sim::Recording::load(file);
        if (!recording) {
            return std::move(recording).error();
        }
        const auto& sections = (*recording)->sections();
        if (sections.empty()) {
            return Error{fmt::format("{}: the recording holds no symbol to replay", file)};
        }
        auto replay = std::unique_ptr<SimulatorReplay>{new SimulatorReplay{}};
        const auto& transport = sections.front().transport;
        const bool quic = transport == "quic" || transport == "quic-tunnel";
        bookglass::sim::Options options;
        options.quic = quic;
        options.tunnel = transport == "quic-tunnel";
        options.replay = std::move(*recording);
        options.replay_speed = speed;
        auto sim = bookglass::sim::Simulator::start(replay->runtime_.executor(), options);
        if (!sim) {
            return std::move(sim).error().context("Failed to start the replay's simulator");
        }
        replay->sim_ = std::move(*sim);
        const auto& s = *replay->sim_;
        if (quic) {
            // Set before any feed exists: the QUIC clients trust the roots this names, and the
            // simulator's certificate authority is made afresh at each start.
            ::setenv("SSL_CERT_FILE", s.ca_file().c_str(), 1);
        }
        replay->endpoints_ = ReplayEndpoints{
            .symbol = sections.front().symbol,
            .transport = transport,
            .ws_url = s.ws_url("/api/ws/l2"),
            .quic_url = quic ? s.quic_url() : std::string{},
            .tunnel_url = s.tunnel_url(),
            .tws_port = s.tws_port(),
        };
        return std::unique_ptr<ReplaySession>{std::move(replay)};
    }

    const ReplayEndpoints& endpoints() const override { return endpoints_; }

    std::int64_t replayed_wall_ns() const override {
        const auto* replay = sim_->replay();
        const auto served = replay->last_served_ns();
        return replay->recording().header().wall_start_ns + (served < 0 ? 0 : served);
    }

    std::optional<std::string> warning() const override {
        return sim_->replay()->recording().warning();
    }

private:
    SimulatorReplay() = default;

    // One worker of its own: the feeds keep theirs, and the simulator's endpoints all run on
    // the one executor they were started on.
    bookglass::net::Runtime runtime_{1};
    std::unique_ptr<bookglass::sim::Simulator> sim_;  // stops before its runtime goes
    ReplayEndpoints endpoints_;
};

}  // namespace

int main(int argc, char** argv) {
    bookglass::set_replay_starter(&SimulatorReplay::start);
    return bookglass::run_program(argc, argv);
}
