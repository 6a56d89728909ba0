// What --record costs: the simulator market's envelopes, as a relay sends them, recorded at a
// fixed rate of depth updates for a few seconds. Prints the feed worker's share of a core (the
// append under the lock) and the writer thread's (compression and writes), each per envelope,
// the worker's against the floor of copying the same bytes, and the file's bytes per depth
// update against the envelopes' own size.
//
//   record_load [UPDATES_PER_SECOND] [SECONDS]      (100000 and 10 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "record/recording.hpp"
#include "sim/envelope.hpp"
#include "sim/market.hpp"

namespace {

using namespace bookglass;
using Clock = std::chrono::steady_clock;

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Envelopes of the simulator's market in the order it sends them, and how many depth updates
// they carry: more than the window zstd looks back over, so cycling through them finds nothing
// a live feed would not.
struct Envelopes {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<bool> is_update;
    std::size_t updates = 0;

    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view{bytes}.substr(begin, ends[i] - begin);
    }
};

Envelopes market_envelopes(std::size_t updates) {
    Envelopes out;
    sim::Market market{1, "AAPL"};
    std::vector<sim::MarketMessage> step;
    std::uint64_t seq = 1;
    while (out.updates < updates) {
        step.clear();
        market.step(step);
        for (const auto& message : step) {
            sim::append_envelope(out.bytes, seq++, "AAPL", message);
            out.ends.push_back(out.bytes.size());
            const bool is_update = std::holds_alternative<DepthUpdate>(message);
            out.is_update.push_back(is_update);
            out.updates += is_update ? 1 : 0;
        }
    }
    return out;
}

// The floor of the feed worker's part, per message: a copy of the same bytes into a buffer
// that is reused.
double copy_floor_ns(const Envelopes& envelopes) {
    constexpr std::size_t rounds = 1'000'000;
    const auto count = envelopes.ends.size();
    std::string sink;
    sink.reserve(8 * 1024 * 1024);
    const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t i = 0; i < rounds; ++i) {
        if (sink.size() > 4 * 1024 * 1024) {
            sink.clear();
        }
        sink.append(envelopes.at(i % count));
    }
    const double ns = (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e9 / rounds;
    // Read back, so the copies cannot be left out.
    return sink.empty() ? ns : ns + 0.0 * static_cast<unsigned char>(sink.back());
}

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::atof(argv[1]) : 100000.0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const auto path = std::filesystem::temp_directory_path()
                      / ("bookglass-record-load-" + std::to_string(::getpid()) + ".bgrec");

    const auto envelopes = market_envelopes(300'000);
    const double envelope_bytes =
        static_cast<double>(envelopes.bytes.size()) / static_cast<double>(envelopes.updates);
    const double floor_ns = copy_floor_ns(envelopes);

    // Paced: every millisecond the updates due, as a feed worker would record them.
    auto recorder = record::Recorder::open(path);
    if (!recorder) {
        std::fprintf(stderr, "%s\n", recorder.error().report().c_str());
        return 1;
    }
    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration<double>{seconds};
    std::size_t next = 0;
    std::uint64_t updates = 0;
    std::uint64_t messages = 0;
    double record_cpu = 0.0;
    for (auto tick = begin; tick < end; tick += std::chrono::milliseconds{1}) {
        std::this_thread::sleep_until(tick);
        const auto due =
            static_cast<std::uint64_t>(rate * std::chrono::duration<double>(tick - begin).count());
        const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        while (updates < due) {
            const auto i = next++ % envelopes.ends.size();
            (*recorder)->record(record::Source::RelayL2, 1, envelopes.at(i));
            updates += envelopes.is_update[i] ? 1 : 0;
            ++messages;
        }
        record_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    }
    (*recorder)->close();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double main_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - main_start;
    const double writer_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - main_cpu;
    const auto file_bytes = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);

    std::printf("recorded %llu depth updates (%llu envelopes) in %.1f s: %.0f updates/s\n",
                static_cast<unsigned long long>(updates), static_cast<unsigned long long>(messages),
                wall, static_cast<double>(updates) / wall);
    std::printf(
        "cpu: feed worker's appends %.2f%% of a core, writer thread %.2f%%, "
        "total %.2f%% of a core\n",
        100.0 * record_cpu / wall, 100.0 * writer_cpu / wall,
        100.0 * (record_cpu + writer_cpu) / wall);
    std::printf(
        "per envelope: %.0f ns on the feed worker (floor, copying the bytes: %.0f ns, "
        "x%.1f), %.0f ns on the writer thread\n",
        record_cpu * 1e9 / static_cast<double>(messages), floor_ns,
        record_cpu * 1e9 / static_cast<double>(messages) / floor_ns,
        writer_cpu * 1e9 / static_cast<double>(messages));
    std::printf(
        "disk: %.2f bytes per depth update (the envelopes themselves: %.1f bytes per "
        "update, x%.3f), %.2f MB/s\n",
        file_bytes / static_cast<double>(updates), envelope_bytes,
        file_bytes / static_cast<double>(updates) / envelope_bytes, file_bytes / wall / 1e6);
    return 0;
}
