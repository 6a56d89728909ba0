#include "net/quic.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.hpp"
#include "net/quic_tls.hpp"
#include "net/quic_udp.hpp"
#include "net/wake_batch.hpp"

namespace bookglass::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

const auto& logger() {
    static const auto l = log::get("bookglass::quic");
    return l;
}

constexpr std::size_t cid_length = 16;
// A datagram must fit one packet of the smallest size QUIC allows, with its headers.
constexpr std::size_t max_datagram_payload = 1150;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// A sender may pack several small datagrams into one packet (a relay's depth updates are under
// a hundred bytes), so a batch of packets can carry many more datagrams than packets. The socket
// is read only while the queue has room for that many, at most half the queue.
constexpr std::size_t datagrams_per_packet = 24;

std::size_t datagram_room_needed(const QuicOptions& o) {
    return std::max<std::size_t>(
        1, std::min(o.recv_batch * datagrams_per_packet, o.datagram_queue / 2));
}

constexpr auto drop_log_interval = std::chrono::seconds{10};

ngtcp2_tstamp to_ts(std::chrono::steady_clock::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

ngtcp2_tstamp now_ts() {
    return to_ts(std::chrono::steady_clock::now());
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t n) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string{reinterpret_cast<const char*>(data), len};
}

struct NgConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

std::string transport_code_text(std::uint64_t code) {
    // CRYPTO_ERROR codes carry a TLS alert in their low byte.
    if (code >= 0x100 && code <= 0x1ff) {
        return quic_detail::alert_text(static_cast<std::uint8_t>(code & 0xff));
    }
    return fmt::format("transport error 0x{:x}", code);
}

}  // namespace

std::string QuicCloseInfo::message() const {
    switch (kind) {
        case Kind::PeerApplication:
            return fmt::format("Connection closed by peer (code {}): {}", code, reason);
        case Kind::PeerTransport:
            return fmt::format("Connection closed by peer: {}{}", transport_code_text(code),
                               reason.empty() ? "" : ": " + reason);
        case Kind::Local:
            return fmt::format("Connection closed (code {}): {}", code, reason);
        case Kind::IdleTimeout:
            return "Connection idle timeout";
        case Kind::HandshakeFailed:
            return "QUIC handshake failed: " + reason;
        case Kind::Failed:
            break;
    }
    return "QUIC connection failed: " + reason;
}

namespace quic_detail {

struct Waiters;

// What is still parked when a worker's context shuts down is destroyed with it, as Asio's own
// pending operations are: a parked coroutine may hold what holds its list (a server task holds
// the server, whose connections hold the list), which would otherwise never go.
class ParkedRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(Waiters* w) { lists_.insert(w); }

    void remove(Waiters* w) { lists_.erase(w); }

    void shutdown() override;

private:
    std::unordered_set<Waiters*> lists_;
};

// Coroutines parked until something changes; each re-checks its own condition when woken.
// A parked wait keeps its completion handler here, so a wake-up given during the endpoint's
// pass is held to the pass's end and resumes the reader in place (net/wake_batch.hpp): the
// packets read and the reader that takes them cost one round of the scheduler. Elsewhere it is
// posted. A wait with a deadline is a timer instead, woken by a cancel (the reorder window's
// short waits; rare). What is still parked when the worker's context shuts down goes with it.
struct Waiters {
    struct Parked {
        virtual ~Parked() = default;
        virtual void resume() = 0;
    };

    template <typename Handler>
    struct ParkedHandler final : Parked {
        Handler handler;
        decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                              asio::execution::outstanding_work.tracked)) work;

        explicit ParkedHandler(Handler&& h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked)) {}

        bool resumed = false;

        ~ParkedHandler() override {
            if (!resumed) {
                asio::get_associated_cancellation_slot(handler).clear();
            }
        }

        void resume() override {
            asio::get_associated_cancellation_slot(handler).clear();
            resumed = true;
            auto ex = asio::get_associated_executor(handler);
            if (WakeBatch::active()) {
                WakeBatch::hold([ex, h = std::move(handler), w = std::move(work)]() mutable {
                    asio::dispatch(
                        ex, [h = std::move(h), w = std::move(w)]() mutable { std::move(h)(); });
                });
            } else {
                asio::post(ex, [h = std::move(handler), w = std::move(work)]() mutable {
                    std::move(h)();
                });
            }
        }
    };

    std::vector<std::unique_ptr<Parked>> parked;
    std::vector<asio::steady_timer*> timed;
    ParkedRegistry* registry = nullptr;  // set at the first park

    Waiters() = default;
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    ~Waiters() {
        if (registry) {
            registry->remove(this);
        }
    }

    void notify() {
        for (auto* t : timed) {
            t->cancel();
        }
        auto woken = std::move(parked);
        parked.clear();
        for (auto& p : woken) {
            p->resume();
        }
    }

    // Takes one parked wait off the list and resumes it (a cancellation).
    void resume_one(const Parked* which) {
        const auto it = std::find_if(parked.begin(), parked.end(),
                                     [which](const auto& p) { return p.get() == which; });
        if (it == parked.end()) {
            return;
        }
        auto p = std::move(*it);
        parked.erase(it);
        p->resume();
    }

    asio::awaitable<void> wait() {
        auto parking = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                if (!registry) {
                    auto ex = asio::get_associated_executor(handler);
                    registry = &asio::use_service<ParkedRegistry>(
                        asio::query(ex, asio::execution::context));
                    registry->add(this);
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto p = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign(
                        [this, which = p.get()](asio::cancellation_type) { resume_one(which); });
                }
                parked.push_back(std::move(p));
            },
            asio::use_awaitable);
        co_await std::move(parking);
    }

    asio::awaitable<void> wait(asio::any_io_executor ex, asio::steady_timer::time_point until) {
        asio::steady_timer timer{ex, until};
        timed.push_back(&timer);

        struct Unpark {
            Waiters& w;
            asio::steady_timer* t;

            ~Unpark() { std::erase(w.timed, t); }
        } unpark{*this, &timer};

        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

void ParkedRegistry::shutdown() {
    while (!lists_.empty()) {
        Waiters* w = *lists_.begin();
        lists_.erase(lists_.begin());
        w->registry = nullptr;
        auto parked = std::move(w->parked);
        w->parked.clear();
        // Destroying them may destroy `w` itself: it is not touched again.
    }
}

struct Stream {
    std::int64_t id = 0;
    bool bidi = false;
    bool local = false;  // opened by us

    // Sending side: chunks stay put until acknowledged (ngtcp2 keeps pointers into them).
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t queued = 0;       // bytes written by the application
    std::uint64_t sent = 0;         // bytes handed to ngtcp2
    std::uint64_t acked = 0;
    bool fin_wanted = false;
    bool fin_sent = false;
    bool in_sendq = false;
    std::optional<std::uint64_t> stop_code;  // the peer asked us to stop sending

    // Receiving side: in-order bytes not yet read.
    std::vector<std::uint8_t> rbuf;
    std::size_t rpos = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;

    bool closed = false;    // ngtcp2 is done with it
    bool released = false;  // the application is done with it
    std::uint64_t arrival = 0;

    bool can_send() const { return bidi || local; }

    bool can_receive() const { return bidi || !local; }

    std::size_t unread() const { return rbuf.size() - rpos; }

    bool has_unsent() const { return sent < queued || (fin_wanted && !fin_sent); }
};

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint64_t arrival = 0;
    std::chrono::steady_clock::time_point received;  // when its packet was read
};

class Endpoint;

