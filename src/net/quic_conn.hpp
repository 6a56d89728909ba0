// One QUIC connection's state (quic.hpp describes the design): its streams, its datagram queues,
// the coroutines waiting on it, and the ngtcp2 connection with the TLS session under it. The
// ngtcp2 callbacks land in Conn's methods. Touched only on its endpoint's executor.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "net/quic.hpp"
#include "net/quic_tls.hpp"
#include "net/wake_batch.hpp"

namespace bookglass::net::quic_detail {

namespace asio = boost::asio;

inline const auto& logger() {
    static const auto l = log::get("bookglass::quic");
    return l;
}

inline constexpr std::size_t cid_length = 16;

inline ngtcp2_tstamp to_ts(std::chrono::steady_clock::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

inline ngtcp2_tstamp now_ts() {
    return to_ts(std::chrono::steady_clock::now());
}

void random_bytes(std::uint8_t* dest, std::size_t n);

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string{reinterpret_cast<const char*>(data), len};
}

// Free room a connection's datagram queue must have for the socket to be read: a batch of
// packets can carry many more datagrams than packets.
std::size_t datagram_room_needed(const QuicOptions& o);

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

struct NgConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

// What tells a client's connection from a server's.
struct ConnRole {
    bool server = false;
    // Client: the name checked against the certificate, and the one protocol offered.
    std::string host;
    std::string alpn;
    // Server: the client's first packet, the protocols accepted (see QuicServerConfig too).
    const ngtcp2_pkt_hd* first = nullptr;
    const std::vector<std::string>* alpns = nullptr;
    bool pack_datagrams = true;
};

// Whether a close ends a wait before its condition is asked (a sender has nothing left to do)
// or only when the condition has nothing (a reader still takes what came before the close).
enum class CloseEnds { First, Last };

struct ConnSetup;

// One connection's state; touched only on its endpoint's executor.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    explicit Conn(asio::any_io_executor e, QuicOptions o) : ex_(std::move(e)), options_(o) {}

    const asio::any_io_executor& executor() const { return ex_; }

    const QuicOptions& options() const { return options_; }

    // ---- state, for the handles ----

    // Why the connection ended; nothing while it is open.
    const std::optional<QuicCloseInfo>& close_info() const { return closed_; }

    bool is_closed() const { return closed_.has_value(); }

    bool handshake_done() const { return handshake_done_; }

    bool interrupted() const { return interrupted_; }

    // Ends every wait, now and later (see QuicConnection::interrupt). Any thread.
    void interrupt() {
        interrupted_ = true;
        asio::dispatch(ex_, [c = shared_from_this()] { c->notify(); });
    }

    const std::string& alpn() const { return alpn_; }

    asio::ip::udp::endpoint remote_endpoint() const {
        asio::ip::udp::endpoint ep;
        std::memcpy(ep.data(), &remote_addr_, remote_len_);
        return ep;
    }

    std::uint64_t dropped_datagrams() const { return dropped_; }

    // When the packet of the datagram last handed out was read.
    std::chrono::steady_clock::time_point received_at() const { return current_received_; }

    void notify() { waiters_.notify(); }

