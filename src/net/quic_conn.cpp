/*
 * Runs one QUIC connection over ngtcp2 and GnuTLS, as client or server. make_conn() builds it;
 * received packets then enter through feed(), and ngtcp2 answers through the trampolines, which
 * fill the stream buffers and the datagram queue and call notify(). Output takes the opposite
 * path: datagrams and streams are queued first, and write_packets() packs them into slots of the
 * endpoint's send batch. Timers arrive through handle_expiry(). Fatal errors and local closes meet
 * in close_with(), which records the first reason in closed_ and leaves the endpoint, so endpoint_
 * can become null during a call that writes or reads.
 */
#include "net/quic_conn.hpp"

#include <array>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/quic_endpoint.hpp"
#include "net/quic_udp.hpp"

namespace bookglass::net::quic_detail {

namespace {

// A sender may pack several small datagrams into one packet (a relay's depth updates are under
// a hundred bytes), so a batch of packets can carry many more datagrams than packets. The socket
// is read only while the queue has room for that many, at most half the queue.
constexpr std::size_t datagrams_per_packet = 24;

constexpr auto drop_log_interval = std::chrono::seconds{10};

// ngtcp2 counts durations in nanoseconds, so a millisecond option must pass through here before it
// reaches the library.
ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

void random_bytes(std::uint8_t* dest, std::size_t n) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

// Free places the datagram queue must have before another batch is read. With recv_batch 32 and a
// queue of 1024, 32 * 24 = 768 is cut to 512, half the queue; with recv_batch 8 it is 192. The
// floor of 1 keeps a queue of 0 or 1 from giving a need of zero.
std::size_t datagram_room_needed(const QuicOptions& o) {
    return std::max<std::size_t>(
        1, std::min(o.recv_batch * datagrams_per_packet, o.datagram_queue / 2));
}

// Empties the registry one list at a time, taking begin() afresh on each pass because destroying
// parked work may change lists_.
void ParkedRegistry::shutdown() {
    while (!lists_.empty()) {
        Waiters* w = *lists_.begin();
        lists_.erase(lists_.begin());
        // Unlinked before anything is destroyed, so that w no longer points at a registry that has
        // already erased it.
        w->registry = nullptr;
        // Moved to a local so the destructors run at the end of this pass, when neither w nor an
        // iterator into lists_ is in use.
        auto parked = std::move(w->parked);
        w->parked.clear();
        // Destroying them may destroy `w` itself: it is not touched again.
    }
}

void Conn::wake_endpoint() {
    if (endpoint_) {
        endpoint_->wake();
    }
}

void Conn::detach() {
    if (endpoint_) {
        endpoint_->remove(*this);
    }
}

int Conn::open_local_stream(bool bidi, std::int64_t& id) {
    return bidi ? ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr)
                : ngtcp2_conn_open_uni_stream(conn_.get(), &id, nullptr);
}

const ngtcp2_transport_params* Conn::peer_params() const {
    return ngtcp2_conn_get_remote_transport_params(conn_.get());
}

// Takes a used buffer from spare_ when there is one, so assign() can reuse its capacity instead of
// allocating. The bytes are copied, and the caller's span need not outlive the call.
void Conn::queue_datagram(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> d;
    if (!spare_.empty()) {
        d = std::move(spare_.back());
        spare_.pop_back();
    }
    d.assign(bytes.begin(), bytes.end());
    outgoing_datagrams_.push_back(std::move(d));
    wake_endpoint();
}

void Conn::flush_queued() {
    if (endpoint_ && !endpoint_->write_blocked()) {
        write_packets();
        // write_packets() can fail the connection, which detaches it, so endpoint_ has to be
        // tested again before the flush.
        if (endpoint_) {
            endpoint_->flush();
        }
    }
}

// For an endpoint that is going away: the pointer is cleared first and no close packet is sent. A
// reason already recorded in closed_ is kept.
void Conn::lose_endpoint() {
    endpoint_ = nullptr;
    if (!closed_) {
        closed_ = QuicCloseInfo{QuicCloseInfo::Kind::Failed, 0, "endpoint closed"};
    }
    notify();
}

// The common end of the connection. Only the first call has an effect, so a later error cannot
// replace the original reason. A null send_close ends it without telling the peer, as for an idle
// timeout or when the peer closed first.
void Conn::close_with(QuicCloseInfo info, const ngtcp2_ccerr* send_close) {
    if (closed_) {
        return;
    }
    // ngtcp2 writes no new close once it is in the closing or draining period, and without a
    // running endpoint there is no socket to send through.
    if (send_close && conn_ && endpoint_ && !endpoint_->stopped()
        && !ngtcp2_conn_in_closing_period(conn_.get())
        && !ngtcp2_conn_in_draining_period(conn_.get())) {
        // The close packet has its own buffer and goes out at once through send_one(), not through
        // the send batch, because this connection is about to leave the endpoint.
        std::array<std::uint8_t, send_slot> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, buf.data(),
                                                          buf.size(), send_close, stamp(now_ts()));
        if (n > 0) {
            endpoint_->udp().send_one(
                {buf.data(), static_cast<std::size_t>(n)},
                is_server_ ? reinterpret_cast<const sockaddr*>(&remote_addr_) : nullptr,
                remote_len_);
        }
    }
    // Recorded before notify(), so that whoever it wakes finds the reason, and before detach(),
    // which cuts the link to the endpoint.
    closed_ = std::move(info);
    notify();
    detach();
}

