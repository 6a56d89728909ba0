#include "relay/ws_client.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/ws_connect.hpp"
#include "relay/book_sync.hpp"
#include "relay/feed_loop.hpp"
#include "relay/ws_feed.hpp"

namespace bookglass::relay {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::ws_client");
    return instance;
}

// The race and the feed loop's call (a closure among its arguments) are built in named locals
// and then awaited: g++ 12 destroys a closure temporary inside a co_await expression twice (see
// net/watch.cpp), and a race of temporary awaitables is kept out of it too.

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Feed {
    std::string logged_url;  // as given, without any api_key parameter
    std::string connect_url;
    std::string symbol;
    bool luld_enabled = false;
    Flag luld_switch;  // when given, decides instead of luld_enabled
    StopSignal stop;
    Flag connected;
    RelayFeedSenders senders;
    detail::WsTimings timings;
    BookSync book;
    record::FeedTapPtr tap;
};

// TCP delivers in order: a hole in the numbers never fills, so it is a gap at once.
constexpr Sequencer::Window in_order{
    .max_held = 0, .max_wait = {}, .start_max_held = 0, .start_max_wait = {}};

// What a message that is not an envelope means: a text, or the end of the connection. Returns
// the end of the connection, if it is one.
asio::awaitable<std::optional<AttemptEnd>> handle_other(const net::WsRead& read,
                                                        std::string_view payload,
                                                        net::WsConnection& conn) {
    if (read.kind == net::WsReadKind::Text) {
        switch (classify_relay_text(payload)) {
            case RelayText::Ping: {
                // A failed write shows up as a failed read right after.
                const auto pong = ws_pong_request();
                (void)co_await conn.write_text(pong);
                break;
            }
            case RelayText::Status:
                logger()->debug("L2 WS status message: {}", payload);
                break;
            case RelayText::Unknown:
                logger()->debug("L2 WS unknown text message: {}", payload);
                break;
            case RelayText::Invalid:
                break;
        }
        co_return std::nullopt;
    }
    co_return connection_end(read, *logger(), "L2");
}

// The connection ends after an envelope: its receiver is gone, or a gap asks for a fresh book.
asio::awaitable<AttemptEnd> end_after_envelope(bool receiver_gone,
                                               Clock::time_point now,
                                               net::WsConnection& conn,
                                               Feed& feed) {
    if (receiver_gone) {
        logger()->debug("Receiver dropped, closing WS");
        co_await conn.close();
        co_return AttemptEnd::Finished;
    }
    feed.book.resyncing(now, false);
    co_await conn.close(std::chrono::seconds{1}, "resync");
    co_return AttemptEnd::Resync;
}

// A read the connection's watch interrupted: a resync asked for, silence, or stop.
asio::awaitable<AttemptEnd> end_on_watch(const ConnectionWatch& watch,
                                         net::WsConnection& conn,
                                         Feed& feed) {
    if (watch.resync()) {
        feed.book.resyncing(Clock::now(), true);
        co_await conn.close(std::chrono::seconds{1}, "resync");
        co_return AttemptEnd::Resync;
    }
    if (watch.silent()) {
        logger()->warn(
            "L2 WS connection for {} silent for {:g}s (no data, no pong), "
            "treating it as lost",
            feed.symbol, seconds(feed.timings.ping_after + feed.timings.lost_after));
        co_return AttemptEnd::Lost;
    }
    logger()->info("L2 WS task: shutdown signal for {}, closing", feed.symbol);
    co_await conn.close();
    co_return AttemptEnd::Finished;
}

