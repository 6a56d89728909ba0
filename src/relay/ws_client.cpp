#include "relay/ws_client.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/ws_connect.hpp"

namespace bookglass::ws_client {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::ws_client");
    return instance;
}

// Every coroutine call below is built in a named local and then awaited: g++ 12 destroys some
// temporaries written inside a co_await expression twice (see net/channel.hpp), and the
// arguments of a coroutine call are such temporaries.

// Frames waiting for the feed loop. Small: the depth channel behind it is the real buffer, and
// a full queue stops the reader, which is how back-pressure reaches the socket.
constexpr std::size_t frame_queue_capacity = 64;

// One frame as the reader task hands it over. Binary frames are decoded by the reader already,
// so the feed loop only tracks, dispatches and logs.
struct Frame {
    bool stop = false;  // from the stop watcher, not the relay
    net::WsReadKind kind = net::WsReadKind::Error;
    std::string text;                            // Text
    std::optional<Result<L2Envelope>> envelope;  // Binary
    Error error;                                 // Error
};

// Reads frames until the connection ends, handing each over in order. Reads run in their own
// task so that the feed loop can give up a quiet round, or stop, without cancelling a WebSocket
// read, which would leave the stream unusable.
// The feed loop learns that the reader is gone only from its last frame (the stop watcher keeps
// the channel open), so even an exception here ends in an Error frame.
asio::awaitable<void> read_frames(std::shared_ptr<net::WsConnection> conn,
                                  net::Sender<Frame> frames) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        net::WsRead read;
        try {
            read = co_await conn->read(buffer);
        } catch (const std::exception& e) {
            read.kind = net::WsReadKind::Error;
            read.error = Error{e.what()};
        }
        Frame frame;
        frame.kind = read.kind;
        switch (read.kind) {
            case net::WsReadKind::Text:
                frame.text = boost::beast::buffers_to_string(buffer.data());
                break;
            case net::WsReadKind::Binary: {
                const auto bytes = buffer.cdata();
                frame.envelope = decode_l2_envelope(
                    {static_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
                break;
            }
            case net::WsReadKind::Closed:
                break;
            case net::WsReadKind::Error:
                frame.error = std::move(read.error);
                break;
        }
        const bool ended =
            read.kind == net::WsReadKind::Closed || read.kind == net::WsReadKind::Error;
        auto handing_over = frames.send(std::move(frame));
        if (!co_await std::move(handing_over) || ended) {
            co_return;
        }
    }
}

struct Feed {
    std::string logged_url;  // as given, without any api_key parameter
    std::string connect_url;
    std::string symbol;
    bool luld_enabled = false;
    net::WatchReceiver shutdown;
    Flag connected;
    RelayFeedSenders senders;
    detail::Timings timings;
};

// The runner only ever sets true; a runner that has gone without saying so counts as stop too.
bool stop_requested(const net::WatchReceiver& shutdown) {
    return shutdown.borrow() || !shutdown.has_sender();
}

// Completes once stopping is asked for; safe on one side of `||`.
asio::awaitable<void> wait_for_stop(net::WatchReceiver shutdown) {
    for (;;) {
        if (stop_requested(shutdown)) {
            co_return;
        }
        const bool changed = co_await shutdown.changed();
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none || !changed) {
            co_return;
        }
    }
}

// Waits `delay`; true when stopping was asked for first.
asio::awaitable<bool> sleep_unless_stopped(net::WatchReceiver shutdown,
                                           asio::steady_timer& timer,
                                           std::chrono::steady_clock::duration delay) {
    if (stop_requested(shutdown)) {
        co_return true;
    }
    timer.expires_after(delay);
    auto stop = wait_for_stop(std::move(shutdown));
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = std::move(stop) || std::move(sleep);
    const auto woke = co_await std::move(first);
    co_return woke.index() == 0;
}