void Conn::close_app(std::uint64_t code, const std::string& reason) {
    ngtcp2_ccerr e;
    ngtcp2_ccerr_default(&e);
    ngtcp2_ccerr_set_application_error(
        &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(QuicCloseInfo{QuicCloseInfo::Kind::Local, code, reason}, &e);
}

// Ends the connection on ngtcp2's error `rv`, telling the peer.
void Conn::fail(int rv, QuicCloseInfo::Kind kind) {
    ngtcp2_ccerr e;
    ngtcp2_ccerr_default(&e);
    ngtcp2_ccerr_set_liberr(&e, rv, nullptr, 0);
    close_with(QuicCloseInfo{kind, 0, ngtcp2_strerror(rv)}, &e);
}

// Turns an error from reading a packet, or from a timer, into a close reason. The order of the
// tests matters: a close begun by the peer is reported with the peer's own code, a TLS failure
// with its alert, and what remains goes to fail().
void Conn::handle_read_error(int rv) {
    using Kind = QuicCloseInfo::Kind;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        const auto* e = ngtcp2_conn_get_ccerr(conn_.get());
        QuicCloseInfo info;
        info.kind =
            e->type == NGTCP2_CCERR_TYPE_APPLICATION ? Kind::PeerApplication : Kind::PeerTransport;
        info.code = e->error_code;
        if (e->reason && e->reasonlen > 0) {
            info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
        }
        // A transport close before the handshake is done means the handshake was refused, so it is
        // reported as such. The old info is read for its code and message before the assignment
        // replaces it.
        if (!handshake_done_ && info.kind == Kind::PeerTransport) {
            info = QuicCloseInfo{Kind::HandshakeFailed, info.code, info.message()};
        }
        close_with(std::move(info), nullptr);
        return;
    }
    // ngtcp2 asks here for the connection to be dropped silently, so no close packet is sent.
    if (rv == NGTCP2_ERR_DROP_CONN) {
        close_with(QuicCloseInfo{Kind::Failed, 0, "dropped"}, nullptr);
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn_.get());
        ngtcp2_ccerr e;
        ngtcp2_ccerr_default(&e);
        ngtcp2_ccerr_set_tls_alert(&e, alert, nullptr, 0);
        // The certificate check's own explanation says more than the alert, so the alert's text is
        // used only when there is none.
        std::string text = verify_failure_text(session_.get());
        if (text.empty()) {
            text = alert_text(alert);
        }
        // QUIC carries a TLS alert as transport error 0x100 plus the alert number: alert 42,
        // bad_certificate, becomes 0x12a.
        close_with(QuicCloseInfo{Kind::HandshakeFailed, 0x100u + alert, text}, &e);
        return;
    }
    fail(rv, handshake_done_ ? Kind::Failed : Kind::HandshakeFailed);
}