// Subscribes on a new connection. Yields whether LULD was asked for too, or the attempt's end
// when a request could not be sent.
asio::awaitable<std::variant<bool, AttemptEnd>> subscribe_on(net::WsConnection& conn, Feed& feed) {
    const auto subscribe = ws_subscribe_request(feed.symbol);
    if (auto sent = co_await conn.write_text(subscribe); !sent) {
        logger()->warn("L2 WS subscribe send failed: {}", sent.error().one_line());
        co_return AttemptEnd::RetryQuiet;
    }
    const bool with_luld =
        feed.luld_switch ? feed.luld_switch->load(std::memory_order_relaxed) : feed.luld_enabled;
    if (with_luld) {
        const auto subscribe_luld = ws_subscribe_luld_request(feed.symbol);
        if (auto sent = co_await conn.write_text(subscribe_luld); !sent) {
            logger()->warn("L2 WS LULD subscribe send failed: {}", sent.error().one_line());
            co_return AttemptEnd::RetryQuiet;
        }
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("{} WS connected, subscribed to {}{}", "L2", feed.symbol,
                   with_luld ? " (with LULD)" : "");
    co_return with_luld;
}

// The LULD request for a connection subscribed without it, once the switch is turned on.
std::optional<LateRequest> late_luld(net::WsConnection& conn, Feed& feed, bool with_luld) {
    if (!feed.luld_switch || with_luld) {
        return std::nullopt;
    }
    return LateRequest{
        .wanted = [flag = feed.luld_switch] { return flag->load(std::memory_order_relaxed); },
        // A failed write shows up as a failed read; the connection ends there.
        .send = [&conn, &feed]() -> asio::awaitable<void> {
            const auto request = ws_subscribe_luld_request(feed.symbol);
            if (auto sent = co_await conn.write_text(request); !sent) {
                logger()->warn("L2 WS LULD subscribe send failed: {}", sent.error().one_line());
                co_return;
            }
            logger()->info("L2 WS: LULD switched on, subscribed to LULD for {}", feed.symbol);
        },
        .poll = feed.timings.luld_poll,
    };
}

// One established connection: subscribe, then receive until it ends. The reads, the decoding
// and the dispatch all run here, on the feed's worker, one message after another: after each
// read, the messages already received come in a row, each without a wait or a coroutine frame
// unless it needs one. A quiet connection is simply waited on: silence is not an error and
// never reconnects.
asio::awaitable<AttemptEnd> serve_connection(net::WsConnection& conn, Feed& feed) {
    const auto subscribed = co_await subscribe_on(conn, feed);
    if (const auto* end = std::get_if<AttemptEnd>(&subscribed)) {
        co_return *end;
    }
    const bool with_luld = std::get<bool>(subscribed);
    // Per connection: a new relay connection numbers its messages afresh and starts a new book.
    feed.book.begin_connection();

    // Built from named locals: g++ 12 mishandles temporaries in an expression that also holds
    // a co_await (see net/channel.hpp).
    const auto ex = co_await asio::this_coro::executor;
    auto liveness = ws_liveness(conn, feed.timings.ping_after, feed.timings.lost_after);
    auto interrupt = [&conn] {
        conn.interrupt();
    };
    const ConnectionWatch watch{ex,
                                feed.stop,
                                std::move(interrupt),
                                std::move(liveness),
                                late_luld(conn, feed, with_luld),
                                feed.book.resync_watch()};
    EnvelopeReader reader{feed.book, feed.senders, *logger(), record::next_connection(feed.tap)};
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto read = co_await conn.read(buffer);
        if (read.kind == net::WsReadKind::Interrupted) {
            co_return co_await end_on_watch(watch, conn, feed);
        }
        for (;;) {
            const auto data = buffer.cdata();
            const std::span bytes{static_cast<const std::uint8_t*>(data.data()), data.size()};
            if (read.kind == net::WsReadKind::Binary) {
                const auto now = Clock::now();
                bool receiver_gone = false;
                if (reader.take(bytes, now, Carrier::WebSocket)) {
                    receiver_gone = co_await reader.finish();
                }
                if (receiver_gone || feed.book.gap_wants_resync(now, StaleReason::Gap)) {
                    co_return co_await end_after_envelope(receiver_gone, now, conn, feed);
                }
            } else {
                const std::string_view payload{reinterpret_cast<const char*>(bytes.data()),
                                               bytes.size()};
                if (const auto end = co_await handle_other(read, payload, conn)) {
                    co_return *end;
                }
            }
            buffer.clear();
            const auto next = conn.try_read(buffer);
            if (!next) {
                break;
            }
            read = net::WsRead{.kind = *next, .error = {}};
        }
    }
}

asio::awaitable<AttemptEnd> attempt(Feed& feed) {
    net::WsConnectOptions options{.handshake_timeout = feed.timings.handshake_timeout};
    options.read_pause = feed.timings.read_pause;
    auto stop = feed.stop.wait();
    auto connect = open_ws(feed.connect_url, options);
    auto first = std::move(stop) || std::move(connect);
    auto opened = co_await std::move(first);
    if (opened.index() == 0) {
        logger()->info("L2 WS task: shutdown during connect for {}", feed.symbol);
        co_return AttemptEnd::Finished;
    }
    auto& conn = std::get<1>(opened);
    if (!conn) {
        logger()->warn("L2 WS connect failed ({}): {}", feed.logged_url, conn.error().one_line());
        co_return AttemptEnd::Lost;
    }
    const auto end = co_await serve_connection(**conn, feed);
    (*conn)->abort();
    co_return end;
}

// g++ 12 inlines Asio's recycling coroutine-frame allocator into subscribe() and then takes
// its aligned_alloc / frame operator delete pairing for a mismatch. The pairing is Asio's own
// and correct; only this false report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> run_feed(Feed feed) {
    auto loop = relay_feed_loop(feed.stop, feed.connected, feed.timings.retry_delay, *logger(),
                                "L2 WS", "5s", feed.symbol);
    auto running = run_feed_loop(std::move(loop), [&feed] { return attempt(feed); });
    co_await std::move(running);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

RelayFeedHandles subscribe_ws(const boost::asio::any_io_executor& ex,
                              std::string url,
                              std::string symbol,
                              std::optional<std::string> api_key,
                              bool luld_enabled,
                              net::WatchReceiver shutdown,
                              Flag luld_switch,
                              net::ResyncRequests resync,
                              record::FeedTapPtr tap) {
    return detail::subscribe(ex, std::move(url), std::move(symbol), std::move(api_key),
                             luld_enabled, std::move(shutdown), detail::WsTimings{},
                             std::move(luld_switch), std::move(resync), std::move(tap));
}

namespace detail {

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown,
                           WsTimings timings,
                           Flag luld_switch,
                           net::ResyncRequests resync,
                           record::FeedTapPtr tap) {
    auto [senders, handles] = net::make_feed();
    BookSync book{handles.stale, std::move(resync), *logger(), "L2", "L2 WS", symbol, in_order};
    Feed feed{
        .logged_url = log::redact_url(url),
        .connect_url = connection_url(url, api_key),
        .symbol = std::move(symbol),
        .luld_enabled = luld_enabled,
        .luld_switch = std::move(luld_switch),
        .stop = StopSignal{std::move(shutdown)},
        .connected = handles.connected,
        .senders = std::move(senders),
        .timings = timings,
        .book = std::move(book),
        .tap = std::move(tap),
    };
    // The whole data path of this feed stays on the one worker behind `ex`.
    net::spawn_logged(ex, run_feed(std::move(feed)), "ws_client feed");
    return std::move(handles);
}

}  // namespace detail

}  // namespace bookglass::relay