// One connection's state; touched only on its endpoint's executor.
struct Conn : std::enable_shared_from_this<Conn> {
    asio::any_io_executor ex;
    Endpoint* endpoint = nullptr;  // cleared when the endpoint lets go of the connection
    bool is_server = false;
    QuicOptions options;
    bool pack_datagrams = true;  // see QuicServerConfig

    // Destroyed in reverse order: the ngtcp2 connection before the TLS session it uses, the
    // session before its credentials.
    Credentials cred;
    Session session;
    std::unique_ptr<ngtcp2_conn, NgConnDeleter> conn;
    ngtcp2_crypto_conn_ref conn_ref{};

    sockaddr_storage local_addr{};
    socklen_t local_len = 0;
    sockaddr_storage remote_addr{};
    socklen_t remote_len = 0;

    std::optional<QuicCloseInfo> closed;
    bool handshake_done = false;
    std::atomic<bool> interrupted{false};
    std::string alpn;
    std::string verify_host;               // GnuTLS keeps a pointer to it for the session's life
    std::vector<std::string> server_cids;  // server: keys this connection is found by

    std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams;
    std::deque<std::shared_ptr<Stream>> sendq;
    std::deque<std::shared_ptr<Stream>> incoming_streams;
    std::deque<Datagram> incoming_datagrams;
    std::vector<std::vector<std::uint8_t>> spare;  // buffers of consumed datagrams, reused
    std::vector<std::uint8_t> current_datagram;    // the one last handed out
    std::chrono::steady_clock::time_point current_received;  // and when its packet was read
    // The latest time handed to the library, which requires its clock never to go back: a
    // packet read at the start of a batch may be handled after a write later in it.
    ngtcp2_tstamp last_ts = 0;

    ngtcp2_tstamp stamp(ngtcp2_tstamp t) {
        last_ts = std::max(last_ts, t);
        return last_ts;
    }

    std::uint64_t arrivals = 0;
    std::deque<std::vector<std::uint8_t>> outgoing_datagrams;
    std::uint64_t dropped = 0;
    std::chrono::steady_clock::time_point last_drop_log{};

    Waiters waiters;

    explicit Conn(asio::any_io_executor e, QuicOptions o) : ex(std::move(e)), options(o) {}

    void notify() { waiters.notify(); }

    asio::awaitable<void> wait() { return waiters.wait(); }

    // Why a waiting operation must give up now, if it must.
    std::optional<Error> stopped() const {
        if (interrupted) {
            return Error{"QUIC connection interrupted"};
        }
        if (closed) {
            return Error{closed->message()};
        }
        return std::nullopt;
    }

    void wake_endpoint();
    void close_with(QuicCloseInfo info, const ngtcp2_ccerr* send_close);
    void detach();

    std::uint64_t datagram_room() const {
        return options.datagram_queue > incoming_datagrams.size()
                   ? options.datagram_queue - incoming_datagrams.size()
                   : 0;
    }

    // The application consumed `n` bytes of `s`: the peer may send that much more.
    void consumed(Stream& s, std::size_t n) {
        if (!conn || closed || n == 0) {
            return;
        }
        if (!s.closed) {
            ngtcp2_conn_extend_max_stream_offset(conn.get(), s.id, n);
        }
        ngtcp2_conn_extend_max_offset(conn.get(), n);
        wake_endpoint();
    }

    void compact(Stream& s) {
        if (s.rpos == s.rbuf.size()) {
            s.rbuf.clear();
            s.rpos = 0;
        } else if (s.rpos > 64 * 1024 && s.rpos * 2 > s.rbuf.size()) {
            s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
            s.rpos = 0;
        }
    }

    std::shared_ptr<Stream> find(std::int64_t id) const {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    std::shared_ptr<Stream> add_stream(std::int64_t id, bool local) {
        auto s = std::make_shared<Stream>();
        s->id = id;
        s->bidi = ngtcp2_is_bidi_stream(id) != 0;
        s->local = local;
        streams.emplace(id, s);
        return s;
    }

    // Both ngtcp2 and the application are done: free the stream and, for a peer's stream,
    // let the peer open another.
    void forget(Stream& s) {
        const auto id = s.id;
        const bool local = s.local;
        const bool bidi = s.bidi;
        streams.erase(id);
        if (!local && conn && !closed) {
            if (bidi) {
                ngtcp2_conn_extend_max_streams_bidi(conn.get(), 1);
            } else {
                ngtcp2_conn_extend_max_streams_uni(conn.get(), 1);
            }
            wake_endpoint();
        }
    }

    void release(const std::shared_ptr<Stream>& s) {
        if (s->released) {
            return;
        }
        s->released = true;
        if (conn && !closed && !s->closed) {
            if (s->can_receive() && !s->fin_received && !s->reset_code) {
                ngtcp2_conn_shutdown_stream_read(conn.get(), 0, s->id, 0);
            }
            if (s->can_send() && !s->fin_wanted) {
                ngtcp2_conn_shutdown_stream_write(conn.get(), 0, s->id, 0);
            }
        }
        if (conn && !closed && s->unread() > 0) {
            ngtcp2_conn_extend_max_offset(conn.get(), s->unread());
        }
        s->rbuf = {};
        s->rpos = 0;
        if (s->closed) {
            forget(*s);
        }
        wake_endpoint();
    }

    // Up to `budget` packets of what ngtcp2 has to send, into the endpoint's send batch.
    void write_packets();
    void handle_read_error(int rv);
    void feed(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t n);
};

// A UDP socket and its connections, driven by one coroutine (see quic.hpp).
class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(asio::any_io_executor ex, udp::socket socket, QuicOptions options, bool server)
        : ex_(std::move(ex)),
          local_(socket.local_endpoint()),
          watch_(ex_),
          timer_(ex_),
          pacer_(ex_, options.read_pause),
          options_(options),
          server_(server),
          // An endpoint that takes no datagrams (the tunnel's) carries bulk streams: GRO and GSO
          // (quic_udp.hpp). Not where datagrams arrive: a run could then bring more than the
          // datagram queue keeps room for; and a datagram feed's packets come a tick's worth at a
          // time, small and of many sizes, so runs would be short there.
          udp_(socket.release(), options.recv_batch, options.max_datagram_frame_size == 0) {
        // The socket leaves Asio's reactor: see watch_.
        watch_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (watch_fd_ >= 0) {
            epoll_event ev{};
            ev.data.fd = udp_.fd();
            if (::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, udp_.fd(), &ev) == 0) {
                watch_.assign(watch_fd_);
            } else {
                ::close(watch_fd_);
                watch_fd_ = -1;
            }
        }
    }

    // When the runtime shuts down, the endpoint's handlers may be destroyed before a connection
    // still held elsewhere; that connection must not reach back into a freed endpoint. (What is
    // still parked on a connection goes with the context: ParkedRegistry.)
    ~Endpoint() {
        for (auto& c : conns_) {
            c->endpoint = nullptr;
        }
        for (auto& c : accept_queue_) {
            c->endpoint = nullptr;
        }
        for (auto& [key, c] : by_cid_) {
            c->endpoint = nullptr;
        }
    }

    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    asio::any_io_executor ex_;
    udp::endpoint local_;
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
    bool server_;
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
    // Server TLS.
    Credentials server_cred_;
    std::vector<std::string> alpns_;
    bool pack_datagrams_ = true;

    UdpBatch udp_;

    // Something changed outside a pass (a write, a close, credit returned): one pass soon.
    // Inside a pass it only asks that pass for another round.
    void wake() {
        if (wake_pending_) {
            return;
        }
        wake_pending_ = true;
        if (!in_service_) {
            asio::post(ex_, [self = shared_from_this()] { self->service(); });
        }
    }

    // Arms the one-shot watch for what the endpoint waits for: reading when the socket was found
    // empty, writing when it was found full.
    void watch_socket() {
        if (stopped_ || watch_fd_ < 0) {
            return;
        }
        std::uint32_t want = 0;
        if (!readable_ && !probe_) {
            want |= EPOLLIN;
        }
        if (write_blocked_) {
            want |= EPOLLOUT;
        }
        if (want == 0) {
            return;
        }
        if ((watching_ & want) != want) {
            epoll_event ev{};
            ev.events = want | EPOLLONESHOT;
            ev.data.fd = udp_.fd();
            if (::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, udp_.fd(), &ev) != 0) {
                return;
            }
            watching_ = want;
        }
        if (watch_pending_) {
            return;
        }
        watch_pending_ = true;
        watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->watch_pending_ = false;
                              if (ec || self->stopped_) {
                                  return;
                              }
                              self->watch_fired();
                          });
    }

    void watch_fired() {
        epoll_event ev{};
        if (::epoll_wait(watch_fd_, &ev, 1, 0) == 1) {
            watching_ = 0;  // one shot: reported, now disarmed
            if ((ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
                readable_ = true;
            }
            if ((ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
                write_blocked_ = false;
            }
        }
        service();
    }

    // The one timer serves ngtcp2's expiry and the end of a read pause. It is set again only
    // when the deadline moves earlier: one that comes too early costs a pass that finds little
    // to do, where moving it costs a cancelled wait (a handler of its own) every time.
    void arm_timer(asio::steady_timer::time_point deadline) {
        if (deadline == asio::steady_timer::time_point::max()
            || (timer_armed_ && timer_at_ <= deadline)) {
            return;
        }
        timer_armed_ = true;
        timer_at_ = deadline;
        const auto gen = ++timer_gen_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
            if (gen != self->timer_gen_) {
                return;  // replaced by an earlier deadline
            }
            self->timer_armed_ = false;
            if (!ec && !self->stopped_) {
                self->service();
            }
        });
    }

    std::chrono::steady_clock::time_point batch_time() const { return udp_.received_at(); }

    bool may_read_now() const {
        return (readable_ || probe_) && may_read() && std::chrono::steady_clock::now() >= read_at_;
    }

    void pass();
    void service();
    void arm();

    // What the kernel does not take now waits for the socket to drain.
    void flush() {
        if (!udp_.flush() && !write_blocked_) {
            write_blocked_ = true;
            watch_socket();
        }
    }

    // Whether every connection has room for a whole batch of packets' datagrams.
    bool may_read() const {
        const auto need = datagram_room_needed(options_);
        return std::all_of(conns_.begin(), conns_.end(),
                           [&](const auto& c) { return c->datagram_room() >= need; });
    }

    UdpBatch::Read read_batch();
    void dispatch(const sockaddr_storage& from,
                  socklen_t from_len,
                  std::uint8_t* data,
                  std::size_t n);
    void accept_new(const sockaddr_storage& from,
                    socklen_t from_len,
                    std::uint8_t* data,
                    std::size_t n,
                    std::uint32_t version);
    void send_version_negotiation(const ngtcp2_version_cid& vc,
                                  const sockaddr_storage& to,
                                  socklen_t to_len);
    void remove(Conn& c);

    void notify_accept() { accept_waiters_.notify(); }

    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        boost::system::error_code ignored;
        watch_.close(ignored);
        watch_fd_ = -1;
        udp_.close();
        ++timer_gen_;
        timer_.cancel();
        for (auto& c : conns_) {
            c->endpoint = nullptr;
            if (!c->closed) {
                c->closed = QuicCloseInfo{QuicCloseInfo::Kind::Failed, 0, "endpoint closed"};
            }
            c->notify();
        }
        conns_.clear();
        by_cid_.clear();
        accept_queue_.clear();
        notify_accept();
    }
};