// Hands one received UDP payload to ngtcp2. The callbacks run inside ngtcp2_conn_read_pkt(), so
// streams and datagrams are already queued when it returns. A closed connection ignores the
// packet.
void Conn::feed(const sockaddr* from, socklen_t from_len, const std::uint8_t* data, std::size_t n) {
    if (closed_ || !conn_) {
        return;
    }
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_addr_);
    path.local.addrlen = local_len_;
    path.remote.addr = const_cast<sockaddr*>(from);
    path.remote.addrlen = from_len;
    ngtcp2_pkt_info pi{};
    // While attached, the packet is stamped with the endpoint's batch time, the same time
    // on_datagram() puts on its datagrams; otherwise the clock is read.
    const auto ts = stamp(endpoint_ != nullptr ? to_ts(endpoint_->batch_time()) : now_ts());
    if (const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, n, ts); rv != 0) {
        handle_read_error(rv);
    }
}

// Does nothing before the deadline, so calling it early is harmless. ngtcp2 covers loss detection,
// the idle and handshake timeouts and keep-alive with this one deadline.
void Conn::handle_expiry(ngtcp2_tstamp now) {
    if (closed_ || !conn_ || ngtcp2_conn_get_expiry(conn_.get()) > now) {
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), stamp(now));
    // Both timeouts close without a packet; other errors take the same route as a failed read.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        close_with(QuicCloseInfo{QuicCloseInfo::Kind::IdleTimeout, 0, ""}, nullptr);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        close_with(QuicCloseInfo{QuicCloseInfo::Kind::HandshakeFailed, 0, "handshake timed out"},
                   nullptr);
    } else if (rv != 0) {
        handle_read_error(rv);
    }
}

// UINT64_MAX stands for no deadline, so a closed connection never comes first among timers.
ngtcp2_tstamp Conn::expiry() const {
    return conn_ && !closed_ ? ngtcp2_conn_get_expiry(conn_.get()) : UINT64_MAX;
}

// ---- Streams ----

void Conn::consumed(Stream& s, std::size_t n) {
    // Returns flow-control credit for n bytes the application has read, then wakes the endpoint
    // because the new limits must be sent to the peer before it can use them.
    if (!conn_ || closed_ || n == 0) {
        return;
    }
    // A closed stream has no window left to extend, but its bytes still count against the
    // connection's window, which is extended in both cases.
    if (!s.closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), s.id, n);
    }
    ngtcp2_conn_extend_max_offset(conn_.get(), n);
    wake_endpoint();
}

// Drops the read part of the buffer. The erase waits until that part exceeds 64 KiB and half the
// buffer, so it moves fewer bytes than were read: with rpos 70000 of 100000 it moves 30000, while
// with 70000 of 200000 it leaves the buffer alone.
void Conn::compact(Stream& s) {
    if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
    } else if (s.rpos > 64 * 1024 && s.rpos * 2 > s.rbuf.size()) {
        s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
        s.rpos = 0;
    }
}

std::shared_ptr<Stream> Conn::add_stream(std::int64_t id, bool local) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->bidi = ngtcp2_is_bidi_stream(id) != 0;
    s->local = local;
    streams_.emplace(id, s);
    return s;
}

// in_sendq keeps a stream from standing in the queue twice; whoever takes it out must clear the
// flag, or later data would never be queued.
void Conn::queue_send(const std::shared_ptr<Stream>& s) {
    if (!s->in_sendq) {
        s->in_sendq = true;
        sendq_.push_back(s);
    }
    wake_endpoint();
}

// Both ngtcp2 and the application are done: free the stream and, for a peer's stream, let the
// peer open another.
void Conn::forget(Stream& s) {
    // Copied first because the erase may drop the last reference to s.
    const auto id = s.id;
    const bool local = s.local;
    const bool bidi = s.bidi;
    streams_.erase(id);
    if (!local && conn_ && !closed_) {
        if (bidi) {
            ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_.get(), 1);
        }
        wake_endpoint();
    }
}