    // Waits until `ready()` gives a result (a std::optional<Result<T>>) and returns it.
    // interrupt() always ends the wait first; a close where `order` says. With a deadline the
    // wait is a timer, and `ready` itself says what the deadline gives.
    template <typename T, typename Ready>
    asio::awaitable<Result<T>> wait_until(Ready ready,
                                          CloseEnds order,
                                          std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max()) {
        for (;;) {
            if (interrupted_) {
                co_return Error{"QUIC connection interrupted"};
            }
            if (order == CloseEnds::First && closed_) {
                co_return Error{closed_->message()};
            }
            if (std::optional<Result<T>> got = ready()) {
                co_return std::move(*got);
            }
            if (closed_) {
                co_return Error{closed_->message()};
            }
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                co_await waiters_.wait();
            } else {
                co_await waiters_.wait(ex_, deadline);
            }
        }
    }

    // Why a waiting operation must give up now, if it must.
    std::optional<Error> stopped() const {
        if (interrupted_) {
            return Error{"QUIC connection interrupted"};
        }
        if (closed_) {
            return Error{closed_->message()};
        }
        return std::nullopt;
    }

    // ---- what arrived, in arrival order ----

    bool has_incoming_stream() const { return !incoming_streams_.empty(); }

    bool has_incoming_datagram() const { return !incoming_datagrams_.empty(); }

    // Whether the next thing queued, in arrival order, is a datagram.
    bool datagram_is_next() const {
        return !incoming_datagrams_.empty()
               && (incoming_streams_.empty()
                   || incoming_datagrams_.front().arrival < incoming_streams_.front()->arrival);
    }

    // The oldest stream the peer opened. Requires: has_incoming_stream().
    std::shared_ptr<Stream> pop_incoming_stream() {
        auto s = std::move(incoming_streams_.front());
        incoming_streams_.pop_front();
        return s;
    }

    // The oldest datagram, valid until the next one is taken. Requires: has_incoming_datagram().
    QuicDatagramView pop_datagram() {
        const bool was_tight = datagram_room() < datagram_room_needed(options_);
        auto& d = incoming_datagrams_.front();
        std::swap(current_datagram_, d.bytes);
        current_received_ = d.received;
        if (d.bytes.capacity() > 0) {
            spare_.push_back(std::move(d.bytes));
        }
        incoming_datagrams_.pop_front();
        if (was_tight) {
            wake_endpoint();  // the socket may be read again
        }
        return {current_datagram_.data(), current_datagram_.size()};
    }

    std::uint64_t datagram_room() const {
        return options_.datagram_queue > incoming_datagrams_.size()
                   ? options_.datagram_queue - incoming_datagrams_.size()
                   : 0;
    }

    // ---- what we send ----

    // Opens a stream of ours: ngtcp2's result, NGTCP2_ERR_STREAM_ID_BLOCKED while the peer's
    // stream limit is reached. Requires: handshake_done().
    int open_local_stream(bool bidi, std::int64_t& id);

    // The peer's transport parameters, once the handshake has them.
    const ngtcp2_transport_params* peer_params() const;

    bool datagram_send_queue_full() const {
        return outgoing_datagrams_.size() >= options_.datagram_send_queue;
    }

    // Queues a datagram (in a consumed one's buffer when there is one) and wakes the endpoint.
    void queue_datagram(std::span<const std::uint8_t> bytes);

    // Sends what is already queued, when the endpoint can write now: before a close, so a last
    // reply is not cut off.
    void flush_queued();

    // ---- the endpoint's ----

    Endpoint* endpoint() const { return endpoint_; }

    // The endpoint that serves the connection; null when it lets go of it.
    void set_endpoint(Endpoint* endpoint) { endpoint_ = endpoint; }

    // Server: the keys this connection is found by, which the endpoint forgets.
    std::vector<std::string> take_server_cids() { return std::exchange(server_cids_, {}); }

    void wake_endpoint();
    // Ends the connection; sends CONNECTION_CLOSE built from `send_close` when given.
    void close_with(QuicCloseInfo info, const ngtcp2_ccerr* send_close);
    // Ends it with an application code and reason, sent to the peer.
    void close_app(std::uint64_t code, const std::string& reason);
    // The endpoint went away: nothing can be sent or received any more.
    void lose_endpoint();
    void detach();

    // The application consumed `n` bytes of `s`: the peer may send that much more.
    void consumed(Stream& s, std::size_t n);
    void compact(Stream& s);

    std::shared_ptr<Stream> find(std::int64_t id) const {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Stream> add_stream(std::int64_t id, bool local);
    void queue_send(const std::shared_ptr<Stream>& s);
    void forget(Stream& s);
    void release(const std::shared_ptr<Stream>& s);

    // What ngtcp2 has to send, into the endpoint's send batch, until the batch cannot take more.
    void write_packets();
    void feed(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t n);
    // Runs ngtcp2's timers when due at `now`.
    void handle_expiry(ngtcp2_tstamp now);
    // When ngtcp2's next timer is due; UINT64_MAX for none.
    ngtcp2_tstamp expiry() const;
    void handle_read_error(int rv);

    // ngtcp2's callbacks, each reached through a trampoline in quic_conn.cpp.
    void on_handshake_completed();
    std::shared_ptr<Stream> find_or_open(std::int64_t id);
    void on_stream_data(std::uint32_t flags,
                        std::int64_t id,
                        const std::uint8_t* data,
                        std::size_t len);
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    void on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code);
    void on_stream_reset(std::int64_t id, std::uint64_t app_error_code);
    void on_stop_sending(std::int64_t id, std::uint64_t app_error_code);
    void on_datagram(const std::uint8_t* data, std::size_t len);
    void on_new_cid(const ngtcp2_cid& cid);
    void on_remove_cid(const ngtcp2_cid& cid);

