/*
 * Plays the server side of the TWS API for TCP clients, turning a publisher's market records or a
 * recording's messages into framed TWS messages. A connection first runs the handshake, which
 * settles the message version and the client id. Its reader then turns requests into live request
 * ids per symbol, while its writer runs the feed, whose output comes back through accepts() and
 * send() and is addressed with those ids. Options, counters and held client ids sit in one shared
 * object used by the server and its connections. Configured faults can refuse, halt, reset or cut
 * off what a client gets.
 */
#include "sim/tws_server.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "broker/tws_codec.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"
#include "record/recording.hpp"
#include "sim/replay.hpp"
#include "sim/serving.hpp"

namespace bookglass::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Compared with the client's own length field before a buffer of that length is made, so a wild
// length ends the handshake instead of causing a large allocation.
constexpr std::uint32_t max_hello_bytes = 1024;
// Limit given to the frame splitter, which takes over once the hello has been read.
constexpr std::size_t max_request_bytes = 64 * 1024;
constexpr std::string_view in_use_text =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";

// The function-local static is made on first use, and C++ makes that initialisation thread-safe,
// so connections on different threads can share it.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("bookglass_sim");
    return instance;
}

using Frames = OutMessages;

// Declared ahead because the two types need each other: the shared state holds the endpoint of the
// connections, and each connection holds the shared state.
class Connection;

}  // namespace

// Owned jointly by the server and its connections through shared_ptr. A connection that outlives
// the TwsServer object can therefore still return its client id and lower the counter in its
// destructor.
struct TwsServerShared {
    TwsServerOptions options;
    std::shared_ptr<Publisher> publisher;
    TcpEndpoint<Connection> tcp;
    TwsServerStats stats;

    // Connections run on separate strands, so the list of ids needs a lock of its own.
    std::mutex ids_mutex;       // guards ids_held
    std::vector<int> ids_held;  // client ids of open connections

    // Takes `id` for a connection unless it is configured as in use or already held.
    bool take_client_id(int id) {
        // Read without the lock: listen() fills in the options before the first connection can
        // exist, and nothing here changes them afterwards.
        const auto& in_use = options.client_ids_in_use;
        if (std::find(in_use.begin(), in_use.end(), id) != in_use.end()) {
            return false;
        }
        // The search and the insertion share one lock. If they were split, two clients starting
        // with the same id could both find it free.
        std::lock_guard lock{ids_mutex};
        if (std::find(ids_held.begin(), ids_held.end(), id) != ids_held.end()) {
            return false;
        }
        ids_held.push_back(id);
        return true;
    }

    // An id that is not held is ignored. Call it just for an id that take_client_id() granted, or
    // another connection's claim would be lifted.
    void give_back_client_id(int id) {
        std::lock_guard lock{ids_mutex};
        if (const auto it = std::find(ids_held.begin(), ids_held.end(), id); it != ids_held.end()) {
            ids_held.erase(it);
        }
    }
};

namespace {

using Shared = TwsServerShared;

// What the connection serves for one symbol: the live request of each kind (-1: none).
struct SymbolRequests {
    // Key of the entry; symbol_requests() keeps one entry per symbol. A second request of the same
    // kind for that symbol overwrites the first one's id.
    std::string symbol;
    int depth = -1;
    int tick_by_tick = -1;
    int market_data = -1;
    int contract_details = -1;     // replay only: the other endpoints answer it at once
    std::uint64_t depth_rows = 0;  // rows sent on the current depth request
    tws_wire::DepthListView depth_list{
        10};                   // the client's lists, as the current request asked for them
    // Unlike depth_rows, this and reset_done are not cleared by a new depth request, so each fault
    // fires at most once per symbol on a connection and a client that asks again can go on.
    bool depth_ended = false;  // the end fault fired on this connection
    bool reset_done = false;   // the reset fault fired on this connection
    // Set in send_row() and taken up at the end of the same produce() turn, after the rows already
    // under way.
    bool reset_due = false;
    std::optional<TradeUpdate> last_trade;  // waits for the totals of its RT Volume print
};

// One client: the API handshake, a reader that takes requests and a writer that sends what the
// feed produces.
class Connection : public TcpConnection<Connection>, private Feed::Sink {
public:
    static constexpr const char* writer_task = "sim tws writer";

