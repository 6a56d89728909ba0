#include "relay/ws_client.hpp"

#include <memory>
#include <utility>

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

// Every coroutine call below is built in a named local and then awaited: g++ 12 destroys some
// temporaries written inside a co_await expression twice (see net/channel.hpp), and the
// arguments of a coroutine call are such temporaries.

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Feed {
    std::string logged_url;  // as given, without any api_key parameter
    std::string connect_url;
    std::string symbol;
    bool luld_enabled = false;
    Flag luld_switch;  // when given, decides instead of luld_enabled
    relay::StopSignal stop;
    Flag connected;
    RelayFeedSenders senders;
    detail::WsTimings timings;
    relay::BookSync book;
};

// TCP delivers in order: a hole in the numbers never fills, so it is a gap at once.
constexpr relay::Sequencer::Window in_order{
    .max_held = 0, .max_wait = {}, .start_max_held = 0, .start_max_wait = {}};

// What one message means. Returns the end of the connection, if it is one.
asio::awaitable<std::optional<relay::AttemptEnd>> handle_message(net::WsRead& read,
                                                                 std::string_view payload,
                                                                 net::WsConnection& conn,
                                                                 Feed& feed,
                                                                 EnvelopeReader& reader) {
    switch (read.kind) {
        case net::WsReadKind::Binary: {
            const auto now = Clock::now();
            bool receiver_gone = false;
            const std::span bytes{reinterpret_cast<const std::uint8_t*>(payload.data()),
                                  payload.size()};
            if (reader.take(bytes, now, Carrier::WebSocket)) {
                auto finishing = reader.finish();
                receiver_gone = co_await std::move(finishing);
            }
            if (receiver_gone) {
                logger()->debug("Receiver dropped, closing WS");
                co_await conn.close();
                co_return relay::AttemptEnd::Finished;
            }
            if (feed.book.gap_wants_resync(now, StaleReason::Gap)) {
                feed.book.resyncing(now, false);
                co_await conn.close(std::chrono::seconds{1}, "resync");
                co_return relay::AttemptEnd::Resync;
            }
            co_return std::nullopt;
        }
        case net::WsReadKind::Text:
            switch (relay::classify_relay_text(payload)) {
                case relay::RelayText::Ping: {
                    // A failed write shows up as a failed read right after.
                    const auto pong = relay::ws_pong_request();
                    (void)co_await conn.write_text(pong);
                    break;
                }
                case relay::RelayText::Status:
                    logger()->debug("L2 WS status message: {}", payload);
                    break;
                case relay::RelayText::Unknown:
                    logger()->debug("L2 WS unknown text message: {}", payload);
                    break;
                case relay::RelayText::Invalid:
                    break;
            }
            co_return std::nullopt;
        case net::WsReadKind::Interrupted:  // taken by serve_connection before it gets here
        case net::WsReadKind::Closed:
        case net::WsReadKind::Error:
            break;
    }
    co_return relay::connection_end(read, *logger(), "L2");
}

