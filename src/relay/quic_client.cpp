#include "relay/quic_client.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/big_endian.hpp"
#include "core/log.hpp"
#include "net/endpoint_text.hpp"
#include "net/quic.hpp"
#include "net/runtime.hpp"
#include "relay/book_sync.hpp"
#include "relay/feed_loop.hpp"
#include "relay/quic_session.hpp"
#include "relay/relay_protocol.hpp"

namespace bookglass::relay {

namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::quic_client");
    return instance;
}

// Every coroutine call below is built in a named local and then awaited: g++ 12 destroys some
// temporaries written inside a co_await expression twice (see net/channel.hpp).

constexpr std::string_view alpn = "vantrel-l2";

struct Feed {
    std::string url;
    std::string symbol;
    std::string api_key;  // empty when none is configured: the relay decides
    bool luld_enabled = false;
    Flag luld_switch;  // when given, decides instead of luld_enabled
    StopSignal stop;
    Flag connected;
    RelayFeedSenders senders;
    detail::QuicTimings timings;
    BookSync book;
    record::FeedTapPtr tap;
};

// One envelope on a stream of its own: a 4-byte big-endian length, then that many bytes. A
// stream that ends early or is reset is dropped without a word.
asio::awaitable<bool> read_stream(net::QuicStream stream, Feed& feed, EnvelopeReader& reader) {
    std::array<std::uint8_t, 4> prefix{};
    auto reading_length = stream.read_exact(prefix);
    if (!co_await std::move(reading_length)) {
        co_return false;
    }
    const std::uint32_t length = read_be32(prefix.data());
    if (length > quic_stream_payload_max) {
        logger()->warn("QUIC reliable stream payload too large: {} bytes", length);
        // On screen too: a refused snapshot leaves the ladder empty, and the user should know
        // why. The status never waits for room; a full status channel only loses this line.
        auto status = fmt::format("relay message of {} bytes refused (over {})", length,
                                  quic_stream_payload_max);
        (void)feed.senders.depth_status.try_send(status);
        co_return false;
    }
    std::vector<std::uint8_t> payload(length);
    auto reading_payload = stream.read_exact(payload);
    if (!co_await std::move(reading_payload)) {
        co_return false;
    }
    if (!reader.take(payload, Clock::now(), Carrier::Stream)) {
        co_return false;
    }
    auto finishing = reader.finish();
    co_return co_await std::move(finishing);
}

asio::awaitable<Result<void>> write_line(net::QuicStream& control, std::string line) {
    auto writing = control.write(line);
    co_return co_await std::move(writing);
}

// Subscribes on the authenticated control stream; true when LULD was asked for too.
asio::awaitable<Result<bool>> subscribe_on(net::QuicStream& control, Feed& feed) {
    auto subscribe = write_line(control, quic_subscribe_line(feed.symbol));
    if (auto sent = co_await std::move(subscribe); !sent) {
        co_return std::move(sent).error();
    }
    const bool with_luld =
        feed.luld_switch ? feed.luld_switch->load(std::memory_order_relaxed) : feed.luld_enabled;
    if (with_luld) {
        auto subscribe_luld = write_line(control, quic_subscribe_luld_line(feed.symbol));
        if (auto sent = co_await std::move(subscribe_luld); !sent) {
            co_return std::move(sent).error();
        }
    }
    co_return with_luld;
}

// How an authenticated connection ended when it did not fail.
enum class Ending {
    Clean,   // stop, or a receiver gone
    Resync,  // closed for a fresh book
};

// The LULD request for a connection subscribed without it, once the switch is turned on.
std::optional<LateRequest> late_luld(std::shared_ptr<net::QuicStream> control,
                                     const Feed& feed,
                                     bool with_luld) {
    if (!feed.luld_switch || with_luld) {
        return std::nullopt;
    }
    return LateRequest{
        .wanted = [flag = feed.luld_switch] { return flag->load(std::memory_order_relaxed); },
        // A failed write means a broken connection; the receiving loop finds out. The stream is
        // shared so that a write under way when the connection ends can finish.
        .send = [control = std::move(control), symbol = feed.symbol]() -> asio::awaitable<void> {
            auto writing = write_line(*control, quic_subscribe_luld_line(symbol));
            if (co_await std::move(writing)) {
                logger()->info("L2 QUIC: LULD switched on, subscribed to LULD for {}", symbol);
            }
        },
        .poll = feed.timings.luld_poll,
    };
}