void Conn::wake_endpoint() {
    if (endpoint) {
        endpoint->wake();
    }
}

void Conn::detach() {
    if (endpoint) {
        endpoint->remove(*this);
    }
}

// Ends the connection; sends CONNECTION_CLOSE built from `send_close` when given.
void Conn::close_with(QuicCloseInfo info, const ngtcp2_ccerr* send_close) {
    if (closed) {
        return;
    }
    if (send_close && conn && endpoint && !endpoint->stopped_
        && !ngtcp2_conn_in_closing_period(conn.get())
        && !ngtcp2_conn_in_draining_period(conn.get())) {
        std::array<std::uint8_t, send_slot> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn.get(), &ps.path, &pi, buf.data(),
                                                          buf.size(), send_close, stamp(now_ts()));
        if (n > 0) {
            endpoint->udp_.send_one(
                {buf.data(), static_cast<std::size_t>(n)},
                is_server ? reinterpret_cast<const sockaddr*>(&remote_addr) : nullptr, remote_len);
        }
    }
    closed = std::move(info);
    notify();
    detach();
}

void Conn::handle_read_error(int rv) {
    using Kind = QuicCloseInfo::Kind;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        const auto* e = ngtcp2_conn_get_ccerr(conn.get());
        QuicCloseInfo info;
        info.kind =
            e->type == NGTCP2_CCERR_TYPE_APPLICATION ? Kind::PeerApplication : Kind::PeerTransport;
        info.code = e->error_code;
        if (e->reason && e->reasonlen > 0) {
            info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
        }
        if (!handshake_done && info.kind == Kind::PeerTransport) {
            info = QuicCloseInfo{Kind::HandshakeFailed, info.code, info.message()};
        }
        close_with(std::move(info), nullptr);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        close_with(QuicCloseInfo{Kind::Failed, 0, "dropped"}, nullptr);
        return;
    }
    ngtcp2_ccerr e;
    ngtcp2_ccerr_default(&e);
    if (rv == NGTCP2_ERR_CRYPTO) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn.get());
        ngtcp2_ccerr_set_tls_alert(&e, alert, nullptr, 0);
        std::string text = verify_failure_text(session.get());
        if (text.empty()) {
            text = alert_text(alert);
        }
        close_with(QuicCloseInfo{Kind::HandshakeFailed, 0x100u + alert, text}, &e);
        return;
    }
    ngtcp2_ccerr_set_liberr(&e, rv, nullptr, 0);
    close_with(QuicCloseInfo{handshake_done ? Kind::Failed : Kind::HandshakeFailed, 0,
                             ngtcp2_strerror(rv)},
               &e);
}

void Conn::feed(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t n) {
    if (closed || !conn) {
        return;
    }
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_addr);
    path.local.addrlen = local_len;
    path.remote.addr = const_cast<sockaddr*>(from);
    path.remote.addrlen = from_len;
    ngtcp2_pkt_info pi{};
    const auto ts = stamp(endpoint != nullptr ? to_ts(endpoint->batch_time()) : now_ts());
    if (const int rv = ngtcp2_conn_read_pkt(conn.get(), &path, &pi, data, n, ts); rv != 0) {
        handle_read_error(rv);
    }
}

