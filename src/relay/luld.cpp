#include "relay/luld.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/ws_connect.hpp"

namespace bookglass::luld {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::luld");
    return instance;
}

double number_or_zero(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return 0.0;
    }
    return it->get<double>();
}

// One frame from the connection's reader task. Text carries its payload.
struct Frame {
    net::WsReadKind kind = net::WsReadKind::Error;
    std::string text;
    Error error;
};

// Reads frames until the connection ends and hands them over one by one. Running the reads in
// their own task lets the feed wait a bounded second for a frame without cancelling a
// WebSocket read, which would leave the stream unusable.
asio::awaitable<void> read_frames(std::shared_ptr<net::WsConnection> conn,
                                  net::Sender<Frame> frames) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto read = co_await conn->read(buffer);
        Frame frame{read.kind, {}, std::move(read.error)};
        if (read.kind == net::WsReadKind::Text) {
            frame.text = boost::beast::buffers_to_string(buffer.data());
        }
        const bool ended =
            read.kind == net::WsReadKind::Closed || read.kind == net::WsReadKind::Error;
        if (!co_await frames.send(std::move(frame)) || ended) {
            co_return;
        }
    }
}

enum class Outcome {
    SubscribeFailed,  // wait, then start over
    Ended,            // closed by either side, switched off, or a receive error
    ReceiverGone,     // nobody wants bands any more: the task ends
};

struct Feed {
    std::string url;  // as given, for the log (without any key)
    std::string connect_url;
    std::string symbol;
    Flag connected;
    Flag enabled;
    net::Sender<LuldUpdate> bands;
    detail::Timings timings;
};

asio::awaitable<void> wait_for(asio::steady_timer& timer, std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits at most `limit` for the next frame: empty on a quiet `limit`, an empty frame when the
// reader has gone. Not `recv() || timer`: that operator drops the loser's result, so a frame
// arriving in the instant the timer fires would be lost; here both results are looked at.
asio::awaitable<std::optional<std::optional<Frame>>> next_frame(
    net::Receiver<Frame>& frames,
    asio::steady_timer& timer,
    std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    auto ex = co_await asio::this_coro::executor;
    // Built as named locals: g++ 12 mishandles temporaries written inside a co_await expression
    // (see net/channel.hpp), and these hold closures.
    auto receive = asio::co_spawn(ex, frames.recv(), asio::deferred);
    auto expire = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(expire));
    auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, escaped, frame, timer_ec] = co_await std::move(first);
    (void)timer_ec;
    if (escaped) {
        std::rethrow_exception(escaped);
    }
    if (frame || order[0] == 0) {
        co_return std::optional<std::optional<Frame>>{std::move(frame)};
    }
    co_return std::nullopt;
}

