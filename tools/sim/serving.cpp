/*
 * Runs the TCP side of an endpoint: it opens a listening socket, hands out accepted sockets, moves
 * bytes over each one with or without TLS, and writes queued messages. The acceptor works on a
 * strand of its own, while each accepted socket gets a fresh strand, so connections do not
 * serialize one another. A socket then belongs to a Transport, and TcpWriter sends through it,
 * either a whole turn in one write or message by message. Failures come back as error codes or
 * empty results, so callers must check what they await.
 */
#include "sim/serving.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/format.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Completes with a tuple that includes the error code instead of throwing, so the awaits below
// unpack it and decide for themselves.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- listener ----

Result<void> TcpListener::open(const asio::any_io_executor& ex,
                               const std::string& bind_address,
                               std::uint16_t port) {
    executor_ = ex;
    strand_ = asio::make_strand(ex);
    error_code ec;
    const auto address = asio::ip::make_address(bind_address, ec);
    if (ec) {
        return Error{fmt::format("Invalid bind address: {}", bind_address)};
    }
    const tcp::endpoint endpoint{address, port};
    // Kept local until it is listening: a failure on the way leaves acceptor_ and port_ as they
    // were, and the half-opened socket closes with the last reference.
    auto acceptor = std::make_shared<tcp::acceptor>(strand_);
    const auto fail = [&](const error_code& e) {
        return Error::from(e).context(fmt::format("Failed to listen on {}:{}", bind_address, port));
    };
    if (acceptor->open(endpoint.protocol(), ec); ec) {
        return fail(ec);
    }
    // Has to come before bind() to affect it. The bind overwrites ec, so a refused option does not
    // fail the open.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) {
        return fail(ec);
    }
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail(ec);
    }
    // Read back from the socket because a requested port of 0 is replaced by the one the system
    // picked.
    port_ = acceptor->local_endpoint().port();
    acceptor_ = std::move(acceptor);
    return {};
}

asio::awaitable<std::optional<tcp::socket>> TcpListener::accept() {
    // The acceptor is shared so that it outlives this wait even when stop() runs meanwhile.
    const auto acceptor = acceptor_;
    for (;;) {
        auto [ec, socket] =
            co_await acceptor->async_accept(asio::make_strand(executor_), as_result);
        if (ec) {
            // The ways a stop shows up here: the flag, a cancelled wait, or a closed acceptor.
            // Other errors count as passing, and the loop tries again after 50 ms.
            if (stopped_ || ec == asio::error::operation_aborted || !acceptor->is_open()) {
                co_return std::nullopt;
            }
            asio::steady_timer pause{co_await asio::this_coro::executor,
                                     std::chrono::milliseconds{50}};
            co_await pause.async_wait(as_result);
            continue;
        }
        error_code ignored;
        if (stopped_) {
            socket.close(ignored);  // accepted in the instant stop() ran
            co_return std::nullopt;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::move(socket);
    }
}

void TcpListener::close_on_strand(const std::shared_ptr<Countdown>& pending) {
    // The lambda holds its own references to the acceptor and the countdown, so both last until it
    // runs, even if the waiting stop() has timed out.
    asio::post(strand_, [acceptor = acceptor_, pending] {
        error_code ignored;
        acceptor->close(ignored);
        pending->done();
    });
}

// ---- transport ----

struct Transport::Tls {
    Tls(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}

    ssl::stream<tcp::socket> stream;
};

Transport::Transport(tcp::socket socket) : plain_(std::move(socket)) {
    error_code ignored;
    // Without this, write_some() in write_now() could block the strand's thread when the send
    // buffer is full.
    plain_->non_blocking(true, ignored);
}

Transport::Transport(tcp::socket socket, ssl::context& tls)
    : tls_(std::make_unique<Tls>(std::move(socket), tls)) {}

// Defaulted here rather than in the header because destroying a unique_ptr<Tls> needs the complete
// type.
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

tcp::socket& Transport::socket() {
    // Under TLS this is the TCP socket beneath the stream, so shutdown_send() and close() act on
    // TCP directly and send no TLS closing message.
    return tls_ ? tls_->stream.next_layer() : *plain_;
}

asio::awaitable<error_code> Transport::handshake() {
    if (!tls_) {
        co_return error_code{};
    }
    auto [ec] = co_await tls_->stream.async_handshake(ssl::stream_base::server, as_result);
    co_return ec;
}

asio::awaitable<Transport::IoResult> Transport::read_some(asio::mutable_buffer room) {
    if (tls_) {
        co_return co_await tls_->stream.async_read_some(room, as_result);
    }
    co_return co_await plain_->async_read_some(room, as_result);
}

asio::awaitable<Transport::IoResult> Transport::read(asio::mutable_buffer room) {
    if (tls_) {
        co_return co_await asio::async_read(tls_->stream, room, as_result);
    }
    co_return co_await asio::async_read(*plain_, room, as_result);
}

asio::awaitable<Transport::IoResult> Transport::write(std::string_view bytes) {
    const auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (tls_) {
        co_return co_await asio::async_write(tls_->stream, buffer, as_result);
    }
    co_return co_await asio::async_write(*plain_, buffer, as_result);
}

std::size_t Transport::write_now(std::string_view bytes) {
    if (tls_) {
        return 0;
    }
    error_code ec;
    const auto n = plain_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    // A full buffer and a broken connection both give 0; the caller's asynchronous write of the
    // remainder then waits or reports the error.
    return ec ? 0 : n;
}

void Transport::shutdown_send() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void Transport::close() {
    error_code ignored;
    socket().close(ignored);
}

// ---- writer ----

asio::awaitable<error_code> TcpWriter::write(std::string_view bytes) {
    auto writing = transport_.write(bytes);
    const auto [ec, n] = co_await std::move(writing);
    (void)n;
    // Counted whether or not the write succeeded.
    ++writes_;
    co_return ec;
}

// One write for the lot, or one per message.
asio::awaitable<bool> TcpWriter::write_out(const OutMessages& out) {
    if (out.empty()) {
        co_return true;
    }
    if (!pacing_.per_message) {
        auto writing = write(out.all());
        co_return !co_await std::move(writing);
    }
    for (std::size_t i = 0; i < out.count(); ++i) {
        // A socket with room takes a message at once: one send() and no suspension, where the
        // asynchronous write would cost a handler and a resume per message on top.
        const auto message = out.message(i);
        const auto taken = transport_.write_now(message);
        if (taken == message.size()) {
            ++writes_;
            continue;
        }
        // Sends only what is left: if 60 bytes of a 100-byte message were taken, this writes the
        // other 40. write() does the counting, so the message still adds one to writes_.
        auto writing = write(message.substr(taken));
        if (co_await std::move(writing)) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> TcpWriter::wait_until(Clock::time_point when) {
    wake_timer_.expires_at(when);
    // Expiry and cancellation both just end the wait. A cancel() reaches only a wait already under
    // way, which is why run() checks its flags before calling this.
    auto [ignored] = co_await wake_timer_.async_wait(as_result);
    (void)ignored;
}

}  // namespace bookglass::sim