// The application gives the stream up. The entry stays in streams_ until ngtcp2 has closed the
// stream too; whichever of release() and on_stream_close() comes second calls forget(). A second
// release has no effect.
void Conn::release(const std::shared_ptr<Stream>& s) {
    if (s->released) {
        return;
    }
    s->released = true;
    if (conn_ && !closed_ && !s->closed) {
        // Reading is stopped only if the peer has neither finished nor reset its side, and writing
        // only if no FIN was asked for: a stream that was finished properly still delivers its
        // remaining data.
        if (s->can_receive() && !s->fin_received && !s->reset_code) {
            ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, s->id, 0);
        }
        if (s->can_send() && !s->fin_wanted) {
            ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, s->id, 0);
        }
    }
    // Unread bytes will never pass through consumed(), so their connection credit is returned
    // here; otherwise each abandoned stream would shrink the shared window for good. Bytes that
    // arrive later are credited in on_stream_data().
    if (conn_ && !closed_ && s->unread() > 0) {
        ngtcp2_conn_extend_max_offset(conn_.get(), s->unread());
    }
    s->rbuf = {};
    s->rpos = 0;
    if (s->closed) {
        forget(*s);
    }
    wake_endpoint();
}

// ---- Writing ----

// What the packets of one write_packets() share.
struct Conn::WriteRound {
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
    std::size_t destlen = 0;
    ngtcp2_tstamp ts = 0;
    std::size_t next = 0;  // sendq index: streams before it are blocked this round
};

// Ends with ngtcp2_conn_update_pkt_tx_time, as the library requires after its writes: it sets
// when the next packet may go (ngtcp2's pacing), which the expiry the endpoint's timer follows
// includes.
void Conn::write_packets() {
    if (closed_ || !conn_ || !endpoint_) {
        return;
    }
    auto& ep = *endpoint_;
    WriteRound w;
    ngtcp2_path_storage_zero(&w.ps);
    w.ts = stamp(now_ts());
    // A packet may exceed neither the slot it is written into nor the UDP payload size ngtcp2
    // currently allows for the path.
    w.destlen = std::min(send_slot, ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
    for (std::uint8_t* dest = next_slot(); dest != nullptr; dest = next_slot()) {
        // Datagrams go before stream data, but wait for the handshake. Until then write_stream()
        // runs, which also carries ngtcp2's handshake packets.
        const ngtcp2_ssize n = !outgoing_datagrams_.empty() && handshake_done_
                                   ? write_datagram(dest, w)
                                   : write_stream(dest, w);
        // The packet is unfinished: nothing is committed, and the next pass goes on filling it
        // with another datagram or more stream data.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            continue;
        }
        if (n < 0) {
            // fail() has detached the connection, so neither the endpoint nor the pacing time is
            // touched afterwards.
            fail(static_cast<int>(n), QuicCloseInfo::Kind::Failed);
            return;
        }
        if (n == 0) {
            break;  // nothing more, or congestion- or pacing-limited
        }
        ep.udp().commit(static_cast<std::size_t>(n), is_server_ ? &remote_addr_ : nullptr,
                        remote_len_);
    }
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), w.ts);
}

// A free slot of the send batch, flushing it when full; null when the socket takes no more.
std::uint8_t* Conn::next_slot() {
    auto& ep = *endpoint_;
    std::uint8_t* dest = ep.udp().slot();
    if (!dest) {
        ep.flush();
        dest = ep.udp().slot();
        // The flush itself may find the socket full, so a free slot alone is not enough to go on.
        if (!dest || ep.write_blocked()) {
            return nullptr;
        }
    }
    return dest;
}

