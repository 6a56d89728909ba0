// A scripted WebSocket relay on loopback, for the tests that need exact frames (sequence
// numbers across reconnects, bad envelopes, control texts, ping payloads) or a peer that never
// answers the upgrade.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/format.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass::test {

namespace ws_script {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Makes co_await return a tuple that starts with the error_code instead of throwing. The
// coroutines below are spawned detached, where an exception would vanish unseen, so each one
// checks the code and returns.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Binary, Text and Ping send `data` as their payload. Close ignores it and sends the normal close
// code.
struct Step {
    enum class Kind { Binary, Text, Ping, Close };
    Kind kind;
    std::string data;
};

using Script = std::vector<Step>;

// Copies the packed bytes, so the step does not depend on the lifetime of `p`.
inline Step binary(const Packed& p) {
    return {Step::Kind::Binary, std::string(p.bytes.begin(), p.bytes.end())};
}

inline Step text(std::string t) {
    return {Step::Kind::Text, std::move(t)};
}

// Plays one script per accepted connection (the last script again for any further ones): its
// frames in order, then it either closes with a close frame (a Close step) or reads until the
// client goes, recording texts, pong payloads and close frames. With `stall_handshake` it
// accepts TCP connections and never answers the upgrade.
class ScriptedRelay {
public:
    // `scripts` needs at least one entry unless `stall` is set, because serve() clamps its index
    // to the last one. The acceptor is already listening on return, so a client may connect before
    // accept_loop() first runs.
    ScriptedRelay(const asio::any_io_executor& ex, std::vector<Script> scripts, bool stall = false)
        : ex_(ex), state_(std::make_shared<State>()) {
        state_->scripts = std::move(scripts);
        state_->stall_handshake = stall;
        // Port 0 lets the system pick a free port, which is read back below for url(). The strand
        // keeps the accept loop and the destructor's close from touching the acceptor at the same
        // time.
        state_->acceptor = std::make_unique<tcp::acceptor>(
            asio::make_strand(ex), tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
        port_ = state_->acceptor->local_endpoint().port();
        asio::co_spawn(state_->acceptor->get_executor(), accept_loop(state_), asio::detached);
    }

    // Blocks on work posted to the executor, so another thread must still be running it;
    // destroying the relay on its only thread would deadlock.
    ~ScriptedRelay() {
        // Sockets belong to their strands: close each there, and wait until that is done.
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock{state_->mutex};
            // Taken out under the lock but run after it is released: a closer waits for a
            // connection's strand, where serve() may itself be waiting for this mutex.
            closers.swap(state_->closers);
        }
        auto state = state_;
        asio::post(state_->acceptor->get_executor(), asio::use_future([state] {
                       boost::system::error_code ignored;
                       // The pending accept completes with an error, which ends accept_loop().
                       state->acceptor->close(ignored);
                   }))
            .get();
        for (auto& close : closers) {
            close();
        }
    }

    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

private:
    // Shared by the relay and its coroutines, so a coroutine that finishes after the relay is gone
    // still has valid state. The mutex guards the closers and the recorded results; `scripts` and
    // `stall_handshake` are set before the accept loop starts and do not change afterwards.
    struct State {
        std::mutex mutex;
        std::vector<Script> scripts;
        bool stall_handshake = false;
        std::unique_ptr<tcp::acceptor> acceptor;
        std::vector<std::function<void()>> closers;
        // Counted before the handshake, while `upgrades` counts completed ones: a stalled relay
        // with one client shows 1 and 0.
        std::size_t tcp_accepted = 0;
        std::size_t upgrades = 0;
        std::vector<std::string> texts;
        std::vector<std::string> pongs;
        std::size_t close_frames = 0;
    };

    // The result is returned by value, so callers get a snapshot copied while the lock is held.
    template <typename F>
    auto locked(F f) const {
        std::lock_guard lock{state_->mutex};
        return f(*state_);
    }

public:
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/api/ws/l2", port_); }

    std::size_t tcp_accepted() const {
        return locked([](State& s) { return s.tcp_accepted; });
    }

    std::size_t upgrades() const {
        return locked([](State& s) { return s.upgrades; });
    }

    std::vector<std::string> texts() const {
        return locked([](State& s) { return s.texts; });
    }

    std::vector<std::string> pongs() const {
        return locked([](State& s) { return s.pongs; });
    }