    // The base is built first and reads the options through the parameter, so the pointer is moved
    // into shared_ only after that. feed_ then reads shared_, which relies on shared_ being
    // declared before it.
    Connection(std::shared_ptr<Shared> shared, tcp::socket socket, asio::any_io_executor strand)
        : TcpConnection(
            Transport{std::move(socket)}, strand, shared->options.send_mode, shared->stats.writes),
          shared_(std::move(shared)),
          feed_(shared_->publisher) {}

    ~Connection() {
        // client_id_ is set only after the id was granted and is followed at once by the count of
        // open connections, so both are undone together. A refused client has no client_id_ and
        // leaves the real holder's id alone.
        if (client_id_) {
            shared_->give_back_client_id(*client_id_);
            --shared_->stats.connections;
        }
    }

    // A connectivity report (1100, 1101, 1102) from the TWS to this client. With 1101 the TWS
    // has dropped every market-data request, as a real one does; the client must ask again.
    // Requires: on the strand.
    void report_connectivity(int code) {
        // Ordered by code, as the index is the distance from connectivity_lost: 1100 gives 0, 1101
        // gives 1 and 1102 gives 2.
        static constexpr std::string_view texts[] = {
            "Connectivity between IB and Trader Workstation has been lost.",
            "Connectivity between IB and Trader Workstation has been restored - data lost.",
            "Connectivity between IB and Trader Workstation has been restored - data "
            "maintained.",
        };
        namespace codes = tws::error_code;
        // The range check keeps the index inside the table. A client that has not got through
        // startApi yet has no client_id_ and is told nothing.
        if (code < codes::connectivity_lost || code > codes::connectivity_restored || !client_id_) {
            return;
        }
        // Request id -1 marks a notice to the connection as a whole. It goes through control()
        // because out_ is null outside produce().
        control().add(tws_wire::error_frame(
            version_, -1, code, texts[static_cast<std::size_t>(code - codes::connectivity_lost)]));
        // With the ids gone, send_row(), send_trade() and send_totals() send nothing for the
        // symbol until the client asks again. The other two codes leave the requests live.
        if (code == codes::connectivity_restored_data_lost) {
            for (auto& s : symbols_) {
                s.depth = -1;
                s.tick_by_tick = -1;
                s.market_data = -1;
            }
        }
        wake();
    }

private:
    // The base and the writer call the private hooks below, such as handshake(), read_loop(),
    // produce() and after_write().
    friend class TcpConnection<Connection>;
    friend class sim::TcpWriter;

    // ---- handshake ----

    asio::awaitable<bool> read_exactly(std::string& out, std::size_t n) {
        // The string is sized first because the read fills it in place. On failure its content
        // must not be used, and the callers give up when this returns false.
        out.resize(n);
        auto reading = transport_.read(asio::buffer(out));
        auto [ec, got] = co_await std::move(reading);
        if (ec) {
            logger()->debug("TWS client read failed: {}", ec.message());
        }
        co_return !ec && got == n;
    }

    // Takes the bytes by value so that they live in the coroutine frame until the write has
    // finished; a reference to a caller's temporary could dangle across the co_await.
    asio::awaitable<bool> write_now_or_wait(std::string bytes) {
        auto writing = transport_.write(bytes);
        auto [ec, n] = co_await std::move(writing);
        (void)n;
        co_return !ec;
    }

    // The next request payload, or nothing when the client went away or sent nonsense.
    asio::awaitable<std::optional<std::string>> next_payload() {
        // Buffered frames are handed out before the socket is read again, so several requests
        // arriving in one read are returned one per call. The splitter has three results: an error
        // ends the stream, a payload is returned, and an empty optional means that more bytes are
        // needed.
        for (;;) {
            auto next = splitter_.next();
            if (!next) {
                logger()->debug("TWS client framing error: {}", next.error().message());
                co_return std::nullopt;
            }
            if (*next) {
                // Returned as a copy, so the payload does not depend on the splitter's buffer when
                // later reads write into it.
                co_return std::string{**next};
            }
            const auto room = splitter_.prepare(16 * 1024);
            auto reading = transport_.read_some(asio::buffer(room.data(), room.size()));
            auto [ec, n] = co_await std::move(reading);
            if (ec) {
                co_return std::nullopt;
            }
            splitter_.commit(n);
        }
    }