void Conn::write_packets() {
    if (closed || !conn || !endpoint) {
        return;
    }
    auto& ep = *endpoint;
    const auto ts = stamp(now_ts());
    const auto destlen = std::min(send_slot, ngtcp2_conn_get_max_tx_udp_payload_size(conn.get()));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t next = 0;  // sendq index: streams before it are blocked this round
    for (;;) {
        std::uint8_t* dest = ep.udp_.slot();
        if (!dest) {
            ep.flush();
            dest = ep.udp_.slot();
            if (!dest || ep.write_blocked_) {
                return;
            }
        }
        ngtcp2_ssize n = 0;
        if (!outgoing_datagrams.empty() && handshake_done) {
            auto& d = outgoing_datagrams.front();
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            const std::uint32_t flags =
                pack_datagrams ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
            n = ngtcp2_conn_writev_datagram(conn.get(), &ps.path, &pi, dest, destlen, &accepted,
                                            flags, 0, &v, 1, ts);
            if (accepted != 0) {
                spare.push_back(std::move(d));
                outgoing_datagrams.pop_front();
                notify();
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                // Checked before queueing; a datagram that still cannot go is dropped.
                if (accepted == 0 && !outgoing_datagrams.empty()) {
                    outgoing_datagrams.pop_front();
                }
                continue;
            }
        } else {
            // The next stream with something to send that is not blocked.
            Stream* s = nullptr;
            while (next < sendq.size()) {
                auto& cand = *sendq[next];
                if (!cand.has_unsent() || cand.closed || cand.stop_code) {
                    cand.in_sendq = false;
                    sendq.erase(sendq.begin() + static_cast<std::ptrdiff_t>(next));
                    continue;
                }
                s = &cand;
                break;
            }
            std::array<ngtcp2_vec, 16> vecs;
            std::size_t nvecs = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::int64_t id = -1;
            if (s) {
                id = s->id;
                std::uint64_t off = s->chunks_base;
                for (auto& chunk : s->chunks) {
                    const std::uint64_t end = off + chunk.size();
                    if (end > s->sent && nvecs < vecs.size()) {
                        const auto skip = s->sent > off ? s->sent - off : 0;
                        vecs[nvecs++] = {chunk.data() + skip, chunk.size() - skip};
                    }
                    off = end;
                }
                const bool all_in_vecs =
                    nvecs == 0
                    || vecs[nvecs - 1].base + vecs[nvecs - 1].len
                           == s->chunks.back().data() + s->chunks.back().size();
                if (s->fin_wanted && all_in_vecs) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
            }
            ngtcp2_ssize written = -1;
            n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, dest, destlen, &written, flags,
                                          id, vecs.data(), nvecs, ts);
            if (s && written >= 0) {
                s->sent += static_cast<std::uint64_t>(written);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->queued) {
                    s->fin_sent = true;
                }
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                ++next;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) {
                    s->in_sendq = false;
                    sendq.erase(sendq.begin() + static_cast<std::ptrdiff_t>(next));
                }
                continue;
            }
        }
        if (n < 0) {
            ngtcp2_ccerr e;
            ngtcp2_ccerr_default(&e);
            ngtcp2_ccerr_set_liberr(&e, static_cast<int>(n), nullptr, 0);
            close_with(
                QuicCloseInfo{QuicCloseInfo::Kind::Failed, 0, ngtcp2_strerror(static_cast<int>(n))},
                &e);
            return;
        }
        if (n == 0) {
            return;  // nothing more, or congestion-limited
        }
        ep.udp_.commit(static_cast<std::size_t>(n), is_server ? &remote_addr : nullptr, remote_len);
    }
}

// ngtcp2 callbacks: each finds its Conn in user_data.
namespace {

Conn& of(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn.get();
}

void rand_cb(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) {
    random_bytes(dest, n);
}

int get_new_connection_id_cb(
    ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = of(user_data);
    if (c.is_server && c.endpoint) {
        auto key = cid_key(cid->data, cid->datalen);
        c.endpoint->by_cid_[key] = c.shared_from_this();
        c.server_cids.push_back(std::move(key));
    }
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = of(user_data);
    if (c.is_server && c.endpoint) {
        const auto key = cid_key(cid->data, cid->datalen);
        c.endpoint->by_cid_.erase(key);
        std::erase(c.server_cids, key);
    }
    return 0;
}

int handshake_completed_cb(ngtcp2_conn* conn, void* user_data) {
    auto& c = of(user_data);
    c.handshake_done = true;
    // The idle timeout in force is the shorter of both sides'; a PING must go out well within
    // it, or a quiet but healthy path would idle out.
    auto idle = to_ns(c.options.idle_timeout);
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote && remote->max_idle_timeout != 0) {
        idle = std::min(idle, remote->max_idle_timeout);
    }
    ngtcp2_conn_set_keep_alive_timeout(conn, std::min(to_ns(c.options.keep_alive), idle / 2));
    c.alpn = selected_alpn(c.session.get());
    if (c.is_server && c.endpoint) {
        c.endpoint->accept_queue_.push_back(c.shared_from_this());
        c.endpoint->notify_accept();
    }
    c.notify();
    return 0;
}

std::shared_ptr<Stream> find_or_open(Conn& c, std::int64_t id) {
    if (auto s = c.find(id)) {
        return s;
    }
    if (ngtcp2_conn_is_local_stream(c.conn.get(), id)) {
        return nullptr;
    }
    // A peer's stream seen for the first time: queue it for accept_stream().
    auto s = c.add_stream(id, false);
    s->arrival = ++c.arrivals;
    c.incoming_streams.push_back(s);
    c.notify();
    return s;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
    (void)find_or_open(of(user_data), id);
    return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn,
                        std::uint32_t flags,
                        std::int64_t id,
                        std::uint64_t,
                        const std::uint8_t* data,
                        std::size_t len,
                        void* user_data,
                        void*) {
    auto& c = of(user_data);
    auto s = find_or_open(c, id);
    if (!s || s->released) {
        // Nobody will read it: the credit goes straight back.
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    s->rbuf.insert(s->rbuf.end(), data, data + len);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        s->fin_received = true;
    }
    c.notify();
    return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*,
                                std::int64_t id,
                                std::uint64_t offset,
                                std::uint64_t len,
                                void* user_data,
                                void*) {
    auto& c = of(user_data);
    if (const auto s = c.find(id)) {
        s->acked = std::max(s->acked, offset + len);
        while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
            s->chunks_base += s->chunks.front().size();
            s->chunks.pop_front();
        }
        c.notify();
    }
    return 0;
}

int stream_close_cb(ngtcp2_conn*,
                    std::uint32_t flags,
                    std::int64_t id,
                    std::uint64_t app_error_code,
                    void* user_data,
                    void*) {
    auto& c = of(user_data);
    const auto s = c.find(id);
    if (!s) {
        return 0;
    }
    s->closed = true;
    s->chunks.clear();
    if (s->can_receive() && !s->fin_received && !s->reset_code) {
        s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
    }
    if (s->released) {
        c.forget(*s);
    }
    c.notify();
    return 0;
}

int stream_reset_cb(ngtcp2_conn*,
                    std::int64_t id,
                    std::uint64_t,
                    std::uint64_t app_error_code,
                    void* user_data,
                    void*) {
    auto& c = of(user_data);
    if (const auto s = c.find(id)) {
        s->reset_code = app_error_code;
        c.notify();
    }
    return 0;
}

int stream_stop_sending_cb(
    ngtcp2_conn*, std::int64_t id, std::uint64_t app_error_code, void* user_data, void*) {
    auto& c = of(user_data);
    if (const auto s = c.find(id)) {
        s->stop_code = app_error_code;
        c.notify();
    }
    return 0;
}

int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).notify();
    return 0;
}