// One established connection: subscribe, then receive until it ends. The reads, the decoding
// and the dispatch all run here, on the feed's worker, one message after another; a quiet
// connection is simply waited on: silence is not an error and never reconnects.
asio::awaitable<relay::AttemptEnd> serve_connection(net::WsConnection& conn, Feed& feed) {
    const auto subscribe = relay::ws_subscribe_request(feed.symbol);
    if (auto sent = co_await conn.write_text(subscribe); !sent) {
        logger()->warn("L2 WS subscribe send failed: {}", sent.error().one_line());
        co_return relay::AttemptEnd::RetryQuiet;
    }
    const bool with_luld =
        feed.luld_switch ? feed.luld_switch->load(std::memory_order_relaxed) : feed.luld_enabled;
    if (with_luld) {
        const auto subscribe_luld = relay::ws_subscribe_luld_request(feed.symbol);
        if (auto sent = co_await conn.write_text(subscribe_luld); !sent) {
            logger()->warn("L2 WS LULD subscribe send failed: {}", sent.error().one_line());
            co_return relay::AttemptEnd::RetryQuiet;
        }
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("{} WS connected, subscribed to {}{}", "L2", feed.symbol,
                   with_luld ? " (with LULD)" : "");
    // Per connection: a new relay connection numbers its messages afresh and starts a new book.
    feed.book.begin_connection();

    // Built from named locals: g++ 12 mishandles temporaries in an expression that also holds
    // a co_await (see net/channel.hpp).
    const auto ex = co_await asio::this_coro::executor;
    auto liveness = relay::ws_liveness(conn, feed.timings.ping_after, feed.timings.lost_after);
    auto interrupt = [&conn] {
        conn.interrupt();
    };
    std::optional<relay::LateRequest> late;
    if (feed.luld_switch && !with_luld) {
        late = relay::LateRequest{
            .wanted = [flag = feed.luld_switch] { return flag->load(std::memory_order_relaxed); },
            // A failed write shows up as a failed read; the connection ends there.
            .send = [&conn, &feed]() -> asio::awaitable<void> {
                const auto request = relay::ws_subscribe_luld_request(feed.symbol);
                if (auto sent = co_await conn.write_text(request); !sent) {
                    logger()->warn("L2 WS LULD subscribe send failed: {}", sent.error().one_line());
                    co_return;
                }
                logger()->info("L2 WS: LULD switched on, subscribed to LULD for {}", feed.symbol);
            },
            .poll = feed.timings.luld_poll,
        };
    }
    const relay::ConnectionWatch watch{ex,
                                       feed.stop,
                                       std::move(interrupt),
                                       std::move(liveness),
                                       std::move(late),
                                       feed.book.resync_watch()};
    EnvelopeReader reader{feed.book, feed.senders, *logger()};
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto reading = conn.read(buffer);
        auto read = co_await std::move(reading);
        if (read.kind == net::WsReadKind::Interrupted) {
            if (watch.resync()) {
                feed.book.resyncing(relay::Clock::now(), true);
                co_await conn.close(std::chrono::seconds{1}, "resync");
                co_return relay::AttemptEnd::Resync;
            }
            if (watch.silent()) {
                logger()->warn(
                    "L2 WS connection for {} silent for {:g}s (no data, no pong), "
                    "treating it as lost",
                    feed.symbol, seconds(feed.timings.ping_after + feed.timings.lost_after));
                co_return relay::AttemptEnd::Lost;
            }
            logger()->info("L2 WS task: shutdown signal for {}, closing", feed.symbol);
            co_await conn.close();
            co_return relay::AttemptEnd::Finished;
        }
        const auto bytes = buffer.cdata();
        const std::string_view payload{static_cast<const char*>(bytes.data()), bytes.size()};
        auto handling = handle_message(read, payload, conn, feed, reader);
        if (const auto end = co_await std::move(handling)) {
            co_return *end;
        }
    }
}

asio::awaitable<relay::AttemptEnd> attempt(Feed& feed) {
    net::WsConnectOptions options{.handshake_timeout = feed.timings.handshake_timeout};
    options.read_pause = feed.timings.read_pause;
    auto stop = feed.stop.wait();
    auto connect = relay::open_ws(feed.connect_url, options);
    auto first = std::move(stop) || std::move(connect);
    auto opened = co_await std::move(first);
    if (opened.index() == 0) {
        logger()->info("L2 WS task: shutdown during connect for {}", feed.symbol);
        co_return relay::AttemptEnd::Finished;
    }
    auto& conn = std::get<1>(opened);
    if (!conn) {
        logger()->warn("L2 WS connect failed ({}): {}", feed.logged_url, conn.error().one_line());
        co_return relay::AttemptEnd::Lost;
    }
    auto serving = serve_connection(**conn, feed);
    const auto end = co_await std::move(serving);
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
    relay::FeedLoop loop{
        .stop = feed.stop,
        .connected = feed.connected,
        .retry_delay = feed.timings.retry_delay,
        .log_stopped =
            [&feed] { logger()->info("L2 WS task: shutdown before connect for {}", feed.symbol); },
        // The wording stays "5s" whatever the delay: tests shorten the delay, not the text.
        .log_disconnected =
            [&feed] {
                logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", feed.symbol);
            },
        .log_resync =
            [&feed] { logger()->info("L2 WS resync for {}, reconnecting now", feed.symbol); },
    };
    auto running = relay::run_feed_loop(std::move(loop), [&feed] { return attempt(feed); });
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
                              net::ResyncRequests resync) {
    return detail::subscribe(ex, std::move(url), std::move(symbol), std::move(api_key),
                             luld_enabled, std::move(shutdown), detail::WsTimings{},
                             std::move(luld_switch), std::move(resync));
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
                           net::ResyncRequests resync) {
    auto [senders, handles] = net::make_feed();
    relay::BookSync book{handles.stale, std::move(resync), *logger(), "L2", "L2 WS",
                         symbol,        in_order};
    Feed feed{
        .logged_url = log::redact_url(url),
        .connect_url = relay::connection_url(url, api_key),
        .symbol = std::move(symbol),
        .luld_enabled = luld_enabled,
        .luld_switch = std::move(luld_switch),
        .stop = relay::StopSignal{std::move(shutdown)},
        .connected = handles.connected,
        .senders = std::move(senders),
        .timings = timings,
        .book = std::move(book),
    };
    // The whole data path of this feed stays on the one worker behind `ex`.
    net::spawn_logged(ex, run_feed(std::move(feed)), "ws_client feed");
    return std::move(handles);
}

}  // namespace detail

}  // namespace bookglass::relay