    // Runs the opening exchange in its fixed order: prefix, length, version range, server reply,
    // startApi, greeting. False means that the client is not to be served. version_ must be
    // settled before the first parse_request() or error_frame(), since both depend on it.
    asio::awaitable<bool> handshake() {
        std::string prefix;
        std::string length;
        // Named locals only around co_await (the g++ 12 pitfall of channel.hpp).
        const bool has_prefix = co_await read_exactly(prefix, tws::api_prefix.size());
        // The short circuit matters: the length is read only after the prefix has matched, so a
        // client speaking another protocol is refused without waiting for more of its bytes.
        const bool has_length = has_prefix && prefix == tws::api_prefix
                                && co_await read_exactly(length, tws::frame_header_bytes);
        if (!has_length) {
            logger()->info("Refused a TWS client: no API hello");
            co_return false;
        }
        const std::uint32_t size = tws::frame_length(length.data());
        std::string version_text;
        if (size > max_hello_bytes || !co_await read_exactly(version_text, size)) {
            co_return false;
        }
        auto range = tws_wire::parse_version_range(version_text);
        if (!range) {
            logger()->info("Refused a TWS hello: {}", range.error().message());
            co_return false;
        }
        // A configured version wins over everything, even in a replay. With 0, a live endpoint
        // takes the highest version the client offers: a range of 100 to 176 gives 176.
        const int configured = shared_->options.server_version;
        version_ = configured != 0 ? configured : range->max;
        // A replay answers as the recorded TWS did: its messages are in that version's layout.
        if (const auto* replay = shared_->publisher->replay();
            replay != nullptr && configured == 0) {
            version_ = replay->recording().tws_server_version().value_or(range->max);
        }
        // The connection time is a fixed text, so the reply depends on the version alone and tests
        // can compare it.
        auto reply = tws_wire::server_reply_frame(version_, "20261215 09:29:58 EST");
        if (!co_await write_now_or_wait(std::move(reply))) {
            co_return false;
        }
        // From here on the splitter reads the stream. The hello was read by exact byte counts, so
        // no byte of startApi was taken early, and whatever arrives behind startApi stays buffered
        // for read_loop().
        auto payload = co_await next_payload();
        if (!payload) {
            co_return false;
        }
        const auto request = tws_wire::parse_request(*payload, version_);
        // The pointer refers into request, which must stay alive while start is used. A payload
        // that does not parse and a request of another type both end up as null here.
        const auto* start = request ? std::get_if<tws_wire::StartApi>(&*request) : nullptr;
        if (start == nullptr) {
            logger()->info("Refused a TWS client: expected startApi");
            co_return false;
        }
        const int client_id = start->client_id;
        {
            // Noted before the id is claimed, so the list holds refused ids too.
            std::lock_guard lock{shared_->stats.mutex};
            shared_->stats.client_ids.push_back(client_id);
        }
        if (!shared_->take_client_id(client_id)) {
            ++shared_->stats.refused;
            logger()->info("Refused TWS client id {}: in use", client_id);
            auto refusal =
                tws_wire::error_frame(version_, -1, tws::error_code::client_id_in_use, in_use_text);
            // The result is ignored, as the connection ends either way. Sending is shut down only
            // after the error has been written, so the client can read the reason before the end
            // of the stream.
            co_await write_now_or_wait(std::move(refusal));
            transport_.shutdown_send();
            co_return false;
        }
        // Set straight after the grant, so the destructor returns the id even when the greeting
        // below cannot be written.
        client_id_ = client_id;
        ++shared_->stats.connections;
        // The accounts and a farm notice come before nextValidId, the client's ready signal.
        auto greeting = tws_wire::managed_accounts_frame("DU1234567");
        greeting += tws_wire::error_frame(version_, -1, tws::error_code::market_data_farm_ok,
                                          "Market data farm connection is OK:usfarm");
        greeting += tws_wire::next_valid_id_frame(1);
        // Counted before the greeting is written, so a test whose client has seen nextValidId
        // finds it counted already.
        ++shared_->stats.accepted;
        co_return co_await write_now_or_wait(std::move(greeting));
    }

    // ---- requests ----

    asio::awaitable<void> read_loop() {
        for (;;) {
            auto payload = co_await next_payload();
            if (!payload) {
                writer_.stop();
                co_return;
            }
            on_request(*payload);
        }
    }