// The next queued datagram into a packet. NGTCP2_ERR_WRITE_MORE: write on.
ngtcp2_ssize Conn::write_datagram(std::uint8_t* dest, WriteRound& w) {
    auto& d = outgoing_datagrams_.front();
    ngtcp2_vec v{d.data(), d.size()};
    int accepted = 0;
    const std::uint32_t flags =
        pack_datagrams_ ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
    const auto n = ngtcp2_conn_writev_datagram(conn_.get(), &w.ps.path, &w.pi, dest, w.destlen,
                                               &accepted, flags, 0, &v, 1, w.ts);
    // An accepted datagram has been copied into the packet, whether or not the packet is complete,
    // so its buffer can go to spare_ for reuse. One that did not fit stays at the front for the
    // next packet.
    if (accepted != 0) {
        spare_.push_back(std::move(d));
        outgoing_datagrams_.pop_front();
        notify();
    }
    if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // Checked before queueing; a datagram that still cannot go is dropped.
        if (accepted == 0 && !outgoing_datagrams_.empty()) {
            outgoing_datagrams_.pop_front();
        }
        // Reported as "write on" so that one bad datagram does not end the connection. The front
        // entry is gone by now, so the loop moves forward.
        return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
}

// The next stream in sendq from `next` on with something to send; the others leave the queue.
Stream* Conn::next_sendable(std::size_t& next) {
    // Erasing shifts the following stream into position `next`, which is why the index stays put.
    // On success `next` is the position of the returned stream, which write_stream() relies on to
    // skip or erase it.
    while (next < sendq_.size()) {
        auto& cand = *sendq_[next];
        if (cand.has_unsent() && !cand.closed && !cand.stop_code) {
            return &cand;
        }
        // Cleared so that queue_send() can put the stream back when it has more to send.
        cand.in_sendq = false;
        sendq_.erase(sendq_.begin() + static_cast<std::ptrdiff_t>(next));
    }
    return nullptr;
}

namespace {

// The stream's bytes not yet handed to ngtcp2, as vectors into its chunks; whether they reach
// its last byte.
bool unsent_vecs(const Stream& s, std::array<ngtcp2_vec, 16>& vecs, std::size_t& nvecs) {
    // Walks the chunks by stream offset. With chunks_base 100, chunks of 50 and 30 bytes and sent
    // 120, the first vector skips 20 bytes and covers 30, the second covers all 30, and the result
    // is true. If 16 vectors do not reach the end the result is false, so a FIN is not offered too
    // early.
    std::uint64_t off = s.chunks_base;
    for (const auto& chunk : s.chunks) {
        const std::uint64_t end = off + chunk.size();
        if (end > s.sent && nvecs < vecs.size()) {
            const auto skip = s.sent > off ? s.sent - off : 0;
            vecs[nvecs++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        }
        off = end;
    }
    // No vectors means nothing is left unsent, so a FIN may go out by itself.
    return nvecs == 0
           || vecs[nvecs - 1].base + vecs[nvecs - 1].len
                  == s.chunks.back().data() + s.chunks.back().size();
}

}  // namespace

// Stream data (or, with none, what ngtcp2 has of its own: ACKs, PINGs) into a packet.
// NGTCP2_ERR_WRITE_MORE: write on.
ngtcp2_ssize Conn::write_stream(std::uint8_t* dest, WriteRound& w) {
    Stream* s = next_sendable(w.next);
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Stream id -1 tells ngtcp2 there is no stream data, so it writes only its own frames.
    std::int64_t id = -1;
    if (s) {
        id = s->id;
        if (unsent_vecs(*s, vecs, nvecs) && s->fin_wanted) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
    }
    // Stays -1 when no stream frame was written. Zero is a real result: a frame with only a FIN.
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_.get(), &w.ps.path, &w.pi, dest, w.destlen,
                                             &written, flags, id, vecs.data(), nvecs, w.ts);
    if (s && written >= 0) {
        s->sent += static_cast<std::uint64_t>(written);
        // ngtcp2 may take only part of the data, and then leaves the FIN out. With 3000 bytes
        // queued and 1200 taken, fin_sent stays false and the FIN is offered again with the rest.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->queued) {
            s->fin_sent = true;
        }
    }
    // Flow control holds this stream back. It keeps its place in sendq_ but is passed over for
    // this round, so the streams behind it can still fill the packet; the next write_packets()
    // starts again from index 0.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        ++w.next;
        return NGTCP2_ERR_WRITE_MORE;
    }
    // ngtcp2 will take nothing more for this stream, so it leaves the queue; left in place, it
    // would be picked again on every pass.
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
            s->in_sendq = false;
            sendq_.erase(sendq_.begin() + static_cast<std::ptrdiff_t>(w.next));
        }
        return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
}

