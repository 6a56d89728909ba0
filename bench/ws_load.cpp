// End-to-end load runs over the WebSocket relay path: the simulator (on its own single-thread
// runtime, so its CPU time can be told apart) streams depth updates on loopback; the client side
// is the program's own path — ws_client, the pumps, and a frame composed ten times a second into
// an off-screen buffer. Prints the client's CPU use, the lag behind the simulator every second,
// and whether every update was applied and the final book equals the simulator's.
//
//   ws_load [rate=100000] [seconds=20] [per-message|batched]
//       a fixed rate. per-message (the default) sends each message in its own frame and socket
//       write as it is due, as a live relay does with Nagle off, so the client pays a packet per
//       message; batched sends a 10 ms tick's worth per write.
//   ws_load burst [updates=200000]
//       that many depth updates as fast as the simulator can write them, one per write: the
//       client's CPU per envelope and the time until the last one is applied.
//   WS_LOAD_READ_PAUSE_US=n sets the client's pause after a small read (0: read as data comes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <time.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "load_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/ws_client.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "tui/buffer.hpp"
#include "tui/screen.hpp"

using namespace bookglass;
using namespace std::chrono_literals;

namespace {

using namespace bookglass::bench;
using Clock = std::chrono::steady_clock;

struct Scenario {
    double rate = 100000.0;
    std::uint64_t updates = 2'000'000;  // depth updates past the snapshot
    sim::SendMode mode = sim::SendMode::PerMessage;
    bool burst = false;
    Clock::duration limit = 30s;  // gives up after this long
};

int run(const Scenario& scenario) {
    const std::string symbol = "AAPL";
    sim::Options options;
    options.rate = scenario.rate;
    options.update_limit = scenario.updates;
    options.send_mode = scenario.mode;
    // The snapshot's rows count as updates too, on both sides.
    const auto snapshot = sim::Market{options.seed, symbol}.snapshot();
    const std::uint64_t expected = scenario.updates + snapshot.bids.size() + snapshot.asks.size();

    net::Runtime sim_runtime{1};
    auto sim = sim::Simulator::start(sim_runtime.executor(), options);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().report().c_str());
        return 1;
    }

    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double sim_start = runtime_thread_cpu(sim_runtime);
    const double ui_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall_start = Clock::now();

    net::Runtime client_runtime{2};
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    const auto worker = client_runtime.executor();
    // WS_LOAD_READ_PAUSE_US compares pauses after small reads (net/read_pacing.hpp).
    ws_client::detail::Timings timings;
    if (const char* pause = std::getenv("WS_LOAD_READ_PAUSE_US")) {
        timings.read_pause = std::chrono::microseconds{std::strtoll(pause, nullptr, 10)};
    }
    auto feed = ws_client::detail::subscribe(worker, (*sim)->ws_url("/api/ws/l2"), symbol,
                                             std::nullopt, false, shutdown_rx, timings);
    auto cells = MarketCells::create(symbol, 10, false, true, feed.connected);
    spawn_pumps(worker, std::move(feed), cells, LuldForm::Relay);

    tui::TuiState state;
    state.cells = cells;
    state.max_depth = 10;
    tui::FrameState frame_state;
    tui::Buffer buffer{tui::Rect{0, 0, 120, 40}};
    const tui::Mode mode = tui::Mode{tui::NormalMode{}};

    // A burst is over in about a second: watch it every millisecond to time its end. Frames are
    // still drawn ten times a second, as the program does.
    const Clock::duration poll = scenario.burst ? Clock::duration{1ms} : Clock::duration{100ms};
    auto next_poll = wall_start;
    auto next_frame = wall_start;
    auto next_report = wall_start + 1s;
    std::uint64_t frames = 0;
    std::uint64_t max_lag = 0;
    std::uint64_t applied = 0;
    const auto deadline = wall_start + scenario.limit;
    for (;;) {
        std::this_thread::sleep_until(std::min(next_poll, next_frame));
        const auto now = Clock::now();
        if (now >= next_frame) {
            next_frame += 100ms;
            buffer.reset(tui::Rect{0, 0, 120, 40});
            tui::draw_frame(state, mode, frame_state, tui::Rect{0, 0, 120, 40}, "bench", buffer);
            ++frames;
        }
        next_poll += poll;
        applied = cells.book_cell->lock()->update_count;
        const auto sent = (*sim)->updates_sent(symbol);
        max_lag = std::max(max_lag, sent > applied ? sent - applied : 0);
        if (now >= next_report) {
            next_report += 1s;
            std::printf("t=%3.0fs sent=%llu applied=%llu lag=%llu\n",
                        std::chrono::duration<double>(now - wall_start).count(), ull(sent),
                        ull(applied), ull(sent > applied ? sent - applied : 0));
        }
        if ((sent >= expected && applied == sent) || now > deadline) {
            break;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double sim_cpu = runtime_thread_cpu(sim_runtime) - sim_start;
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const double ui_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - ui_start;
    const double client_cpu = process_cpu - sim_cpu;
    const auto final_book = (*sim)->book(symbol);
    const bool equal = same_ladders(*cells.book_cell->lock(), final_book);
    const bool complete = applied == expected;
    const auto envelopes = (*sim)->envelopes_sent(symbol);
    const char* mode_name = scenario.mode == sim::SendMode::PerMessage ? "per-message" : "batched";
    if (scenario.burst) {
        std::printf(
            "burst of %llu depth updates, %s: wall=%.2fs (connect to last update applied)\n",
            ull(scenario.updates), mode_name, wall);
    } else {
        std::printf("rate=%.0f/s %s: wall=%.1fs frames=%llu max_lag=%llu\n", scenario.rate,
                    mode_name, wall, ull(frames), ull(max_lag));
    }
    std::printf(
        "updates applied=%llu of %llu (snapshot rows included); envelopes=%llu in %llu "
        "socket writes\n",
        ull(applied), ull(expected), ull(envelopes), ull((*sim)->socket_writes()));
    std::printf(
        "client cpu=%.2fs (%.1f%% of one core; %.2f us per envelope; ui thread %.2fs) "
        "simulator cpu=%.2fs\n",
        client_cpu, 100.0 * client_cpu / wall,
        envelopes == 0 ? 0.0 : 1e6 * client_cpu / static_cast<double>(envelopes), ui_cpu, sim_cpu);
    std::printf("every update applied: %s; final book equals simulator's: %s\n",
                complete ? "yes" : "NO", equal ? "yes" : "NO");
    shutdown_tx.send(true);
    (*sim)->stop();
    return equal && complete ? 0 : 2;
}

bool parse_mode(const char* text, sim::SendMode& mode) {
    if (std::strcmp(text, "per-message") == 0) {
        mode = sim::SendMode::PerMessage;
        return true;
    }
    if (std::strcmp(text, "batched") == 0) {
        mode = sim::SendMode::Batched;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Scenario scenario;
    if (argc > 1 && std::strcmp(argv[1], "burst") == 0) {
        scenario.burst = true;
        scenario.updates = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
        // As fast as the simulator can write: the pace is never what holds it back.
        scenario.rate = 1e12;
        if (scenario.updates == 0) {
            std::fprintf(stderr, "usage: ws_load burst [updates > 0]\n");
            return 1;
        }
        return run(scenario);
    }
    scenario.rate = argc > 1 ? std::atof(argv[1]) : 100000.0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if ((argc > 3 && !parse_mode(argv[3], scenario.mode)) || !(scenario.rate > 0.0)
        || seconds <= 0) {
        std::fprintf(stderr,
                     "usage: ws_load [rate] [seconds] [per-message|batched]\n"
                     "       ws_load burst [updates]\n");
        return 1;
    }
    scenario.updates = static_cast<std::uint64_t>(scenario.rate * seconds);
    scenario.limit = std::chrono::seconds{seconds} + 10s;
    return run(scenario);
}
