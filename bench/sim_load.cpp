// How fast the relay simulator can feed a client: first the market generation and encoding on
// one core, in process; then the bookglass-sim program as a child at rising rates, read by a
// minimal raw client on loopback, with the depth updates received per second and the CPU the
// simulator used. Prints its figures; asserts nothing.
//   sim_load [path/to/bookglass-sim] [seconds per rate]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/ws_frame.hpp"
#include "sim/envelope.hpp"
#include "sim/market.hpp"

// posix_spawn takes the child's environment as an argument, so the simulator gets this process's
// own through this POSIX variable.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// Times a fixed number of steps on the calling thread, with no socket involved: each message of a
// step is encoded into `payload`, then wrapped as a binary WebSocket frame at the end of `frames`.
// The strings and the vector live outside the loop so that their storage is reused.
void generation_on_one_core() {
    bookglass::sim::Market market{1, "AAPL"};
    std::vector<bookglass::sim::MarketMessage> out;
    std::string payload;
    std::string frames;
    constexpr int steps = 2'000'000;
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (int k = 0; k < steps; ++k) {
        out.clear();
        market.step(out);
        for (const auto& m : out) {
            payload.clear();
            bookglass::sim::append_envelope(payload, static_cast<std::uint64_t>(k), "AAPL", m);
            bookglass::net::ws::append_frame(frames, bookglass::net::ws::Opcode::Binary, payload);
        }
        // Frames pile up to just over 1 MiB before they are counted and dropped, which keeps
        // memory bounded over two million steps.
        if (frames.size() > (1 << 20)) {
            bytes += frames.size();
            frames.clear();
        }
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    // The rate counts steps, not messages: 2,000,000 steps in 0.5 s print as 4,000,000.
    std::printf("generation + encoding, one core: %.0f depth updates/s (%.1f MB/s of frames)\n",
                steps / took.count(), bytes / took.count() / 1e6);
}

// A bare process id with no destructor: whoever holds it has to signal and reap the process, as
// measure() does.
struct Child {
    pid_t pid = 0;
};

// CPU seconds a process has used so far (user + system), from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(in, stat);
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The text now starts at field 3, the state, so `k` carries the field numbers of proc(5): 14
    // is user time and 15 system time, both in clock ticks. With 100 ticks a second, 250 and 50
    // give 3.0 seconds.
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) {
            utime = std::stoull(field);
        } else if (k == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Child spawn_sim(const std::string& binary, double rate, const std::string& port_file) {
    std::vector<std::string> args = {binary, "--rate", std::to_string(rate), "--port-file",
                                     port_file};
    // posix_spawn wants writable, null-terminated char pointers. These point into the strings of
    // `args`, so `args` must not grow or go away before the call.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return child;
}

// Polls every 10 ms, for ten seconds at most, until the file's first line starts with "ws=":
// "ws=40123" gives 40123. A file not there yet just fails the read and is tried again; -1 means
// time ran out.
int wait_for_port(const std::string& port_file) {
    const auto end = Clock::now() + std::chrono::seconds{10};
    while (Clock::now() < end) {
        std::ifstream in{port_file};
        std::string line;
        if (std::getline(in, line) && line.rfind("ws=", 0) == 0) {
            return std::stoi(line.substr(3));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return -1;
}

// Reads whole frames out of `buffer` from `offset`; counts binary frames that hold a depth
// envelope (a MessagePack map of nine entries). Returns the offset of the first unread byte.
std::size_t count_frames(const std::string& buffer, std::size_t offset, std::uint64_t& depth) {
    for (;;) {
        if (buffer.size() - offset < 2) {
            return offset;
        }
        // The low seven bits are the length itself up to 125; 126 and 127 announce a big-endian
        // length of two or eight bytes. The bytes 82 7e 01 2c open a frame with a 300-byte
        // payload, 304 bytes in all. No mask is looked for, since a WebSocket server sends its
        // frames unmasked.
        const auto b1 = static_cast<unsigned char>(buffer[offset + 1]) & 0x7f;
        std::size_t header = 2;
        std::uint64_t length = b1;
        if (b1 == 126) {
            if (buffer.size() - offset < 4) {
                return offset;
            }
            length = (static_cast<unsigned char>(buffer[offset + 2]) << 8)
                     | static_cast<unsigned char>(buffer[offset + 3]);
            header = 4;
        } else if (b1 == 127) {
            if (buffer.size() - offset < 10) {
                return offset;
            }
            length = 0;
            for (int k = 2; k < 10; ++k) {
                length = (length << 8) | static_cast<unsigned char>(buffer[offset + k]);
            }
            header = 10;
        }
        // An incomplete frame leaves `offset` at its start, so it is parsed again after the next
        // read and counted once.
        if (buffer.size() - offset < header + length) {
            return offset;
        }
        const auto opcode = static_cast<unsigned char>(buffer[offset]) & 0x0f;
        // The length check comes first because an empty payload has no first byte to look at.
        if (opcode == 0x2 && length > 0
            && static_cast<unsigned char>(buffer[offset + header]) == 0x89) {
            ++depth;
        }
        offset += header + length;
    }
}

// Runs one rate from start to end with a simulator process and a connection of its own: spawn,
// handshake, subscribe, one second of warm-up, then the timed window.
void measure(const std::string& binary, double rate, double seconds) {
    const auto port_file = std::filesystem::temp_directory_path()
                           / ("bookglass-sim-load-" + std::to_string(::getpid()));
    // The name depends only on this process's id, so every rate uses the same one; a leftover file
    // would hand wait_for_port() an old port.
    std::filesystem::remove(port_file);
    auto child = spawn_sim(binary, rate, port_file.string());
    const int port = wait_for_port(port_file.string());
    if (port < 0) {
        std::fprintf(stderr, "the simulator did not start\n");
        std::exit(1);
    }
    boost::asio::io_context io;
    tcp::socket socket{io};
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const std::string request =
        "GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::streambuf response;
    boost::asio::read_until(socket, response, "\r\n\r\n");
    std::string buffer{boost::asio::buffers_begin(response.data()),
                       boost::asio::buffers_end(response.data())};
    // read_until may take in more than the response header; what follows it is already frame data
    // and stays in the buffer for count_frames().
    buffer.erase(0, buffer.find("\r\n\r\n") + 4);
    // One masked text frame (mask of zeros keeps the payload readable).
    const std::string subscribe = R"({"action":"subscribe","symbol":"AAPL"})";
    // The length fits in the second byte only below 126; this payload has 38 bytes.
    std::string frame = {
        static_cast<char>(0x81), static_cast<char>(0x80 | subscribe.size()), 0, 0, 0, 0};
    frame += subscribe;
    boost::asio::write(socket, boost::asio::buffer(frame));

    std::uint64_t depth = 0;
    std::uint64_t bytes = 0;
    std::size_t offset = 0;
    std::vector<char> chunk(1 << 20);
    const auto warm_until = Clock::now() + std::chrono::seconds{1};
    bool measuring = false;
    std::uint64_t depth_at_start = 0;
    Clock::time_point measure_start;
    double cpu_at_start = 0.0;
    for (;;) {
        const auto n = socket.read_some(boost::asio::buffer(chunk));
        buffer.append(chunk.data(), n);
        bytes += n;
        offset = count_frames(buffer, offset, depth);
        // Parsed bytes are dropped only once they exceed 1 MiB, as each erase moves the unread
        // tail to the front.
        if (offset > (1 << 20)) {
            buffer.erase(0, offset);
            offset = 0;
        }
        const auto now = Clock::now();
        // The window opens on a read's end: that read's bytes and updates fall before it, and all
        // baselines are taken together.
        if (!measuring && now >= warm_until) {
            measuring = true;
            depth_at_start = depth;
            measure_start = now;
            cpu_at_start = cpu_seconds(child.pid);
            bytes = 0;
        }
        if (measuring && now - measure_start >= std::chrono::duration<double>{seconds}) {
            break;
        }
    }
    const std::chrono::duration<double> took = Clock::now() - measure_start;
    // Must be read before the child is reaped, as its /proc entry goes away then.
    const double cpu = cpu_seconds(child.pid) - cpu_at_start;
    ::kill(child.pid, SIGTERM);
    // Waiting here also keeps the next rate's simulator from sharing the machine with this one.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::printf(
        "rate %8.0f/s: received %9.0f depth updates/s, %6.1f MB/s; simulator CPU %5.1f%% "
        "of one core\n",
        rate, (depth - depth_at_start) / took.count(), bytes / took.count() / 1e6,
        100.0 * cpu / took.count());
    std::filesystem::remove(port_file);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = argc > 1 ? argv[1] : "";
    if (binary.empty()) {
        // Two directories up from this program: /build/bench/sim_load looks for
        // /build/bookglass-sim.
        binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path()
                  / "bookglass-sim")
                     .string();
    }
    const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
    generation_on_one_core();
    for (const double rate : {50'000.0, 100'000.0, 200'000.0, 400'000.0, 800'000.0}) {
        measure(binary, rate, seconds);
    }
    return 0;
}
