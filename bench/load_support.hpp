// Helpers of the end-to-end load runs: CPU clocks of the process, of a runtime's thread and of
// the calling thread, what a run costs between two readings of them, the simulator's start, the
// off-screen frame, and the comparison of a client's book with the simulator's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <time.h>

#include "core/book.hpp"
#include "core/market.hpp"
#include "net/runtime.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "tui/buffer.hpp"
#include "tui/screen.hpp"

namespace bookglass::bench {

using Clock = std::chrono::steady_clock;

inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the single thread that runs `rt`.
inline double runtime_thread_cpu(net::Runtime& rt) {
    std::promise<double> p;
    auto f = p.get_future();
    boost::asio::post(rt.executor(), [&p] { p.set_value(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)); });
    return f.get();
}

// The clocks a run's figures are measured from, read as it starts.
struct RunStart {
    double process_cpu = 0.0;
    double sim_cpu = 0.0;
    double ui_cpu = 0.0;  // the calling thread's
    Clock::time_point wall{};

    static RunStart now(net::Runtime& sim_runtime) {
        RunStart start;
        start.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        start.sim_cpu = runtime_thread_cpu(sim_runtime);
        start.ui_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        start.wall = Clock::now();
        return start;
    }
};

// What a run cost since its start: seconds of wall time and of CPU.
struct RunCost {
    double wall = 0.0;
    double sim_cpu = 0.0;
    double process_cpu = 0.0;
    double ui_cpu = 0.0;

    double client_cpu() const { return process_cpu - sim_cpu; }

    static RunCost since(const RunStart& start, net::Runtime& sim_runtime) {
        RunCost cost;
        cost.wall = std::chrono::duration<double>(Clock::now() - start.wall).count();
        cost.sim_cpu = runtime_thread_cpu(sim_runtime) - start.sim_cpu;
        cost.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start.process_cpu;
        cost.ui_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start.ui_cpu;
        return cost;
    }
};

// The simulator on `rt` (a runtime of its own, so its CPU time can be told apart); null, with
// the reason printed, when it does not start.
inline std::unique_ptr<sim::Simulator> start_simulator(net::Runtime& rt,
                                                       const sim::Options& options) {
    auto sim = sim::Simulator::start(rt.executor(), options);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().report().c_str());
        return nullptr;
    }
    return std::move(*sim);
}

// The rows a snapshot of `symbol`'s market holds, both sides: they count as updates too.
inline std::uint64_t snapshot_rows(const sim::SnapshotRows& snapshot) {
    return snapshot.bids.size() + snapshot.asks.size();
}

// The program's frame over the cells, composed into a buffer no terminal shows, at the size of
// a large terminal.
class OffscreenFrame {
public:
    explicit OffscreenFrame(const MarketCells& cells) {
        state_.cells = cells;
        state_.max_depth = 10;
    }

    void draw() {
        buffer_.reset(area());
        tui::draw_frame(state_, mode_, frame_state_, area(), "bench", buffer_);
        ++count_;
    }

    std::uint64_t count() const { return count_; }

private:
    static tui::Rect area() { return tui::Rect{0, 0, 120, 40}; }

    tui::TuiState state_;
    tui::FrameState frame_state_;
    tui::Buffer buffer_{area()};
    const tui::Mode mode_ = tui::Mode{tui::NormalMode{}};
    std::uint64_t count_ = 0;
};

inline bool same_ladders(const L2Book& a, const L2Book& b) {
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

inline unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace bookglass::bench