int recv_datagram_cb(
    ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = of(user_data);
    if (c.datagram_room() == 0) {
        ++c.dropped;
        const auto now = std::chrono::steady_clock::now();
        if (c.dropped == 1 || now - c.last_drop_log >= drop_log_interval) {
            c.last_drop_log = now;
            logger()->warn("QUIC datagram queue full: {} datagrams dropped so far", c.dropped);
        }
        return 0;
    }
    Datagram d;
    if (!c.spare.empty()) {
        d.bytes = std::move(c.spare.back());
        c.spare.pop_back();
    }
    d.bytes.assign(data, data + len);
    d.arrival = ++c.arrivals;
    d.received =
        c.endpoint != nullptr ? c.endpoint->batch_time() : std::chrono::steady_clock::now();
    c.incoming_datagrams.push_back(std::move(d));
    c.notify();
    return 0;
}

constexpr ngtcp2_callbacks make_callbacks(bool server) {
    return ngtcp2_callbacks{
        .client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb,
        .recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
        .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
        .handshake_completed = handshake_completed_cb,
        .recv_version_negotiation = nullptr,
        .encrypt = ngtcp2_crypto_encrypt_cb,
        .decrypt = ngtcp2_crypto_decrypt_cb,
        .hp_mask = ngtcp2_crypto_hp_mask_cb,
        .recv_stream_data = recv_stream_data_cb,
        .acked_stream_data_offset = acked_stream_data_offset_cb,
        .stream_open = stream_open_cb,
        .stream_close = stream_close_cb,
        .recv_stateless_reset = nullptr,
        .recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb,
        .extend_max_local_streams_bidi = extend_max_streams_cb,
        .extend_max_local_streams_uni = extend_max_streams_cb,
        .rand = rand_cb,
        .get_new_connection_id = get_new_connection_id_cb,
        .remove_connection_id = remove_connection_id_cb,
        .update_key = ngtcp2_crypto_update_key_cb,
        .path_validation = nullptr,
        .select_preferred_addr = nullptr,
        .stream_reset = stream_reset_cb,
        .extend_max_remote_streams_bidi = nullptr,
        .extend_max_remote_streams_uni = nullptr,
        .extend_max_stream_data = nullptr,
        .dcid_status = nullptr,
        .handshake_confirmed = nullptr,
        .recv_new_token = nullptr,
        .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
        .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
        .recv_datagram = recv_datagram_cb,
        .ack_datagram = nullptr,
        .lost_datagram = nullptr,
        .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
        .stream_stop_sending = stream_stop_sending_cb,
        .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
        .recv_rx_key = nullptr,
        .recv_tx_key = nullptr,
        .tls_early_data_rejected = nullptr,
    };
}

constexpr ngtcp2_callbacks client_callbacks = make_callbacks(false);
constexpr ngtcp2_callbacks server_callbacks = make_callbacks(true);

void fill_settings(ngtcp2_settings& settings, const QuicOptions& o) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = to_ns(o.handshake_timeout);
}

void fill_params(ngtcp2_transport_params& params, const QuicOptions& o) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = o.stream_window;
    params.initial_max_stream_data_bidi_remote = o.stream_window;
    params.initial_max_stream_data_uni = o.stream_window;
    params.initial_max_data = o.connection_window;
    params.initial_max_streams_bidi = o.max_streams_bidi;
    params.initial_max_streams_uni = o.max_streams_uni;
    params.max_idle_timeout = to_ns(o.idle_timeout);
    params.max_datagram_frame_size = o.max_datagram_frame_size;
}

}  // namespace

UdpBatch::Read Endpoint::read_batch() {
    auto on_packet = [this](const sockaddr_storage& from, socklen_t from_len, std::uint8_t* data,
                            std::size_t n) {
        dispatch(from, from_len, data, n);
    };
    return udp_.receive(on_packet);
}

void Endpoint::dispatch(const sockaddr_storage& from,
                        socklen_t from_len,
                        std::uint8_t* data,
                        std::size_t n) {
    if (!server_) {
        if (!conns_.empty()) {
            auto c = conns_.front();  // feed() may drop it from conns_
            c->feed(reinterpret_cast<const sockaddr*>(&from), from_len, data, n);
        }
        return;
    }
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(vc, from, from_len);
        return;
    }
    if (rv != 0) {
        return;
    }
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        auto c = it->second;  // feed() may remove it from the map
        c->feed(reinterpret_cast<const sockaddr*>(&from), from_len, data, n);
        return;
    }
    // Unknown connection ids are ignored (no stateless reset): a lost peer idles out.
    accept_new(from, from_len, data, n, vc.version);
}

void Endpoint::send_version_negotiation(const ngtcp2_version_cid& vc,
                                        const sockaddr_storage& to,
                                        socklen_t to_len) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const auto n = ngtcp2_pkt_write_version_negotiation(
        buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
        udp_.send_one({buf.data(), static_cast<std::size_t>(n)},
                      reinterpret_cast<const sockaddr*>(&to), to_len);
    }
}

void Endpoint::accept_new(const sockaddr_storage& from,
                          socklen_t from_len,
                          std::uint8_t* data,
                          std::size_t n,
                          std::uint32_t) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0 || interrupted_) {
        return;
    }
    auto c = std::make_shared<Conn>(ex_, options_);
    c->is_server = true;
    c->pack_datagrams = pack_datagrams_;
    c->endpoint = this;
    c->cred = server_cred_;
    std::memcpy(&c->remote_addr, &from, from_len);
    c->remote_len = from_len;
    const auto& local = local_;
    std::memcpy(&c->local_addr, local.data(), local.size());
    c->local_len = static_cast<socklen_t>(local.size());

    c->conn_ref = {get_conn, c.get()};
    auto session = server_session(c->cred, alpns_, &c->conn_ref);
    if (!session) {
        return;
    }
    c->session = std::move(*session);
    auto* raw = c->session.get();

    ngtcp2_cid scid;
    scid.datalen = cid_length;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    fill_settings(settings, options_);
    c->last_ts = settings.initial_ts;
    ngtcp2_transport_params params;
    fill_params(params, options_);
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    ngtcp2_path path{};
    path.local = {reinterpret_cast<sockaddr*>(&c->local_addr), c->local_len};
    path.remote = {reinterpret_cast<sockaddr*>(&c->remote_addr), c->remote_len};
    ngtcp2_conn* conn = nullptr;
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &server_callbacks,
                               &settings, &params, nullptr, c.get())
        != 0) {
        return;
    }
    c->conn.reset(conn);
    ngtcp2_conn_set_tls_native_handle(conn, raw);
    ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(options_.keep_alive));

    conns_.push_back(c);
    for (const auto& key :
         {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
        by_cid_[key] = c;
        c->server_cids.push_back(key);
    }
    c->feed(reinterpret_cast<const sockaddr*>(&from), from_len, data, n);
}

void Endpoint::remove(Conn& c) {
    for (const auto& key : c.server_cids) {
        by_cid_.erase(key);
    }
    c.server_cids.clear();
    std::erase_if(accept_queue_, [&](const auto& p) { return p.get() == &c; });
    std::erase_if(conns_, [&](const auto& p) { return p.get() == &c; });
    c.endpoint = nullptr;
    // A client endpoint exists for its one connection.
    if (!server_) {
        stop();
    }
}

