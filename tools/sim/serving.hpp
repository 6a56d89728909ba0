// What the simulator's endpoints share, whatever their protocol: how a writer paces its turns
// (pacing.hpp: every endpoint, QUIC included), and for the TCP ones (WebSocket and TWS) the
// listener with its accept loop, the connection's socket (plain or TLS), its handshake's time
// limit, the messages its writer has waiting and the writer itself, and stopping (listener first,
// then every live connection on its own strand).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "net/runtime.hpp"
#include "sim/pacing.hpp"
#include "sim/publisher.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace bookglass::sim {

// The host part of a URL that reaches an endpoint bound to `bind_address`: a wildcard becomes the
// loopback address of its family, and an IPv6 address goes in brackets. Any endpoint, TCP or UDP.
inline std::string url_host(std::string host) {
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (host == "::") {
        host = "::1";
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host;
}

// Encoded messages waiting to be written, with where each one ends: a batched writer sends them
// all in one write, a per-message writer one per write.
class OutMessages {
public:
    // Append one message's bytes to buffer(), then end_message().
    std::string& buffer() { return bytes_; }

    void end_message() { ends_.push_back(bytes_.size()); }

    void add(std::string_view message) {
        bytes_ += message;
        end_message();
    }

    bool empty() const { return ends_.empty(); }

    std::size_t count() const { return ends_.size(); }

    std::string_view all() const { return bytes_; }

    std::string_view message(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view{bytes_}.substr(start, ends_[i] - start);
    }

    // Keeps the first `n` messages.
    void truncate(std::size_t n) {
        if (n < ends_.size()) {
            bytes_.resize(n == 0 ? 0 : ends_[n - 1]);
            ends_.resize(n);
        }
    }

    void clear() {
        bytes_.clear();
        ends_.clear();
    }

    void swap(OutMessages& other) noexcept {
        bytes_.swap(other.bytes_);
        ends_.swap(other.ends_);
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// Lets stop() wait until its posted closes have run.
class Countdown {
public:
    explicit Countdown(std::size_t count) : count_(count) {}

    void done() {
        std::lock_guard lock{mutex_};
        if (count_ > 0 && --count_ == 0) {
            cv_.notify_all();
        }
    }

    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock{mutex_};
        cv_.wait_for(lock, limit, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_;
};

// A listening TCP socket whose operations run on a strand of its own.
class TcpListener {
public:
    // Listens at `bind_address`:`port` (0 = ephemeral); connections are accepted onto new strands
    // of `ex`.
    Result<void> open(const boost::asio::any_io_executor& ex,
                      const std::string& bind_address,
                      std::uint16_t port);

    std::uint16_t port() const { return port_; }

    const boost::asio::any_io_executor& strand() const { return strand_; }

    bool stopped() const { return stopped_; }

    // The next connection, on a new strand (its executor) with Nagle off, as each message leaves
    // when written, never held back to fill a packet; nothing once the listener is stopped or
    // closed. A failure such as running out of descriptors is retried shortly, not spun on.
    boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> accept();

protected:
    // True the first time only: the caller then stops.
    bool mark_stopped() { return !stopped_.exchange(true); }

    // Closes the acceptor on its strand, then counts `pending` down there.
    void close_on_strand(const std::shared_ptr<Countdown>& pending);

private:
    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

template <typename Connection>
class TcpEndpoint;

// Accepts on `endpoint` until it stops, each connection made by `make(socket, strand)` and run
// on its strand as the task `what`. `make` keeps the endpoint alive (it holds the server's shared
// state).
template <typename Connection, typename Make>
boost::asio::awaitable<void> accept_tcp(TcpEndpoint<Connection>& endpoint,
                                        Make make,
                                        std::string what);

// A TCP endpoint: its listener and the connections it has started, which stop() aborts. A
// Connection has `strand()`, `abort()` (on its strand) and a static `run(self)`.
template <typename Connection>
class TcpEndpoint : public TcpListener {
public:
    // Listens (TcpListener::open) and accepts on its strand: the task "<task> acceptor" runs
    // accept_tcp, each connection runs as "<task> connection".
    template <typename Make>
    Result<void> listen(const boost::asio::any_io_executor& ex,
                        const std::string& bind_address,
                        std::uint16_t port,
                        Make make,
                        const std::string& task) {
        if (auto opened = open(ex, bind_address, port); !opened) {
            return opened;
        }
        net::spawn_logged(strand(), accept_tcp(*this, std::move(make), task + " connection"),
                          task + " acceptor");
        return {};
    }

    // The connections still alive. Any thread.
    std::vector<std::shared_ptr<Connection>> connections() {
        std::vector<std::shared_ptr<Connection>> alive;
        std::lock_guard lock{mutex_};
        for (const auto& weak : live_) {
            if (auto c = weak.lock()) {
                alive.push_back(std::move(c));
            }
        }
        return alive;
    }

    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock{mutex_};
        std::erase_if(live_, [](const auto& w) { return w.expired(); });
        live_.push_back(connection);
    }

    // Closes the listener on its strand, then aborts every live connection on the connection's
    // own strand; waits until that has run, two seconds at most (a stuck executor). Later calls
    // do nothing. Any thread but the endpoint's.
    void stop() {
        if (!mark_stopped()) {
            return;
        }
        auto alive = connections();
        auto pending = std::make_shared<Countdown>(alive.size() + 1);
        close_on_strand(pending);
        for (auto& c : alive) {
            boost::asio::post(c->strand(), [c, pending] {
                c->abort();
                pending->done();
            });
        }
        pending->wait_for(std::chrono::seconds{2});
    }

private:
    std::mutex mutex_;  // guards live_
    std::vector<std::weak_ptr<Connection>> live_;
};

template <typename Connection, typename Make>
boost::asio::awaitable<void> accept_tcp(TcpEndpoint<Connection>& endpoint,
                                        Make make,
                                        std::string what) {
    for (;;) {
        auto accepting = endpoint.accept();
        auto socket = co_await std::move(accepting);
        if (!socket) {
            co_return;
        }
        auto strand = socket->get_executor();
        std::shared_ptr<Connection> connection = make(std::move(*socket), strand);
        endpoint.add(connection);
        net::spawn_logged(strand, Connection::run(std::move(connection)), what);
    }
}

// Aborts the connection if `timer` (on its strand) is not cancelled within `limit`: the bound on
// a handshake.
template <typename Connection>
void abort_after(boost::asio::steady_timer& timer,
                 std::chrono::steady_clock::duration limit,
                 std::weak_ptr<Connection> weak) {
    timer.expires_after(limit);
    timer.async_wait([weak = std::move(weak)](boost::system::error_code ec) {
        if (auto c = weak.lock(); c && !ec) {
            c->abort();
        }
    });
}

// A connection's socket, plain or under TLS. Only the connection's strand touches it. Its
// operations are compiled once, for both kinds.
class Transport {
public:
    using IoResult = std::tuple<boost::system::error_code, std::size_t>;

    // A plain socket, made non-blocking for write_now().
    explicit Transport(boost::asio::ip::tcp::socket socket);
    // The server's side of TLS over `socket`.
    Transport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;
    ~Transport();

    bool is_tls() const { return tls_ != nullptr; }

    // The TLS handshake, as the server; nothing to do on a plain socket.
    boost::asio::awaitable<boost::system::error_code> handshake();

    boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer room);

    // Fills `room` unless the connection fails first.
    boost::asio::awaitable<IoResult> read(boost::asio::mutable_buffer room);

    boost::asio::awaitable<IoResult> write(std::string_view bytes);

    // What the socket takes at once without waiting; 0 under TLS, whose records always go
    // through the asynchronous write.
    std::size_t write_now(std::string_view bytes);

    void shutdown_send();

    void close();

private:
    struct Tls;

    boost::asio::ip::tcp::socket& socket();

    std::optional<boost::asio::ip::tcp::socket> plain_;
    std::unique_ptr<Tls> tls_;
};

// The writing half of a TCP connection, run on its strand: each turn writes what the reader
// queued (control()) and then what the protocol produces, in one write when batched or one
// write per message, and waits until the pacing says the next turn is due or wake() is called.
// The protocol has
//   void produce(OutMessages& out, Clock::time_point now);  // appends the turn's messages
//   bool after_write();                  // after the turn's write; false: the writer ends
//   Clock::time_point next_due() const;  // when its feed owes the next step
class TcpWriter {
public:
    // Counts each socket write of messages in `writes`.
    TcpWriter(Transport& transport,
              const boost::asio::any_io_executor& strand,
              Pacing pacing,
              std::atomic<std::uint64_t>& writes)
        : transport_(transport), wake_timer_(strand), pacing_(pacing), writes_(writes) {}

    const Pacing& pacing() const { return pacing_; }

    // Messages for the next turn, ahead of what the protocol produces.
    OutMessages& control() { return control_; }

    // The next turn at once.
    void wake() {
        wake_requested_ = true;
        wake_timer_.cancel();
    }

    // Ends the writer before its next turn (at once if it is waiting).
    void stop() {
        done_ = true;
        wake_timer_.cancel();
    }

    bool stopped() const { return done_; }

    // Turns until the protocol, a failed write or stop() ends them.
    template <typename Protocol>
    boost::asio::awaitable<void> run(Protocol& protocol) {
        OutMessages out;
        while (!done_) {
            wake_requested_ = false;
            out.clear();
            out.swap(control_);
            protocol.produce(out, Clock::now());
            auto writing = write_out(out);
            const bool written = co_await std::move(writing);
            if (!written || !protocol.after_write()) {
                break;
            }
            if (!wake_requested_ && !done_) {
                // Even a turn that is already due waits here once, so the reader and stop() get
                // the strand between turns.
                auto waiting = wait_until(pacing_.next_turn(Clock::now(), protocol.next_due()));
                co_await std::move(waiting);
            }
        }
    }

private:
    boost::asio::awaitable<bool> write_out(const OutMessages& out);
    boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);
    boost::asio::awaitable<void> wait_until(Clock::time_point when);

    Transport& transport_;
    boost::asio::steady_timer wake_timer_;  // the wait between turns; cancelled to wake early
    Pacing pacing_;
    std::atomic<std::uint64_t>& writes_;
    OutMessages control_;
    bool done_ = false;
    bool wake_requested_ = false;
};

// One client connection of a TCP endpoint, served on its strand: the handshake, bounded in time,
// then a reader and a TcpWriter side by side; both run on the strand, so the members need no
// lock. `Derived` (a friend of this class and of TcpWriter) has
//   awaitable<bool> handshake();  // false: refused or failed, and the connection ends
//   awaitable<void> read_loop();  // the client's messages until it goes; then writer_.stop()
//   static constexpr const char* writer_task;  // the writer's name in the logs
// and the writer's protocol.
template <typename Derived>
class TcpConnection : public std::enable_shared_from_this<Derived> {
public:
    // A handshake (TLS, HTTP upgrade, the TWS API's hello and startApi) not done by then ends the
    // connection.
    static constexpr std::chrono::seconds handshake_limit{10};

    // Counts the writer's socket writes in `writes`.
    TcpConnection(Transport transport,
                  const boost::asio::any_io_executor& strand,
                  SendMode mode,
                  std::atomic<std::uint64_t>& writes)
        : transport_(std::move(transport)),
          writer_(transport_, strand, Pacing{mode}, writes),
          strand_(strand),
          deadline_(strand) {}

    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const boost::asio::any_io_executor& strand() const { return strand_; }

    // Requires: on the strand.
    void abort() {
        writer_.stop();
        transport_.close();
        deadline_.cancel();
    }

    static boost::asio::awaitable<void> run(std::shared_ptr<Derived> self) {
        TcpConnection& c = *self;
        abort_after(c.deadline_, handshake_limit, std::weak_ptr<Derived>{self});
        auto handshaking = self->handshake();
        if (!co_await std::move(handshaking)) {
            c.abort();
            co_return;
        }
        c.deadline_.cancel();
        if (c.writer_.stopped()) {
            co_return;  // stopped during the handshake
        }
        net::spawn_logged(c.strand_, write_loop(self), Derived::writer_task);
        auto reading = self->read_loop();
        co_await std::move(reading);
    }

protected:
    // Messages for the writer's next turn, ahead of what it produces.
    OutMessages& control() { return writer_.control(); }

    // The writer's next turn at once.
    void wake() { writer_.wake(); }

    Transport transport_;
    TcpWriter writer_;

private:
    static boost::asio::awaitable<void> write_loop(std::shared_ptr<Derived> self) {
        auto running = self->writer_.run(*self);
        co_await std::move(running);
        self->abort();
    }

    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer deadline_;  // bounds the handshake
};

}  // namespace bookglass::sim
