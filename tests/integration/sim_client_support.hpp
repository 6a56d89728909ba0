// Helpers for the loopback tests against the simulator: bounded waits, a WebSocket test client
// on the project's own connect code, and a log sink to read back what the feeds wrote. Every
// wait has a deadline; a missed deadline is reported to the caller, who fails the test.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/book.hpp"
#include "core/log.hpp"
#include "net/channel.hpp"
#include "net/ws_connect.hpp"
#include "relay/relay_protocol.hpp"

namespace bookglass::simtest {

using namespace std::chrono_literals;

// Trusts one CA file for the life of the object, as a user of a private relay does.
// The ladder a book shows, as the tests compare it: each level's price key and total size, bids
// then asks (asks negated, so a level cannot pass for one on the other side).
inline std::vector<std::pair<std::int64_t, std::int64_t>> ladder(const L2Book& book) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& level : aggregate(book.bids, 100, true)) {
        out.emplace_back(price_key(level.price), level.total_size);
    }
    for (const auto& level : aggregate(book.asks, 100, false)) {
        out.emplace_back(price_key(level.price), -level.total_size);
    }
    return out;
}

// A ladder as text, every venue of each level included, so two books compare with one readable
// diff.
inline std::vector<std::string> venue_ladder(const L2Book& book) {
    std::vector<std::string> out;
    for (const auto& [levels, name] : {std::pair{aggregate(book.bids, 1000, true), "bid"},
                                       std::pair{aggregate(book.asks, 1000, false), "ask"}}) {
        for (const auto& level : levels) {
            std::string line = fmt::format("{} {:.4f} {}", name, level.price, level.total_size);
            for (const auto& [venue, size] : level.venues) {
                line += fmt::format(" {}:{}", venue, size);
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

class TrustFile {
public:
    explicit TrustFile(const std::string& path) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            old_ = old;
        }
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }

    ~TrustFile() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

private:
    std::optional<std::string> old_;
};

// Polls `ready` until it holds or `limit` passes. The wait ends the moment the condition is
// true; false means the deadline passed.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> recv_task(net::Receiver<T>* rx,
                                                   std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, limit};
    auto first = co_await (rx->recv()
                           || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) {
        co_return std::get<0>(std::move(first));
    }
    co_return std::nullopt;
}

// The next value of `rx`, or nothing when the channel closed or `limit` passed.
template <typename T>
std::optional<T> recv_within(const boost::asio::any_io_executor& ex,
                             net::Receiver<T>& rx,
                             std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
    return boost::asio::co_spawn(ex, recv_task(&rx, limit), boost::asio::use_future).get();
}

// Every log line of the process while alive, as "<LEVEL> <source>: <message>".
class LogLines {
public:
    LogLines() : sink_(std::make_shared<Sink>()) {
        log::install(sink_, [](std::string_view) { return spdlog::level::trace; });
    }

    ~LogLines() { log::uninstall(); }

    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock{sink_->lines_mutex};
        return sink_->lines;
    }

    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find(needle) != std::string::npos) {
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    bool contains(std::string_view needle) const { return !matching(needle).empty(); }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<std::string> lines;

        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Upper-case level names, as in the program's own log file.
            static constexpr std::array<std::string_view, 7> names = {
                "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
            std::string line{names[static_cast<std::size_t>(msg.level)]};
            line += ' ';
            line.append(msg.logger_name.data(), msg.logger_name.size());
            line += ": ";
            line.append(msg.payload.data(), msg.payload.size());
            std::lock_guard lock{lines_mutex};
            lines.push_back(std::move(line));
        }

        void flush_() override {}
    };

    std::shared_ptr<Sink> sink_;
};

// A WebSocket client for poking the simulator directly. Each call runs to completion on the
// client's strand within its limit; a timed-out read leaves the client unusable.
class WsTestClient {
public:
    struct Message {
        net::WsReadKind kind = net::WsReadKind::Error;
        std::string data;   // the payload of a text or binary message
        std::string error;  // for WsReadKind::Error ("timeout" when the limit passed)
    };

    explicit WsTestClient(const boost::asio::any_io_executor& ex)
        : strand_(boost::asio::make_strand(ex)) {}

    ~WsTestClient() { abort(); }

    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    Result<void> connect(std::string url) {
        auto result =
            boost::asio::co_spawn(strand_, connect_task(std::move(url)), boost::asio::use_future)
                .get();
        if (!*result) {
            return std::move(*result).error();
        }
        conn_ = std::move(**result);
        return {};
    }

    Result<void> send(std::string text) {
        return boost::asio::co_spawn(strand_, send_task(conn_, std::move(text)),
                                     boost::asio::use_future)
            .get();
    }

    Message next(std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
        return boost::asio::co_spawn(strand_, next_task(conn_, &buffer_, limit),
                                     boost::asio::use_future)
            .get();
    }

    // Reads until a message of `kind` arrives; other kinds are skipped.
    Message next_of(net::WsReadKind kind,
                    std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto m = next(std::max(left, std::chrono::milliseconds{1}));
            if (m.kind == kind || m.kind == net::WsReadKind::Error
                || m.kind == net::WsReadKind::Closed) {
                return m;
            }
        }
    }

    // Sends a close frame without a status code and waits for the answer.
    void close() {
        if (conn_) {
            boost::asio::co_spawn(strand_, close_task(conn_), boost::asio::use_future).get();
        }
    }

    void abort() {
        if (conn_) {
            boost::asio::co_spawn(
                strand_,
                [](std::shared_ptr<net::WsConnection> c) -> boost::asio::awaitable<void> {
                    c->abort();
                    co_return;
                }(conn_),
                boost::asio::use_future)
                .get();
        }
    }

private:
    // Wrapped in an optional: a future needs a default-constructible value.
    static boost::asio::awaitable<std::optional<Result<std::unique_ptr<net::WsConnection>>>>
    connect_task(std::string url) {
        auto target = relay::parse_ws_url(url);
        if (!target) {
            co_return std::move(target).error();
        }
        co_return co_await net::ws_connect(std::move(*target));
    }

    static boost::asio::awaitable<Result<void>> send_task(std::shared_ptr<net::WsConnection> c,
                                                          std::string text) {
        co_return co_await c->write_text(std::move(text));
    }

    static boost::asio::awaitable<void> close_task(std::shared_ptr<net::WsConnection> c) {
        co_await c->close();
    }

    static boost::asio::awaitable<Message> next_task(std::shared_ptr<net::WsConnection> c,
                                                     boost::beast::flat_buffer* buffer,
                                                     std::chrono::milliseconds limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        buffer->clear();
        boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, limit};
        auto first =
            co_await (c->read(*buffer)
                      || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        Message m;
        if (first.index() == 1) {
            m.error = "timeout";
            co_return m;
        }
        auto read = std::get<0>(std::move(first));
        m.kind = read.kind;
        if (read.kind == net::WsReadKind::Error) {
            m.error = read.error.message();
        } else {
            m.data = boost::beast::buffers_to_string(buffer->data());
        }
        co_return m;
    }

    boost::asio::any_io_executor strand_;
    std::shared_ptr<net::WsConnection> conn_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace bookglass::simtest
