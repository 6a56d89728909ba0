// End-to-end load run over the direct TWS path: the simulator's TWS endpoint (on its own
// single-thread runtime, so its CPU time can be told apart) streams L2 rows, trades and RT Volume
// on loopback, each message in its own socket write as a live TWS sends; the client side is the
// program's own path — ibkr_client, the pumps, and a frame composed ten times a second into an
// off-screen buffer. Prints the client's CPU use and cost per market change, the progress every
// second, how soon after the last change the book equals the rows the endpoint serves, and the
// floor: a plain TCP receiver of as many row-sized messages at the same rate, in the same run.
//
//   tws_load [rows per second=50000] [seconds=20] [per-message|batched]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/pumps.hpp"
#include "broker/ibkr_client.hpp"
#include "load_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "sim/tws_server.hpp"
#include "socket_floor.hpp"
#include "tui/buffer.hpp"
#include "tui/screen.hpp"

using namespace bookglass;
using namespace bookglass::bench;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<std::optional<Result<ibkr_client::BrokerFeed>>> connect(
    std::uint16_t port, net::WatchReceiver shutdown) {
    auto subscribing = ibkr_client::subscribe(
        "AAPL", ibkr::Settings{.host = "127.0.0.1", .port = port}, std::move(shutdown));
    auto result = co_await std::move(subscribing);
    co_return std::move(result);
}

// The run the command line asks for.
struct Run {
    double rate = 50000.0;
    int seconds = 20;
    bool batched = false;
};

std::optional<Run> parse_run(int argc, char** argv) {
    Run run;
    run.rate = argc > 1 ? std::atof(argv[1]) : 50000.0;
    run.seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    run.batched = argc > 3 && std::strcmp(argv[3], "batched") == 0;
    if (!(run.rate > 0.0) || run.seconds <= 0
        || (argc > 3 && !run.batched && std::strcmp(argv[3], "per-message") != 0)) {
        return std::nullopt;
    }
    return run;
}

// The pumps' cells, and the senders of the two channels nothing writes to here (LULD bands and
// status lines), held open for the run as a runner holds them.
struct Pumped {
    MarketCells cells;
    net::Sender<LuldUpdate> luld;
    net::Sender<std::string> status;
};

// The program's pumps over the broker feed, with the channels a broker runner adds beside it.
Pumped start_pumps(const boost::asio::any_io_executor& worker,
                   const std::string& symbol,
                   ibkr_client::BrokerFeed& broker) {
    auto cells = MarketCells::create(symbol, 10, false, true, broker.depth_active, broker.stale);
    auto [luld_tx, luld_rx] = net::make_channel<LuldUpdate>(net::luld_channel_capacity);
    auto [status_tx, status_rx] = net::make_channel<std::string>(1);
    spawn_pumps(worker,
                net::FeedHandles{std::move(broker.depth), std::move(broker.trades),
                                 std::move(broker.volume), std::move(broker.company_info),
                                 std::move(status_rx), std::move(luld_rx), broker.depth_active,
                                 broker.stale},
                cells, LuldForm::Broker);
    return Pumped{cells, std::move(luld_tx), std::move(status_tx)};
}

// What the watch over the run saw.
struct Outcome {
    std::uint64_t frames = 0;
    std::uint64_t applied = 0;
    // From the last change sent until the book equals the endpoint's rows; none: never.
    std::optional<double> caught_up_ms;
};

// Draws a frame ten times a second, as the program does, and prints the progress every second,
// until the book equals the rows the endpoint serves once everything is sent, or the time limit.
Outcome watch_run(const Run& run,
                  const sim::Simulator& sim,
                  const MarketCells& cells,
                  const std::string& symbol,
                  std::uint64_t expected,
                  Clock::time_point wall_start) {
    OffscreenFrame frame{cells};
    Outcome outcome;
    auto next_frame = wall_start;
    auto next_report = wall_start + 1s;
    // The TWS describes rows as lists, so one market change is zero to a few book updates: the
    // run is done when the book equals the rows the endpoint serves, not at a count.
    const auto rows = static_cast<std::size_t>(ibkr::Settings{}.ibkr_rows);
    std::optional<Clock::time_point> all_sent;
    const auto deadline = wall_start + std::chrono::seconds{run.seconds} + 10s;
    for (;;) {
        std::this_thread::sleep_until(next_frame);
        const auto now = Clock::now();
        next_frame += 100ms;
        frame.draw();
        outcome.frames = frame.count();
        outcome.applied = cells.book_cell->lock()->update_count;
        const auto sent = sim.updates_sent(symbol);
        if (now >= next_report) {
            next_report += 1s;
            std::printf("t=%3.0fs market changes sent=%llu book updates applied=%llu\n",
                        std::chrono::duration<double>(now - wall_start).count(), ull(sent),
                        ull(outcome.applied));
        }
        if (sent >= expected && !all_sent) {
            all_sent = now;
        }
        if (all_sent
            && same_ladders(*cells.book_cell->lock(),
                            sim::tws_wire::listed_book(sim.book(symbol), rows))) {
            outcome.caught_up_ms =
                std::chrono::duration<double, std::milli>(now - *all_sent).count();
            break;
        }
        if (now > deadline) {
            break;
        }
    }
    return outcome;
}

