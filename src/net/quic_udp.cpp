#include "net/quic_udp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/udp.h>
#include <unistd.h>

namespace bookglass::net::quic_detail {

namespace {

// One receive slot; QUIC packets are at most 1452 bytes here, peers rarely send more than 1500.
constexpr std::size_t recv_slot = 2048;
// With UDP GRO a message holds a run of packets, up to a whole UDP datagram's worth.
constexpr std::size_t gro_slot = 65'536;
constexpr std::size_t gro_batch = 16;
// UDP GSO limits: segments per message, and the payload of one UDP datagram.
constexpr std::size_t max_gso_segments = 64;
constexpr std::size_t max_gso_bytes = 65'000;

struct GsoControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

void set_segment_size(msghdr& h, GsoControl& c, std::size_t segment) {
    h.msg_control = c.bytes;
    h.msg_controllen = sizeof(c.bytes);
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
}

// The size of each packet of a coalesced run (the last may be shorter): the message's own
// length when the kernel joined none.
std::size_t segment_size(msghdr& h, bool gro) {
    std::size_t segment = 0;
    for (cmsghdr* cm = gro ? CMSG_FIRSTHDR(&h) : nullptr; cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            if (size > 0) {
                segment = static_cast<std::size_t>(size);
            }
        }
    }
    return segment;
}

}  // namespace

UdpBatch::UdpBatch(int fd, std::size_t recv_batch, bool bulk)
    : fd_(fd), rslot_(recv_slot), use_gso_(bulk) {
    auto batch = std::max<std::size_t>(recv_batch, 1);
    const int on = 1;
    if (bulk && ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0) {
        rslot_ = gro_slot;
        batch = std::min(batch, gro_batch);
        rcontrols_.resize(batch);
    }
    rbuf_.resize(batch * rslot_);
    msgs_.resize(batch);
    iovs_.resize(batch);
    addrs_.resize(batch);
    sbuf_.resize(send_batch * send_slot);
}

UdpBatch::~UdpBatch() {
    close();
}

void UdpBatch::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UdpBatch::Read UdpBatch::receive_with(OnPacket on_packet, void* context) {
    const auto batch = msgs_.size();
    for (std::size_t i = 0; i < batch; ++i) {
        iovs_[i] = {rbuf_.data() + i * rslot_, rslot_};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &addrs_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        if (!rcontrols_.empty()) {
            msgs_[i].msg_hdr.msg_control = rcontrols_[i].bytes;
            msgs_[i].msg_hdr.msg_controllen = sizeof(rcontrols_[i].bytes);
        }
    }
    const int n =
        ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
        return {};
    }
    received_at_ = std::chrono::steady_clock::now();
    Read read{static_cast<std::size_t>(n), 0};
    for (std::size_t i = 0; i < read.messages && is_open(); ++i) {
        auto& m = msgs_[i];
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            continue;  // larger than any packet we accept: not ours
        }
        const std::size_t joined = segment_size(m.msg_hdr, !rcontrols_.empty());
        const std::size_t segment = joined > 0 ? joined : m.msg_len;
        auto* data = rbuf_.data() + i * rslot_;
        for (std::size_t off = 0; off < m.msg_len && is_open(); off += segment) {
            on_packet(context, addrs_[i], m.msg_hdr.msg_namelen, data + off,
                      std::min<std::size_t>(segment, m.msg_len - off));
            ++read.packets;
        }
    }
    return read;
}

void UdpBatch::commit(std::size_t len, const sockaddr_storage* to, socklen_t to_len) {
    OutPacket p;
    p.len = len;
    if (to != nullptr) {
        std::memcpy(&p.to, to, to_len);
        p.to_len = to_len;
    }
    out_.push_back(p);
}

std::size_t UdpBatch::gso_run(std::size_t i) const {
    const auto& p = out_[i];
    std::size_t k = 1;
    std::size_t bytes = p.len;
    while (use_gso_ && i + k < out_.size() && k < max_gso_segments) {
        const auto& q = out_[i + k];
        if (out_[i + k - 1].len != p.len || q.len > p.len || bytes + q.len > max_gso_bytes
            || q.to_len != p.to_len || std::memcmp(&q.to, &p.to, p.to_len) != 0) {
            break;
        }
        bytes += q.len;
        ++k;
    }
    return k;
}

// Consecutive packets to one peer that all have the first one's length (the last may be
// shorter) go as one message the kernel cuts up: a bulk transfer then crosses the network stack
// once per run instead of once per packet. A kernel or device that refuses it is asked once;
// the batch then goes packet by packet from then on.
bool UdpBatch::flush() {
    std::size_t done = 0;
    while (done < out_.size() && is_open()) {
        std::array<mmsghdr, send_batch> msgs{};
        std::array<iovec, send_batch> iovs{};
        std::array<GsoControl, send_batch> controls{};
        std::array<std::size_t, send_batch> packets_in{};  // packets each message carries
        std::size_t nmsgs = 0;
        for (std::size_t i = done; i < out_.size();) {
            const auto& p = out_[i];
            const std::size_t k = gso_run(i);
            for (std::size_t j = 0; j < k; ++j) {
                iovs[i - done + j] = {sbuf_.data() + (i + j) * send_slot, out_[i + j].len};
            }
            auto& h = msgs[nmsgs].msg_hdr;
            h.msg_iov = &iovs[i - done];
            h.msg_iovlen = k;
            if (p.to_len > 0) {
                h.msg_name = const_cast<sockaddr_storage*>(&p.to);
                h.msg_namelen = p.to_len;
            }
            if (k > 1) {
                set_segment_size(h, controls[nmsgs], p.len);
            }
            packets_in[nmsgs++] = k;
            i += k;
        }
        const int sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(nmsgs), 0);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            if (use_gso_ && packets_in[0] > 1
                && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
                use_gso_ = false;
                continue;
            }
            // Unreachable peers and the like: QUIC's loss recovery and idle timeout deal with it.
            done = out_.size();
            break;
        }
        for (int m = 0; m < sent; ++m) {
            done += packets_in[static_cast<std::size_t>(m)];
        }
    }
    if (done == out_.size()) {
        out_.clear();
        return true;
    }
    // Keep the rest at the front of the batch.
    const std::size_t rest = out_.size() - done;
    std::memmove(sbuf_.data(), sbuf_.data() + done * send_slot, rest * send_slot);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    return false;
}

void UdpBatch::send_one(std::span<const std::uint8_t> packet,
                        const sockaddr* to,
                        socklen_t to_len) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (to != nullptr) {
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = to_len;
    }
    (void)::sendmsg(fd_, &msg, MSG_DONTWAIT);
}

}  // namespace bookglass::net::quic_detail
