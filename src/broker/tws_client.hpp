// A TWS API connection: the handshake, then one reader task that routes every incoming message
// to the request it answers, and one writer task that sends requests and cancels in order. Owns
// the socket and the routing table; what the bytes mean is decided in tws_codec.
//
// A connection runs on the executor of the coroutine that called connect() (one Runtime worker,
// or any single-threaded executor); its reader, writer and socket never leave it. The public
// operations may be called from any thread: they only touch the routing table (under its mutex)
// and the channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "broker/tws_codec.hpp"
#include "core/error.hpp"
#include "net/channel.hpp"
#include "net/read_pacing.hpp"
#include "record/tap.hpp"

namespace bookglass::tws {

// An error message whose code reports a condition, not a failure (is_notice_code): the request
// it names is still alive.
struct Notice {
    int code = 0;
    std::string text;

    // "TWS notice 317: Market depth data has been RESET. ..."
    std::string render() const;
};

// Why a request's stream ended: the TWS's error for it (its code and text), or, with code
// `connection_ended`, the connection's end or another reason this client gives in the text.
struct RequestError {
    static constexpr int connection_ended = 0;

    int code = connection_ended;
    std::string text;

    // "TWS error 10189: ...", "TWS notice 1101: ..." (data lost ends every stream), or the text
    // alone when the connection ended it.
    std::string message() const;
};

// What each subscription yields, in arrival order. A RequestError ends the stream: the TWS has
// dropped the request, or the connection has ended. A Notice does not.
using DepthEvent = std::variant<MarketDepth, MarketDepthL2, Notice, RequestError>;
using TickByTickEvent = std::variant<TickByTickLast, Notice, RequestError>;
using MarketDataEvent = std::variant<TickPrice,
                                     TickSize,
                                     TickString,
                                     TickGeneric,
                                     TickReqParams,
                                     MarketDataType,
                                     Notice,
                                     RequestError>;

// Items waiting in one subscription before the reader stops reading the socket for it.
inline constexpr std::size_t subscription_capacity = 1024;

struct ConnectOptions {
    // Bounds everything from the TCP connect to nextValidId (the TWS may hold a new connection
    // until its user accepts it in a dialog).
    std::chrono::steady_clock::duration timeout = std::chrono::seconds{10};
    // The pause after a small socket read (net/read_pacing.hpp).
    std::chrono::steady_clock::duration read_pause = net::gulp_pause;
    // Request ids are handed out from here upwards, never reused on one connection.
    int first_request_id = 1;
    // Where connection-wide messages (id -1: farm status, 1100/1101/1102, ...) go besides the
    // log. Never waited on: when it is full or gone, a message is only logged. Let go of when the
    // connection ends, so its receiver learns of the end.
    std::optional<net::Sender<ErrorMessage>> connection_messages;
    // Where every message received (its payload, without the length) is recorded, from the
    // server's hello on; nothing when not recording.
    record::FeedTapPtr tap;
};

namespace detail {
class Connection;

// Forgets the request and, while the connection is up and the TWS has not ended it, queues its
// cancel message. Safe from any thread; never waits.
void release_request(const std::shared_ptr<Connection>& connection, int req_id) noexcept;
}  // namespace detail

// One live request. Destroying it (or release()) cancels it at the TWS when the connection is
// still up and the stream has not ended. Move-only.
template <typename Event>
class Subscription {
public:
    Subscription(std::shared_ptr<detail::Connection> connection,
                 int req_id,
                 net::Receiver<Event> events)
        : connection_(std::move(connection)), req_id_(req_id), events_(std::move(events)) {}

    Subscription(Subscription&& other) noexcept = default;

    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            release();
            connection_ = std::move(other.connection_);
            req_id_ = other.req_id_;
            events_ = std::move(other.events_);
        }
        return *this;
    }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    ~Subscription() { release(); }

    int request_id() const { return req_id_; }

    // The next item, or nothing once the stream has ended (after its RequestError) or was
    // released. One next() at a time, and none pending while the subscription is released or
    // destroyed (the channel's single-consumer rule).
    boost::asio::awaitable<std::optional<Event>> next() {
        if (!events_) {
            co_return std::nullopt;
        }
        co_return co_await events_->recv();
    }

    // An item already waiting, without suspending; nothing when none is (also after the end).
    std::optional<Event> try_next() {
        if (!events_) {
            return std::nullopt;
        }
        return events_->try_recv();
    }

    void release() noexcept {
        if (connection_) {
            detail::release_request(connection_, req_id_);
            connection_.reset();
        }
        events_.reset();
    }

