#include "net/quic_endpoint.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <sys/epoll.h>
#include <unistd.h>

#include "net/wake_batch.hpp"

namespace bookglass::net::quic_detail {

Endpoint::Endpoint(asio::any_io_executor ex,
                   asio::ip::udp::socket socket,
                   QuicOptions options,
                   std::optional<ServerTls> server)
    : ex_(std::move(ex)),
      local_(socket.local_endpoint()),
      watch_(ex_),
      timer_(ex_),
      pacer_(ex_, options.read_pause),
      options_(options),
      server_(std::move(server)),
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
Endpoint::~Endpoint() {
    for (auto& c : conns_) {
        c->set_endpoint(nullptr);
    }
    for (auto& c : accept_queue_) {
        c->set_endpoint(nullptr);
    }
    for (auto& [key, c] : by_cid_) {
        c->set_endpoint(nullptr);
    }
}

void Endpoint::adopt(std::shared_ptr<Conn> c) {
    c->set_endpoint(this);
    conns_.push_back(std::move(c));
}

void Endpoint::start() {
    asio::post(ex_, [self = shared_from_this()] { self->service(); });
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Endpoint::next_accepted() {
    auto self = shared_from_this();
    for (;;) {
        if (interrupted_) {
            co_return Error{"QUIC server interrupted"};
        }
        if (stopped_) {
            co_return Error{"QUIC server closed"};
        }
        if (!accept_queue_.empty()) {
            auto c = std::move(accept_queue_.front());
            accept_queue_.pop_front();
            if (!c->is_closed()) {
                co_return std::move(c);
            }
            continue;
        }
        co_await accept_waiters_.wait(ex_, asio::steady_timer::time_point::max());
    }
}

void Endpoint::shutdown(const std::string& reason) {
    auto conns = conns_;
    for (auto& c : conns) {
        c->close_app(0, reason);
    }
    stop();
}

void Endpoint::stop() {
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
        c->lose_endpoint();
    }
    conns_.clear();
    by_cid_.clear();
    accept_queue_.clear();
    accept_waiters_.notify();
}

void Endpoint::interrupt() {
    asio::dispatch(ex_, [self = shared_from_this()] {
        self->interrupted_ = true;
        self->accept_waiters_.notify();
    });
}

// Something changed outside a pass (a write, a close, credit returned): one pass soon. Inside a
// pass it only asks that pass for another round.
void Endpoint::wake() {
    if (wake_pending_) {
        return;
    }
    wake_pending_ = true;
    if (!in_service_) {
        asio::post(ex_, [self = shared_from_this()] { self->service(); });
    }
}

void Endpoint::flush() {
    if (!udp_.flush() && !write_blocked_) {
        write_blocked_ = true;
        watch_socket();
    }
}

void Endpoint::register_cid(const std::string& key, const std::shared_ptr<Conn>& c) {
    by_cid_[key] = c;
}

void Endpoint::forget_cid(const std::string& key) {
    by_cid_.erase(key);
}

void Endpoint::accepted(std::shared_ptr<Conn> c) {
    accept_queue_.push_back(std::move(c));
    accept_waiters_.notify();
}

void Endpoint::remove(Conn& c) {
    for (const auto& key : c.take_server_cids()) {
        by_cid_.erase(key);
    }
    std::erase_if(accept_queue_, [&](const auto& p) { return p.get() == &c; });
    std::erase_if(conns_, [&](const auto& p) { return p.get() == &c; });
    c.set_endpoint(nullptr);
    // A client endpoint exists for its one connection.
    if (!server_) {
        stop();
    }
}

// Arms the one-shot watch for what the endpoint waits for: reading when the socket was found
// empty, writing when it was found full.
void Endpoint::watch_socket() {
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

void Endpoint::watch_fired() {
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

// The one timer serves ngtcp2's expiry and the end of a read pause. It is set again only when
// the deadline moves earlier: one that comes too early costs a pass that finds little to do,
// where moving it costs a cancelled wait (a handler of its own) every time.
void Endpoint::arm_timer(asio::steady_timer::time_point deadline) {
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

// Whether every connection has room for a whole batch of packets' datagrams.
bool Endpoint::may_read() const {
    const auto need = datagram_room_needed(options_);
    return std::all_of(conns_.begin(), conns_.end(),
                       [&](const auto& c) { return c->datagram_room() >= need; });
}

bool Endpoint::may_read_now() const {
    return (readable_ || probe_) && may_read() && std::chrono::steady_clock::now() >= read_at_;
}

// One recvmmsg, then the gulp rule decides when the next may come.
void Endpoint::read_paced() {
    const bool probing = probe_ && !readable_;
    probe_ = false;
    auto on_packet = [this](const sockaddr_storage& from, socklen_t from_len, std::uint8_t* data,
                            std::size_t n) {
        dispatch(from, from_len, data, n);
    };
    const auto got = udp_.receive(on_packet);
    // Judged in packets against the configured batch, however many a message held.
    pacer_.after_read(got.packets, std::max<std::size_t>(options_.recv_batch, 1));
    const auto now = std::chrono::steady_clock::now();
    read_at_ = pacer_.next_read_at(now);
    if (got.messages < udp_.batch()) {
        readable_ = false;
        // Within a pause the socket is not asked: the read at its end takes what came. A probe
        // that found nothing waits for the socket, and the next packet is read at once.
        probe_ = read_at_ > now && !(probing && got.messages == 0);
    }
}

// One round over the endpoint: read when the socket has packets and the gulp rule allows, run
// the connections' expired timers, send what they have.
void Endpoint::pass() {
    if (may_read_now()) {
        read_paced();
    }
    const auto now = now_ts();
    // Copies: a connection may leave conns_ while it is handled.
    auto conns = conns_;
    for (auto& c : conns) {
        c->handle_expiry(now);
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
        if (!wake_pending_ && !may_read_now() && !timer_due()) {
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

// Whether a connection's timer is due already. Pacing sets one after every write, mostly only a
// few microseconds on: a pass more now costs less than arming the timer for it.
bool Endpoint::timer_due() const {
    const auto now = now_ts();
    return std::any_of(conns_.begin(), conns_.end(),
                       [now](const auto& c) { return c->expiry() <= now; });
}

void Endpoint::arm() {
    watch_socket();
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns_) {
        next = std::min(next, c->expiry());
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

void Endpoint::dispatch(const sockaddr_storage& from,
                        socklen_t from_len,
                        std::uint8_t* data,
                        std::size_t n) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&from);
    if (!server_) {
        if (!conns_.empty()) {
            auto c = conns_.front();  // feed() may drop it from conns_
            c->feed(peer, from_len, data, n);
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
        c->feed(peer, from_len, data, n);
        return;
    }
    // Unknown connection ids are ignored (no stateless reset): a lost peer idles out.
    accept_new(from, from_len, data, n);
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

// A packet for no connection we know: the first of a new one, or refused (logged, as nothing
// else would tell why a client cannot connect).
void Endpoint::accept_new(const sockaddr_storage& from,
                          socklen_t from_len,
                          std::uint8_t* data,
                          std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (const int rv = ngtcp2_accept(&hd, data, n); rv != 0) {
        logger()->debug("QUIC server: refused a packet for no known connection: {}",
                        ngtcp2_strerror(rv));
        return;
    }
    if (interrupted_) {
        logger()->debug("QUIC server: refused a new connection: interrupted");
        return;
    }
    ConnRole role;
    role.server = true;
    role.first = &hd;
    role.alpns = &server_->alpns;
    role.pack_datagrams = server_->pack_datagrams;
    auto c = make_conn(role, {ex_, options_, server_->cred, local_,
                              reinterpret_cast<const sockaddr*>(&from), from_len, this});
    if (!c) {
        logger()->warn("QUIC server: refused a new connection: {}", c.error().one_line());
        return;
    }
    conns_.push_back(*c);
    (*c)->feed(reinterpret_cast<const sockaddr*>(&from), from_len, data, n);
}

}  // namespace bookglass::net::quic_detail
