#include "relay/quic_session.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/format.hpp"
#include "relay/reply_line.hpp"

namespace bookglass::relay {

namespace {

namespace asio = boost::asio;

// The handshake, watched by `stop` when there is one: false when the stop came first.
asio::awaitable<Result<bool>> shake_hands(const std::shared_ptr<net::QuicConnection>& conn,
                                          const StopSignal* stop) {
    if (stop == nullptr) {
        auto shaken = co_await conn->handshake();
        if (!shaken) {
            co_return std::move(shaken).error();
        }
        co_return true;
    }
    if (stop->requested()) {
        co_return false;
    }
    auto interrupt = [conn] {
        conn->interrupt();
    };
    const auto ex = co_await asio::this_coro::executor;
    const ConnectionWatch watch{ex, *stop, std::move(interrupt)};
    auto shaken = co_await conn->handshake();
    if (watch.fired()) {
        co_return false;
    }
    if (!shaken) {
        co_return std::move(shaken).error();
    }
    co_return true;
}

// The authentication line on a new stream and the relay's answer to it.
asio::awaitable<Result<net::QuicStream>> authenticate(std::shared_ptr<net::QuicConnection> conn,
                                                      const QuicSessionPlan& plan) {
    auto stream = co_await conn->open_bidi_stream();
    if (!stream) {
        co_return std::move(stream).error();
    }
    // Named: the write holds a view of it until awaited.
    const auto line = quic_auth_line(plan.api_key);
    if (auto written = co_await stream->write(line); !written) {
        co_return std::move(written).error();
    }
    auto reply = co_await read_reply_line_within(conn, *stream, plan.reply_max, plan.reply_timeout);
    if (!reply) {
        // Nobody else holds a connection this new: only the answer's deadline interrupts it.
        if (!plan.no_answer.empty() && conn->interrupted()) {
            co_return Error{plan.no_answer};
        }
        co_return std::move(reply).error();
    }
    if (!auth_accepted(*reply)) {
        co_return Error{fmt::format("{} auth failed: {}", plan.refusal, *reply)};
    }
    co_return std::move(*stream);
}

}  // namespace

// g++ 12 inlines Asio's recycling coroutine-frame allocator into this function and then takes
// its aligned_alloc / frame operator delete pairing for a mismatch. The pairing is Asio's own
// and correct; only this false report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<std::optional<QuicSession>>> open_quic_session(QuicSessionPlan plan) {
    auto address = co_await parse_quic_url(plan.url);
    if (!address) {
        co_return std::move(address).error();
    }
    net::QuicClientConfig config{
        .remote = address->endpoint,
        .host = address->host,
        .alpn = std::string{plan.alpn},
        .options = plan.options,
    };
    const auto ex = co_await asio::this_coro::executor;
    auto made = net::quic_client(ex, std::move(config));
    if (!made) {
        co_return std::move(made).error();
    }
    auto conn = std::move(*made);
    if (plan.before_handshake) {
        plan.before_handshake(*address);
    }
    const auto shaken = co_await shake_hands(conn, plan.stop);
    if (!shaken) {
        co_return shaken.error();
    }
    if (!*shaken) {
        co_return std::optional<QuicSession>{};
    }
    if (plan.after_handshake) {
        plan.after_handshake(*address);
    }
    auto stream = co_await authenticate(conn, plan);
    if (!stream) {
        co_return std::move(stream).error();
    }
    co_return std::optional<QuicSession>{QuicSession{std::move(conn), std::move(*stream)}};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace bookglass::relay