void print_figures(const Run& run,
                   const Outcome& outcome,
                   const RunCost& cost,
                   std::uint64_t expected) {
    const double client_cpu = cost.client_cpu();
    std::printf("rate=%.0f changes/s %s: wall=%.1fs frames=%llu\n", run.rate,
                run.batched ? "batched" : "per-message", cost.wall, ull(outcome.frames));
    std::printf("market changes=%llu (snapshot rows included), book updates applied=%llu\n",
                ull(expected), ull(outcome.applied));
    std::printf(
        "client cpu=%.2fs (%.1f%% of one core; %.2f us per market change, trades and totals "
        "included) simulator cpu=%.2fs\n",
        client_cpu, 100.0 * client_cpu / cost.wall,
        1e6 * client_cpu / static_cast<double>(expected), cost.sim_cpu);
    if (outcome.caught_up_ms) {
        std::printf(
            "final book equals the endpoint's rows %.0f ms after the last change (one "
            "frame is 100 ms); kept up: %s\n",
            *outcome.caught_up_ms, *outcome.caught_up_ms <= 1000.0 ? "yes" : "NO");
    } else {
        std::printf("final book equals the endpoint's rows: NO\n");
    }
}

// The floor: the same count of messages the size of an L2 row, one per write at the same rate,
// read by a plain TCP receiver under the same gulp rule. A market change is about one TWS
// message (a row, now and then a delete before it or a trade after it).
void print_floor(const Run& run, const DepthUpdate& row, std::uint64_t expected, double client_us) {
    const auto row_bytes = sim::tws_wire::depth_l2_frame(187, 1001, row).size();
    const auto floor = measure_floor(FloorSocket::Tcp, expected, row_bytes, run.rate);
    std::printf("floor: plain TCP receiver %.2f us/message (%llu of %llu messages of %zu bytes)\n",
                floor.us_per_message(), ull(floor.received), ull(floor.sent), row_bytes);
    std::printf("client %.2f us/market change = %.1fx floor\n", client_us,
                floor.us_per_message() > 0.0 ? client_us / floor.us_per_message() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const auto run = parse_run(argc, argv);
    if (!run) {
        std::fprintf(stderr, "usage: tws_load [rows per second] [seconds] [per-message|batched]\n");
        return 1;
    }
    const std::string symbol = "AAPL";
    sim::Options options;
    options.rate = run->rate;
    options.update_limit = static_cast<std::uint64_t>(run->rate * run->seconds);
    options.send_mode = run->batched ? sim::SendMode::Batched : sim::SendMode::PerMessage;
    const auto snapshot = sim::Market{options.seed, symbol}.snapshot();
    const std::uint64_t expected = options.update_limit + snapshot_rows(snapshot);

    net::Runtime sim_runtime{1};
    const auto sim = start_simulator(sim_runtime, options);
    if (!sim) {
        return 1;
    }
    const auto start = RunStart::now(sim_runtime);

    net::Runtime client_runtime{2};
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    const auto worker = client_runtime.executor();
    auto connected = boost::asio::co_spawn(worker, connect(sim->tws_port(), shutdown_rx),
                                           boost::asio::use_future)
                         .get();
    if (!*connected) {
        std::fprintf(stderr, "%s\n", connected->error().report().c_str());
        return 1;
    }
    const auto pumped = start_pumps(worker, symbol, **connected);
    const auto outcome = watch_run(*run, *sim, pumped.cells, symbol, expected, start.wall);
    const auto cost = RunCost::since(start, sim_runtime);
    print_figures(*run, outcome, cost, expected);
    shutdown_tx.send(true);
    sim->stop();
    print_floor(*run, snapshot.bids.front(), expected,
                1e6 * cost.client_cpu() / static_cast<double>(expected));
    return outcome.caught_up_ms ? 0 : 2;
}