    std::size_t close_frames() const {
        return locked([](State& s) { return s.close_frames; });
    }

private:
    // `index` numbers the accepted connections from 0 and selects the script each one plays.
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
        for (std::size_t index = 0;; ++index) {
            auto strand = asio::make_strand(state->acceptor->get_executor());
            // Binds the new socket to the connection's own strand, where serve() and the closer
            // also run.
            auto [ec, socket] = co_await state->acceptor->async_accept(strand, as_result);
            if (ec) {
                co_return;
            }
            asio::co_spawn(strand, serve(state, std::move(socket), index), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> state,
                                       tcp::socket socket,
                                       std::size_t index) {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
        {
            std::lock_guard lock{state->mutex};
            ++state->tcp_accepted;
            // A weak pointer, because the closers stay in the state until the relay is destroyed;
            // a shared one would keep the socket open after serve() returned.
            state->closers.push_back([weak = std::weak_ptr(ws), ex = ws->get_executor()] {
                asio::post(ex, asio::use_future([weak] {
                               if (auto w = weak.lock()) {
                                   boost::system::error_code ignored;
                                   beast::get_lowest_layer(*w).socket().close(ignored);
                               }
                           }))
                    .get();
            });
        }
        beast::flat_buffer buffer;
        if (state->stall_handshake) {
            // Reads below the WebSocket layer, so nothing parses the request. The bytes are never
            // committed, so each read reuses the same space and the buffer does not grow.
            auto [ec, n] = co_await beast::get_lowest_layer(*ws).async_read_some(
                buffer.prepare(4096), as_result);
            (void)n;
            // Whatever arrived is never answered; hold the connection until the client goes.
            while (!ec) {
                std::tie(ec, n) = co_await beast::get_lowest_layer(*ws).async_read_some(
                    buffer.prepare(4096), as_result);
            }
            co_return;
        }
        // Beast calls this from within a read, so pongs that arrive while the script is still
        // being written are recorded once the read loop below runs.
        ws->control_callback([state](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                std::lock_guard lock{state->mutex};
                state->pongs.emplace_back(payload.data(), payload.size());
            }
        });
        auto [aec] = co_await ws->async_accept(as_result);
        if (aec) {
            co_return;
        }
        const Script* script = nullptr;
        {
            std::lock_guard lock{state->mutex};
            ++state->upgrades;
            // With two scripts, connections 0, 1 and 2 play scripts 0, 1 and 1. The pointer may be
            // used after the lock is released because the scripts stay unchanged and `state` keeps
            // them alive.
            script = &state->scripts[std::min(index, state->scripts.size() - 1)];
        }
        for (const auto& step : *script) {
            boost::system::error_code ec;
            switch (step.kind) {
                case Step::Kind::Binary:
                case Step::Kind::Text: {
                    ws->binary(step.kind == Step::Kind::Binary);
                    auto [wec, n] = co_await ws->async_write(
                        asio::buffer(step.data.data(), step.data.size()), as_result);
                    (void)n;
                    ec = wec;
                    break;
                }
                // A ping payload is limited to 125 bytes by the protocol, and ping_data holds no
                // more.
                case Step::Kind::Ping: {
                    // Named, not a temporary inside co_await (see net/channel.hpp on g++ 12).
                    const websocket::ping_data payload{step.data.data(), step.data.size()};
                    auto [pec] = co_await ws->async_ping(payload, as_result);
                    ec = pec;
                    break;
                }
                case Step::Kind::Close: {
                    const websocket::close_reason normal{websocket::close_code::normal};
                    // Also waits for the client's close frame. Returning here skips any later
                    // steps and the read loop, so this closing handshake does not add to
                    // `close_frames`.
                    auto [cec] = co_await ws->async_close(normal, as_result);
                    (void)cec;
                    co_return;
                }
            }
            if (ec) {
                co_return;
            }
        }
        for (;;) {
            // async_read appends, so without this each text would be recorded with the earlier
            // messages in front of it.
            buffer.clear();
            auto [ec, n] = co_await ws->async_read(buffer, as_result);
            (void)n;
            // Locked only after the read has completed, so the mutex is not held while the
            // coroutine is suspended.
            std::lock_guard lock{state->mutex};
            // Reported when the client's close frame was received; a connection that merely drops
            // gives another error and is not counted.
            if (ec == websocket::error::closed) {
                ++state->close_frames;
            }
            if (ec) {
                co_return;
            }
            if (ws->got_text()) {
                state->texts.push_back(beast::buffers_to_string(buffer.data()));
            }
        }
    }

    asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// Only `seq` and `price` vary, so envelopes 1 and 3 sent in a row differ just by the gap in their
// numbers. Wrap the result in binary() to make it a step.
inline Packed depth_envelope(std::uint64_t seq, double price = 100.0) {
    return map({{"seq", u64(seq)},
                {"type", str("depth")},
                {"symbol", str("AAPL")},
                {"position", u64(0)},
                {"operation", u64(0)},
                {"side", str("bid")},
                {"price", f64(price)},
                {"size", u64(100)},
                {"exchange", str("NSDQ")}});
}

}  // namespace ws_script

using ws_script::binary;
using ws_script::depth_envelope;
using ws_script::Script;
using ws_script::ScriptedRelay;
using ws_script::Step;
using ws_script::text;

}  // namespace bookglass::test
