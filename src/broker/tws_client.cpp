#include "broker/tws_client.hpp"

#include <atomic>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "net/race.hpp"
#include "net/runtime.hpp"

namespace bookglass::tws {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::tws_client");
    return instance;
}

// One socket read asks for this much; a burst of depth rows arrives in a few reads.
constexpr std::size_t read_chunk = 64 * 1024;

// Requests and cancels waiting for the writer; far more than a client at the TWS's 50 messages
// per second ever queues.
constexpr std::size_t outgoing_capacity = 256;

// The answer to one reqContractDetails: a few entries, then the end.
constexpr std::size_t details_capacity = 16;

using DetailsEvent = std::variant<ContractDetails, ContractDataEnd, Notice, RequestError>;

struct Address {
    std::string host;
    std::string port;
};

Result<Address> split_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size() || colon == 0) {
        return Error{fmt::format("Invalid TWS address '{}': expected host:port", address)};
    }
    auto host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return Address{std::string{host}, std::string{address.substr(colon + 1)}};
}

}  // namespace

std::string Notice::render() const {
    return fmt::format("TWS notice {}: {}", code, text);
}

std::string RequestError::message() const {
    return code == connection_ended ? text : tws::render(code, text);
}

namespace detail {

// Where the answers to one request go, and how to cancel it.
struct Route {
    std::variant<net::Sender<DepthEvent>,
                 net::Sender<TickByTickEvent>,
                 net::Sender<MarketDataEvent>,
                 net::Sender<DetailsEvent>>
        events;
    std::string cancel_frame;  // empty when there is nothing to cancel (contract details)
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(const asio::any_io_executor& ex, int client_id, ConnectOptions options)
        : socket(ex),
          client_id(client_id),
          options(std::move(options)),
          tap(record::next_connection(this->options.tap)),
          next_req_id_(this->options.first_request_id) {}

    // Set by the handshake, then read-only.
    tcp::socket socket;
    FrameSplitter splitter;
    int client_id;
    ConnectOptions options;
    record::ConnectionTap tap;
    int server_version = 0;
    std::string connection_time;
    std::atomic<std::int64_t> next_valid_id{0};

    int allocate_request_id() { return next_req_id_.fetch_add(1, std::memory_order_relaxed); }

    // Adds a route while the connection is up; gives the writer's sender to queue the request.
    std::optional<net::Sender<std::string>> add_route(int req_id, std::shared_ptr<Route> route) {
        std::lock_guard lock{mutex_};
        if (!is_open_ || !outgoing_) {
            return std::nullopt;
        }
        routes_[req_id] = std::move(route);
        return *outgoing_;
    }

    std::shared_ptr<Route> find(int req_id) {
        std::lock_guard lock{mutex_};
        const auto it = routes_.find(req_id);
        return it == routes_.end() ? nullptr : it->second;
    }

    void forget(int req_id) {
        std::shared_ptr<Route> gone;  // its sender closes the stream outside the lock
        std::lock_guard lock{mutex_};
        if (const auto it = routes_.find(req_id); it != routes_.end()) {
            gone = std::move(it->second);
            routes_.erase(it);
        }
    }

    // The cancel of a live request, and the sender that queues it; nothing when the request
    // already ended or the connection is down.
    std::optional<std::pair<std::string, net::Sender<std::string>>> take_for_cancel(int req_id) {
        std::shared_ptr<Route> gone;
        std::lock_guard lock{mutex_};
        const auto it = routes_.find(req_id);
        if (it == routes_.end()) {
            return std::nullopt;
        }
        gone = std::move(it->second);
        routes_.erase(it);
        if (!is_open_ || !outgoing_ || gone->cancel_frame.empty()) {
            return std::nullopt;
        }
        return std::pair{gone->cancel_frame, *outgoing_};
    }

    // Marks the connection down and hands over every open route; no route can be added after.
    std::unordered_map<int, std::shared_ptr<Route>> close_routes() {
        std::unordered_map<int, std::shared_ptr<Route>> out;
        std::lock_guard lock{mutex_};
        is_open_ = false;
        outgoing_.reset();  // the writer ends once the queued frames are out
        out.swap(routes_);
        return out;
    }