    // Finds or adds the entry for a symbol. Adding may move the vector's elements, so a returned
    // reference, or a pointer to one of its ids, holds only until the next call with a new symbol.
    SymbolRequests& symbol_requests(std::string_view symbol) {
        for (auto& s : symbols_) {
            if (s.symbol == symbol) {
                return s;
            }
        }
        symbols_.push_back(SymbolRequests{.symbol = std::string{symbol}});
        return symbols_.back();
    }

    void record(std::vector<TwsRequest>& into,
                tws::OutMsg message,
                int req_id,
                std::string symbol) {
        // The request lists are shared by all connections, and the lock keeps each entry whole.
        // The client id stored with it tells a test who asked.
        std::lock_guard lock{shared_->stats.mutex};
        into.push_back(TwsRequest{static_cast<int>(message), req_id, std::move(symbol),
                                  client_id_.value_or(0)});
    }

    // True when the options refuse `symbol` (it is in `symbols`): the TWS's error goes out.
    bool refuses(const std::vector<std::string>& symbols,
                 const std::string& symbol,
                 int req_id,
                 int code,
                 std::string_view text) {
        if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
            return false;
        }
        // The error carries the client's own request id, so it ends that one request. The callers
        // return before storing the id, which leaves the request not live.
        control().add(tws_wire::error_frame(version_, req_id, code, text));
        return true;
    }

    void on_request(std::string_view payload) {
        auto request = tws_wire::parse_request(payload, version_);
        // A payload that cannot be parsed is skipped and the connection goes on; only framing
        // errors end it.
        if (!request) {
            return;
        }
        // A replay uses the other set of handlers, so refusal options and generated answers, such
        // as contract details, do not mix with what was recorded.
        if (shared_->publisher->replay() != nullptr) {
            if (std::visit([this](auto& r) { return serve_recorded(r); }, *request)) {
                wake();
            }
            return;
        }
        // The variant's type picks the serve() overload. A true result means there may be
        // something to send, so the writer is woken.
        const bool served = std::visit([this](auto& r) { return serve(r); }, *request);
        if (served) {
            wake();
        }
    }

    bool serve(const tws_wire::DepthRequest& r) {
        const auto& symbol = r.contract.symbol;
        record(shared_->stats.requests, tws::OutMsg::ReqMktDepth, r.req_id, symbol);
        if (refuses(shared_->options.no_depth, symbol, r.req_id, tws::error_code::no_depth,
                    "Deep market data is not supported for this combination of security "
                    "type/exchange")) {
            return true;
        }
        auto& s = symbol_requests(symbol);
        // Counting starts again at zero for each request. With end_depth_after at 5, a request
        // that replaces another after 3 rows gets 5 rows of its own before the halt.
        s.depth = r.req_id;
        s.depth_rows = 0;
        s.depth_list = tws_wire::DepthListView{r.rows};
        // A renewed request gets the whole book again, as its first rows.
        feed_.resend_snapshot(symbol);
        return true;
    }

    bool serve(const tws_wire::TickByTickRequest& r) {
        const auto& symbol = r.contract.symbol;
        record(shared_->stats.requests, tws::OutMsg::ReqTickByTickData, r.req_id, symbol);
        if (refuses(shared_->options.no_tick_by_tick, symbol, r.req_id,
                    tws::error_code::no_tick_by_tick,
                    "Failed to request tick-by-tick data. No market data permissions for "
                    "ISLAND STK.")) {
            return true;
        }
        symbol_requests(symbol).tick_by_tick = r.req_id;
        // Trades arrive through the symbol's feed subscription together with its depth. Depth rows
        // that come along are dropped in send_row() while no depth request is live.
        feed_.subscribe_depth(symbol);
        return true;
    }

    bool serve(const tws_wire::MarketDataRequest& r) {
        const auto& symbol = r.contract.symbol;
        record(shared_->stats.requests, tws::OutMsg::ReqMktData, r.req_id, symbol);
        symbol_requests(symbol).market_data = r.req_id;
        control().add(tws_wire::tick_req_params_frame(r.req_id));
        control().add(tws_wire::market_data_type_frame(r.req_id));
        feed_.subscribe_depth(symbol);
        return true;
    }

