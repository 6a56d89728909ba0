// Replay speed: a recording of one relay connection (company data, a snapshot, the day's totals
// and N market steps of the simulator's market, written with the Recorder as the relay client
// receives them) replayed by the simulator at --speed 0 to the program's own relay client and
// pumps on loopback. Prints the depth updates per second that reach the client's book, from the
// subscription to the last one applied, and whether the book equals the recorded one. The
// simulator sends as a live relay does, each envelope in a write (a datagram in a packet) of its
// own; beside the figure, the floor: a plain socket receiver taking the same count of messages of
// the same mean size, each in its own send, as fast as they are sent (socket_floor.hpp).
//
//   replay_load [ws|quic] [steps=200000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "record/recording.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "sim/envelope.hpp"
#include "sim/market.hpp"
#include "sim/replay.hpp"
#include "sim/sim.hpp"
#include "socket_floor.hpp"

namespace {

using namespace bookglass;
using Clock = std::chrono::steady_clock;

struct Recorded {
    std::uint64_t depth_rows = 0;  // what the client's book applies, snapshot rows included
    std::uint64_t envelopes = 0;
    std::uint64_t bytes = 0;  // of every envelope
    L2Book book{"AAPL"};
};

Recorded write_recording(const std::filesystem::path& file,
                         const std::string& transport,
                         std::uint64_t steps) {
    Recorded out;
    auto recorder = record::Recorder::open(file);
    if (!recorder) {
        std::fprintf(stderr, "%s\n", recorder.error().report().c_str());
        std::exit(1);
    }
    (*recorder)->begin_section("AAPL", transport);
    sim::Market market{1, "AAPL"};
    std::string envelope;
    const auto add = [&](const sim::MarketMessage& message) {
        envelope.clear();
        sim::append_envelope(envelope, ++out.envelopes, "AAPL", message);
        (*recorder)->record(record::Source::RelayL2, 1, envelope);
        out.bytes += envelope.size();
        if (const auto* row = std::get_if<DepthUpdate>(&message)) {
            out.book.apply_update(*row);
            ++out.depth_rows;
        } else if (const auto* snapshot = std::get_if<sim::SnapshotRows>(&message)) {
            for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
                for (const auto& row : *side) {
                    out.book.apply_update(row);
                    ++out.depth_rows;
                }
            }
        }
    };
    add(market.company_info());
    add(market.snapshot());
    add(market.volume());
    std::vector<sim::MarketMessage> step;
    for (std::uint64_t i = 0; i < steps; ++i) {
        step.clear();
        market.step(step);
        for (auto& message : step) {
            if (auto* trade = std::get_if<TradeUpdate>(&message)) {
                trade->time = "10:31:07";
            }
            add(message);
        }
    }
    (*recorder)->close();
    return out;
}

// Each level's price key, total size and venues, bids then asks.
std::vector<std::string> ladder_text(const L2Book& book) {
    std::vector<std::string> out;
    for (const bool bids : {true, false}) {
        for (const auto& level : aggregate(bids ? book.bids : book.asks, 1000, bids)) {
            std::string line =
                std::to_string(price_key(level.price)) + " " + std::to_string(level.total_size);
            for (const auto& [venue, size] : level.venues) {
                line += " " + venue + ":" + std::to_string(size);
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

// The same count of messages, each of the recording's mean envelope size (over WebSocket with a
// frame's two bytes of header), one per send, as fast as sent.
void print_floor(bool udp, const Recorded& recorded) {
    if (recorded.envelopes == 0) {
        return;
    }
    const std::size_t size = recorded.bytes / recorded.envelopes + (udp ? 0 : 2);
    const auto floor =
        bench::measure_floor(udp ? bench::FloorSocket::Udp : bench::FloorSocket::Tcp,
                             recorded.envelopes, size, std::numeric_limits<double>::infinity());
    std::printf(
        "floor: plain %s receiver, %llu of %llu messages of %zu bytes, one per send, as fast as "
        "sent: %.0f messages/s, %.2f us/message (%.1f%% of one core)\n",
        udp ? "UDP" : "TCP", static_cast<unsigned long long>(floor.received),
        static_cast<unsigned long long>(floor.sent), size,
        floor.wall > 0.0 ? static_cast<double>(floor.received) / floor.wall : 0.0,
        floor.us_per_message(), floor.wall > 0.0 ? 100.0 * floor.receiver_cpu / floor.wall : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("REPLAY_LOAD_LOG") != nullptr) {
        log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                     [](std::string_view) { return spdlog::level::info; });
    }
    const std::string transport = argc > 1 ? argv[1] : "ws";
    const std::uint64_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
    const auto file = std::filesystem::temp_directory_path()
                      / ("bookglass-replay-load-" + std::to_string(::getpid()) + ".bgrec");
    const auto recorded = write_recording(file, transport, steps);
    auto recording = sim::Recording::load(file);
    std::filesystem::remove(file);
    if (!recording) {
        std::fprintf(stderr, "%s\n", recording.error().report().c_str());
        return 1;
    }

    net::Runtime sim_runtime{1};
    auto sim = sim::Simulator::start(sim_runtime.executor(),
                                     sim::Options{.send_mode = sim::SendMode::PerMessage,
                                                  .replay = std::move(*recording),
                                                  .replay_speed = 0.0});
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().report().c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", (*sim)->ca_file().c_str(), 1);

    net::Runtime client_runtime{1};
    auto [shutdown_tx, shutdown_rx] = net::make_watch(false);
    const auto worker = client_runtime.executor();
    const auto start = Clock::now();
    auto feed = transport == "quic" ? relay::subscribe_quic(worker, (*sim)->quic_url(), "AAPL",
                                                            std::nullopt, false, shutdown_rx)
                                    : relay::subscribe_ws(worker, (*sim)->ws_url("/api/ws/l2"),
                                                          "AAPL", std::nullopt, false, shutdown_rx);
    auto cells = MarketCells::create("AAPL", 10, false, false, feed.connected, feed.stale);
    spawn_pumps(worker, std::move(feed), cells, LuldForm::Relay);

    // Done when every recorded row is applied, or when nothing moved for five seconds.
    std::uint64_t applied = 0;
    auto last_change = Clock::now();
    while (applied < recorded.depth_rows && Clock::now() - last_change < std::chrono::seconds{5}) {
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
        const auto now_applied = cells.book_cell->lock()->update_count;
        if (now_applied != applied) {
            applied = now_applied;
            last_change = Clock::now();
        }
    }
    const std::chrono::duration<double> took = last_change - start;
    const bool equal = ladder_text(*cells.book_cell->lock()) == ladder_text(recorded.book);
    std::printf(
        "replay over %s at --speed 0: %llu envelopes, %llu depth rows applied of %llu in %.3f s: "
        "%.0f updates/s through the client; book equal: %s\n",
        transport.c_str(), static_cast<unsigned long long>(recorded.envelopes),
        static_cast<unsigned long long>(applied),
        static_cast<unsigned long long>(recorded.depth_rows), took.count(),
        static_cast<double>(applied) / took.count(), equal ? "yes" : "no");
    if (transport == "quic") {
        std::printf("QUIC: %llu envelopes as datagrams, %llu on streams\n",
                    static_cast<unsigned long long>((*sim)->quic_stats().datagrams.load()),
                    static_cast<unsigned long long>((*sim)->quic_stats().streams.load()));
    }
    shutdown_tx.send(true);
    (*sim)->stop();
    print_floor(transport == "quic", recorded);
    return applied == recorded.depth_rows && equal ? 0 : 1;
}