private:
    std::shared_ptr<detail::Connection> connection_;
    int req_id_ = 0;
    std::optional<net::Receiver<Event>> events_;
};

using DepthSubscription = Subscription<DepthEvent>;
using TickByTickSubscription = Subscription<TickByTickEvent>;
using MarketDataSubscription = Subscription<MarketDataEvent>;

// The handle of one connection. Share it (std::shared_ptr); when the last handle is destroyed
// the connection closes as by close().
class Client {
public:
    explicit Client(std::shared_ptr<detail::Connection> connection);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    int client_id() const;
    const std::string& connection_time() const;  // as the TWS wrote it in its reply
    std::int64_t next_valid_id() const;
    std::string managed_accounts() const;  // comma-separated; empty until the TWS sent them

    // False once the connection has ended (peer closed, error, close()).
    bool is_connected() const;

    // reqMktDepth with no depth options. Fails when the request cannot be sent (connection
    // down, text the wire cannot carry, a server too old for SMART depth); rejections by the
    // TWS arrive later as the stream's RequestError.
    boost::asio::awaitable<Result<DepthSubscription>> subscribe_market_depth(Contract contract,
                                                                             int rows,
                                                                             bool is_smart_depth);

    // reqTickByTickData, e.g. tick type "AllLast". Rejection (10189 when not permitted) arrives
    // as the stream's RequestError.
    boost::asio::awaitable<Result<TickByTickSubscription>> subscribe_tick_by_tick(
        Contract contract,
        std::string tick_type,
        int number_of_ticks = 0,
        bool ignore_size = false);

    // reqMktData with the generic tick list (e.g. "233" for RT Volume), no options.
    boost::asio::awaitable<Result<MarketDataSubscription>> subscribe_market_data(
        Contract contract,
        std::string generic_ticks,
        bool snapshot = false,
        bool regulatory_snapshot = false);

    // reqContractDetails: every contractData up to contractDataEnd (possibly none), or the
    // TWS's error for the request (200 for an unknown contract), or the connection's end.
    boost::asio::awaitable<Result<std::vector<ContractDetails>>> contract_details(
        Contract contract);

    // Sends what is already queued (the cancels of released subscriptions), then closes the
    // socket; the subscriptions end as on any connection end. Nothing new can be requested.
    void close();

private:
    std::shared_ptr<detail::Connection> connection_;
};

// Why connect() failed: the text users see, and a code for what the caller may act on.
struct ConnectError : Error {
    // The failure is not one the TWS named: no address, no TCP connection, the time limit, a
    // malformed handshake.
    static constexpr int unnamed = 0;
    // The TWS closed the connection before it was ready ("... early eof"), as it does while the
    // client id is still held by a connection just closed.
    static constexpr int closed_before_ready = -1;

    explicit ConnectError(Error error, int named = unnamed)
        : Error(std::move(error)), code(named) {}

    // unnamed, closed_before_ready, or the TWS's error code (error_code::client_id_in_use when
    // the id is taken: "TWS error 326: Unable to connect as the client id is already in use.
    // ...").
    int code = unnamed;
};

// What connect() gives: the client, or a ConnectError. Read as a Result.
class [[nodiscard]] ConnectResult {
public:
    ConnectResult(std::shared_ptr<Client> client) : v_(std::move(client)) {}  // NOLINT

    ConnectResult(ConnectError error) : v_(std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }

    explicit operator bool() const { return ok(); }

    const std::shared_ptr<Client>& operator*() const& { return std::get<0>(v_); }

    std::shared_ptr<Client>&& operator*() && { return std::get<0>(std::move(v_)); }

    const ConnectError& error() const& { return std::get<1>(v_); }

    ConnectError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<std::shared_ptr<Client>, ConnectError> v_;
};

// Connects to "host:port" (an IPv6 literal in brackets), runs the handshake (hello with the
// range v100..187, server version check, startApi with `client_id`) and waits for nextValidId,
// the TWS's signal that requests will be served. The connection then runs on the calling
// coroutine's executor. Errors: see ConnectError; "Failed to connect to the TWS at <address>"
// with the system's reason when there is no TCP connection.
boost::asio::awaitable<ConnectResult> connect(std::string address,
                                              int client_id,
                                              ConnectOptions options = {});

}  // namespace bookglass::tws
