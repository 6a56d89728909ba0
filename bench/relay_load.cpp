// End-to-end load runs over a relay path, WebSocket or QUIC: the simulator (on its own
// single-thread runtime, so its CPU time can be told apart) streams depth updates on loopback;
// the client side is the program's own path — the relay client, the pumps, and a frame composed
// ten times a second into an off-screen buffer. Prints the client's CPU use, the lag behind the
// simulator every second, and whether every update was applied and the final book equals the
// simulator's.
//
//   relay_load [ws|quic] [rate=100000] [seconds=20] [per-message|batched] [loss=P]
//       a fixed rate (ws by default). per-message (the default) sends each message in its own
//       frame and socket write (WebSocket) or datagram (QUIC) as it is due, as a live relay does,
//       so the client pays a packet per message; batched sends a 10 ms tick's worth at a time.
//       loss=P (QUIC) drops that share of the datagrams for the first 3 seconds, then none: the
//       run counts the gaps confirmed and the resyncs made, times how long after the loss the
//       book was marked good again, and ends once the simulator's book is the client's.
//       reorder=P (QUIC) holds back that share of the datagrams and sends each after the next
//       one, for the whole run: every update must still be applied once, with no gap.
//   relay_load [ws|quic] burst [updates=200000]
//       that many depth updates as fast as the simulator can send them, one per write: the
//       client's CPU per envelope and the time until the last one is applied.
//   dpp=1|many (QUIC, either form): 1 (the default) sends each datagram in a QUIC packet of its
//       own, as relays on common QUIC stacks do; many packs as many as fit in one packet.
// Every run then measures the floor (socket_floor.hpp): a plain UDP (QUIC) or TCP (WebSocket)
// receiver under the same gulp rule, for as many messages of a depth envelope's size at the
// client's envelope rate, one per send, and prints the client's CPU per envelope as a multiple
// of the floor's CPU per message.
//   WS_LOAD_READ_PAUSE_US=n sets the client's pause after a small read (0: read as data comes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <spdlog/sinks/base_sink.h>
#include <time.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "core/log.hpp"
#include "load_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "relay_envelopes.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "socket_floor.hpp"
#include "tui/buffer.hpp"
#include "tui/screen.hpp"

using namespace bookglass;
using namespace bookglass::relay;
using namespace std::chrono_literals;

namespace {

using namespace bookglass::bench;
using Clock = std::chrono::steady_clock;

// Counts the gap warnings the feed writes and whether it ever lost its connection.
// Counts the gaps the feed confirms (the warning, and the debug lines of those that follow
// while the book is already stale), its resyncs and whether it ever lost its connection.
class Watcher final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> resyncs{0};
    std::atomic<std::uint64_t> disconnects{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text{msg.payload.data(), msg.payload.size()};
        const bool gap = text.find("seq gap") != std::string_view::npos;
        if (gap) {
            ++gaps;
        }
        if (text.find(": resyncing ") != std::string_view::npos) {
            ++resyncs;
        }
        if (text.find("disconnected for") != std::string_view::npos) {
            ++disconnects;
        }
        if (!gap && msg.level >= spdlog::level::info) {
            std::fprintf(stderr, "log: %.*s\n", static_cast<int>(text.size()), text.data());
        }
    }

    void flush_() override {}
};

enum class Transport { Ws, Quic };

struct Scenario {
    Transport transport = Transport::Ws;
    double loss = 0.0;
    Clock::duration loss_for = 3s;
    double reorder = 0.0;
    double rate = 100000.0;
    std::uint64_t updates = 2'000'000;  // depth updates past the snapshot
    sim::SendMode mode = sim::SendMode::PerMessage;
    bool pack_datagrams = false;  // QUIC: many datagrams per packet
    bool burst = false;
    Clock::duration limit = 30s;  // gives up after this long
};