// ---- ngtcp2's callbacks ----

void Conn::on_handshake_completed() {
    handshake_done_ = true;
    // The idle timeout in force is the shorter of both sides'; a PING must go out well within
    // it, or a quiet but healthy path would idle out.
    auto idle = to_ns(options_.idle_timeout);
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
    // Zero from the peer means it sets no idle timeout, so it must not take part in the minimum.
    if (remote && remote->max_idle_timeout != 0) {
        idle = std::min(idle, remote->max_idle_timeout);
    }
    // With 30 s here, 10 s from the peer and a keep-alive of 15 s, the idle time is 10 s and the
    // PING interval becomes 5 s.
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), std::min(to_ns(options_.keep_alive), idle / 2));
    alpn_ = selected_alpn(session_.get());
    // A server connection is handed over only now, so the accepting side does not see one whose
    // handshake failed.
    if (is_server_ && endpoint_) {
        endpoint_->accepted(shared_from_this());
    }
    notify();
}

std::shared_ptr<Stream> Conn::find_or_open(std::int64_t id) {
    if (auto s = find(id)) {
        return s;
    }
    // A local stream missing from streams_ has already been forgotten; null tells the caller not
    // to create it again.
    if (ngtcp2_conn_is_local_stream(conn_.get(), id)) {
        return nullptr;
    }
    // A peer's stream seen for the first time: queue it for accept_stream().
    auto s = add_stream(id, false);
    // Streams and datagrams draw from the same counter, so their order of arrival can be compared.
    s->arrival = ++arrivals_;
    incoming_streams_.push_back(s);
    notify();
    return s;
}

void Conn::on_stream_data(std::uint32_t flags,
                          std::int64_t id,
                          const std::uint8_t* data,
                          std::size_t len) {
    auto s = find_or_open(id);
    if (!s || s->released) {
        // Nobody will read it: the credit goes straight back.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, len);
        ngtcp2_conn_extend_max_offset(conn_.get(), len);
        return;
    }
    // No credit is returned at this point. That waits for consumed(), so the advertised windows
    // bound how much unread data can pile up.
    s->rbuf.insert(s->rbuf.end(), data, data + len);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        s->fin_received = true;
    }
    notify();
}

// ngtcp2 keeps pointers into the chunks for retransmission, so a chunk is freed only when it is
// acknowledged to its last byte. With chunks of 1000 and 500 bytes from offset 0, an ack up to
// 1200 frees the first; the second waits for 1500.
void Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    if (const auto s = find(id)) {
        s->acked = std::max(s->acked, offset + len);
        while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
            s->chunks_base += s->chunks.front().size();
            s->chunks.pop_front();
        }
        notify();
    }
}

void Conn::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code) {
    const auto s = find(id);
    if (!s) {
        return;
    }
    s->closed = true;
    // ngtcp2 no longer refers to the data of a closed stream, so even unacknowledged chunks can
    // go.
    s->chunks.clear();
    // The stream closed with neither a FIN nor a reset seen. It is marked as reset, with code 0 if
    // the application gave none, so that a reader does not wait for data that cannot come.
    if (s->can_receive() && !s->fin_received && !s->reset_code) {
        s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error_code : 0;
    }
    if (s->released) {
        forget(*s);
    }
    notify();
}

void Conn::on_stream_reset(std::int64_t id, std::uint64_t app_error_code) {
    if (const auto s = find(id)) {
        s->reset_code = app_error_code;
        notify();
    }
}

void Conn::on_stop_sending(std::int64_t id, std::uint64_t app_error_code) {
    if (const auto s = find(id)) {
        // next_sendable() takes a stream with a stop code out of the queue, so its unsent data is
        // not offered again.
        s->stop_code = app_error_code;
        notify();
    }
}