    // Streaming routes only: after 1101 the TWS has dropped every market-data request.
    std::unordered_map<int, std::shared_ptr<Route>> take_streaming_routes() {
        std::unordered_map<int, std::shared_ptr<Route>> out;
        std::lock_guard lock{mutex_};
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (!it->second->cancel_frame.empty()) {
                out.emplace(it->first, std::move(it->second));
                it = routes_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // No request is queued after this; the writer sends what is queued, then closes the socket.
    void stop_sending() {
        closing_by_us.store(true, std::memory_order_relaxed);
        std::optional<net::Sender<std::string>> last;  // released outside the lock
        std::lock_guard lock{mutex_};
        last.swap(outgoing_);
    }

    // Set once this client asked for the close: whatever the reader sees after it (the TWS
    // closing its side too, a reset) is the end we wanted, not a fault.
    std::atomic<bool> closing_by_us{false};

    void open(net::Sender<std::string> outgoing) {
        std::lock_guard lock{mutex_};
        outgoing_.emplace(std::move(outgoing));
        is_open_ = true;
    }

    bool is_open() const {
        std::lock_guard lock{mutex_};
        return is_open_;
    }

    void set_managed_accounts(std::string accounts) {
        std::lock_guard lock{mutex_};
        managed_accounts_ = std::move(accounts);
    }

    std::string managed_accounts() const {
        std::lock_guard lock{mutex_};
        return managed_accounts_;
    }

    // Logs a connection-wide message and passes it on when someone listens.
    void report_connection_message(const ErrorMessage& message) {
        const auto text = render(message);
        if (is_notice_code(message.code)) {
            logger()->info("{}", text);
        } else {
            logger()->warn("{}", text);
        }
        if (options.connection_messages) {
            auto copy = message;
            if (options.connection_messages->try_send(copy)
                != net::Sender<ErrorMessage>::TrySend::Sent) {
                logger()->debug("Connection message not passed on (listener full or gone): {}",
                                text);
            }
        }
    }

private:
    mutable std::mutex mutex_;
    bool is_open_ = false;
    std::optional<net::Sender<std::string>> outgoing_;
    std::unordered_map<int, std::shared_ptr<Route>> routes_;
    std::string managed_accounts_;
    std::atomic<int> next_req_id_;
};

void release_request(const std::shared_ptr<Connection>& connection, int req_id) noexcept {
    try {
        auto cancel = connection->take_for_cancel(req_id);
        if (!cancel) {
            return;
        }
        auto& [frame, outgoing] = *cancel;
        if (outgoing.try_send(frame) == net::Sender<std::string>::TrySend::Full) {
            // Rare: the writer is behind. The cancel still goes, after what is queued.
            auto send_later = [](net::Sender<std::string> tx,
                                 std::string bytes) -> asio::awaitable<void> {
                co_await tx.send(std::move(bytes));
            };
            net::spawn_logged(connection->socket.get_executor(),
                              send_later(std::move(outgoing), std::move(frame)), "tws cancel");
        }
    } catch (const std::exception& e) {
        logger()->warn("Failed to queue the cancel of TWS request {}: {}", req_id, e.what());
    }
}

}  // namespace detail

namespace {

using detail::Connection;
using detail::Route;

// Sends a Notice or a RequestError on whichever kind of stream the route feeds.
template <typename Item>
asio::awaitable<bool> send_to(std::shared_ptr<Route> route, Item item) {
    if (auto* depth = std::get_if<net::Sender<DepthEvent>>(&route->events)) {
        DepthEvent event{std::move(item)};
        co_return co_await depth->send(std::move(event));
    }
    if (auto* ticks = std::get_if<net::Sender<TickByTickEvent>>(&route->events)) {
        TickByTickEvent event{std::move(item)};
        co_return co_await ticks->send(std::move(event));
    }
    if (auto* data = std::get_if<net::Sender<MarketDataEvent>>(&route->events)) {
        MarketDataEvent event{std::move(item)};
        co_return co_await data->send(std::move(event));
    }
    auto& details = std::get<net::Sender<DetailsEvent>>(route->events);
    DetailsEvent event{std::move(item)};
    co_return co_await details.send(std::move(event));
}

// Ends every route in `routes` with `why` as its last item.
asio::awaitable<void> end_routes(std::unordered_map<int, std::shared_ptr<Route>> routes,
                                 RequestError why) {
    for (auto& [req_id, route] : routes) {
        (void)req_id;
        co_await send_to(route, why);
    }
}

// Hands `event` to the stream of request `req_id` when that request expects this kind; a stream
// whose consumer is gone, or that `ends` here, is forgotten.
template <typename Event>
asio::awaitable<void> deliver(std::shared_ptr<Connection> c, int req_id, Event event, bool ends) {
    auto route = c->find(req_id);
    if (!route) {
        logger()->debug("TWS message for request {}, which is not open: dropped", req_id);
        co_return;
    }
    auto* tx = std::get_if<net::Sender<Event>>(&route->events);
    if (tx == nullptr) {
        logger()->debug("TWS message of another kind for request {}: dropped", req_id);
        co_return;
    }
    const bool delivered = co_await tx->send(std::move(event));
    if (!delivered || ends) {
        c->forget(req_id);
    }
}

asio::awaitable<void> deliver_error(std::shared_ptr<Connection> c, ErrorMessage message) {
    auto route = c->find(message.id);
    if (!route) {
        logger()->debug("{} (request {}, not open)", render(message), message.id);
        co_return;
    }
    const bool ends = !is_notice_code(message.code);
    bool delivered = false;
    if (ends) {
        RequestError error{message.code, std::move(message.text)};
        delivered = co_await send_to(route, std::move(error));
    } else {
        Notice notice{message.code, message.text};
        delivered = co_await send_to(route, std::move(notice));
    }
    if (!delivered || ends) {
        c->forget(message.id);
    }
}

// g++ 12 (in Release) inlines Asio's recycling coroutine-frame allocator into this function and
// then takes its aligned_alloc / frame operator delete pairing for a mismatch. The pairing is
// Asio's own and correct; only this false report is silenced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Whether T is one of a variant's alternatives.
template <typename T, typename Variant>
struct IsAlternative : std::false_type {};

template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

// The stream an answer goes to: the kind of event that holds it.
template <typename Message>
using EventOf = std::conditional_t<
    IsAlternative<Message, DepthEvent>::value,
    DepthEvent,
    std::conditional_t<IsAlternative<Message, TickByTickEvent>::value,
                       TickByTickEvent,
                       std::conditional_t<IsAlternative<Message, MarketDataEvent>::value,
                                          MarketDataEvent,
                                          DetailsEvent>>>;

template <typename Message>
concept Routed = IsAlternative<Message, EventOf<Message>>::value;

// A routed answer to its request's stream; contractDataEnd is the last of its request.
template <Routed Message>
asio::awaitable<void> route(std::shared_ptr<Connection> c, Message message) {
    using Event = EventOf<Message>;
    const int id = message.req_id;
    const bool ends = std::is_same_v<Message, ContractDataEnd>;
    Event event{std::move(message)};
    co_await deliver(c, id, std::move(event), ends);
}

asio::awaitable<void> route(std::shared_ptr<Connection> c, ErrorMessage error) {
    if (error.id >= 0) {
        co_await deliver_error(c, std::move(error));
        co_return;
    }
    c->report_connection_message(error);
    if (error.code == error_code::connectivity_restored_data_lost) {
        // Every market-data request is gone at the TWS: ending the streams makes their owners
        // subscribe again.
        auto routes = c->take_streaming_routes();
        RequestError why{error.code, std::move(error.text)};
        co_await end_routes(std::move(routes), std::move(why));
    }
}

asio::awaitable<void> route(std::shared_ptr<Connection> c, RerouteMktDepthReq reroute) {
    // Only seen for CFDs: the request will not be served as made.
    const int id = reroute.req_id;
    RequestError error{RequestError::connection_ended,
                       fmt::format("TWS asked to reroute depth request {} to {} (conId {}), "
                                   "which is not supported",
                                   id, reroute.exchange, reroute.con_id)};
    DepthEvent event{std::move(error)};
    co_await deliver(c, id, std::move(event), true);
}

asio::awaitable<void> route(std::shared_ptr<Connection> c, NextValidId next_id) {
    c->next_valid_id.store(next_id.order_id, std::memory_order_relaxed);
    co_return;
}

asio::awaitable<void> route(std::shared_ptr<Connection> c, ManagedAccounts accounts) {
    c->set_managed_accounts(std::move(accounts.accounts));
    co_return;
}

asio::awaitable<void> route(std::shared_ptr<Connection>, Unhandled) {
    co_return;
}

// Routes one decoded message. Suspends while the stream it belongs to is full.
asio::awaitable<void> dispatch(std::shared_ptr<Connection> c, Incoming message) {
    auto routing = std::visit([&c](auto& m) { return route(c, std::move(m)); }, message);
    co_await std::move(routing);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Reads until the connection ends, routing each message, then ends every open stream with the
// reason.
asio::awaitable<void> run_reader(std::shared_ptr<Connection> c) {
    net::ReadPacer pacer{c->socket.get_executor(), c->options.read_pause};
    Error why;
    bool is_our_close = false;
    for (bool reading = true; reading;) {
        for (;;) {
            auto next = c->splitter.next();
            if (!next) {
                why = std::move(next).error().context("TWS connection failed");
                reading = false;
                break;
            }
            if (!*next) {
                break;
            }
            c->tap.received(**next);
            auto message = decode_message(**next, c->server_version);
            if (!message) {
                logger()->warn("Skipping a malformed TWS message: {}", message.error().message());
                continue;
            }
            co_await dispatch(c, std::move(*message));
        }
        if (!reading) {
            break;
        }
        co_await pacer.before_read(c->socket.native_handle());
        const auto room = c->splitter.prepare(read_chunk);
        auto [ec, n] =
            co_await c->socket.async_read_some(asio::buffer(room.data(), room.size()), as_result);
        if (ec) {
            if (ec == asio::error::eof && c->splitter.buffered() > 0) {
                why = Error{"TWS connection ended in the middle of a message: early eof"};
            } else if (ec == asio::error::eof) {
                why = Error{"TWS closed the connection"};
            } else if (ec == asio::error::operation_aborted || !c->socket.is_open()) {
                why = Error{"TWS connection closed by this client"};
                is_our_close = true;
            } else {
                why = Error::from(ec).context("TWS connection failed");
            }
            break;
        }
        c->splitter.commit(n);
        pacer.after_read(n, read_chunk);
    }
    if (is_our_close || c->closing_by_us.load(std::memory_order_relaxed)) {
        logger()->debug("{}", why.one_line());
    } else {
        logger()->warn("{}", why.one_line());
    }
    boost::system::error_code ignored;
    c->socket.close(ignored);
    // Only the reader sends on it, and its end tells the listener the connection is over, even
    // while subscriptions still hold this object.
    c->options.connection_messages.reset();
    auto routes = c->close_routes();
    RequestError ended{RequestError::connection_ended, why.one_line()};
    co_await end_routes(std::move(routes), std::move(ended));
}

// Writes queued frames in order until the queue closes (the client closing, or the reader
// ending), then closes the socket: cancels queued just before a close still go out.
asio::awaitable<void> run_writer(std::shared_ptr<Connection> c,
                                 net::Receiver<std::string> outgoing) {
    for (;;) {
        auto frame = co_await outgoing.recv();
        if (!frame) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(*frame), as_result);
        (void)n;
        if (ec) {
            // The reader sees the closed socket and ends the streams with the reason.
            logger()->warn("Failed to write to the TWS: {}", ec.message());
            boost::system::error_code ignored;
            c->socket.close(ignored);
            co_return;
        }
    }
}

// The next payload during the handshake, copied out of the splitter, or why there is none.
asio::awaitable<std::variant<std::string, ConnectError>> read_payload(
    std::shared_ptr<Connection> c) {
    for (;;) {
        auto next = c->splitter.next();
        if (!next) {
            co_return ConnectError{std::move(next).error()};
        }
        if (*next) {
            c->tap.received(**next);
            co_return std::string{**next};
        }
        const auto room = c->splitter.prepare(read_chunk);
        auto [ec, n] =
            co_await c->socket.async_read_some(asio::buffer(room.data(), room.size()), as_result);
        if (ec == asio::error::eof) {
            co_return ConnectError{
                Error{"TWS closed the connection before the handshake finished: early eof"},
                ConnectError::closed_before_ready};
        }
        if (ec) {
            co_return ConnectError{Error::from(ec).context("Failed to read from the TWS")};
        }
        c->splitter.commit(n);
    }
}

asio::awaitable<Result<void>> write_frame(std::shared_ptr<Connection> c, std::string frame) {
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(frame), as_result);
    (void)n;
    if (ec) {
        co_return Error::from(ec).context("Failed to write to the TWS");
    }
    co_return Result<void>{};
}

// From the TCP connect to nextValidId.
asio::awaitable<std::optional<ConnectError>> handshake(std::shared_ptr<Connection> c,
                                                       Address at,
                                                       std::string address) {
    const auto failed = fmt::format("Failed to connect to the TWS at {}", address);
    tcp::resolver resolver{c->socket.get_executor()};
    auto [rec, endpoints] = co_await resolver.async_resolve(at.host, at.port, as_result);
    if (rec) {
        co_return ConnectError{Error::from(rec).context(failed)};
    }
    auto [cec, endpoint] = co_await asio::async_connect(c->socket, endpoints, as_result);
    (void)endpoint;
    if (cec) {
        co_return ConnectError{Error::from(cec).context(failed)};
    }
    boost::system::error_code ignored;
    c->socket.set_option(tcp::no_delay{true}, ignored);

    if (auto written = co_await write_frame(c, encode_hello()); !written) {
        co_return ConnectError{std::move(written).error()};
    }
    auto reply = co_await read_payload(c);
    if (auto* failed = std::get_if<ConnectError>(&reply)) {
        co_return std::move(*failed);
    }
    auto server = decode_server_hello(std::get<std::string>(reply));
    if (!server) {
        co_return ConnectError{std::move(server).error().context(failed)};
    }
    c->server_version = server->server_version;
    c->connection_time = std::move(server->connection_time);

    auto start_api = encode_start_api(c->client_id);
    if (!start_api) {
        co_return ConnectError{std::move(start_api).error()};
    }
    if (auto written = co_await write_frame(c, std::move(*start_api)); !written) {
        co_return ConnectError{std::move(written).error()};
    }

    // Until nextValidId the TWS may send the accounts, farm notices, orders of this client id,
    // or refuse the client id and close.
    std::optional<ConnectError> refusal;
    for (;;) {
        auto payload = co_await read_payload(c);
        if (auto* failed = std::get_if<ConnectError>(&payload)) {
            co_return refusal ? *refusal : std::move(*failed);
        }
        auto message = decode_message(std::get<std::string>(payload), c->server_version);
        if (!message) {
            logger()->warn("Skipping a malformed TWS message: {}", message.error().message());
            continue;
        }
        if (auto* id = std::get_if<NextValidId>(&*message)) {
            c->next_valid_id.store(id->order_id, std::memory_order_relaxed);
            co_return std::nullopt;
        }
        if (auto* accounts = std::get_if<ManagedAccounts>(&*message)) {
            c->set_managed_accounts(std::move(accounts->accounts));
        } else if (auto* error = std::get_if<ErrorMessage>(&*message); error && error->id < 0) {
            c->report_connection_message(*error);
            if (error->code == error_code::client_id_in_use) {
                // The TWS closes the socket next.
                co_return ConnectError{Error{render(*error)}, error->code};
            }
            if (!is_notice_code(error->code)) {
                refusal = ConnectError{Error{render(*error)}, error->code};
            }
        }
    }
}

}  // namespace

// ---- Client ----

Client::Client(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

Client::~Client() {
    close();
}

void Client::close() {
    connection_->stop_sending();
}

int Client::server_version() const {
    return connection_->server_version;
}

int Client::client_id() const {
    return connection_->client_id;
}

const std::string& Client::connection_time() const {
    return connection_->connection_time;
}

std::int64_t Client::next_valid_id() const {
    return connection_->next_valid_id.load(std::memory_order_relaxed);
}

std::string Client::managed_accounts() const {
    return connection_->managed_accounts();
}

bool Client::is_connected() const {
    return connection_->is_open();
}

namespace {

// Registers the route, then queues the request: an answer can never beat its route.
asio::awaitable<Result<void>> open_request(std::shared_ptr<Connection> c,
                                           int req_id,
                                           std::shared_ptr<Route> route,
                                           std::string request) {
    auto outgoing = c->add_route(req_id, std::move(route));
    if (!outgoing) {
        co_return Error{"TWS connection is closed"};
    }
    if (!co_await outgoing->send(std::move(request))) {
        c->forget(req_id);
        co_return Error{"TWS connection is closed"};
    }
    co_return Result<void>{};
}

template <typename Event>
asio::awaitable<Result<Subscription<Event>>> subscribe(std::shared_ptr<Connection> c,
                                                       int req_id,
                                                       Result<std::string> request,
                                                       std::string cancel_frame) {
    if (!request) {
        co_return std::move(request).error();
    }
    auto [tx, rx] = net::make_channel<Event>(subscription_capacity);
    auto route = std::make_shared<Route>(Route{std::move(tx), std::move(cancel_frame)});
    if (auto opened = co_await open_request(c, req_id, std::move(route), std::move(*request));
        !opened) {
        co_return std::move(opened).error();
    }
    co_return Subscription<Event>{std::move(c), req_id, std::move(rx)};
}

}  // namespace

asio::awaitable<Result<DepthSubscription>> Client::subscribe_market_depth(Contract contract,
                                                                          int rows,
                                                                          bool is_smart_depth) {
    auto c = connection_;
    const int id = c->allocate_request_id();
    auto request = encode_req_mkt_depth(c->server_version, id, contract, rows, is_smart_depth);
    auto cancel = encode_cancel_mkt_depth(c->server_version, id, is_smart_depth);
    co_return co_await subscribe<DepthEvent>(c, id, std::move(request), std::move(cancel));
}

asio::awaitable<Result<TickByTickSubscription>> Client::subscribe_tick_by_tick(
    Contract contract, std::string tick_type, int number_of_ticks, bool ignore_size) {
    auto c = connection_;
    const int id = c->allocate_request_id();
    auto request = encode_req_tick_by_tick(c->server_version, id, contract, tick_type,
                                           number_of_ticks, ignore_size);
    auto cancel = encode_cancel_tick_by_tick(id);
    co_return co_await subscribe<TickByTickEvent>(c, id, std::move(request), std::move(cancel));
}

asio::awaitable<Result<MarketDataSubscription>> Client::subscribe_market_data(
    Contract contract, std::string generic_ticks, bool snapshot, bool regulatory_snapshot) {
    auto c = connection_;
    const int id = c->allocate_request_id();
    auto request = encode_req_mkt_data(c->server_version, id, contract, generic_ticks, snapshot,
                                       regulatory_snapshot);
    auto cancel = encode_cancel_mkt_data(id);
    co_return co_await subscribe<MarketDataEvent>(c, id, std::move(request), std::move(cancel));
}

asio::awaitable<Result<std::vector<ContractDetails>>> Client::contract_details(Contract contract) {
    auto c = connection_;
    const int id = c->allocate_request_id();
    auto request = encode_req_contract_details(c->server_version, id, contract);
    if (!request) {
        co_return std::move(request).error();
    }
    auto [tx, rx] = net::make_channel<DetailsEvent>(details_capacity);
    auto route = std::make_shared<Route>(Route{std::move(tx), std::string{}});
    if (auto opened = co_await open_request(c, id, std::move(route), std::move(*request));
        !opened) {
        co_return std::move(opened).error();
    }
    std::vector<ContractDetails> found;
    for (;;) {
        auto event = co_await rx.recv();
        if (!event) {
            co_return Error{"TWS connection ended before the contract details were complete"};
        }
        if (auto* details = std::get_if<ContractDetails>(&*event)) {
            found.push_back(std::move(*details));
        } else if (std::holds_alternative<ContractDataEnd>(*event)) {
            co_return found;
        } else if (auto* error = std::get_if<RequestError>(&*event)) {
            co_return Error{error->message()};
        }
    }
}

// ---- connect ----

asio::awaitable<ConnectResult> connect(std::string address, int client_id, ConnectOptions options) {
    auto at = split_address(address);
    if (!at) {
        co_return ConnectError{std::move(at).error()};
    }
    const auto ex = co_await asio::this_coro::executor;
    const auto timeout = options.timeout;
    auto c = std::make_shared<Connection>(ex, client_id, std::move(options));
    asio::steady_timer deadline{ex, timeout};
    std::optional<std::optional<ConnectError>> handshaken;
    auto racing = net::first_of(net::into(handshake(c, std::move(*at), address), handshaken),
                                net::discard(deadline.async_wait(as_result)));
    const auto first = co_await std::move(racing);
    boost::system::error_code ignored;
    if (first == 1) {
        c->socket.close(ignored);
        co_return ConnectError{Error{
            fmt::format("Timed out after {} ms waiting for the TWS at {} to accept client id {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(),
                        address, client_id)}};
    }
    if (auto failure = std::move(*handshaken)) {
        c->socket.close(ignored);
        co_return std::move(*failure);
    }
    logger()->info("Connected to the TWS at {} (server version {}, client id {})", address,
                   c->server_version, client_id);
    auto [outgoing_tx, outgoing_rx] = net::make_channel<std::string>(outgoing_capacity);
    c->open(std::move(outgoing_tx));
    net::spawn_logged(ex, run_writer(c, std::move(outgoing_rx)), "tws writer");
    net::spawn_logged(ex, run_reader(c), "tws reader");
    co_return std::make_shared<Client>(std::move(c));
}

}  // namespace bookglass::tws
