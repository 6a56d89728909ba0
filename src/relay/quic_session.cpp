#include "relay/quic_session.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/format.hpp"
#include "relay/reply_line.hpp"

namespace bookglass::relay {

namespace {

namespace asio = boost::asio;

// Every coroutine call below is built in a named local and then awaited: g++ 12 destroys some
// temporaries written inside a co_await expression twice (see net/channel.hpp).

// The handshake, watched by `stop` when there is one: false when the stop came first.
asio::awaitable<Result<bool>> shake_hands(const std::shared_ptr<net::QuicConnection>& conn,
                                          const StopSignal* stop) {
    if (stop == nullptr) {
        auto shaking = conn->handshake();
        auto shaken = co_await std::move(shaking);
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
    auto shaking = conn->handshake();
    auto shaken = co_await std::move(shaking);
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
    auto opening = conn->open_bidi_stream();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return std::move(stream).error();
    }
    // Named: the write holds a view of it until awaited.
    const auto line = quic_auth_line(plan.api_key);
    auto writing = stream->write(line);
    if (auto written = co_await std::move(writing); !written) {
        co_return std::move(written).error();
    }
    auto replying = read_reply_line_within(conn, *stream, plan.reply_max, plan.reply_timeout);
    auto reply = co_await std::move(replying);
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
    auto parsing = parse_quic_url(plan.url);
    auto address = co_await std::move(parsing);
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
    auto shaking = shake_hands(conn, plan.stop);
    const auto shaken = co_await std::move(shaking);
    if (!shaken) {
        co_return shaken.error();
    }
    if (!*shaken) {
        co_return std::optional<QuicSession>{};
    }
    if (plan.after_handshake) {
        plan.after_handshake(*address);
    }
    auto authenticating = authenticate(conn, plan);
    auto stream = co_await std::move(authenticating);
    if (!stream) {
        co_return std::move(stream).error();
    }
    co_return std::optional<QuicSession>{QuicSession{std::move(conn), std::move(*stream)}};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace bookglass::relay