void Conn::on_datagram(const std::uint8_t* data, std::size_t len) {
    // With the queue full the new datagram is lost and the queued ones stay. The first loss is
    // logged, later ones at most every ten seconds, with the running total.
    if (datagram_room() == 0) {
        ++dropped_;
        const auto now = std::chrono::steady_clock::now();
        if (dropped_ == 1 || now - last_drop_log_ >= drop_log_interval) {
            last_drop_log_ = now;
            logger()->warn("QUIC datagram queue full: {} datagrams dropped so far", dropped_);
        }
        return;
    }
    Datagram d;
    if (!spare_.empty()) {
        d.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    d.bytes.assign(data, data + len);
    d.arrival = ++arrivals_;
    d.received = endpoint_ != nullptr ? endpoint_->batch_time() : std::chrono::steady_clock::now();
    incoming_datagrams_.push_back(std::move(d));
    notify();
}

// The endpoint's table and server_cids_ change together here and in on_remove_cid(), so the list
// names the ids under which this connection is registered. Clients register none.
void Conn::on_new_cid(const ngtcp2_cid& cid) {
    if (is_server_ && endpoint_) {
        auto key = cid_key(cid.data, cid.datalen);
        endpoint_->register_cid(key, shared_from_this());
        server_cids_.push_back(std::move(key));
    }
}

void Conn::on_remove_cid(const ngtcp2_cid& cid) {
    if (is_server_ && endpoint_) {
        const auto key = cid_key(cid.data, cid.datalen);
        endpoint_->forget_cid(key);
        std::erase(server_cids_, key);
    }
}

// The GnuTLS callbacks know only the session; this leads from it back to the ngtcp2 connection.
// conn_ is read at each call because the session is created before it.
ngtcp2_conn* Conn::native_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn_.get();
}

// ---- The trampolines: each finds its Conn in user_data ----

namespace {

Conn& of(void* user_data) {
    return *static_cast<Conn*>(user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) {
    random_bytes(dest, n);
}

int get_new_connection_id_cb(
    ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    random_bytes(cid->data, cidlen);
    // The length must be set before on_new_cid(), which builds the endpoint's key from it.
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    of(user_data).on_new_cid(*cid);
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    of(user_data).on_remove_cid(*cid);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    of(user_data).on_handshake_completed();
    return 0;
}

// ngtcp2 reports a peer's new stream before its data, so the stream is normally queued for
// accepting here and on_stream_data() then finds it.
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
    (void)of(user_data).find_or_open(id);
    return 0;
}

int recv_stream_data_cb(ngtcp2_conn*,
                        std::uint32_t flags,
                        std::int64_t id,
                        std::uint64_t,
                        const std::uint8_t* data,
                        std::size_t len,
                        void* user_data,
                        void*) {
    of(user_data).on_stream_data(flags, id, data, len);
    return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*,
                                std::int64_t id,
                                std::uint64_t offset,
                                std::uint64_t len,
                                void* user_data,
                                void*) {
    of(user_data).on_acked(id, offset, len);
    return 0;
}

int stream_close_cb(ngtcp2_conn*,
                    std::uint32_t flags,
                    std::int64_t id,
                    std::uint64_t app_error_code,
                    void* user_data,
                    void*) {
    of(user_data).on_stream_close(flags, id, app_error_code);
    return 0;
}

int stream_reset_cb(ngtcp2_conn*,
                    std::int64_t id,
                    std::uint64_t,
                    std::uint64_t app_error_code,
                    void* user_data,
                    void*) {
    of(user_data).on_stream_reset(id, app_error_code);
    return 0;
}

int stream_stop_sending_cb(
    ngtcp2_conn*, std::int64_t id, std::uint64_t app_error_code, void* user_data, void*) {
    of(user_data).on_stop_sending(id, app_error_code);
    return 0;
}

// The peer now allows more local streams; waking the waiters lets an open that hit the limit be
// tried again.
int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).notify();
    return 0;
}

int recv_datagram_cb(
    ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    of(user_data).on_datagram(data, len);
    return 0;
}

// Both roles share one table except for the first flight: a client starts the handshake and
// handles Retry, a server answers the client's Initial.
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

ngtcp2_cid random_cid() {
    ngtcp2_cid cid;
    cid.datalen = cid_length;
    random_bytes(cid.data, cid.datalen);
    return cid;
}

