// A UDP socket and its connections (one for a client, any number for a server), driven by plain
// handlers on one executor: quic.hpp describes the passes, the watch and the timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "net/quic.hpp"
#include "net/quic_conn.hpp"
#include "net/quic_tls.hpp"
#include "net/quic_udp.hpp"
#include "net/read_pacing.hpp"

namespace bookglass::net::quic_detail {

// What a server endpoint answers new connections with.
struct ServerTls {
    Credentials cred;
    std::vector<std::string> alpns;
    bool pack_datagrams = true;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // No `server`: a client's endpoint, for the one connection adopt() gives it.
    Endpoint(asio::any_io_executor ex,
             asio::ip::udp::socket socket,
             QuicOptions options,
             std::optional<ServerTls> server);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // For the handles and factories.
    void adopt(std::shared_ptr<Conn> c);
    void start();

    const asio::ip::udp::endpoint& local() const { return local_; }

    asio::awaitable<Result<std::shared_ptr<Conn>>> next_accepted();
    // Closes every connection with code 0 and `reason`, then the socket.
    void shutdown(const std::string& reason);
    // Closes the socket without telling any peer.
    void stop();
    // Any thread: accepting ends.
    void interrupt();

    // For the connections.
    void wake();

    UdpBatch& udp() { return udp_; }

    // What the kernel does not take now waits for the socket to drain.
    void flush();

    bool write_blocked() const { return write_blocked_; }

    bool stopped() const { return stopped_; }

    std::chrono::steady_clock::time_point batch_time() const { return udp_.received_at(); }

    void register_cid(const std::string& key, const std::shared_ptr<Conn>& c);
    void forget_cid(const std::string& key);
    // A server's connection finished its handshake.
    void accepted(std::shared_ptr<Conn> c);
    void remove(Conn& c);

private:
    void service();
    void pass();
    void read_paced();
    void arm();
    void watch_socket();
    void watch_fired();
    void arm_timer(asio::steady_timer::time_point deadline);
    bool may_read() const;
    bool may_read_now() const;
    bool timer_due() const;
    void dispatch(const sockaddr_storage& from,
                  socklen_t from_len,
                  std::uint8_t* data,
                  std::size_t n);
    void accept_new(const sockaddr_storage& from,
                    socklen_t from_len,
                    std::uint8_t* data,
                    std::size_t n);
    void send_version_negotiation(const ngtcp2_version_cid& vc,
                                  const sockaddr_storage& to,
                                  socklen_t to_len);

    asio::any_io_executor ex_;
    asio::ip::udp::endpoint local_;
    // The socket's readiness comes through an epoll set of its own, one descriptor in Asio's
    // reactor, armed one shot at a time. Asio keeps every socket it knows in its epoll set for
    // good, edge-triggered, so each packet arriving during a gulp's pause would wake the worker
    // for nothing: several wake-ups per read at a steady rate. Here the socket is watched only
    // when a read found it empty or a write found it full.
    int watch_fd_ = -1;
    asio::posix::stream_descriptor watch_;
    std::uint32_t watching_ = 0;  // events armed and not yet reported
    bool watch_pending_ = false;
    asio::steady_timer timer_;
    ReadPacer pacer_;
    QuicOptions options_;
    std::optional<ServerTls> server_;
    UdpBatch udp_;
    bool stopped_ = false;
    bool interrupted_ = false;
    bool wake_pending_ = false;
    bool in_service_ = false;
    bool readable_ = false;  // the socket said so, or the last read filled the batch
    bool probe_ = false;     // read at read_at_ without asking the socket first
    bool write_blocked_ = false;
    std::chrono::steady_clock::time_point read_at_{};
    bool timer_armed_ = false;
    asio::steady_timer::time_point timer_at_{};
    std::uint64_t timer_gen_ = 0;

    std::vector<std::shared_ptr<Conn>> conns_;
    std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid_;  // server only
    std::deque<std::shared_ptr<Conn>> accept_queue_;
    Waiters accept_waiters_;
};

}  // namespace bookglass::net::quic_detail