    bool serve(const tws_wire::ContractDetailsRequest& r) {
        const auto& symbol = r.contract.symbol;
        record(shared_->stats.requests, tws::OutMsg::ReqContractDetails, r.req_id, symbol);
        // Built from the publisher's seed and the symbol alone, so asking again gives the same
        // company details.
        const Market market{shared_->publisher->options().seed, symbol};
        control().add(
            tws_wire::contract_data_frame(version_, r.req_id, symbol, market.company_info()));
        control().add(tws_wire::contract_data_end_frame(r.req_id));
        return true;
    }

    bool serve(const tws_wire::CancelRequest& r) {
        // Cancels go to a list of their own, with an empty symbol because the message names just
        // the request.
        record(shared_->stats.cancels, r.message, r.req_id, {});
        for (auto& s : symbols_) {
            // Matched by id over all symbols and kinds. If request 7 was replaced by 8 for the
            // same symbol and kind, a late cancel of 7 finds nothing and 8 stays live.
            for (int* live : {&s.depth, &s.tick_by_tick, &s.market_data}) {
                if (*live == r.req_id) {
                    *live = -1;
                }
            }
        }
        return true;
    }

    // startApi again, or anything else: nothing is served.
    bool serve(const tws_wire::StartApi&) { return false; }

    bool serve(const tws_wire::OtherRequest&) { return false; }

    // ---- replay: the recorded answers, under the live requests' ids ----

    // A request only makes its kind live: what answers it is the recording's.
    template <typename Request>
    bool serve_recorded(const Request& r) {
        // Requests with a contract are those that can become live. The choice is made at compile
        // time, so each branch may use members that just its own request type has.
        if constexpr (requires { r.contract; }) {
            auto& s = symbol_requests(r.contract.symbol);
            int* live = nullptr;
            tws::OutMsg message = tws::OutMsg::ReqMktDepth;
            if constexpr (std::is_same_v<Request, tws_wire::DepthRequest>) {
                live = &s.depth;
                s.depth_list = tws_wire::DepthListView{r.rows};
            } else if constexpr (std::is_same_v<Request, tws_wire::TickByTickRequest>) {
                live = &s.tick_by_tick;
                message = tws::OutMsg::ReqTickByTickData;
            } else if constexpr (std::is_same_v<Request, tws_wire::MarketDataRequest>) {
                live = &s.market_data;
                message = tws::OutMsg::ReqMktData;
            } else {
                live = &s.contract_details;
                message = tws::OutMsg::ReqContractDetails;
            }
            record(shared_->stats.requests, message, r.req_id, s.symbol);
            *live = r.req_id;
            // The id is stored before the subscription, so accepts() already sees a live request
            // when the first recorded message is offered.
            feed_.subscribe_recorded(record::Source::Tws, s.symbol);
            return true;
        } else if constexpr (std::is_same_v<Request, tws_wire::CancelRequest>) {
            serve(r);
            for (auto& s : symbols_) {
                if (s.contract_details == r.req_id) {
                    s.contract_details = -1;
                }
            }
            // A cancel gives the writer nothing to send, so it is not woken.
            return false;
        } else {
            return false;
        }
    }

    // The kind of request a recorded message answers: from its message id, for an error from
    // what the recorded id answered before, else from the error's code.
    TwsRequestKind recorded_kind(const TwsRequestField& field, std::string_view payload) {
        const auto id = tws_field(payload, field.index).value_or("");
        if (field.kind != TwsRequestKind::None) {
            // Remembered under the id used in the recording, because an error names an id but not
            // a kind. If recorded id 12 answered with depth rows, a later error for 12 is taken as
            // a depth error.
            recorded_kinds_[std::string{id}] = field.kind;
            return field.kind;
        }
        if (const auto it = recorded_kinds_.find(id); it != recorded_kinds_.end()) {
            return it->second;
        }
        namespace codes = tws::error_code;
        // An error for an id not met before, such as a refusal that was the first answer. The code
        // is the field right after the request id.
        const auto code = tws_field(payload, field.index + 1).value_or("");
        for (const int depth_code : {codes::depth_halted, codes::depth_reset, codes::no_depth}) {
            if (code == std::to_string(depth_code)) {
                return TwsRequestKind::Depth;
            }
        }
        // Any other code leaves the kind open; live_request() then returns null and the message
        // passes with its recorded id.
        return code == std::to_string(codes::no_tick_by_tick) ? TwsRequestKind::TickByTick
                                                              : TwsRequestKind::None;
    }