// One round over the endpoint: read when the socket has packets and the gulp rule allows,
// run the connections' expired timers, send what they have.
void Endpoint::pass() {
    if (may_read_now()) {
        const bool probing = probe_ && !readable_;
        probe_ = false;
        const auto got = read_batch();
        // Judged in packets against the configured batch, however many a message held.
        pacer_.after_read(got.packets, std::max<std::size_t>(options_.recv_batch, 1));
        const auto now = std::chrono::steady_clock::now();
        read_at_ = pacer_.next_read_at(now);
        if (got.messages < udp_.batch()) {
            readable_ = false;
            // Within a pause the socket is not asked: the read at its end takes what came. A
            // probe that found nothing waits for the socket, and the next packet is read at once.
            probe_ = read_at_ > now && !(probing && got.messages == 0);
        }
    }
    const auto now = now_ts();
    // Copies: a connection may leave conns_ while it is handled.
    auto conns = conns_;
    for (auto& c : conns) {
        if (c->closed || !c->conn || ngtcp2_conn_get_expiry(c->conn.get()) > now) {
            continue;
        }
        const int rv = ngtcp2_conn_handle_expiry(c->conn.get(), c->stamp(now));
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            c->close_with(QuicCloseInfo{QuicCloseInfo::Kind::IdleTimeout, 0, ""}, nullptr);
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            c->close_with(
                QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, 0, "handshake timed out"},
                nullptr);
        } else if (rv != 0) {
            c->handle_read_error(rv);
        }
    }
    if (!write_blocked_) {
        flush();
    }
    for (auto& c : conns) {
        if (!write_blocked_) {
            c->write_packets();
        }
    }
    if (!write_blocked_) {
        flush();
    }
}

// Runs passes until nothing is left to do now, then waits. The coroutines waiting on a
// connection resume at the end of each pass, in place, and what they write goes out in the
// next. A long burst gives the worker back now and then, so the other tasks on it still run.
void Endpoint::service() {
    if (stopped_ || in_service_) {
        return;
    }
    auto self = shared_from_this();
    in_service_ = true;
    constexpr int passes_before_yield = 16;
    bool more = false;
    for (int passes = 0; !stopped_; ++passes) {
        if (passes == passes_before_yield) {
            more = true;
            break;
        }
        wake_pending_ = false;
        {
            const WakeBatch batch;
            pass();
        }
        if (!wake_pending_ && !may_read_now()) {
            break;
        }
    }
    in_service_ = false;
    if (stopped_) {
        return;
    }
    if (more) {
        wake_pending_ = false;
        wake();
        return;
    }
    arm();
}

void Endpoint::arm() {
    watch_socket();
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns_) {
        if (c->conn && !c->closed) {
            next = std::min(next, ngtcp2_conn_get_expiry(c->conn.get()));
        }
    }
    // Same clock and unit as now_ts(): exact, so the timer never fires early.
    auto deadline = next == UINT64_MAX
                        ? asio::steady_timer::time_point::max()
                        : asio::steady_timer::time_point{std::chrono::nanoseconds{next}};
    if ((readable_ || probe_) && may_read()) {
        deadline = std::min(deadline, read_at_);
    }
    arm_timer(deadline);
}

}  // namespace quic_detail

using quic_detail::Conn;
using quic_detail::Endpoint;

namespace {

Result<udp::socket> open_socket(const asio::any_io_executor& ex, const udp::endpoint& bind) {
    udp::socket socket{ex};
    boost::system::error_code ec;
    socket.open(bind.protocol(), ec);
    if (!ec) {
        socket.bind(bind, ec);
    }
    if (!ec) {
        socket.non_blocking(true, ec);
    }
    if (ec) {
        return Error::from(ec).context("Failed to bind the QUIC endpoint to "
                                       + bind.address().to_string() + ":"
                                       + std::to_string(bind.port()));
    }
    // Large enough to hold a burst through the gulp pause; the kernel may give less.
    socket.set_option(asio::socket_base::receive_buffer_size{socket_buffer_bytes}, ec);
    socket.set_option(asio::socket_base::send_buffer_size{socket_buffer_bytes}, ec);
    return socket;
}

void start(const std::shared_ptr<Endpoint>& ep) {
    asio::post(ep->ex_, [ep] { ep->service(); });
}

}  // namespace

// ---- QuicStream ----

QuicStream::QuicStream(std::shared_ptr<Conn> conn, std::shared_ptr<quic_detail::Stream> s)
    : conn_(std::move(conn)), stream_(std::move(s)) {}

QuicStream::QuicStream(QuicStream&& other) noexcept
    : conn_(std::move(other.conn_)), stream_(std::move(other.stream_)) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

QuicStream::~QuicStream() {
    release();
}

void QuicStream::release() {
    if (conn_ && stream_) {
        conn_->release(stream_);
    }
    conn_.reset();
    stream_.reset();
}

std::int64_t QuicStream::id() const {
    return stream_ ? stream_->id : -1;
}

bool QuicStream::is_bidirectional() const {
    return stream_ && stream_->bidi;
}

asio::awaitable<Result<void>> QuicStream::write(std::string_view bytes) {
    const std::span<const std::uint8_t> view{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()};
    co_return co_await write(view);
}

asio::awaitable<Result<void>> QuicStream::write(std::span<const std::uint8_t> bytes) {
    if (!stream_ || !stream_->can_send()) {
        co_return Error{"Stream cannot send"};
    }
    auto& c = *conn_;
    auto& s = *stream_;
    if (s.fin_wanted) {
        co_return Error{"Stream already finished"};
    }
    if (!bytes.empty()) {
        if (auto e = c.stopped()) {
            co_return *e;
        }
        s.chunks.emplace_back(bytes.begin(), bytes.end());
        s.queued += bytes.size();
        if (!s.in_sendq) {
            s.in_sendq = true;
            c.sendq.push_back(stream_);
        }
        c.wake_endpoint();
    }
    for (;;) {
        if (auto e = c.stopped()) {
            co_return *e;
        }
        if (s.stop_code) {
            co_return Error{fmt::format("Peer stopped the stream (code {})", *s.stop_code)};
        }
        if (s.closed || s.queued - s.acked <= c.options.send_buffer) {
            co_return Result<void>{};
        }
        co_await c.wait();
    }
}

asio::awaitable<Result<void>> QuicStream::finish() {
    if (!stream_ || !stream_->can_send()) {
        co_return Error{"Stream cannot send"};
    }
    auto& c = *conn_;
    if (auto e = c.stopped()) {
        co_return *e;
    }
    auto& s = *stream_;
    if (!s.fin_wanted) {
        s.fin_wanted = true;
        if (!s.in_sendq) {
            s.in_sendq = true;
            c.sendq.push_back(stream_);
        }
        c.wake_endpoint();
    }
    co_return Result<void>{};
}

namespace {

// Waits until `s` has unread bytes (true) or has ended cleanly with none left (false).
asio::awaitable<Result<bool>> wait_readable(std::shared_ptr<Conn> conn,
                                            std::shared_ptr<quic_detail::Stream> stream) {
    auto& c = *conn;
    auto& s = *stream;
    if (!s.can_receive()) {
        co_return Error{"Stream cannot receive"};
    }
    for (;;) {
        if (c.interrupted) {
            co_return Error{"QUIC connection interrupted"};
        }
        if (s.unread() > 0) {
            co_return true;
        }
        if (s.fin_received) {
            co_return false;
        }
        if (s.reset_code) {
            co_return Error{fmt::format("Stream reset by peer (code {})", *s.reset_code)};
        }
        if (auto e = c.stopped()) {
            co_return *e;
        }
        co_await c.wait();
    }
}

}  // namespace

asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> into) {
    if (!stream_) {
        co_return Error{"Stream is not open"};
    }
    auto ready = co_await wait_readable(conn_, stream_);
    if (!ready) {
        co_return std::move(ready).error();
    }
    if (!*ready || into.empty()) {
        co_return std::size_t{0};
    }
    auto& s = *stream_;
    const auto n = std::min(into.size(), s.unread());
    std::memcpy(into.data(), s.rbuf.data() + s.rpos, n);
    s.rpos += n;
    conn_->compact(s);
    conn_->consumed(s, n);
    co_return n;
}