// Closes the connection for a fresh book.
asio::awaitable<Result<Ending>> resync(net::QuicConnection& conn, Feed& feed, bool on_request) {
    feed.book.resyncing(Clock::now(), on_request);
    auto closing = conn.close(0, "resync");
    co_await std::move(closing);
    co_return Ending::Resync;
}

// How the receiving loop ends when a wait failed: the watch's resync or stop, else the error.
asio::awaitable<Result<Ending>> end_on_failure(Error failed,
                                               const ConnectionWatch& watch,
                                               net::QuicConnection& conn,
                                               Feed& feed) {
    if (watch.fired() && watch.resync()) {
        auto resyncing = resync(conn, feed, true);
        co_return co_await std::move(resyncing);
    }
    if (watch.fired()) {
        logger()->info("L2 QUIC: shutdown signal for {}", feed.symbol);
        auto closing = conn.close(0, "shutdown");
        co_await std::move(closing);
        co_return Ending::Clean;
    }
    logger()->error("QUIC uni stream accept error: {}", failed.one_line());
    co_return std::move(failed);
}

// The next datagram or stream; nothing when the reorder window's end came first.
asio::awaitable<Result<std::optional<net::QuicIncoming>>> next_arrival(net::QuicConnection& conn,
                                                                       const Feed& feed) {
    if (const auto deadline = feed.book.deadline()) {
        co_return co_await conn.next_incoming_until(*deadline);
    }
    auto next = co_await conn.next_incoming();
    if (!next) {
        co_return std::move(next).error();
    }
    co_return std::optional<net::QuicIncoming>{std::move(*next)};
}

// The receiving loop of an authenticated connection. Datagrams and streams are taken one at a
// time in the order they arrived, all on this worker. While envelopes wait in the reorder window
// the wait for the next one ends at the window's end; otherwise nothing but the peer or the
// watch wakes it.
asio::awaitable<Result<Ending>> receive(net::QuicConnection& conn,
                                        std::shared_ptr<net::QuicStream> control,
                                        Feed& feed,
                                        bool with_luld) {
    const auto ex = co_await asio::this_coro::executor;
    auto interrupt = [&conn] {
        conn.interrupt();
    };
    feed.book.begin_connection();
    const ConnectionWatch watch{ex,
                                feed.stop,
                                std::move(interrupt),
                                std::nullopt,
                                late_luld(std::move(control), feed, with_luld),
                                feed.book.resync_watch()};
    EnvelopeReader reader{feed.book, feed.senders, *logger(), record::next_connection(feed.tap)};
    // Datagrams our own queue had to drop show up as a gap; the stale line says so.
    auto dropped_seen = conn.dropped_datagrams();
    for (;;) {
        auto next = co_await next_arrival(conn, feed);
        if (!next) {
            auto ending = end_on_failure(std::move(next).error(), watch, conn, feed);
            co_return co_await std::move(ending);
        }
        std::optional<net::QuicIncoming>& incoming = *next;
        bool receiver_gone = false;
        auto now = Clock::time_point{};
        std::optional<net::QuicDatagramView> datagram;
        if (!incoming) {
            now = Clock::now();
            feed.book.expire(now);
            auto releasing = feed.book.apply_released(feed.senders);
            receiver_gone = co_await std::move(releasing);
        } else if (auto* stream = std::get_if<net::QuicStream>(&*incoming)) {
            auto reading = read_stream(std::move(*stream), feed, reader);
            receiver_gone = co_await std::move(reading);
            now = Clock::now();
        } else {
            datagram = std::get<net::QuicDatagramView>(*incoming);
        }
        // The datagrams of a gulp are taken in a row, each without a wait or a coroutine frame
        // unless it needs one. Each is dated by the socket read that brought it: the clock is
        // read once per read, not per datagram.
        for (;;) {
            if (datagram) {
                now = conn.received_at();
                if (reader.take(*datagram, now, Carrier::Datagram)) {
                    auto finishing = reader.finish();
                    receiver_gone = co_await std::move(finishing);
                }
            }
            if (receiver_gone) {
                co_return Ending::Clean;
            }
            const auto dropped = conn.dropped_datagrams();
            const auto reason =
                dropped != dropped_seen ? StaleReason::DatagramOverflow : StaleReason::Gap;
            dropped_seen = dropped;
            if (feed.book.gap_wants_resync(now, reason)) {
                auto resyncing = resync(conn, feed, false);
                co_return co_await std::move(resyncing);
            }
            datagram = conn.try_next_datagram();
            if (!datagram) {
                break;
            }
        }
    }
}