// The same count of messages as the client received, each a depth envelope's size (in a
// WebSocket frame: two bytes of header), at the same rate.
void print_floor(Transport transport, std::uint64_t messages, double rate, double client_us) {
    if (messages == 0) {
        return;
    }
    const bool udp = transport == Transport::Quic;
    const std::size_t size = depth_envelope().size() + (udp ? 0 : 2);
    const auto floor =
        measure_floor(udp ? FloorSocket::Udp : FloorSocket::Tcp, messages, size, rate);
    const char* unit = udp ? "datagram" : "message";
    char pace[64];
    if (std::isfinite(rate)) {
        std::snprintf(pace, sizeof pace, "%.0f/s", rate);
    } else {
        std::snprintf(pace, sizeof pace, "as fast as sent");
    }
    std::printf(
        "floor: plain %s receiver %.2f us/%s (%.1f%% of one core; %llu of %llu %ss of %zu "
        "bytes, %s, one per send)\n",
        udp ? "UDP" : "TCP", floor.us_per_message(), unit,
        floor.wall > 0.0 ? 100.0 * floor.receiver_cpu / floor.wall : 0.0, ull(floor.received),
        ull(floor.sent), unit, size, pace);
    std::printf("client %.2f us/envelope = %.1fx floor\n", client_us,
                floor.us_per_message() > 0.0 ? client_us / floor.us_per_message() : 0.0);
}

sim::Options simulator_options(const Scenario& scenario) {
    sim::Options options;
    options.rate = scenario.rate;
    options.update_limit = scenario.updates;
    options.send_mode = scenario.mode;
    options.quic_pack_datagrams = scenario.pack_datagrams;
    options.quic_datagram_loss = scenario.loss;
    options.quic_datagram_reorder = scenario.reorder;
    return options;
}

std::shared_ptr<Watcher> install_watcher() {
    const auto watcher = std::make_shared<Watcher>();
    log::install(watcher, [](std::string_view source) {
        // The relay clients' reconnects are INFO lines and the gaps confirmed while the book is
        // already stale DEBUG lines; everything else from WARN up.
        return source.ends_with("_client") ? spdlog::level::debug : spdlog::level::warn;
    });
    return watcher;
}

RelayFeedHandles subscribe_feed(const Scenario& scenario,
                                const boost::asio::any_io_executor& worker,
                                const sim::Simulator& sim,
                                const std::string& symbol,
                                net::WatchReceiver shutdown) {
    // WS_LOAD_READ_PAUSE_US compares pauses after small reads (net/read_pacing.hpp).
    relay::detail::WsTimings timings;
    if (const char* pause = std::getenv("WS_LOAD_READ_PAUSE_US")) {
        timings.read_pause = std::chrono::microseconds{std::strtoll(pause, nullptr, 10)};
    }
    if (scenario.transport == Transport::Quic) {
        ::setenv("SSL_CERT_FILE", sim.ca_file().c_str(), 1);
        relay::detail::QuicTimings quic_timings;
        quic_timings.read_pause = timings.read_pause;
        return relay::detail::subscribe(worker, sim.quic_url(), symbol, std::nullopt, false,
                                        shutdown, quic_timings);
    }
    return relay::detail::subscribe(worker, sim.ws_url("/api/ws/l2"), symbol, std::nullopt, false,
                                    shutdown, timings);
}

// What the watch over the run saw.
struct Outcome {
    std::uint64_t frames = 0;
    std::uint64_t max_lag = 0;
    std::uint64_t applied = 0;
    Clock::time_point loss_end{};
    // When the book was marked good after the loss (and stayed so); Clock::time_point{}: not yet.
    Clock::time_point good_again{};
};

// Watches the client's book until it has every update the simulator sent (with losses: until it
// holds the simulator's book, marked good) or the time limit, drawing frames as the program
// does and printing the progress every second.
Outcome watch_run(const Scenario& scenario,
                  sim::Simulator& sim,
                  const MarketCells& cells,
                  const std::string& symbol,
                  std::uint64_t expected,
                  Clock::time_point wall_start) {
    OffscreenFrame frame{cells};
    Outcome outcome;
    // A burst is over in about a second: watch it every millisecond to time its end. Frames are
    // still drawn ten times a second, as the program does.
    const Clock::duration poll = scenario.burst ? Clock::duration{1ms} : Clock::duration{100ms};
    auto next_poll = wall_start;
    auto next_frame = wall_start;
    auto next_report = wall_start + 1s;
    const auto deadline = wall_start + scenario.limit;
    const bool lossy = scenario.loss > 0.0;
    outcome.loss_end = wall_start + scenario.loss_for;
    bool healed = false;
    std::uint64_t sent_before = 0;
    for (;;) {
        std::this_thread::sleep_until(std::min(next_poll, next_frame));
        const auto now = Clock::now();
        if (now >= next_frame) {
            next_frame += 100ms;
            frame.draw();
        }
        next_poll += poll;
        if (lossy && !healed && now >= outcome.loss_end) {
            healed = true;
            sim.set_quic_datagram_faults(0.0, scenario.reorder, 0.0);
        }
        const bool stale = cells.stale_cell->get().is_stale();
        if (healed && !stale && outcome.good_again == Clock::time_point{}) {
            outcome.good_again = now;
        }
        if (healed && stale) {
            outcome.good_again = Clock::time_point{};
        }
        const auto applied = cells.book_cell->lock()->update_count;
        outcome.applied = applied;
        const auto sent = sim.updates_sent(symbol);
        outcome.max_lag = std::max(outcome.max_lag, sent > applied ? sent - applied : 0);
        if (now >= next_report) {
            next_report += 1s;
            std::printf("t=%3.0fs sent=%llu applied=%llu lag=%llu\n",
                        std::chrono::duration<double>(now - wall_start).count(), ull(sent),
                        ull(applied), ull(sent > applied ? sent - applied : 0));
        }
        const bool all_sent = sent >= expected;
        // With losses every resync starts the market again: stop once the last subscription
        // has fallen silent (nothing sent since the last look) and the client holds its book,
        // marked good.
        const bool quiet = sent == sent_before;
        sent_before = sent;
        const bool done = lossy ? healed && !stale && quiet && all_sent
                                      && same_ladders(*cells.book_cell->lock(), sim.book(symbol))
                                : all_sent && applied == sent;
        if (done || now > deadline) {
            break;
        }
    }
    outcome.frames = frame.count();
    return outcome;
}