    // Returns a pointer into the entry rather than the id, so that callers can also end the
    // request by storing -1.
    static int* live_request(SymbolRequests& s, TwsRequestKind kind) {
        switch (kind) {
            case TwsRequestKind::Depth:
                return &s.depth;
            case TwsRequestKind::TickByTick:
                return &s.tick_by_tick;
            case TwsRequestKind::MarketData:
                return &s.market_data;
            case TwsRequestKind::ContractDetails:
                return &s.contract_details;
            case TwsRequestKind::None:
                break;
        }
        return nullptr;
    }

    // The live request a recorded message goes to: null for the connection's own messages.
    int* live_request_for(const Outgoing& message) {
        const auto field = tws_request_field(message.bytes, version_);
        // Index 0 is the message id itself, so it can stand for a message that has no request id.
        if (field.index == 0) {
            return nullptr;
        }
        const auto id = tws_field(message.bytes, field.index);
        if (!id || id->starts_with('-')) {
            return nullptr;  // -1: a notice to the connection
        }
        return live_request(symbol_requests(message.symbol), recorded_kind(field, message.bytes));
    }

    // A recorded answer waits until the client has made the live request of its kind.
    bool accepts(const Outgoing& message) override {
        // Generated messages are accepted even with no live request; send() drops them in that
        // case. Recorded ones are held back instead, so a client that asks late still gets them
        // from the start.
        if (message.kind != Outgoing::Kind::Recorded) {
            return true;
        }
        const int* live = live_request_for(message);
        return live == nullptr || *live >= 0;
    }

    void send_recorded(const Outgoing& message) {
        // The server's reply to the hello starts with its version instead of a message id, which
        // is why a number from min_server_version upwards is recognised as that reply.
        const int id = tws_message_id(message.bytes);
        // The hello's answer and the greeting went out in this connection's own handshake.
        if (id == static_cast<int>(tws::InMsg::NextValidId)
            || id == static_cast<int>(tws::InMsg::ManagedAccounts)
            || id >= tws::min_server_version) {
            return;
        }
        std::string payload{message.bytes};
        if (int* live = live_request_for(message); live != nullptr && *live >= 0) {
            const auto field = tws_request_field(payload, version_);
            // The client numbers its requests itself, so the recorded id is replaced: a row
            // recorded for request 1001 goes out as 5 when the client's live depth request is 5.
            // The rest of the payload is kept.
            payload = tws_with_field(payload, field.index, std::to_string(*live));
            // A halted or refused depth ends the request: the client asks again, and the
            // recorded rows of its next request wait for that.
            const auto code = tws_field(payload, field.index + 1).value_or("");
            if (id == static_cast<int>(tws::InMsg::ErrMsg)
                && (code == std::to_string(tws::error_code::depth_halted)
                    || code == std::to_string(tws::error_code::no_depth))) {
                *live = -1;
            }
        }
        // Recorded messages come without their length header. It is written after the id was
        // replaced, since a shorter or longer id changes the size.
        std::string frame(tws::frame_header_bytes, '\0');
        tws::put_frame_length(frame.data(), static_cast<std::uint32_t>(payload.size()));
        frame += payload;
        out_->add(frame);
    }

    // ---- writing: the feed's messages as TWS messages ----

    void send(const Outgoing& message) override {
        if (message.kind == Outgoing::Kind::Recorded) {
            send_recorded(message);
            return;
        }
        // A message without a record has nothing to translate into a TWS message.
        if (message.record == nullptr) {
            return;
        }
        // The reference stays good for the whole call, as none of the send functions below adds a
        // symbol.
        auto& s = symbol_requests(message.symbol);
        if (const auto* row = std::get_if<DepthUpdate>(message.record)) {
            send_row(s, *row);
        } else if (const auto* snapshot = std::get_if<SnapshotRows>(message.record)) {
            // A snapshot starts a request's book, or follows the reset notice: either way the
            // client's lists are empty.
            s.depth_list.clear();
            for (const auto& row : snapshot->bids) {
                send_row(s, row);
            }
            for (const auto& row : snapshot->asks) {
                send_row(s, row);
            }
        } else if (const auto* trade = std::get_if<TradeUpdate>(message.record)) {
            send_trade(s, *trade);
        } else if (const auto* totals = std::get_if<RtVolumeUpdate>(message.record)) {
            send_totals(s, *totals);
        }
    }

