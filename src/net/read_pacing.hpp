// Reading in gulps: the one rule every feed's socket reads follow.
//
// The screen is drawn ten times a second, so nothing a user sees needs a wake-up per message.
// A relay writes each message in its own packet as it happens; read as they come, every message
// costs a wake-up of its own (epoll, a read, a coroutine resume), which is most of the CPU at the
// open. So after a read that came back small, the reader pauses briefly before reading again and
// the next read takes whatever has piled up meanwhile. A read that came back large means a burst
// is under way: the next read follows at once. A lone message is still delivered at once when
// the reader is idle; one arriving during a pause waits at most the pause.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bookglass::net {

// Set by measurement (bench/relay_load ws burst, one message per packet, feed and pumps on one
// worker): 5.7-6.4 µs of client CPU per message read as it came, 1.3 µs with a 0.5 ms pause,
// 1.1-1.25 µs with 1 ms; 2 ms gained nothing more. The delay it adds to a lone message
// (bench/gulp_latency_load) is 80 µs on average and under 1 ms at the 99th percentile, far
// below the 100 ms between two frames.
inline constexpr auto gulp_pause = std::chrono::milliseconds{1};

class ReadPacer {
public:
    explicit ReadPacer(const boost::asio::any_io_executor& ex,
                       std::chrono::steady_clock::duration pause = gulp_pause);

    // Call before each read: pauses when the previous read was small. An interrupt() ends the
    // pause early. Given the TCP socket it paces, the socket also stays quiet during the pause
    // (a raised SO_RCVLOWAT), so the segments arriving meanwhile do not wake the worker.
    boost::asio::awaitable<void> before_read(int tcp_socket = -1);

    // Call after each read with what it got and what it had room for (bytes for a stream,
    // datagrams for a batch of datagrams). Small means less than a quarter of the room.
    void after_read(std::size_t got, std::size_t room) { pause_next_ = got < room / 4; }

    // For a reader that must keep working while it pauses (the QUIC endpoint's driver also
    // writes and runs timers): when the next read may start, `now` when no pause is due. Takes
    // the place of before_read().
    std::chrono::steady_clock::time_point next_read_at(std::chrono::steady_clock::time_point now);

    // Ends a pause under way (and the next one) at once, e.g. to stop.
    void interrupt();

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration pause_;
    bool pause_next_ = false;
    bool interrupted_ = false;
};

}  // namespace bookglass::net
