#include "broker/ibkr.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/depth_list.hpp"
#include "broker/tws_protocol.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/feed.hpp"
#include "net/race.hpp"
#include "net/runtime.hpp"

namespace bookglass::ibkr {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass::ibkr");
    return instance;
}

// The connect errors after which the next client id is worth a try: the TWS refused the id, or
// closed the connection before it was ready, which is how an id still held by a just-closed
// connection of ours shows.
bool means_id_in_use(const tws::ConnectError& error) {
    return error.code == tws::error_code::client_id_in_use
           || error.code == tws::ConnectError::closed_before_ready;
}

// What `wait` yields, or nothing once the consumer of `tx` has gone. Without the second wait, a
// task whose consumer left would hold the connection (and the consumer's channel) for as long as
// the TWS sends nothing more on its request.
template <typename T, typename Out>
asio::awaitable<std::optional<T>> unless_unwanted(asio::awaitable<std::optional<T>> wait,
                                                  net::Sender<Out>& tx) {
    std::optional<std::optional<T>> got;
    auto racing = net::first_of(net::into(std::move(wait), got), net::discard(tx.closed()));
    if (co_await std::move(racing) == 0) {
        co_return std::move(*got);
    }
    co_return std::nullopt;
}

// The next event of `sub`, or nothing once the stream has ended or is no longer wanted.
template <typename Event, typename Out>
asio::awaitable<std::optional<Event>> next_while_wanted(tws::Subscription<Event>& sub,
                                                        net::Sender<Out>& tx) {
    // Under load the event is usually waiting already: no race to set up.
    if (auto ready = sub.try_next()) {
        co_return ready;
    }
    co_return co_await unless_unwanted(sub.next(), tx);
}

// The link's connected client, or nothing once the link stopped or the consumer of `tx` has
// gone: a task must not wait for a reconnection nobody will use.
template <typename Out>
asio::awaitable<std::optional<ClientHandle>> client_while_wanted(Link& link, net::Sender<Out>& tx) {
    if (auto live = link.current(); live && live->is_connected()) {
        co_return live;
    }
    co_return co_await unless_unwanted(link.client(), tx);
}

// Why a subscription's stream ended, for its task: its consumer left or the link stopped (the
// task ends quietly), the connection is gone (the link reconnects; the task asks again on the
// next one without a word or a wait), or the TWS ended the stream (worth a warning and a pause).
enum class StreamEnd { Unwanted, ConnectionGone, Ended };

template <typename Out>
StreamEnd why_ended(const Link& link, const ClientHandle& client, const net::Sender<Out>& tx) {
    if (tx.is_closed() || link.stopped()) {
        return StreamEnd::Unwanted;
    }
    return client->is_connected() ? StreamEnd::Ended : StreamEnd::ConnectionGone;
}

// Waits `delay`, or less when the consumer of `tx` goes first.
template <typename Out>
asio::awaitable<void> sleep_while_wanted(std::chrono::steady_clock::duration delay,
                                         net::Sender<Out>& tx) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, delay};
    auto racing = net::first_of(net::discard(timer.async_wait(asio::as_tuple(asio::use_awaitable))),
                                net::discard(tx.closed()));
    (void)co_await std::move(racing);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer{ex, delay};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