// One connection from start to end: success is a clean end (stop, or a receiver gone) or a
// resync.
asio::awaitable<Result<Ending>> connect_and_run(Feed& feed) {
    QuicSessionPlan plan{
        .url = feed.url,
        .alpn = alpn,
        .api_key = feed.api_key,
        .reply_max = quic_reply_max,
        .reply_timeout = feed.timings.reply_timeout,
        .stop = &feed.stop,
        .after_handshake =
            [](const RelayAddress& address) {
                logger()->info("L2 QUIC: connected to {}", net::endpoint_text(address.endpoint));
            },
        .refusal = "QUIC",
    };
    plan.options.keep_alive = feed.timings.keep_alive;
    plan.options.idle_timeout = feed.timings.idle_timeout;
    plan.options.handshake_timeout = feed.timings.handshake_timeout;
    plan.options.read_pause = feed.timings.read_pause;
    auto opening = open_quic_session(std::move(plan));
    auto session = co_await std::move(opening);
    if (!session) {
        co_return std::move(session).error();
    }
    if (!*session) {
        co_return Ending::Clean;
    }
    const auto conn = std::move((*session)->conn);
    const auto shared_control = std::make_shared<net::QuicStream>(std::move((*session)->stream));
    auto setting_up = subscribe_on(*shared_control, feed);
    auto with_luld = co_await std::move(setting_up);
    if (!with_luld) {
        co_return std::move(with_luld).error();
    }
    feed.connected->store(true, std::memory_order_relaxed);
    logger()->info("{} QUIC: authenticated and subscribed to {}{}", "L2", feed.symbol,
                   *with_luld ? " (with LULD)" : "");
    auto receiving = receive(*conn, shared_control, feed, *with_luld);
    co_return co_await std::move(receiving);
}

asio::awaitable<AttemptEnd> attempt(Feed& feed) {
    auto running = connect_and_run(feed);
    const auto result = co_await std::move(running);
    if (result && *result == Ending::Resync) {
        co_return AttemptEnd::Resync;
    }
    if (result) {
        logger()->info("L2 QUIC: clean disconnect for {}", feed.symbol);
    } else {
        logger()->warn("L2 QUIC connection error for {}: {}", feed.symbol,
                       result.error().one_line());
    }
    // Clean or not, the same wait follows unless stop was asked for (the loop looks).
    co_return AttemptEnd::Lost;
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
                                "L2 QUIC", "3s", feed.symbol);
    auto running = run_feed_loop(std::move(loop), [&feed] { return attempt(feed); });
    co_await std::move(running);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

RelayFeedHandles subscribe_quic(const boost::asio::any_io_executor& ex,
                                std::string url,
                                std::string symbol,
                                std::optional<std::string> api_key,
                                bool luld_enabled,
                                net::WatchReceiver shutdown,
                                Flag luld_switch,
                                net::ResyncRequests resync,
                                record::FeedTapPtr tap) {
    return detail::subscribe(ex, std::move(url), std::move(symbol), std::move(api_key),
                             luld_enabled, std::move(shutdown), detail::QuicTimings{},
                             std::move(luld_switch), std::move(resync), std::move(tap));
}

namespace detail {

RelayFeedHandles subscribe(const boost::asio::any_io_executor& ex,
                           std::string url,
                           std::string symbol,
                           std::optional<std::string> api_key,
                           bool luld_enabled,
                           net::WatchReceiver shutdown,
                           QuicTimings timings,
                           Flag luld_switch,
                           net::ResyncRequests resync,
                           record::FeedTapPtr tap) {
    auto [senders, handles] = net::make_feed();
    BookSync book{handles.stale, std::move(resync),  *logger(), "L2 QUIC", "L2 QUIC",
                  symbol,        Sequencer::Window{}};
    Feed feed{
        .url = std::move(url),
        .symbol = std::move(symbol),
        .api_key = api_key.value_or(""),
        .luld_enabled = luld_enabled,
        .luld_switch = std::move(luld_switch),
        .stop = StopSignal{std::move(shutdown)},
        .connected = handles.connected,
        .senders = std::move(senders),
        .timings = timings,
        .book = std::move(book),
        .tap = std::move(tap),
    };
    net::spawn_logged(ex, run_feed(std::move(feed)), "quic_client feed");
    return std::move(handles);
}

}  // namespace detail

}  // namespace bookglass::relay