// The run's figures, once it is over.
struct Figures {
    Outcome outcome;
    RunCost cost;
    std::uint64_t expected = 0;
    std::uint64_t envelopes = 0;
    bool equal = false;
    bool complete = false;

    double client_us() const {
        return envelopes == 0 ? 0.0 : 1e6 * cost.client_cpu() / static_cast<double>(envelopes);
    }
};

void print_figures(const Scenario& scenario,
                   const Figures& f,
                   const sim::Simulator& sim,
                   const Watcher& watcher) {
    const double client_cpu = f.cost.client_cpu();
    const char* mode_name = scenario.mode == sim::SendMode::PerMessage ? "per-message" : "batched";
    std::printf("transport: %s\n", scenario.transport == Transport::Quic ? "QUIC" : "WebSocket");
    if (scenario.burst) {
        std::printf(
            "burst of %llu depth updates, %s: wall=%.2fs (connect to last update applied)\n",
            ull(scenario.updates), mode_name, f.cost.wall);
    } else {
        std::printf("rate=%.0f/s %s: wall=%.1fs frames=%llu max_lag=%llu\n", scenario.rate,
                    mode_name, f.cost.wall, ull(f.outcome.frames), ull(f.outcome.max_lag));
    }
    std::printf(
        "updates applied=%llu of %llu (snapshot rows included); envelopes=%llu in %llu "
        "socket writes\n",
        ull(f.outcome.applied), ull(f.expected), ull(f.envelopes), ull(sim.socket_writes()));
    std::printf(
        "client cpu=%.2fs (%.1f%% of one core; %.2f us per envelope; ui thread %.2fs) "
        "simulator cpu=%.2fs\n",
        client_cpu, 100.0 * client_cpu / f.cost.wall, f.client_us(), f.cost.ui_cpu, f.cost.sim_cpu);
    if (scenario.transport == Transport::Quic) {
        const auto& q = sim.quic_stats();
        std::printf(
            "QUIC (%s datagram%s per packet): %llu datagrams and %llu streams sent, %llu "
            "datagrams dropped by the loss switch, %llu reordered\n",
            scenario.pack_datagrams ? "many" : "one", scenario.pack_datagrams ? "s" : "",
            ull(q.datagrams), ull(q.streams), ull(q.lost), ull(q.reordered));
    }
    std::printf("gaps confirmed=%llu, resyncs=%llu, disconnects=%llu\n", ull(watcher.gaps),
                ull(watcher.resyncs), ull(watcher.disconnects));
    const bool lossy = scenario.loss > 0.0;
    if (lossy) {
        // Seconds from the end of the loss until the book was marked good for good; -1: never.
        const auto& o = f.outcome;
        const double good_after =
            o.good_again != Clock::time_point{}
                ? std::chrono::duration<double>(o.good_again - o.loss_end).count()
                : -1.0;
        std::printf("loss for %.0fs; book marked good again %.2fs after the loss ended\n",
                    std::chrono::duration<double>(scenario.loss_for).count(), good_after);
    }
    // A resync starts the market again, so a lossy run applies more than one subscription's worth.
    std::printf("every update applied: %s; final book equals simulator's: %s\n",
                lossy        ? "n/a (lossy)"
                : f.complete ? "yes"
                             : "NO",
                f.equal ? "yes" : "NO");
}