DepthOperation depth_operation(int operation) {
    switch (operation) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

Side depth_side(int side) {
    return side == 1 ? Side::Bid : Side::Ask;
}

// "HH:MM:SS" of a count of seconds since midnight (0 to 86399).
std::string time_of_day(std::int64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Standard decimal form, with inf, infinity and nan in any case; the whole field must be used.
std::optional<double> parse_double(std::string_view field) {
    if (field.empty()) {
        return std::nullopt;
    }
    // strtod reads the words and exponents from_chars would too, but needs a terminated copy;
    // the field is short.
    const std::string copy{field};
    if (std::isspace(static_cast<unsigned char>(copy.front())) != 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    // A hexadecimal float is not the decimal form.
    if (copy.find_first_of("xX") != std::string::npos) {
        return std::nullopt;
    }
    return value;
}

// Dates are kept to years -262144..262143: an instant hundreds of thousands of years away is a
// broken field, not a trade, and gives no print at all.
bool within_calendar(const std::tm& parts) {
    const std::int64_t year = static_cast<std::int64_t>(parts.tm_year) + 1900;
    return year >= -262'144 && year <= 262'143;
}

// An optional single sign, then ASCII digits only, within range.
std::optional<std::int64_t> parse_millis(std::string_view field) {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && field.front() == '-') {
            return std::nullopt;
        }
    }
    if (field.empty() || field == "-") {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

// ---- the tasks ----

// Rows the depth task refused: counted, and reported at most once every 10 s, so a broker that
// sends nothing but bad rows cannot flood the log.
class RefusedRows {
public:
    // True when `fault` names one: the row is skipped.
    bool skips(const std::string& symbol, std::optional<std::string_view> fault) {
        if (!fault) {
            return false;
        }
        ++count_;
        const auto now = std::chrono::steady_clock::now();
        if (!warned_ || now - *warned_ >= std::chrono::seconds{10}) {
            warned_ = now;
            logger()->warn("Skipped a depth row for {}: {} ({} so far)", symbol, *fault, count_);
        }
        return true;
    }

private:
    std::uint64_t count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> warned_;
};

// What the depth task waits for when no event is queued: the next one, its consumer leaving
// (nothing), or a fresh book asked for and allowed (`resync`).
struct DepthNext {
    std::optional<tws::DepthEvent> event;
    bool resync = false;
};

asio::awaitable<DepthNext> next_depth_event(tws::Subscription<tws::DepthEvent>& sub,
                                            net::Sender<DepthUpdate>& tx,
                                            net::WatchReceiver& requests,
                                            net::ResyncLimit& limit) {
    // Under load the event is usually waiting already, and nothing is raced; a request is then
    // seen here without waiting.
    if (net::resync_due(requests, limit, std::chrono::steady_clock::now())) {
        co_return DepthNext{.resync = true};
    }
    if (auto ready = sub.try_next()) {
        co_return DepthNext{.event = std::move(ready)};
    }
    std::optional<std::optional<tws::DepthEvent>> event;
    auto racing = net::first_of(net::into(sub.next(), event), net::discard(tx.closed()),
                                net::discard(net::next_allowed_resync(requests, limit)));
    const auto first = co_await std::move(racing);
    if (first == 0) {
        co_return DepthNext{.event = std::move(*event)};
    }
    co_return DepthNext{.resync = first == 2};
}

// The log lines of a subscription task, which differ only in how they name its stream.
struct TaskNames {
    const char* request;   // "Failed to subscribe to <request> for ..."
    const char* stream;    // "<stream> subscription active ...", "<stream> stream ended ..."
    const char* ended;     // "<ended> for ... ended after shutdown"
    const char* receiver;  // "<receiver> receiver dropped for ..."
};

// How a task's reading of one subscription ended: the stream is over (the TWS or the connection
// ended it), the task wants it made again at once, or the task is done for good.
enum class StreamOutcome { Over, Resubscribe, Done };

// The loop every subscription task runs: the link's client, the request, the stream until it
// ends, and again: at once on the link's next connection, after the retry delay when the request
// failed or the TWS ended the stream. The task makes the request (`subscribe`), reads the stream
// (`read`), learns how it ended (`ended`) and may take over the pause after a stream the TWS
// ended (`pause_after_end`, true when it waited itself).
template <typename Task>
asio::awaitable<void> keep_subscribed(Link& link, Task& task) {
    const TaskNames& names = Task::names;
    const std::string& symbol = task.symbol;
    auto& tx = task.tx;
    for (;;) {
        auto held = co_await client_while_wanted(link, tx);
        if (!held) {
            logger()->debug("{} receiver dropped for {}, stopping retry loop", names.receiver,
                            symbol);
            co_return;
        }
        ClientHandle client = std::move(*held);
        auto sub = co_await task.subscribe(*client);
        if (!sub) {
            if (why_ended(link, client, tx) != StreamEnd::Ended) {
                continue;  // the link has the next connection, or nobody wants one
            }
            logger()->warn("Failed to subscribe to {} for {}: {}, retrying in 2s...", names.request,
                           symbol, sub.error().one_line());
        } else {
            logger()->info("{} subscription active for {}", names.stream, symbol);
            const auto outcome = co_await task.read(*sub);
            sub->release();
            if (outcome == StreamOutcome::Done) {
                task.ended(StreamEnd::Unwanted);
                co_return;
            }
            if (outcome == StreamOutcome::Resubscribe) {
                continue;
            }
            const auto end = why_ended(link, client, tx);
            task.ended(end);
            if (end == StreamEnd::Unwanted) {
                logger()->debug("{} for {} ended after shutdown", names.ended, symbol);
                co_return;
            }
            if (end == StreamEnd::ConnectionGone) {
                continue;
            }
            client.reset();
            if (co_await task.pause_after_end()) {
                continue;
            }
            logger()->warn("{} stream ended for {}, re-subscribing in 2s...", names.stream, symbol);
        }
        client.reset();
        if (tx.is_closed()) {
            logger()->debug("{} receiver dropped for {}, stopping retry loop", names.receiver,
                            symbol);
            co_return;
        }
        co_await sleep_for(task.timings.retry_delay);
    }
}

// SMART depth: each subscription (and each reset the TWS announces) starts with a Reset record;
// the TWS's list rows go out as keyed updates.
struct DepthTask {
    static constexpr TaskNames names{"market depth", "Market depth", "Market depth", "Depth"};

    std::string symbol;
    int rows;
    net::Sender<DepthUpdate> tx;
    net::Sender<std::string> status;
    Flag active;
    detail::Timings timings;
    DepthControl control;
    net::WatchReceiver requests = control.resync.subscribe();
    net::ResyncLimit limit;
    RefusedRows refused;
    // The TWS moves rows on insert and delete; the book keeps them where they are put.
    DepthLists lists{rows};
    std::vector<DepthUpdate> keyed;
    // A refusal of this instrument's depth (10092) seen on the current subscription, and whether
    // the status line shows one.
    std::optional<std::string> refusal;
    bool refused_shown = false;

    asio::awaitable<Result<tws::DepthSubscription>> subscribe(tws::Client& client) {
        co_return co_await client.subscribe_market_depth(tws::stock_contract(symbol), rows, true);
    }

    // The book on screen is keyed by row position, so rows of two subscriptions must never mix:
    // the Reset record travels in order with the rows before it.
    asio::awaitable<bool> reset() {
        lists.clear();
        DepthUpdate record;
        record.operation = DepthOperation::Reset;
        // Counted before it is queued: a stale mark made from here on waits for the next one.
        note_reset_sent(*control.stale);
        co_return co_await tx.send(std::move(record));
    }

    // The row an event carries, when it is one the book can show.
    std::optional<DepthUpdate> row_of(const tws::DepthEvent& event) {
        if (const auto* l2 = std::get_if<tws::MarketDepthL2>(&event)) {
            if (!refused.skips(symbol, depth_row_fault(l2->position, l2->operation, l2->side,
                                                       l2->price, l2->size.to_double()))) {
                return convert_depth_l2(*l2);
            }
        } else if (const auto* plain = std::get_if<tws::MarketDepth>(&event)) {
            if (!refused.skips(symbol,
                               depth_row_fault(plain->position, plain->operation, plain->side,
                                               plain->price, plain->size.to_double()))) {
                return convert_depth(*plain);
            }
        }
        return std::nullopt;
    }

    // Sends the keyed updates of one list row; false once the receiver is gone.
    asio::awaitable<bool> send_row(const DepthUpdate& row) {
        if (refused_shown) {
            refused_shown = false;
            auto clearing = status.send(std::string{});
            co_await std::move(clearing);
        }
        keyed.clear();
        if (!lists.apply(row, keyed)) {
            logger()->debug(
                "Ignored a depth row for {} at position {}, beyond the {} rows of its "
                "side",
                symbol, row.position, lists.rows(row.side));
        }
        for (auto& update : keyed) {
            if (!co_await tx.send(std::move(update))) {
                co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<StreamOutcome> read(tws::DepthSubscription& sub) {
        active->exchange(true);
        bool delivered = co_await reset();
        bool resync = false;
        while (delivered) {
            auto next = co_await next_depth_event(sub, tx, requests, limit);
            resync = next.resync;
            if (!next.event) {
                break;
            }
            const auto& event = *next.event;
            if (auto row = row_of(event)) {
                delivered = co_await send_row(*row);
            } else if (const auto* notice = std::get_if<tws::Notice>(&event)) {
                logger()->warn("Depth notice for {}: {}", symbol, notice->render());
                if (notice->code == tws::error_code::depth_reset) {
                    delivered = co_await reset();
                }
            } else if (const auto* error = std::get_if<tws::RequestError>(&event)) {
                const auto text = error->message();
                logger()->warn("Depth error for {}: {}", symbol, text);
                if (error->code == tws::error_code::no_depth) {
                    refusal = text;
                }
            }
        }
        if (!delivered || tx.is_closed()) {
            logger()->debug("Depth receiver dropped for {}", symbol);
            co_return StreamOutcome::Done;
        }
        if (resync) {
            // Cancelled and asked again at once; the new subscription's Reset comes first.
            limit.made(std::chrono::steady_clock::now());
            logger()->info("Resyncing market depth for {} on request", symbol);
            co_return StreamOutcome::Resubscribe;
        }
        co_return StreamOutcome::Over;
    }

    void ended(StreamEnd end) {
        // A refused request on a live connection stays active: the status line says why.
        if (end != StreamEnd::Ended || !refusal) {
            active->exchange(false);
        }
        if (end == StreamEnd::ConnectionGone) {
            logger()->debug("Market depth for {} waits for the next TWS connection", symbol);
        }
    }

    asio::awaitable<bool> pause_after_end() {
        if (!refusal) {
            co_return false;
        }
        // The connection and the other streams are fine: the title stays connected, the status
        // line says why the ladder is empty, and asking again every 2 s would only be refused
        // again.
        logger()->warn("Market depth for {} refused by the TWS, asking again in {:.3g}s", symbol,
                       std::chrono::duration<double>(timings.refused_retry_delay).count());
        co_await status.send(std::move(*refusal));
        refused_shown = true;
        refusal.reset();
        co_await sleep_while_wanted(timings.refused_retry_delay, tx);
        co_return true;
    }
};

// Tick-by-tick AllLast trades; `active` while a subscription is established, so the RT Volume
// prints stand aside.
struct TradesTask {
    static constexpr TaskNames names{"trades", "Trade tick", "Trade ticks", "Trade"};

    std::string symbol;
    net::Sender<TradeUpdate> tx;
    detail::Timings timings;
    Flag active;

    asio::awaitable<Result<tws::TickByTickSubscription>> subscribe(tws::Client& client) {
        co_return co_await client.subscribe_tick_by_tick(tws::stock_contract(symbol), "AllLast");
    }

    asio::awaitable<StreamOutcome> read(tws::TickByTickSubscription& sub) {
        active->store(true);
        for (;;) {
            auto event = co_await next_while_wanted(sub, tx);
            if (!event) {
                co_return StreamOutcome::Over;
            }
            if (auto* trade = std::get_if<tws::TickByTickLast>(&*event)) {
                auto record = convert_trade(*trade);
                if (!co_await tx.send(std::move(record))) {
                    logger()->debug("Trade receiver dropped for {}", symbol);
                    co_return StreamOutcome::Done;
                }
            } else if (auto* error = std::get_if<tws::RequestError>(&*event)) {
                if (error->code == tws::error_code::no_tick_by_tick) {
                    // No permission (or no support) for this instrument: asking again would only
                    // be refused again. RT Volume prints carry the trades instead.
                    logger()->warn(
                        "Tick-by-tick not supported for {} — using RT Volume fallback for T&S",
                        symbol);
                    co_return StreamOutcome::Done;
                }
                logger()->warn("Trade tick error for {}: {}", symbol, error->message());
            }
        }
    }

    // Whatever ends the subscription hands the trade list back to the RT Volume prints.
    void ended(StreamEnd) { active->store(false); }

    asio::awaitable<bool> pause_after_end() { co_return false; }
};

// Market data with RT Volume: the day's volume and each print's VWAP, and the prints as trades
// while tick-by-tick trades are not flowing.
struct RtVolumeTask {
    static constexpr TaskNames names{"RT Volume", "RT Volume", "RT Volume", "RtVolume"};

    std::string symbol;
    net::Sender<RtVolumeUpdate> tx;
    std::optional<net::Sender<TradeUpdate>> trades;
    detail::Timings timings;
    Flag tick_by_tick_active;

    asio::awaitable<Result<tws::MarketDataSubscription>> subscribe(tws::Client& client) {
        auto requesting = client.subscribe_market_data(tws::stock_contract(symbol),
                                                       std::string{tws::generic_tick::rt_volume});
        co_return co_await std::move(requesting);
    }

    // The totals (and trade) one event carries; false once the receiver is gone.
    asio::awaitable<bool> take(tws::MarketDataEvent& event) {
        if (auto* size = std::get_if<tws::TickSize>(&event)) {
            if (size->tick_type != tws::tick_type::volume) {
                co_return true;
            }
            // The TWS reports the day's volume in hundreds of shares.
            RtVolumeUpdate record{size->size.to_double() * 100.0, 0.0};
            if (!co_await tx.send(record)) {
                logger()->debug("Volume receiver dropped for {}", symbol);
                co_return false;
            }
        } else if (auto* text = std::get_if<tws::TickString>(&event)) {
            if (text->tick_type != tws::tick_type::rt_volume) {
                co_return true;
            }
            auto print = parse_rtvolume(text->value);
            if (!print) {
                co_return true;
            }
            RtVolumeUpdate record{0.0, print->second};
            if (!co_await tx.send(record)) {
                logger()->debug("RtVolume receiver dropped for {}", symbol);
                co_return false;
            }
            // A closed trade stream only loses the prints; the totals go on.
            const bool stands_in = !tick_by_tick_active || !tick_by_tick_active->load();
            if (trades && stands_in && !co_await trades->send(std::move(print->first))) {
                trades.reset();
            }
        } else if (auto* error = std::get_if<tws::RequestError>(&event)) {
            logger()->warn("RT Volume tick error for {}: {}", symbol, error->message());
        }
        co_return true;
    }

    asio::awaitable<StreamOutcome> read(tws::MarketDataSubscription& sub) {
        for (;;) {
            auto event = co_await next_while_wanted(sub, tx);
            if (!event) {
                co_return StreamOutcome::Over;
            }
            if (!co_await take(*event)) {
                co_return StreamOutcome::Done;
            }
        }
    }

    void ended(StreamEnd) {}

    asio::awaitable<bool> pause_after_end() { co_return false; }
};

asio::awaitable<void> run_depth(LinkHandle link, DepthTask task) {
    co_await keep_subscribed(*link, task);
}

asio::awaitable<void> run_trades(LinkHandle link, TradesTask task) {
    co_await keep_subscribed(*link, task);
}

asio::awaitable<void> run_rtvolume(LinkHandle link, RtVolumeTask task) {
    co_await keep_subscribed(*link, task);
}

}  // namespace

// ---- the link ----

Link::Link(ClientHandle first)
    : current_(std::move(first)), changes_(net::make_watch(false).first) {}

asio::awaitable<std::optional<ClientHandle>> Link::client() {
    // Subscribed before the look, so a replacement made in between is not missed.
    auto changes = changes_.subscribe();
    for (;;) {
        {
            const std::lock_guard lock{mutex_};
            if (stopped_) {
                co_return std::nullopt;
            }
            if (current_ && current_->is_connected()) {
                co_return current_;
            }
        }
        if (!co_await changes.changed()) {
            co_return std::nullopt;
        }
    }
}

ClientHandle Link::current() const {
    const std::lock_guard lock{mutex_};
    return current_;
}

void Link::replace(ClientHandle next) {
    {
        const std::lock_guard lock{mutex_};
        if (stopped_) {
            return;
        }
        current_ = std::move(next);
    }
    changes_.send(true);
}

void Link::stop() {
    ClientHandle last;
    {
        const std::lock_guard lock{mutex_};
        stopped_ = true;
        last = std::move(current_);
    }
    changes_.send(true);
}

bool Link::stopped() const {
    const std::lock_guard lock{mutex_};
    return stopped_;
}

// ---- connecting ----

asio::awaitable<Result<ClientHandle>> connect(
    Settings settings,
    detail::Timings timings,
    std::optional<net::Sender<tws::ErrorMessage>> connection_messages) {
    const auto address = fmt::format("{}:{}", settings.host, settings.port);
    const int base = settings.client_id;
    std::optional<Error> last;
    for (int attempt = 0; attempt < max_connect_attempts; ++attempt) {
        if (base > INT_MAX - attempt) {
            break;  // no client id left to try
        }
        const int client_id = base + attempt;
        const auto suffix = attempt == 0
                                ? std::string{}
                                : fmt::format(", retry {}/{}", attempt + 1, max_connect_attempts);
        logger()->info("Connecting to IBKR at {} (client_id={}{})", address, client_id, suffix);
        tws::ConnectOptions options;
        options.timeout = timings.connect_timeout;
        options.connection_messages = connection_messages;
        options.tap = settings.tap;
        auto client = co_await tws::connect(address, client_id, std::move(options));
        if (client) {
            if (attempt > 0) {
                logger()->warn("Connected with alternate client_id={} (original {} was in use)",
                               client_id, base);
            } else {
                logger()->info("Connected to IBKR at {}", address);
            }
            co_return std::move(*client);
        }
        const bool id_in_use = means_id_in_use(client.error());
        last = std::move(client).error();
        if (!id_in_use || attempt + 1 >= max_connect_attempts) {
            break;
        }
        logger()->warn("Client ID {} in use, trying {}", client_id, client_id + 1);
    }
    co_return std::move(*last);
}

// ---- subscriptions ----

DepthFeed subscribe_depth(const asio::any_io_executor& ex,
                          LinkHandle link,
                          std::string symbol,
                          int rows,
                          detail::Timings timings,
                          DepthControl control) {
    logger()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    auto [tx, rx] = net::make_channel<DepthUpdate>(net::depth_channel_capacity);
    auto [status_tx, status_rx] =
        net::make_channel<std::string>(net::depth_status_channel_capacity);
    auto active = make_flag(true);
    net::spawn_logged(ex,
                      run_depth(std::move(link), DepthTask{std::move(symbol), rows, std::move(tx),
                                                           std::move(status_tx), active, timings,
                                                           std::move(control)}),
                      "ibkr depth");
    return DepthFeed{std::move(rx), std::move(status_rx), std::move(active)};
}

TradeFeed subscribe_trades(const asio::any_io_executor& ex,
                           LinkHandle link,
                           std::string symbol,
                           detail::Timings timings) {
    logger()->info("Subscribing to tick-by-tick trades for {}", symbol);
    auto [tx, rx] = net::make_channel<TradeUpdate>(net::trade_channel_capacity);
    auto extra = tx;
    auto active = make_flag(false);
    net::spawn_logged(
        ex,
        run_trades(std::move(link), TradesTask{std::move(symbol), std::move(tx), timings, active}),
        "ibkr trades");
    return TradeFeed{std::move(rx), std::move(extra), std::move(active)};
}

net::Receiver<RtVolumeUpdate> subscribe_rtvolume(const asio::any_io_executor& ex,
                                                 LinkHandle link,
                                                 std::string symbol,
                                                 std::optional<net::Sender<TradeUpdate>> trades,
                                                 detail::Timings timings,
                                                 Flag tick_by_tick_active) {
    logger()->info("Subscribing to RT Volume for {}", symbol);
    auto [tx, rx] = net::make_channel<RtVolumeUpdate>(net::volume_channel_capacity);
    net::spawn_logged(ex,
                      run_rtvolume(std::move(link),
                                   RtVolumeTask{std::move(symbol), std::move(tx), std::move(trades),
                                                timings, std::move(tick_by_tick_active)}),
                      "ibkr rt volume");
    return std::move(rx);
}

asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(ClientHandle client,
                                                               std::string symbol) {
    auto details = co_await client->contract_details(tws::stock_contract(symbol));
    if (!details) {
        logger()->warn("Failed to fetch contract details for {}: {}", symbol,
                       details.error().one_line());
        co_return std::nullopt;
    }
    if (details->empty()) {
        logger()->warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    auto& first = details->front();
    logger()->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return CompanyInfo{std::move(first.long_name), std::move(first.industry),
                          std::move(first.category)};
}

// ---- conversions ----

std::optional<std::string_view> depth_row_fault(
    int position, int operation, int side, double price, double size) {
    if (position < 0) {
        return "negative position";
    }
    if (operation < 0 || operation > 2) {
        return "unknown operation";
    }
    if (side != 0 && side != 1) {
        return "unknown side";
    }
    if (operation == 2) {
        return std::nullopt;
    }
    if (!std::isfinite(price) || price <= 0.0) {
        return "price not a positive number";
    }
    // 2^63: the largest count a size can hold.
    if (!std::isfinite(size) || size < 0.0 || size >= 9223372036854775808.0) {
        return "size not a count";
    }
    return std::nullopt;
}

DepthUpdate convert_depth_l2(const tws::MarketDepthL2& row) {
    return DepthUpdate{
        .exchange = row.market_maker,
        .price = row.price,
        .size = saturating_size(row.size.to_double()),
        .position = row.position,
        .side = depth_side(row.side),
        .operation = depth_operation(row.operation),
    };
}

DepthUpdate convert_depth(const tws::MarketDepth& row) {
    return DepthUpdate{
        .exchange = {},
        .price = row.price,
        .size = saturating_size(row.size.to_double()),
        .position = row.position,
        .side = depth_side(row.side),
        .operation = depth_operation(row.operation),
    };
}

TradeUpdate convert_trade(const tws::TickByTickLast& trade) {
    constexpr std::int64_t day = 86'400;
    const std::int64_t of_day = ((trade.time % day) + day) % day;
    return TradeUpdate{
        .time = time_of_day(of_day),
        .exchange = trade.exchange,
        .price = trade.price,
        .size = saturating_size(trade.size.to_double()),
    };
}

std::optional<std::pair<TradeUpdate, double>> parse_rtvolume(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto semicolon = text.find(';', start);
        fields.push_back(text.substr(start, semicolon - start));
        if (semicolon == std::string_view::npos || fields.size() > 5) {
            break;
        }
        start = semicolon + 1;
    }
    if (fields.size() < 5) {
        return std::nullopt;
    }
    const auto price = parse_double(fields[0]);
    const auto size = parse_double(fields[1]);
    const auto vwap = parse_double(fields[4]);
    if (!price || !size || !vwap) {
        return std::nullopt;
    }
    TradeUpdate trade{.time = {}, .exchange = {}, .price = *price, .size = saturating_size(*size)};
    if (const auto millis = parse_millis(fields[2])) {
        // Floor division: -1 ms is the last millisecond of the second before the epoch.
        std::int64_t seconds = *millis / 1000;
        if (*millis % 1000 < 0) {
            --seconds;
        }
        const auto when = static_cast<std::time_t>(seconds);
        std::tm parts{};
        if (localtime_r(&when, &parts) == nullptr || !within_calendar(parts)) {
            return std::nullopt;
        }
        trade.time = time_of_day(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec);
    }
    return std::pair{std::move(trade), *vwap};
}

asio::awaitable<void> run_connectivity(net::Receiver<tws::ErrorMessage> messages,
                                       Cell<Staleness> stale) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        switch (message->code) {
            case tws::error_code::connectivity_lost:
                mark_stale(*stale, StaleReason::BrokerConnectivity, 0, now, false);
                break;
            case tws::error_code::connectivity_restored:
                clear_stale(*stale);
                break;
            case tws::error_code::connectivity_restored_data_lost:
                // The TWS dropped every request; the depth task asks again, and its rows end
                // the mark.
                mark_stale(*stale, StaleReason::BrokerConnectivity, 0, now, false);
                clear_on_fresh_book(*stale);
                break;
            default:
                break;
        }
    }
}

}  // namespace bookglass::ibkr
