// The UDP side of a QUIC endpoint: a socket read with recvmmsg, a batch at a time, and written
// with sendmmsg from a batch of packet slots. Knows nothing of QUIC beyond a packet's largest
// size; the endpoint hands it a callback per packet read.
//
// On a bulk socket (one that carries no datagrams) the kernel may join a run of equal-size
// packets into one message (UDP GRO), split here before the callback, and a run of equal-size
// packets to one peer is sent as one message the kernel cuts up (UDP GSO).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

namespace bookglass::net::quic_detail {

// The largest packet written; every send slot has this size.
inline constexpr std::size_t send_slot = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

class UdpBatch {
public:
    // Takes `fd`, a bound non-blocking UDP socket, and closes it in the end. Each receive asks
    // for up to `recv_batch` messages. `bulk` asks for GRO on receive and GSO on send.
    UdpBatch(int fd, std::size_t recv_batch, bool bulk);
    ~UdpBatch();
    UdpBatch(const UdpBatch&) = delete;
    UdpBatch& operator=(const UdpBatch&) = delete;

    int fd() const { return fd_; }

    bool is_open() const { return fd_ >= 0; }

    // Closes the socket; a receive or flush under way stops at the next packet.
    void close();

    // When the last receive that found something returned: one clock read for every packet in
    // it, as the connections' timestamps and the datagrams' arrival times.
    std::chrono::steady_clock::time_point received_at() const { return received_at_; }

    // Messages one receive asks for.
    std::size_t batch() const { return msgs_.size(); }

    struct Read {
        std::size_t messages = 0;  // what recvmmsg returned
        std::size_t packets = 0;   // after splitting GRO runs
    };

    using OnPacket = void (*)(void* context,
                              const sockaddr_storage& from,
                              socklen_t from_len,
                              std::uint8_t* data,
                              std::size_t len);

    // One recvmmsg; `on_packet` for each packet in it, in order, until the socket is closed.
    // Nothing read (the socket empty, or an ICMP error reported on it) reads as zero messages.
    template <typename F>
    Read receive(F& on_packet) {
        return receive_with(
            [](void* f, const sockaddr_storage& from, socklen_t from_len, std::uint8_t* data,
               std::size_t len) { (*static_cast<F*>(f))(from, from_len, data, len); },
            &on_packet);
    }

    // The next free packet slot (send_slot bytes), or null when the batch is full (flush first).
    std::uint8_t* slot() {
        return out_.size() < send_batch ? sbuf_.data() + out_.size() * send_slot : nullptr;
    }

    // The slot slot() gave holds a packet of `len` bytes, for `to` (null on a connected socket).
    void commit(std::size_t len, const sockaddr_storage* to, socklen_t to_len);

    // sendmmsg the batch. False when the kernel did not take all of it: the rest stays, in
    // order, until the socket can be written again. Packets the kernel refuses for good (an
    // unreachable peer) are lost, as on the network.
    bool flush();

    // One packet outside the batch, now (a CONNECTION_CLOSE, a version negotiation).
    void send_one(std::span<const std::uint8_t> packet, const sockaddr* to, socklen_t to_len);

private:
    static constexpr std::size_t send_batch = 64;

    Read receive_with(OnPacket on_packet, void* context);

    struct GroControl {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };

    struct OutPacket {
        std::size_t len = 0;
        sockaddr_storage to{};
        socklen_t to_len = 0;
    };

    // How many of out_[i...] go as one GSO message.
    std::size_t gso_run(std::size_t i) const;

    int fd_ = -1;
    std::chrono::steady_clock::time_point received_at_{};
    std::size_t rslot_;
    std::vector<GroControl> rcontrols_;  // one per message when GRO is on, else empty
    std::vector<std::uint8_t> rbuf_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<sockaddr_storage> addrs_;

    std::vector<std::uint8_t> sbuf_;
    std::vector<OutPacket> out_;  // packets in sbuf_, slot i at i * send_slot
    bool use_gso_ = false;
};

}  // namespace bookglass::net::quic_detail
