// The physical floor of a load run: what a plain socket receiver costs for the same messages at
// the same rate, read under the same gulp rule (net/read_pacing.hpp) as the client's feeds. A
// paced sender thread writes each message with a system call of its own; the receiver thread
// waits for the socket (poll), reads what is there in one call (recvmmsg of up to a QUIC
// endpoint's batch for UDP, a WebSocket connection's read size for TCP) and pauses after a
// small read. Only the receiver's own thread CPU is counted: the client's CPU per envelope over
// this is what the program spends beyond moving the bytes through the kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "load_support.hpp"
#include "net/quic.hpp"
#include "net/read_pacing.hpp"

namespace bookglass::bench {

enum class FloorSocket { Udp, Tcp };

struct FloorFigures {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double receiver_cpu = 0.0;  // seconds of the receiving thread
    double wall = 0.0;          // seconds from the first send to the last message read

    double us_per_message() const {
        return received == 0 ? 0.0 : 1e6 * receiver_cpu / static_cast<double>(received);
    }
};

namespace floor_detail {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) {
            throw std::runtime_error{"socket: " + std::to_string(errno)};
        }
    }

    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    ~Fd() { ::close(fd_); }

    int get() const { return fd_; }

private:
    int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline sockaddr_in bound_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error{std::string{what} + ": " + std::to_string(errno)};
    }
}

// Sends `count` messages of `size` bytes, one system call each, the ith when it is due at
// `rate` a second (an infinite rate: as fast as the calls go).
inline std::uint64_t paced_send(int fd, std::uint64_t count, std::size_t size, double rate) {
    const std::vector<char> message(size, 'm');
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (std::isfinite(rate)) {
            const auto due = start
                             + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(i) / rate));
            if (due > Clock::now()) {
                std::this_thread::sleep_until(due);
            }
        }
        if (::send(fd, message.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
            ++sent;
        }
    }
    return sent;
}

}  // namespace floor_detail

// Moves `count` messages of `size` bytes over loopback at `rate` a second (infinity: a burst)
// and returns what the receiver read and spent. UDP loses what overflows the receive buffer;
// the receiver gives up 200 ms after the sender is done and nothing more comes.
inline FloorFigures measure_floor(FloorSocket kind,
                                  std::uint64_t count,
                                  std::size_t size,
                                  double rate) {
    using namespace floor_detail;
    const bool udp = kind == FloorSocket::Udp;
    // As the client's readers: a QUIC endpoint reads up to a batch of datagrams and asks for a
    // 4 MB receive buffer; a WebSocket connection reads up to 64 KB at a time.
    const std::size_t batch = net::QuicOptions{}.recv_batch;
    const std::size_t read_bytes = 64 * 1024;
    const int buffer = 4 * 1024 * 1024;

    Fd receiver{::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)};
    if (udp) {
        check(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) == 0,
              "SO_RCVBUF");
    }
    auto address = loopback(0);
    check(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
          "bind");
    address = bound_address(receiver.get());
    if (!udp) {
        check(::listen(receiver.get(), 1) == 0, "listen");
    }
    Fd sender{::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)};
    check(::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
          "connect");
    const int on = 1;
    if (!udp) {
        ::setsockopt(sender.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    const Fd reading{udp ? ::dup(receiver.get()) : ::accept(receiver.get(), nullptr, nullptr)};

    FloorFigures figures;
    std::atomic<bool> sender_done{false};
    const auto start = Clock::now();
    std::thread sending{[&] {
        figures.sent = paced_send(sender.get(), count, size, rate);
        if (!udp) {
            ::shutdown(sender.get(), SHUT_WR);
        }
        sender_done = true;
    }};

    // The pacer's timer is never used: the rule only says when the next read may start.
    boost::asio::io_context unused;
    net::ReadPacer pacer{unused.get_executor()};
    std::vector<char> bytes(udp ? batch * size : read_bytes);
    std::vector<mmsghdr> msgs(batch);
    std::vector<iovec> iovs(batch);
    for (std::size_t i = 0; i < batch && udp; ++i) {
        iovs[i] = {bytes.data() + i * size, size};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t received_bytes = 0;
    auto last_read = Clock::now();
    while (figures.received < count) {
        const auto now = Clock::now();
        const auto read_at = pacer.next_read_at(now);
        if (read_at > now) {
            std::this_thread::sleep_until(read_at);
        }
        pollfd p{reading.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) {
            if (sender_done && Clock::now() - last_read > std::chrono::milliseconds{200}) {
                break;
            }
            continue;
        }
        std::size_t got = 0;
        if (udp) {
            const int n = ::recvmmsg(reading.get(), msgs.data(), static_cast<unsigned>(batch),
                                     MSG_DONTWAIT, nullptr);
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            figures.received += got;
            pacer.after_read(got, batch);
        } else {
            const ssize_t n = ::recv(reading.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
            if (n == 0) {
                break;
            }
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            received_bytes += got;
            figures.received = received_bytes / size;
            pacer.after_read(got, bytes.size());
        }
        if (got > 0) {
            last_read = Clock::now();
        }
    }
    figures.receiver_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    figures.wall = std::chrono::duration<double>(last_read - start).count();
    sending.join();
    return figures;
}

}  // namespace bookglass::bench