asio::awaitable<Result<void>> QuicStream::read_exact(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = co_await read_some(into.subspan(got));
        if (!n) {
            co_return std::move(n).error();
        }
        if (*n == 0) {
            co_return Error{fmt::format("Stream ended after {} of {} bytes", got, into.size())};
        }
        got += *n;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> QuicStream::read_line(std::size_t max_bytes) {
    if (!stream_ || !stream_->can_receive()) {
        co_return Error{"Stream cannot receive"};
    }
    auto& c = *conn_;
    auto& s = *stream_;
    // Nothing is consumed until the whole line is there, so a failure leaves the stream as it
    // was.
    for (;;) {
        if (c.interrupted) {
            co_return Error{"QUIC connection interrupted"};
        }
        const auto* begin = s.rbuf.data() + s.rpos;
        const auto scan = std::min(s.unread(), max_bytes + 1);
        const auto* lf =
            scan == 0 ? nullptr : static_cast<const std::uint8_t*>(std::memchr(begin, '\n', scan));
        if (lf) {
            const auto length = static_cast<std::size_t>(lf - begin);
            std::string line{reinterpret_cast<const char*>(begin), length};
            s.rpos += length + 1;
            conn_->compact(s);
            conn_->consumed(s, length + 1);
            co_return line;
        }
        if (s.unread() > max_bytes) {
            co_return Error{fmt::format("Line longer than {} bytes", max_bytes)};
        }
        if (s.fin_received) {
            co_return Error{"Stream ended before a line feed"};
        }
        if (s.reset_code) {
            co_return Error{fmt::format("Stream reset by peer (code {})", *s.reset_code)};
        }
        if (auto e = c.stopped()) {
            co_return *e;
        }
        co_await c.wait();
    }
}

// ---- QuicConnection ----

QuicConnection::QuicConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

QuicConnection::~QuicConnection() {
    auto& c = *conn_;
    if (!c.closed) {
        ngtcp2_ccerr e;
        ngtcp2_ccerr_default(&e);
        ngtcp2_ccerr_set_application_error(&e, 0, nullptr, 0);
        c.close_with(QuicCloseInfo{QuicCloseInfo::Kind::Local, 0, ""}, &e);
    }
    c.detach();
}

asio::awaitable<Result<void>> QuicConnection::handshake() {
    auto& c = *conn_;
    for (;;) {
        if (c.interrupted) {
            co_return Error{"QUIC connection interrupted"};
        }
        if (c.handshake_done) {
            co_return Result<void>{};
        }
        if (c.closed) {
            co_return Error{c.closed->message()};
        }
        co_await c.wait();
    }
}

namespace {

asio::awaitable<Result<QuicStream>> open_stream(std::shared_ptr<Conn> conn, bool bidi) {
    auto& c = *conn;
    for (;;) {
        if (auto e = c.stopped()) {
            co_return *e;
        }
        if (c.handshake_done) {
            std::int64_t id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn.get(), &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(c.conn.get(), &id, nullptr);
            if (rv == 0) {
                auto s = c.add_stream(id, true);
                co_return QuicStream{conn, std::move(s)};
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return Error{ngtcp2_strerror(rv)}.context("Failed to open a QUIC stream");
            }
        }
        co_await c.wait();
    }
}

}  // namespace

asio::awaitable<Result<QuicStream>> QuicConnection::open_bidi_stream() {
    return open_stream(conn_, true);
}

asio::awaitable<Result<QuicStream>> QuicConnection::open_uni_stream() {
    return open_stream(conn_, false);
}

namespace {

QuicStream pop_stream(const std::shared_ptr<Conn>& conn) {
    auto s = std::move(conn->incoming_streams.front());
    conn->incoming_streams.pop_front();
    return QuicStream{conn, std::move(s)};
}

QuicDatagramView pop_datagram(Conn& c) {
    const bool was_tight = c.datagram_room() < datagram_room_needed(c.options);
    auto& d = c.incoming_datagrams.front();
    std::swap(c.current_datagram, d.bytes);
    c.current_received = d.received;
    if (d.bytes.capacity() > 0) {
        c.spare.push_back(std::move(d.bytes));
    }
    c.incoming_datagrams.pop_front();
    if (was_tight) {
        c.wake_endpoint();  // the socket may be read again
    }
    return {c.current_datagram.data(), c.current_datagram.size()};
}

// Waits until `take` finds something in the incoming queues. Interruption wins over what is
// queued (so a stop is never starved by a busy peer); a closed connection still hands out what
// arrived before the close.
template <typename T, typename Take>
asio::awaitable<Result<T>> wait_incoming(std::shared_ptr<Conn> conn, Take take) {
    auto& c = *conn;
    for (;;) {
        if (c.interrupted) {
            co_return Error{"QUIC connection interrupted"};
        }
        if (std::optional<T> got = take(conn)) {
            co_return std::move(*got);
        }
        if (auto e = c.stopped()) {
            co_return *e;
        }
        co_await c.wait();
    }
}

}  // namespace

asio::awaitable<Result<QuicStream>> QuicConnection::accept_stream() {
    return wait_incoming<QuicStream>(conn_, [](const std::shared_ptr<Conn>& c) {
        return c->incoming_streams.empty() ? std::nullopt
                                           : std::optional<QuicStream>{pop_stream(c)};
    });
}

asio::awaitable<Result<QuicDatagramView>> QuicConnection::receive_datagram() {
    return wait_incoming<QuicDatagramView>(conn_, [](const std::shared_ptr<Conn>& c) {
        return c->incoming_datagrams.empty() ? std::nullopt
                                             : std::optional<QuicDatagramView>{pop_datagram(*c)};
    });
}

namespace {

std::optional<QuicIncoming> take_incoming(const std::shared_ptr<Conn>& c) {
    const bool has_stream = !c->incoming_streams.empty();
    const bool has_datagram = !c->incoming_datagrams.empty();
    if (has_stream
        && (!has_datagram
            || c->incoming_streams.front()->arrival < c->incoming_datagrams.front().arrival)) {
        return QuicIncoming{pop_stream(c)};
    }
    if (has_datagram) {
        return QuicIncoming{pop_datagram(*c)};
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Result<QuicIncoming>> QuicConnection::next_incoming() {
    return wait_incoming<QuicIncoming>(conn_, take_incoming);
}

asio::awaitable<Result<std::optional<QuicIncoming>>> QuicConnection::next_incoming_until(
    std::chrono::steady_clock::time_point deadline) {
    const auto conn = conn_;
    auto& c = *conn;
    for (;;) {
        if (c.interrupted) {
            co_return Error{"QUIC connection interrupted"};
        }
        if (auto got = take_incoming(conn)) {
            co_return std::move(got);
        }
        if (auto e = c.stopped()) {
            co_return *e;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::optional<QuicIncoming>{};
        }
        auto waiting = c.waiters.wait(c.ex, deadline);
        co_await std::move(waiting);
    }
}

asio::awaitable<Result<void>> QuicConnection::send_datagram(std::span<const std::uint8_t> bytes) {
    auto& c = *conn_;
    for (;;) {
        if (auto e = c.stopped()) {
            co_return *e;
        }
        if (c.handshake_done) {
            break;
        }
        co_await c.wait();
    }
    const auto* remote = ngtcp2_conn_get_remote_transport_params(c.conn.get());
    if (!remote || remote->max_datagram_frame_size == 0) {
        co_return Error{"Peer does not accept datagrams"};
    }
    // A DATAGRAM frame adds a type byte and a length of up to 8 bytes.
    if (bytes.size() > max_datagram_payload || bytes.size() + 9 > remote->max_datagram_frame_size) {
        co_return Error{fmt::format("Datagram of {} bytes is too large", bytes.size())};
    }
    while (c.outgoing_datagrams.size() >= c.options.datagram_send_queue) {
        if (auto e = c.stopped()) {
            co_return *e;
        }
        co_await c.wait();
    }
    std::vector<std::uint8_t> d;
    if (!c.spare.empty()) {
        d = std::move(c.spare.back());
        c.spare.pop_back();
    }
    d.assign(bytes.begin(), bytes.end());
    c.outgoing_datagrams.push_back(std::move(d));
    c.wake_endpoint();
    co_return Result<void>{};
}

asio::awaitable<void> QuicConnection::close(std::uint64_t code, std::string reason) {
    auto& c = *conn_;
    if (c.closed) {
        co_return;
    }
    if (c.endpoint && !c.endpoint->write_blocked_) {
        // What is already queued goes out first, so a last reply is not cut off.
        c.write_packets();
        if (c.endpoint) {
            c.endpoint->flush();
        }
    }
    ngtcp2_ccerr e;
    ngtcp2_ccerr_default(&e);
    ngtcp2_ccerr_set_application_error(
        &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    c.close_with(QuicCloseInfo{QuicCloseInfo::Kind::Local, code, reason}, &e);
}

std::optional<QuicCloseInfo> QuicConnection::close_info() const {
    return conn_->closed;
}

std::string QuicConnection::alpn() const {
    return conn_->alpn;
}

udp::endpoint QuicConnection::remote_endpoint() const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &conn_->remote_addr, conn_->remote_len);
    return ep;
}

std::uint64_t QuicConnection::dropped_datagrams() const {
    return conn_->dropped;
}

std::chrono::steady_clock::time_point QuicConnection::received_at() const {
    return conn_->current_received;
}

void QuicConnection::interrupt() {
    conn_->interrupted = true;
    asio::dispatch(conn_->ex, [c = conn_] { c->notify(); });
}

bool QuicConnection::interrupted() const {
    return conn_->interrupted;
}

Result<std::shared_ptr<QuicConnection>> quic_client(const asio::any_io_executor& ex,
                                                    QuicClientConfig config) {
    const bool v6 = config.remote.address().is_v6();
    const udp::endpoint any{v6 ? udp::v6() : udp::v4(), 0};
    auto socket = open_socket(ex, any);
    if (!socket) {
        return std::move(socket).error();
    }
    boost::system::error_code ec;
    socket->connect(config.remote, ec);
    if (ec) {
        return Error::from(ec).context("Failed to reach " + config.remote.address().to_string());
    }
    const auto local = socket->local_endpoint(ec);

    auto c = std::make_shared<Conn>(ex, config.options);
    std::memcpy(&c->local_addr, local.data(), local.size());
    c->local_len = static_cast<socklen_t>(local.size());
    std::memcpy(&c->remote_addr, config.remote.data(), config.remote.size());
    c->remote_len = static_cast<socklen_t>(config.remote.size());

    auto cred = quic_detail::client_credentials(config.trust_file);
    if (!cred) {
        return std::move(cred).error();
    }
    c->cred = std::move(*cred);
    c->verify_host = config.host;
    c->conn_ref = {quic_detail::get_conn, c.get()};
    auto session = quic_detail::client_session(c->cred, config.alpn, c->verify_host, &c->conn_ref);
    if (!session) {
        return std::move(session).error();
    }
    c->session = std::move(*session);
    auto* raw = c->session.get();

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = cid_length;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = cid_length;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    quic_detail::fill_settings(settings, config.options);
    c->last_ts = settings.initial_ts;
    ngtcp2_transport_params params;
    quic_detail::fill_params(params, config.options);
    ngtcp2_path path{};
    path.local = {reinterpret_cast<sockaddr*>(&c->local_addr), c->local_len};
    path.remote = {reinterpret_cast<sockaddr*>(&c->remote_addr), c->remote_len};
    ngtcp2_conn* conn = nullptr;
    if (const int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                              &quic_detail::client_callbacks, &settings, &params,
                                              nullptr, c.get());
        rv != 0) {
        return Error{ngtcp2_strerror(rv)}.context("Failed to create the QUIC connection");
    }
    c->conn.reset(conn);
    ngtcp2_conn_set_tls_native_handle(conn, raw);
    ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(config.options.keep_alive));

    auto ep = std::make_shared<Endpoint>(ex, std::move(*socket), config.options, false);
    c->endpoint = ep.get();
    ep->conns_.push_back(c);
    start(ep);
    return std::make_shared<QuicConnection>(std::move(c));
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> quic_connect(QuicClientConfig config) {
    const auto ex = co_await asio::this_coro::executor;
    auto conn = quic_client(ex, std::move(config));
    if (!conn) {
        co_return std::move(conn).error();
    }
    auto done = co_await (*conn)->handshake();
    if (!done) {
        co_return std::move(done).error();
    }
    co_return std::move(*conn);
}

// ---- QuicServer ----

QuicServer::QuicServer(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

QuicServer::~QuicServer() {
    auto conns = endpoint_->conns_;
    for (auto& c : conns) {
        ngtcp2_ccerr e;
        ngtcp2_ccerr_default(&e);
        const std::string reason = "shutdown";
        ngtcp2_ccerr_set_application_error(
            &e, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        c->close_with(QuicCloseInfo{QuicCloseInfo::Kind::Local, 0, reason}, &e);
    }
    endpoint_->stop();
}

udp::endpoint QuicServer::local_endpoint() const {
    return endpoint_->local_;
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicServer::accept() {
    auto ep = endpoint_;
    for (;;) {
        if (ep->interrupted_) {
            co_return Error{"QUIC server interrupted"};
        }
        if (ep->stopped_) {
            co_return Error{"QUIC server closed"};
        }
        if (!ep->accept_queue_.empty()) {
            auto c = std::move(ep->accept_queue_.front());
            ep->accept_queue_.pop_front();
            if (!c->closed) {
                co_return std::make_shared<QuicConnection>(std::move(c));
            }
            continue;
        }
        co_await ep->accept_waiters_.wait(ep->ex_, asio::steady_timer::time_point::max());
    }
}

void QuicServer::abort() {
    auto& ep = *endpoint_;
    for (auto& c : ep.conns_) {
        c->endpoint = nullptr;  // no CONNECTION_CLOSE: the peer must notice by itself
    }
    ep.stop();
}

void QuicServer::interrupt() {
    asio::dispatch(endpoint_->ex_, [ep = endpoint_] {
        ep->interrupted_ = true;
        ep->notify_accept();
    });
}

Result<std::unique_ptr<QuicServer>> quic_server(const asio::any_io_executor& ex,
                                                QuicServerConfig config) {
    auto socket = open_socket(ex, config.bind);
    if (!socket) {
        return std::move(socket).error();
    }
    auto cred = quic_detail::server_credentials(config.cert_pem, config.key_pem);
    if (!cred) {
        return std::move(cred).error();
    }
    if (config.alpns.empty()) {
        return Error{"A QUIC server needs at least one ALPN protocol"};
    }
    auto ep = std::make_shared<Endpoint>(ex, std::move(*socket), config.options, true);
    ep->server_cred_ = std::move(*cred);
    ep->alpns_ = std::move(config.alpns);
    ep->pack_datagrams_ = config.pack_datagrams;
    start(ep);
    return std::make_unique<QuicServer>(std::move(ep));
}

}  // namespace bookglass::net