    void send_row(SymbolRequests& s, const DepthUpdate& keyed) {
        // The row is not applied to depth_list either. That loses nothing, as the next depth
        // request starts a new list and is given a whole snapshot.
        if (s.depth < 0) {
            return;
        }
        // The feed's row is turned into operations on the client's lists. One row may give none or
        // several, so what is counted and sent is the operations, not the feed's rows.
        listed_.clear();
        s.depth_list.apply(keyed, listed_);
        for (const auto& row : listed_) {
            // The halt below can end the request in the middle of these operations; those left
            // must not go out under a dead id.
            if (s.depth < 0) {
                return;
            }
            out_->add(tws_wire::depth_l2_frame(version_, s.depth, row));
            ++s.depth_rows;
            const auto& o = shared_->options;
            // With end_depth_after at 3, the third row is sent, the halt error follows it
            // directly, and the request is over. The end fault is tested first, so it wins when
            // both limits are reached on the same row.
            if (o.end_depth_after != 0 && !s.depth_ended && s.depth_rows >= o.end_depth_after) {
                s.depth_ended = true;
                out_->add(tws_wire::error_frame(version_, s.depth, tws::error_code::depth_halted,
                                                "Market depth data has been HALTED. Please "
                                                "re-subscribe."));
                s.depth = -1;
            } else if (o.reset_depth_after != 0 && !s.reset_done
                       && s.depth_rows >= o.reset_depth_after) {
                // Only marked here: produce() sends the notice once the feed has finished its
                // turn, so no row produced before the reset can follow the notice.
                s.reset_done = true;
                s.reset_due = true;
            }
        }
    }

    void send_trade(SymbolRequests& s, const TradeUpdate& trade) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (s.tick_by_tick >= 0) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
            out_->add(tws_wire::all_last_frame(s.tick_by_tick, static_cast<std::int64_t>(seconds),
                                               trade.price, trade.size, trade.exchange));
        }
        // Kept even without a tick-by-tick request, because the RT Volume print needs this price
        // and size when the totals arrive. A second trade before then replaces the first.
        s.last_trade = trade;
    }

    void send_totals(SymbolRequests& s, const RtVolumeUpdate& totals) {
        if (s.market_data < 0) {
            // Dropped so that a later market data request does not pair an old trade with newer
            // totals.
            s.last_trade.reset();
            return;
        }
        // The volume tick counts hundreds of shares.
        out_->add(tws_wire::tick_size_frame(s.market_data, tws::tick_type::volume,
                                            totals.total_volume / 100.0));
        // Totals without a waiting trade give just the volume tick. The print joins price, size,
        // time in milliseconds, total volume, average price and a closing flag with semicolons.
        // Its total is in shares: 12300 appears here as 12300 but as 123 in the tick above.
        if (s.last_trade) {
            const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            const auto print = fmt::format(
                "{};{};{};{};{};true", tws::format_double(s.last_trade->price), s.last_trade->size,
                millis, tws::format_double(totals.total_volume), tws::format_double(totals.vwap));
            out_->add(tws_wire::tick_string_frame(s.market_data, tws::tick_type::rt_volume, print));
            // Cleared after use, so one trade gives one print even if more totals follow.
            s.last_trade.reset();
        }
    }

    // ---- the writer's protocol ----

    void produce(Frames& out, Clock::time_point now) {
        out_ = &out;
        feed_.produce(now, writer_.pacing().steps(), *this);
        // The reset notice follows every row already produced, and the whole book follows it
        // at the next turn: a client that empties its book on the notice ends up with the
        // book the publisher recorded.
        for (auto& s : symbols_) {
            // A request halted or cancelled since the mark was set gets no notice. The mark is
            // cleared either way, so it cannot hit a later request.
            if (s.reset_due && s.depth >= 0) {
                out.add(tws_wire::error_frame(version_, s.depth, tws::error_code::depth_reset,
                                              "Market depth data has been RESET. Please empty "
                                              "deep book contents before applying any new "
                                              "entries."));
                feed_.resend_snapshot(s.symbol);
            }
            s.reset_due = false;
        }
        // send() is called from within feed_.produce(), so the pointer is not kept beyond the
        // batch it refers to.
        out_ = nullptr;
        // A replayed connection ends where the recorded one did.
        dropping_ = limit_messages(out) || feed_.dropping();
    }

    // Checked after the write and not in produce(), so the last messages allowed still reach the
    // client before false ends the connection.
    bool after_write() {
        if (dropping_) {
            logger()->info("Dropping TWS client {} after {} messages", client_id_.value_or(0),
                           messages_);
        }
        return !dropping_;
    }

    // Timing is left to the feed; requests and notices do not wait for it, as they wake the writer
    // themselves.
    Clock::time_point next_due() const { return feed_.next_due(); }

    // The drop fault: what fits under the limit goes out, then the connection ends.
    bool limit_messages(Frames& out) {
        const auto limit = shared_->options.drop_after;
        if (limit == 0) {
            return false;
        }
        // The min() keeps the unsigned subtraction from wrapping. With a limit of 10, 7 messages
        // sent and 5 in the batch, 3 are left: the batch is cut to 3, messages_ becomes 10 and the
        // result is true. A batch of exactly 3 ends the connection as well.
        const auto left = limit - std::min(limit, messages_);
        const bool over = out.count() >= left;
        out.truncate(static_cast<std::size_t>(left));
        messages_ += out.count();
        return over;
    }

    std::shared_ptr<Shared> shared_;
    Feed feed_;
    tws::FrameSplitter splitter_{max_request_bytes};
    int version_ = 0;
    std::optional<int> client_id_;  // once accepted
    std::vector<SymbolRequests> symbols_;
    // The transparent comparison lets recorded_kind() search with a string view, without building
    // a string for each message.
    std::map<std::string, TwsRequestKind, std::less<>> recorded_kinds_;  // by recorded id
    // A member rather than a local, so its storage is reused from row to row.
    std::vector<DepthUpdate> listed_;  // list operations of the row being sent
    Frames* out_ = nullptr;            // where send() puts messages during produce()
    std::uint64_t messages_ = 0;
    bool dropping_ = false;  // the drop fault ends the connection after this turn's write
};

}  // namespace