private:
    // Sets the connection up: its fields, the TLS session, the ngtcp2 connection.
    friend Result<std::shared_ptr<Conn>> make_conn(const ConnRole& role, ConnSetup setup);

    struct WriteRound;

    // How ngtcp2's crypto layer finds the connection of a TLS session.
    static ngtcp2_conn* native_of(ngtcp2_crypto_conn_ref* ref);

    ngtcp2_tstamp stamp(ngtcp2_tstamp t) {
        last_ts_ = std::max(last_ts_, t);
        return last_ts_;
    }

    std::uint8_t* next_slot();
    ngtcp2_ssize write_datagram(std::uint8_t* dest, WriteRound& w);
    Stream* next_sendable(std::size_t& next);
    ngtcp2_ssize write_stream(std::uint8_t* dest, WriteRound& w);
    void fail(int rv, QuicCloseInfo::Kind kind);

    asio::any_io_executor ex_;
    Endpoint* endpoint_ = nullptr;  // cleared when the endpoint lets go of the connection
    bool is_server_ = false;
    QuicOptions options_;
    bool pack_datagrams_ = true;  // see QuicServerConfig

    // Destroyed in reverse order: the ngtcp2 connection before the TLS session it uses, the
    // session before its credentials.
    Credentials cred_;
    Session session_;
    std::unique_ptr<ngtcp2_conn, NgConnDeleter> conn_;
    ngtcp2_crypto_conn_ref conn_ref_{};

    sockaddr_storage local_addr_{};
    socklen_t local_len_ = 0;
    sockaddr_storage remote_addr_{};
    socklen_t remote_len_ = 0;

    std::optional<QuicCloseInfo> closed_;
    bool handshake_done_ = false;
    std::atomic<bool> interrupted_{false};
    std::string alpn_;
    std::string verify_host_;               // GnuTLS keeps a pointer to it for the session's life
    std::vector<std::string> server_cids_;  // server: keys this connection is found by

    std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
    std::deque<std::shared_ptr<Stream>> sendq_;
    std::deque<std::shared_ptr<Stream>> incoming_streams_;
    std::deque<Datagram> incoming_datagrams_;
    std::vector<std::vector<std::uint8_t>> spare_;  // buffers of consumed datagrams, reused
    std::vector<std::uint8_t> current_datagram_;    // the one last handed out
    std::chrono::steady_clock::time_point current_received_;  // and when its packet was read
    // The latest time handed to the library, which requires its clock never to go back: a
    // packet read at the start of a batch may be handled after a write later in it.
    ngtcp2_tstamp last_ts_ = 0;

    std::uint64_t arrivals_ = 0;
    std::deque<std::vector<std::uint8_t>> outgoing_datagrams_;
    std::uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point last_drop_log_{};

    Waiters waiters_;
};

// What both roles' connections are made of.
struct ConnSetup {
    asio::any_io_executor ex;
    QuicOptions options;
    Credentials cred;
    asio::ip::udp::endpoint local;
    const sockaddr* remote = nullptr;
    socklen_t remote_len = 0;
    Endpoint* endpoint = nullptr;  // a client's is given later (Endpoint::adopt)
};

// A client's connection or one a server accepts (then registered with its endpoint under its
// connection ids), ready for its first packet.
Result<std::shared_ptr<Conn>> make_conn(const ConnRole& role, ConnSetup setup);

}  // namespace bookglass::net::quic_detail