// Hands the feed loop a stop frame once stopping is asked for, and ends when cancelled. One
// watcher per connection: racing every frame wait against the stop signal (and a round timer)
// cost two tasks and a timer re-arm per frame, most of the client's CPU under load.
asio::awaitable<void> forward_stop(net::WatchReceiver shutdown, net::Sender<Frame> frames) {
    auto waiting = wait_for_stop(std::move(shutdown));
    co_await std::move(waiting);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return;
    }
    Frame frame;
    frame.stop = true;
    auto handing_over = frames.send(std::move(frame));
    (void)co_await std::move(handing_over);
}

enum class End {
    Disconnected,     // closed by the relay, end of stream or a receive error: reconnect
    SubscribeFailed,  // a request could not be sent: wait, then start over without the line
    Finished,         // stop asked for, or a receiver gone: the task ends
};

// What one frame means. Returns the end of the connection, if it is one.
asio::awaitable<std::optional<End>> handle_frame(Frame frame,
                                                 net::WsConnection& conn,
                                                 Feed& feed,
                                                 std::uint64_t& last_seq) {
    switch (frame.kind) {
        case net::WsReadKind::Binary: {
            auto& envelope = *frame.envelope;
            if (!envelope) {
                logger()->debug("Failed to decode msgpack L2 message: {}",
                                envelope.error().message());
                co_return std::nullopt;
            }
            track_sequence(envelope->seq, last_seq, *logger(), "L2");
            auto dispatch = dispatch_l2_message(std::move(envelope->message), feed.senders);
            if (co_await std::move(dispatch)) {
                logger()->debug("Receiver dropped, closing WS");
                co_await conn.close();
                co_return End::Finished;
            }
            co_return std::nullopt;
        }
        case net::WsReadKind::Text:
            switch (classify_relay_text(frame.text)) {
                case RelayText::Ping: {
                    // A failed write shows up as a failed read right after.
                    const auto pong = ws_pong_request();
                    (void)co_await conn.write_text(pong);
                    break;
                }
                case RelayText::Status:
                    logger()->debug("L2 WS status message: {}", frame.text);
                    break;
                case RelayText::Unknown:
                    logger()->debug("L2 WS unknown text message: {}", frame.text);
                    break;
                case RelayText::Invalid:
                    break;
            }
            co_return std::nullopt;
        case net::WsReadKind::Closed:
            co_return End::Disconnected;
        case net::WsReadKind::Error:
            logger()->error("L2 WS error: {}", frame.error.one_line());
            co_return End::Disconnected;
    }
    co_return std::nullopt;
}

// One established connection: subscribe, then receive until it ends.
asio::awaitable<End> serve_connection(std::shared_ptr<net::WsConnection> conn, Feed& feed) {
    const auto subscribe = ws_subscribe_request(feed.symbol);
    if (auto sent = co_await conn->write_text(subscribe); !sent) {
        logger()->warn("L2 WS subscribe send failed: {}", sent.error().one_line());
        co_return End::SubscribeFailed;
    }
    if (feed.luld_enabled) {
        const auto subscribe_luld = ws_subscribe_luld_request(feed.symbol);
        if (auto sent = co_await conn->write_text(subscribe_luld); !sent) {
            logger()->warn("L2 WS LULD subscribe send failed: {}", sent.error().one_line());
            co_return End::SubscribeFailed;
        }
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("{} WS connected, subscribed to {}{}", "L2", feed.symbol,
                   feed.luld_enabled ? " (with LULD)" : "");
    // Per connection: a new relay connection numbers its messages afresh.
    std::uint64_t last_seq = 0;

    auto ex = co_await asio::this_coro::executor;
    auto [frames_tx, frames] = net::make_channel<Frame>(frame_queue_capacity);
    auto stop_tx = frames_tx;
    net::spawn_logged(ex, read_frames(conn, std::move(frames_tx)), "ws_client reader");
    // The watcher must not outlive this connection; the signal is shared with its completion
    // handler because a cancelled wait still touches its slot after this frame is gone.
    auto watcher_cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, forward_stop(feed.shutdown, std::move(stop_tx)),
                   asio::bind_cancellation_slot(watcher_cancel->slot(),
                                                [watcher_cancel](std::exception_ptr) {}));

    struct CancelOnExit {
        std::shared_ptr<asio::cancellation_signal> signal;

        ~CancelOnExit() { signal->emit(asio::cancellation_type::terminal); }
    } cancel_watcher{watcher_cancel};

    for (;;) {
        // Stopping outranks any frame already queued.
        if (stop_requested(feed.shutdown)) {
            logger()->info("L2 WS task: shutdown signal for {}, closing", feed.symbol);
            co_await conn->close();
            co_return End::Finished;
        }
        // A quiet connection is simply waited on: silence is not an error and never reconnects.
        auto receiving = frames.recv();
        auto frame = co_await std::move(receiving);
        if (!frame) {
            co_return End::Disconnected;  // reader and watcher both gone
        }
        if (frame->stop) {
            continue;  // taken at the top
        }
        auto handling = handle_frame(std::move(*frame), *conn, feed, last_seq);
        if (const auto end = co_await std::move(handling)) {
            co_return *end;
        }
    }
}