TwsServer::TwsServer(std::shared_ptr<TwsServerShared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<TwsServer>> TwsServer::listen(asio::any_io_executor ex,
                                                     const TwsServerOptions& options,
                                                     std::shared_ptr<Publisher> publisher) {
    auto shared = std::make_shared<TwsServerShared>();
    shared->options = options;
    shared->publisher = std::move(publisher);
    // Each connection gets its own reference to the shared state, along with the strand on which
    // its handlers run.
    const auto make = [shared](tcp::socket socket, const asio::any_io_executor& strand) {
        return std::make_shared<Connection>(shared, std::move(socket), strand);
    };
    auto listening = shared->tcp.listen(ex, options.bind_address, options.port, make, "sim tws");
    if (!listening) {
        return std::move(listening).error();
    }
    // The port is taken from the endpoint and not from the options, so the log shows the one in
    // use.
    logger()->info("TWS endpoint listening on {}:{}", options.bind_address, shared->tcp.port());
    return std::unique_ptr<TwsServer>{new TwsServer{std::move(shared)}};
}

// Stops the endpoint before this owner's reference goes; connections still winding down keep the
// shared state alive through their own.
TwsServer::~TwsServer() {
    stop();
}

std::uint16_t TwsServer::port() const {
    return shared_->tcp.port();
}

void TwsServer::report_connectivity(int code) {
    // Connection state may be touched only on its strand, so the work is posted there. The call
    // returns before the notices are sent, and each lambda holds its own copy of the connection
    // pointer.
    for (auto& c : shared_->tcp.connections()) {
        asio::post(c->strand(), [c, code] { c->report_connectivity(code); });
    }
}

// Cuts the present connections but leaves the endpoint listening, so clients can connect again;
// stop() is the call that ends the endpoint.
void TwsServer::drop_connections() {
    for (auto& c : shared_->tcp.connections()) {
        asio::post(c->strand(), [c] { c->abort(); });
    }
}

// The reference points into the shared state and is good while the server exists. Lists inside it
// need its mutex while connections are running.
const TwsServerStats& TwsServer::stats() const {
    return shared_->stats;
}

void TwsServer::stop() {
    shared_->tcp.stop();
}

}  // namespace bookglass::sim
