#include "relay/luld.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "net/ws_connect.hpp"
#include "relay/feed_loop.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/ws_feed.hpp"

namespace bookglass::relay {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::luld");
    return instance;
}

struct Feed {
    std::string url;          // as given, for the log (without any key)
    std::string connect_url;  // with the key
    std::string symbol;
    Flag connected;
    Flag enabled;
    net::Sender<LuldUpdate> bands;
    StopSignal stop;  // the receiver gone: the feed has no other stop
    detail::LuldTimings timings;
    record::FeedTapPtr tap;
};

bool enabled(const Feed& feed) {
    return feed.enabled->load(std::memory_order_relaxed);
}

// One established connection: subscribe, then receive until it ends, the display is switched
// off or the receiver is gone. Both switches are looked at once a receive round by a watch that
// interrupts the read, so a quiet connection never holds them up.
asio::awaitable<AttemptEnd> serve_connection(net::WsConnection& conn, Feed& feed) {
    auto request = luld_subscribe_request(feed.symbol);
    if (auto sent = co_await conn.write_text(std::move(request)); !sent) {
        logger()->warn("LULD WS subscribe send failed: {}", sent.error().one_line());
        co_return AttemptEnd::RetryQuiet;
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("LULD WS connected, subscribed to {}", feed.symbol);

    StopSignal off_or_gone{[&feed] { return !enabled(feed) || feed.bands.is_closed(); },
                           feed.timings.receive_round};
    // Built from named locals: g++ 12 mishandles temporaries in an expression that also holds
    // a co_await (see net/channel.hpp).
    const auto ex = co_await asio::this_coro::executor;
    auto liveness = ws_liveness(conn, feed.timings.ping_after, feed.timings.lost_after);
    auto interrupt = [&conn] {
        conn.interrupt();
    };
    const ConnectionWatch watch{ex, std::move(off_or_gone), std::move(interrupt),
                                std::move(liveness)};
    const auto tap = record::next_connection(feed.tap);
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        const auto read = co_await conn.read(buffer);
        switch (read.kind) {
            case net::WsReadKind::Text: {
                const auto bytes = buffer.cdata();
                const std::string_view text{static_cast<const char*>(bytes.data()), bytes.size()};
                tap.received(text);
                auto message = parse_luld_text(text);
                if (auto* band = std::get_if<LuldUpdate>(&message)) {
                    if (!co_await feed.bands.send(*band)) {
                        logger()->debug("LULD receiver dropped");
                        co_await conn.close();
                        co_return AttemptEnd::Finished;
                    }
                } else if (std::holds_alternative<LuldPing>(message)) {
                    // A failed write shows up as a failed read right after; nothing to do here.
                    auto pong = ws_pong_request();
                    (void)co_await conn.write_text(std::move(pong));
                }
                break;
            }
            case net::WsReadKind::Binary:
                break;
            case net::WsReadKind::Interrupted:
                if (watch.silent()) {
                    logger()->warn(
                        "LULD WS connection silent for {:g}s (no data, no pong), "
                        "treating it as lost",
                        std::chrono::duration<double>(feed.timings.ping_after
                                                      + feed.timings.lost_after)
                            .count());
                    co_return AttemptEnd::Lost;
                }
                co_await conn.close();
                if (feed.bands.is_closed()) {
                    logger()->debug("LULD receiver dropped");
                    co_return AttemptEnd::Finished;
                }
                // Switched off: no disconnect line, straight back to polling the switch.
                feed.connected->store(false, std::memory_order_relaxed);
                co_return AttemptEnd::Again;
            case net::WsReadKind::Closed:
            case net::WsReadKind::Error:
                co_return *connection_end(read, *logger(), "LULD");
        }
    }
}

asio::awaitable<AttemptEnd> attempt(Feed& feed) {
    if (!enabled(feed)) {
        feed.connected->store(false, std::memory_order_relaxed);
        // A receiver gone meanwhile ends the pause early; the loop then ends the task.
        co_await sleep_unless_stopped(feed.stop, feed.timings.disabled_poll_interval);
        co_return AttemptEnd::Again;
    }
    net::WsConnectOptions options;
    options.handshake_timeout = feed.timings.handshake_timeout;
    auto conn = co_await open_ws(feed.connect_url, options);
    if (!conn) {
        logger()->warn("LULD WS connect failed ({}): {}", feed.url, conn.error().one_line());
        co_return enabled(feed) ? AttemptEnd::Lost : AttemptEnd::Again;
    }
    auto end = co_await serve_connection(**conn, feed);
    (*conn)->abort();
    if (end == AttemptEnd::Lost && !enabled(feed)) {
        feed.connected->store(false, std::memory_order_relaxed);
        end = AttemptEnd::Again;  // switched off meanwhile: no disconnect line
    }
    co_return end;
}

void log_receiver_dropped() {
    logger()->debug("LULD receiver dropped");
}

// The wording stays "5s" whatever the delay: tests shorten the delay, not the text.
void log_disconnected() {
    logger()->info("LULD WS disconnected, reconnecting in 5s...");
}

asio::awaitable<void> run_feed(Feed feed) {
    // Ending once the receiver is gone, even while switched off or quiet, keeps the task from
    // lingering, connecting and reconnecting for a runner that has gone.
    FeedLoop loop{feed.stop, feed.connected, feed.timings.reconnect_delay, log_receiver_dropped,
                  log_disconnected};
    auto running = run_feed_loop(std::move(loop), [&feed] { return attempt(feed); });
    co_await std::move(running);
    feed.connected->store(false, std::memory_order_relaxed);
}

}  // namespace

net::Receiver<LuldUpdate> subscribe_luld(const boost::asio::any_io_executor& ex,
                                         std::string url,
                                         std::string symbol,
                                         Flag connected,
                                         Flag enabled,
                                         std::optional<std::string> api_key,
                                         record::FeedTapPtr tap) {
    return detail::subscribe_luld(ex, std::move(url), std::move(symbol), std::move(connected),
                                  std::move(enabled), std::move(api_key), detail::LuldTimings{},
                                  std::move(tap));
}

net::Receiver<LuldUpdate> detail::subscribe_luld(const boost::asio::any_io_executor& ex,
                                                 std::string url,
                                                 std::string symbol,
                                                 Flag connected,
                                                 Flag enabled,
                                                 std::optional<std::string> api_key,
                                                 LuldTimings timings,
                                                 record::FeedTapPtr tap) {
    auto [tx, rx] = net::make_channel<LuldUpdate>(luld_channel_capacity);
    auto connect_url = connection_url(url, api_key);
    auto gone = [bands = tx] {
        return bands.is_closed();
    };
    Feed feed{log::redact_url(url),
              std::move(connect_url),
              std::move(symbol),
              std::move(connected),
              std::move(enabled),
              std::move(tx),
              StopSignal{std::move(gone), timings.disabled_poll_interval},
              timings,
              std::move(tap)};
    net::spawn_logged(ex, run_feed(std::move(feed)), "luld feed");
    return std::move(rx);
}

}  // namespace bookglass::relay
