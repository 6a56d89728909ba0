// End-to-end load run over the WebSocket relay path: the simulator (on its own single-thread
// runtime, so its CPU time can be told apart) streams depth updates on loopback at a fixed rate;
// the client side is the program's own path — ws_client, the pumps, and a frame composed ten
// times a second into an off-screen buffer. Prints the client's CPU use, the lag behind the
// simulator every second, and whether the final book equals the simulator's.
//
//   ws_load [rate=100000] [seconds=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <time.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/ws_client.hpp"
#include "sim/sim.hpp"
#include "tui/buffer.hpp"
#include "tui/screen.hpp"

using namespace bookglass;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the single thread that runs `rt`.
double runtime_thread_cpu(net::Runtime& rt) {
    std::promise<double> p;
    auto f = p.get_future();
    boost::asio::post(rt.executor(), [&p] { p.set_value(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)); });
    return f.get();
}

bool same_ladders(const L2Book& a, const L2Book& b) {
    const auto all = std::numeric_limits<std::size_t>::max();
    const auto la = aggregate(a.bids, all, true);
    const auto lb = aggregate(b.bids, all, true);
    const auto aa = aggregate(a.asks, all, false);
    const auto ab = aggregate(b.asks, all, false);
    auto same = [](const std::vector<AggregatedLevel>& x, const std::vector<AggregatedLevel>& y) {
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (price_key(x[i].price) != price_key(y[i].price)
                || x[i].total_size != y[i].total_size) {
                return false;
            }
        }
        return true;
    };
    return same(la, lb) && same(aa, ab);
}

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::atof(argv[1]) : 100000.0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string symbol = "AAPL";

    net::Runtime sim_runtime{1};
    sim::Options options;
    options.rate = rate;
    options.update_limit = static_cast<std::uint64_t>(rate * seconds);
    auto sim = sim::Simulator::start(sim_runtime.executor(), options);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().report().c_str());
        return 1;
    }

    net::Runtime client_runtime{2};
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    const auto worker = client_runtime.executor();
    auto feed = ws_client::subscribe(worker, (*sim)->ws_url("/api/ws/l2"), symbol, std::nullopt,
                                     false, shutdown_rx);
    auto cells = MarketCells::create(symbol, 10, false, true, feed.connected);
    spawn_pumps(worker, std::move(feed), cells, LuldForm::Relay);

    tui::TuiState state;
    state.cells = cells;
    state.max_depth = 10;
    tui::FrameState frame_state;
    tui::Buffer buffer{tui::Rect{0, 0, 120, 40}};
    const tui::Mode mode = tui::Mode{tui::NormalMode{}};

    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double sim_start = runtime_thread_cpu(sim_runtime);
    const double ui_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall_start = std::chrono::steady_clock::now();
    auto next_frame = wall_start;
    auto next_report = wall_start + 1s;
    std::uint64_t frames = 0;
    std::uint64_t max_lag = 0;
    const auto deadline = wall_start + std::chrono::seconds{seconds} + 10s;
    std::uint64_t applied = 0;
    for (;;) {
        std::this_thread::sleep_until(next_frame);
        next_frame += 100ms;
        buffer.reset(tui::Rect{0, 0, 120, 40});
        tui::draw_frame(state, mode, frame_state, tui::Rect{0, 0, 120, 40}, "bench", buffer);
        ++frames;
        applied = cells.book_cell->lock()->update_count;
        const auto sent = (*sim)->updates_sent(symbol);
        const auto lag = sent > applied ? sent - applied : 0;
        max_lag = std::max(max_lag, lag);
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_report) {
            next_report += 1s;
            std::printf("t=%3.0fs sent=%llu applied=%llu lag=%llu\n",
                        std::chrono::duration<double>(now - wall_start).count(),
                        static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(applied),
                        static_cast<unsigned long long>(lag));
        }
        const bool done = sent >= options.update_limit && applied == sent;
        if (done || now > deadline) {
            break;
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double sim_cpu = runtime_thread_cpu(sim_runtime) - sim_start;
    const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const double ui_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - ui_start;
    const double client_cpu = process_cpu - sim_cpu;
    const auto final_book = (*sim)->book(symbol);
    const bool equal = same_ladders(*cells.book_cell->lock(), final_book);
    std::printf("rate=%.0f/s wall=%.1fs updates applied=%llu of %llu frames=%llu max_lag=%llu\n",
                rate, wall, static_cast<unsigned long long>(applied),
                static_cast<unsigned long long>((*sim)->updates_sent(symbol)),
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(max_lag));
    std::printf("client cpu=%.2fs (%.1f%% of one core; ui thread %.2fs) simulator cpu=%.2fs\n",
                client_cpu, 100.0 * client_cpu / wall, ui_cpu, sim_cpu);
    std::printf("final book equals simulator's: %s\n", equal ? "yes" : "NO");
    shutdown_tx.send(true);
    (*sim)->stop();
    return equal ? 0 : 2;
}