asio::awaitable<Outcome> serve_connection(std::shared_ptr<net::WsConnection> conn, Feed& feed) {
    auto request = subscribe_request(feed.symbol);
    if (auto sent = co_await conn->write_text(std::move(request)); !sent) {
        logger()->warn("LULD WS subscribe send failed: {}", sent.error().one_line());
        conn->abort();
        co_return Outcome::SubscribeFailed;
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("LULD WS connected, subscribed to {}", feed.symbol);

    auto ex = co_await asio::this_coro::executor;
    auto [frames_tx, frames] = net::make_channel<Frame>(4);
    net::spawn_logged(ex, read_frames(conn, std::move(frames_tx)), "luld reader");
    asio::steady_timer round{ex};

    auto outcome = Outcome::Ended;
    for (bool open = true; open;) {
        if (!feed.enabled->load(std::memory_order_relaxed)) {
            co_await conn->close();
            break;
        }
        if (feed.bands.is_closed()) {
            logger()->debug("LULD receiver dropped");
            co_await conn->close();
            outcome = Outcome::ReceiverGone;
            break;
        }
        auto next = co_await next_frame(frames, round, feed.timings.receive_round);
        if (!next) {
            continue;  // a quiet second: look at the switches again
        }
        auto& frame = *next;
        if (!frame) {
            break;
        }
        switch (frame->kind) {
            case net::WsReadKind::Text: {
                auto message = parse_message(frame->text);
                if (auto* band = std::get_if<LuldUpdate>(&message)) {
                    if (!co_await feed.bands.send(*band)) {
                        logger()->debug("LULD receiver dropped");
                        co_await conn->close();
                        outcome = Outcome::ReceiverGone;
                        open = false;
                    }
                } else if (std::holds_alternative<Ping>(message)) {
                    // A failed write shows up as a failed read right after; nothing to do here.
                    std::string pong{pong_request};
                    (void)co_await conn->write_text(std::move(pong));
                }
                break;
            }
            case net::WsReadKind::Binary:
                break;
            case net::WsReadKind::Closed:
                open = false;
                break;
            case net::WsReadKind::Error:
                logger()->error("LULD WS error: {}", frame->error.one_line());
                open = false;
                break;
        }
    }
    // The reader holds the connection; let it see the socket close and finish before the
    // connection is released.
    conn->abort();
    while (co_await frames.recv()) {
    }
    co_return outcome;
}

asio::awaitable<void> run_feed(Feed feed) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (;;) {
        if (feed.bands.is_closed()) {
            // Without this the task would linger, connecting and reconnecting for a runner that
            // has gone, until a band arrived to tell it so.
            logger()->debug("LULD receiver dropped");
            break;
        }
        if (!feed.enabled->load(std::memory_order_relaxed)) {
            feed.connected->store(false, std::memory_order_relaxed);
            co_await wait_for(timer, feed.timings.disabled_poll_interval);
            continue;
        }
        net::WsConnectOptions options;
        options.handshake_timeout = feed.timings.handshake_timeout;
        auto conn = co_await net::ws_connect(feed.connect_url, options);
        if (!conn) {
            logger()->warn("LULD WS connect failed ({}): {}", feed.url, conn.error().one_line());
        } else {
            std::shared_ptr<net::WsConnection> shared = std::move(*conn);
            const auto outcome = co_await serve_connection(std::move(shared), feed);
            if (outcome == Outcome::ReceiverGone) {
                break;
            }
            if (outcome == Outcome::SubscribeFailed) {
                co_await wait_for(timer, feed.timings.reconnect_delay);
                continue;
            }
        }
        feed.connected->store(false, std::memory_order_relaxed);
        if (!feed.enabled->load(std::memory_order_relaxed)) {
            continue;
        }
        logger()->info("LULD WS disconnected, reconnecting in 5s...");
        co_await wait_for(timer, feed.timings.reconnect_delay);
    }
    feed.connected->store(false, std::memory_order_relaxed);
}

}  // namespace

std::string derive_luld_ws_url(std::string_view relay_url) {
    constexpr std::string_view l2_path = "/api/ws/l2";
    if (relay_url.ends_with(l2_path)) {
        return std::string{relay_url.substr(0, relay_url.size() - l2_path.size())} + "/api/ws/luld";
    }
    if (relay_url.ends_with("/l2")) {
        return std::string{relay_url.substr(0, relay_url.size() - 2)} + "luld";
    }
    auto base = relay_url;
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    return std::string{base} + "/api/ws/luld";
}

std::string subscribe_request(std::string_view symbol) {
    // Keys of a json object are kept sorted, which is exactly the order the relay expects.
    return json{{"action", "subscribe"}, {"symbol", symbol}}.dump();
}

Message parse_message(std::string_view text) {
    const auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Ignored{};
    }
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) {
        return Ignored{};
    }
    const auto& tag = type->get_ref<const std::string&>();
    if (tag == "Ping") {
        return Ping{};
    }
    if (tag != "Luld") {
        return Ignored{};
    }
    const auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) {
        return Ignored{};
    }
    return LuldUpdate{number_or_zero(*data, "limit_up"), number_or_zero(*data, "limit_down")};
}

net::Receiver<LuldUpdate> subscribe(const boost::asio::any_io_executor& ex,
                                    std::string url,
                                    std::string symbol,
                                    Flag connected,
                                    Flag enabled,
                                    std::optional<std::string> api_key) {
    return detail::subscribe(ex, std::move(url), std::move(symbol), std::move(connected),
                             std::move(enabled), std::move(api_key), detail::Timings{});
}

net::Receiver<LuldUpdate> detail::subscribe(const boost::asio::any_io_executor& ex,
                                            std::string url,
                                            std::string symbol,
                                            Flag connected,
                                            Flag enabled,
                                            std::optional<std::string> api_key,
                                            Timings timings) {
    auto [tx, rx] = net::make_channel<LuldUpdate>(luld_channel_capacity);
    auto connect_url = api_key ? net::with_api_key(url, *api_key) : url;
    Feed feed{log::redact_url(url),
              std::move(connect_url),
              std::move(symbol),
              std::move(connected),
              std::move(enabled),
              std::move(tx),
              timings};
    // One strand: the feed and its reader task share the connection.
    net::spawn_logged(asio::make_strand(ex), run_feed(std::move(feed)), "luld feed");
    return std::move(rx);
}

}  // namespace bookglass::luld