// The envelopes' own rate (trades and totals come beside the depth updates).
double envelope_rate(const Scenario& scenario,
                     std::uint64_t envelopes,
                     std::uint64_t updates_sent) {
    return scenario.burst || updates_sent == 0
               ? std::numeric_limits<double>::infinity()
               : scenario.rate * static_cast<double>(envelopes) / static_cast<double>(updates_sent);
}

int run(const Scenario& scenario) {
    const std::string symbol = "AAPL";
    const auto options = simulator_options(scenario);
    const auto watcher = install_watcher();
    const std::uint64_t expected =
        scenario.updates + snapshot_rows(sim::Market{options.seed, symbol}.snapshot());

    net::Runtime sim_runtime{1};
    const auto sim = start_simulator(sim_runtime, options);
    if (!sim) {
        return 1;
    }
    const auto start = RunStart::now(sim_runtime);

    net::Runtime client_runtime{2};
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    const auto worker = client_runtime.executor();
    auto feed = subscribe_feed(scenario, worker, *sim, symbol, shutdown_rx);
    auto cells = MarketCells::create(symbol, 10, false, true, feed.connected, feed.stale);
    spawn_pumps(worker, std::move(feed), cells, LuldForm::Relay);

    Figures figures;
    figures.outcome = watch_run(scenario, *sim, cells, symbol, expected, start.wall);
    figures.cost = RunCost::since(start, sim_runtime);
    figures.expected = expected;
    figures.equal = same_ladders(*cells.book_cell->lock(), sim->book(symbol));
    figures.complete = figures.outcome.applied == expected;
    figures.envelopes = sim->envelopes_sent(symbol);
    print_figures(scenario, figures, *sim, *watcher);
    shutdown_tx.send(true);
    const std::uint64_t updates_sent = sim->updates_sent(symbol);
    sim->stop();
    print_floor(scenario.transport, figures.envelopes,
                envelope_rate(scenario, figures.envelopes, updates_sent), figures.client_us());
    log::uninstall();
    if (scenario.loss > 0.0) {
        return watcher->disconnects == 0 && figures.equal
                       && figures.outcome.good_again != Clock::time_point{}
                   ? 0
                   : 2;
    }
    return figures.equal && figures.complete && watcher->gaps == 0 ? 0 : 2;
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

int usage() {
    std::fprintf(stderr,
                 "usage: relay_load [ws|quic] [rate] [seconds] [per-message|batched] [loss=P] "
                 "[reorder=P] [dpp=1|many]\n"
                 "       relay_load [ws|quic] burst [updates] [dpp=1|many]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Scenario scenario;
    std::vector<std::string_view> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word{argv[i]};
        if (word == "ws" || word == "quic") {
            scenario.transport = word == "quic" ? Transport::Quic : Transport::Ws;
        } else if (word == "burst") {
            scenario.burst = true;
        } else if (word.starts_with("loss=")) {
            scenario.loss = std::atof(argv[i] + 5);
        } else if (word == "dpp=1" || word == "dpp=many") {
            scenario.pack_datagrams = word == "dpp=many";
        } else if (word.starts_with("reorder=")) {
            scenario.reorder = std::atof(argv[i] + 8);
        } else if (!parse_mode(argv[i], scenario.mode)) {
            numbers.push_back(word);
        }
    }
    if (scenario.burst) {
        scenario.updates =
            numbers.empty() ? 200'000 : std::strtoull(numbers[0].data(), nullptr, 10);
        // As fast as the simulator can write: the pace is never what holds it back.
        scenario.rate = 1e12;
        if (scenario.updates == 0 || numbers.size() > 1) {
            return usage();
        }
        return run(scenario);
    }
    scenario.rate = numbers.size() > 0 ? std::atof(numbers[0].data()) : 100000.0;
    const int seconds = numbers.size() > 1 ? std::atoi(numbers[1].data()) : 20;
    if (numbers.size() > 2 || !(scenario.rate > 0.0) || seconds <= 0 || scenario.loss < 0.0
        || scenario.loss > 1.0) {
        return usage();
    }
    scenario.updates = static_cast<std::uint64_t>(scenario.rate * seconds);
    // Each resync starts the market again: a lossy run may take twice as long and more.
    scenario.limit = std::chrono::seconds{scenario.loss > 0.0 ? 2 * seconds : seconds} + 15s;
    return run(scenario);
}