// The key goes into the URL as it is, and so into the HTTP request line. A space or a control
// character there is invalid HTTP at best and injects a header at worst (CR LF), so such a URL
// is refused like an unreachable relay instead of being sent.
asio::awaitable<Result<std::unique_ptr<net::WsConnection>>> open_connection(
    std::string url, net::WsConnectOptions options) {
    const bool sendable =
        std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
    if (!sendable) {
        co_return Error{"The connection URL holds a space or a control character"};
    }
    auto connecting = net::ws_connect(std::move(url), options);
    co_return co_await std::move(connecting);
}

asio::awaitable<void> run_feed(Feed feed) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    const net::WsConnectOptions options{.handshake_timeout = feed.timings.handshake_timeout};
    for (;;) {
        if (feed.shutdown.borrow()) {
            logger()->info("L2 WS task: shutdown before connect for {}", feed.symbol);
            co_return;
        }
        auto stop = wait_for_stop(feed.shutdown);
        auto connect = open_connection(feed.connect_url, options);
        auto first = std::move(stop) || std::move(connect);
        auto attempt = co_await std::move(first);
        if (attempt.index() == 0) {
            logger()->info("L2 WS task: shutdown during connect for {}", feed.symbol);
            co_return;
        }
        auto& opened = std::get<1>(attempt);
        if (!opened) {
            logger()->warn("L2 WS connect failed ({}): {}", feed.logged_url,
                           opened.error().one_line());
        } else {
            std::shared_ptr<net::WsConnection> conn{std::move(*opened)};
            auto serving = serve_connection(conn, feed);
            const auto end = co_await std::move(serving);
            // The reader task may still hold the connection; closing the socket ends its read.
            conn->abort();
            if (end == End::Finished) {
                co_return;
            }
            if (end == End::SubscribeFailed) {
                auto pause = sleep_unless_stopped(feed.shutdown, timer, feed.timings.retry_delay);
                if (co_await std::move(pause)) {
                    co_return;
                }
                continue;
            }
        }
        feed.connected->store(false, std::memory_order_relaxed);
        logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", feed.symbol);
        auto pause = sleep_unless_stopped(feed.shutdown, timer, feed.timings.retry_delay);
        if (co_await std::move(pause)) {
            co_return;
        }
    }
}

}  // namespace

std::string connection_url(std::string_view url, const std::optional<std::string>& api_key) {
    return api_key ? net::with_api_key(url, *api_key) : std::string{url};
}

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown) {
    return detail::subscribe(ex, std::move(url), std::move(symbol), std::move(api_key),
                             luld_enabled, std::move(shutdown), detail::Timings{});
}

namespace detail {

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown,
                           Timings timings) {
    auto [senders, handles] = make_relay_feed();
    Feed feed{
        .logged_url = log::redact_url(url),
        .connect_url = connection_url(url, api_key),
        .symbol = std::move(symbol),
        .luld_enabled = luld_enabled,
        .shutdown = std::move(shutdown),
        .connected = handles.connected,
        .senders = std::move(senders),
        .timings = timings,
    };
    // One strand: the feed loop and its reader task share the connection.
    net::spawn_logged(asio::make_strand(ex), run_feed(std::move(feed)), "ws_client feed");
    return std::move(handles);
}

}  // namespace detail

}  // namespace bookglass::ws_client
