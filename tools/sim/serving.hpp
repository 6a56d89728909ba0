// What the simulator's TCP endpoints share, whatever their protocol: the messages a connection's
// writer has waiting, the listening socket, and stopping (listener first, then every live
// connection on its own strand). The WebSocket and TWS servers use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/error.hpp"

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

// A listening socket at `bind_address`:`port` (0 = ephemeral) whose operations run on `strand`.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> open_listener(
    const boost::asio::any_io_executor& strand,
    const std::string& bind_address,
    std::uint16_t port);

// Closes `acceptor` on its strand, then aborts every connection of `live` that still exists on
// the connection's own strand (each has strand() and abort()); waits until that has run, two
// seconds at most (a stuck executor).
template <typename Connection>
void stop_serving(const boost::asio::any_io_executor& acceptor_strand,
                  const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor,
                  std::mutex& live_mutex,
                  const std::vector<std::weak_ptr<Connection>>& live) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock{live_mutex};
        for (const auto& weak : live) {
            if (auto c = weak.lock()) {
                connections.push_back(std::move(c));
            }
        }
    }
    auto pending = std::make_shared<Countdown>(connections.size() + 1);
    boost::asio::post(acceptor_strand, [acceptor, pending] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        pending->done();
    });
    for (auto& c : connections) {
        boost::asio::post(c->strand(), [c, pending] {
            c->abort();
            pending->done();
        });
    }
    pending->wait_for(std::chrono::seconds{2});
}

}  // namespace bookglass::sim