// These are the limits granted to the peer. The same stream window applies to every kind of
// stream, while connection_window caps the sum over all of them.
ngtcp2_transport_params transport_params(const QuicOptions& o) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = o.stream_window;
    params.initial_max_stream_data_bidi_remote = o.stream_window;
    params.initial_max_stream_data_uni = o.stream_window;
    params.initial_max_data = o.connection_window;
    params.initial_max_streams_bidi = o.max_streams_bidi;
    params.initial_max_streams_uni = o.max_streams_uni;
    params.max_idle_timeout = to_ns(o.idle_timeout);
    params.max_datagram_frame_size = o.max_datagram_frame_size;
    return params;
}

}  // namespace

// Builds a connection in the order its parts depend on: addresses and conn_ref_ first, then the
// TLS session that takes a pointer to conn_ref_, then the ngtcp2 connection, and last the link
// between the two.
Result<std::shared_ptr<Conn>> make_conn(const ConnRole& role, ConnSetup setup) {
    const auto& options = setup.options;
    auto* endpoint = setup.endpoint;
    auto c = std::make_shared<Conn>(std::move(setup.ex), options);
    c->is_server_ = role.server;
    c->pack_datagrams_ = role.pack_datagrams;
    c->endpoint_ = endpoint;
    c->cred_ = std::move(setup.cred);
    std::memcpy(&c->local_addr_, setup.local.data(), setup.local.size());
    c->local_len_ = static_cast<socklen_t>(setup.local.size());
    std::memcpy(&c->remote_addr_, setup.remote, setup.remote_len);
    c->remote_len_ = setup.remote_len;
    // Holds a raw pointer to the Conn, as does the user_data given to ngtcp2 below, so the object
    // must stay at this address for as long as the session and the connection live.
    c->conn_ref_ = {Conn::native_of, c.get()};
    if (!role.server) {
        c->verify_host_ = role.host;
    }
    auto session = role.server
                       ? server_session(c->cred_, *role.alpns, &c->conn_ref_)
                       : client_session(c->cred_, role.alpn, c->verify_host_, &c->conn_ref_);
    if (!session) {
        return std::move(session).error();
    }
    c->session_ = std::move(*session);

    const ngtcp2_cid scid = random_cid();
    // A server addresses the client by the source id from its first packet. A client does not know
    // the server's id yet and starts with a random one.
    const ngtcp2_cid dcid = role.server ? role.first->scid : random_cid();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = to_ns(options.handshake_timeout);
    c->last_ts_ = settings.initial_ts;
    ngtcp2_transport_params params = transport_params(options);
    if (role.server) {
        // The server has to send back the destination id of the client's first packet, which the
        // client compares with the one it used.
        params.original_dcid = role.first->dcid;
        params.original_dcid_present = 1;
    }
    ngtcp2_path path{};
    path.local = {reinterpret_cast<sockaddr*>(&c->local_addr_), c->local_len_};
    path.remote = {reinterpret_cast<sockaddr*>(&c->remote_addr_), c->remote_len_};
    ngtcp2_conn* conn = nullptr;
    const int rv =
        role.server
            ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, role.first->version,
                                     &server_callbacks, &settings, &params, nullptr, c.get())
            : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                     &client_callbacks, &settings, &params, nullptr, c.get());
    if (rv != 0) {
        return Error{ngtcp2_strerror(rv)}.context("Failed to create the QUIC connection");
    }
    c->conn_.reset(conn);
    ngtcp2_conn_set_tls_native_handle(conn, c->session_.get());
    ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(options.keep_alive));
    if (role.server && endpoint) {
        // The client keeps sending to the id it made up until it learns the server's own, so
        // packets for either must reach this connection. Registration comes after the last step
        // that can fail, so a failed setup leaves no entry in the endpoint.
        for (auto key : {cid_key(role.first->dcid.data, role.first->dcid.datalen),
                         cid_key(scid.data, scid.datalen)}) {
            endpoint->register_cid(key, c);
            c->server_cids_.push_back(std::move(key));
        }
    }
    return c;
}

}  // namespace bookglass::net::quic_detail
