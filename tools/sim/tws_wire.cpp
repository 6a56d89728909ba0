/*
 * Turns the bytes of client requests into typed values and builds the replies and market messages
 * as finished strings, with no state outside DepthListView. A connection first settles a version
 * through parse_version_range, and that number then decides which fields parse_request reads and
 * which ones the frame functions write. Depth takes one more step: DepthListView::apply turns rows
 * keyed by market position into list operations, each of which depth_l2_frame can write.
 * listed_book computes directly the book those operations should leave a client with.
 */
#include "sim/tws_wire.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "core/format.hpp"

namespace bookglass::sim::tws_wire {

namespace sv = tws::server_version;
using tws::InMsg;
using tws::OutMsg;

namespace {

// Takes the whole text or nothing: an empty string, trailing characters and a number beyond int
// all give -1. parse_version_range refuses anything not above zero, so -1 needs no separate check
// there.
int parse_int(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() ? value : -1;
}

// Every message below starts with its id and, for the older ones, a version.
tws::MessageWriter message(InMsg id, int version) {
    tws::MessageWriter w;
    w.add(id).add(version);
    return w;
}

// The request read, or the first problem in it; a request for a contract must name a symbol.
template <typename Read>
Result<Request> finished(tws::FieldReader& r, Read request) {
    // The reads happen while the caller builds the `request` argument, so by now the reader holds
    // the first error of them all. Checking once here is enough, but it must come before the
    // contract is looked at, as fields read after an error mean nothing.
    if (!r.ok()) {
        return *r.error();
    }
    // Decided at compile time by whether the type has a contract member, so StartApi and
    // CancelRequest skip the symbol check.
    if constexpr (requires { request.contract; }) {
        if (request.contract.symbol.empty()) {
            return Error{"A request for a contract without a symbol"};
        }
    }
    return Request{std::move(request)};
}

}  // namespace

Result<VersionRange> parse_version_range(std::string_view text) {
    if (text.empty() || text.front() != 'v') {
        return Error{fmt::format("Not a TWS API version range: '{}'", text)};
    }
    text.remove_prefix(1);
    text = text.substr(0, text.find(' '));  // connect options follow a space
    const auto dots = text.find("..");
    // For "v100..187" the parts are 100 and 187; for "v100" there are no dots, the first substr
    // takes the whole text and both ends are 100. In "v100.." the upper part is empty and reads as
    // -1, which falls below the lower end and is refused.
    const int low = parse_int(text.substr(0, dots));
    const int high = dots == std::string_view::npos ? low : parse_int(text.substr(dots + 2));
    if (low <= 0 || high < low) {
        return Error{fmt::format("Not a TWS API version range: 'v{}'", text)};
    }
    return VersionRange{low, high};
}

// ---- requests ----

Result<Request> parse_request(std::string_view payload, int server_version) {
    tws::FieldReader r{payload, "request"};
    // The id is read under the general name "request", since the message's own name is known only
    // once the switch has picked a case.
    const int id = r.int32("msgId");
    if (!r.ok()) {
        return *r.error();
    }
    // Names the message in errors and skips its version field, when it has one.
    const auto begin = [&r](const char* name, bool has_version) {
        r.rename(name);
        if (has_version) {
            r.int32("version");
        }
    };
    // Braced initialisers run in order: the fields are read as they stand on the wire.
    switch (const auto kind = static_cast<OutMsg>(id)) {
        case OutMsg::StartApi:
            begin("startApi", true);
            return finished(r, StartApi{.client_id = r.int32("clientId")});
        case OutMsg::ReqMktDepth:
            begin("reqMktDepth", true);
            // The flag tells read_contract whether this version's contract carries the primary
            // exchange. A wrong flag would shift the fields that follow, numRows among them.
            return finished(r, DepthRequest{.req_id = r.int32("reqId"),
                                            .contract = tws::read_contract(
                                                r, server_version >= sv::depth_primary_exchange),
                                            .rows = r.int32("numRows")});
        case OutMsg::ReqTickByTickData:
            begin("reqTickByTickData", false);
            return finished(r, TickByTickRequest{r.int32("reqId"), tws::read_contract(r)});
        case OutMsg::ReqMktData:
            begin("reqMktData", true);
            return finished(r, MarketDataRequest{r.int32("reqId"), tws::read_contract(r)});
        case OutMsg::ReqContractDetails:
            begin("reqContractDetails", true);
            return finished(r, ContractDetailsRequest{r.int32("reqId"), tws::read_contract(r)});
        case OutMsg::CancelMktDepth:
        case OutMsg::CancelMktData:
        case OutMsg::CancelTickByTickData:
            begin("cancel", kind != OutMsg::CancelTickByTickData);
            return finished(r, CancelRequest{kind, r.int32("reqId")});
        default:
            // An unknown id is a valid result, not an error, and the rest of its payload stays
            // unread; the caller decides what to do with it.
            return Request{OtherRequest{id}};
    }
}

// ---- frames ----

std::string server_reply_frame(int server_version, std::string_view connection_time) {
    tws::MessageWriter w;
    w.add(server_version).add(connection_time);
    return std::move(w).finish_trusted();
}

std::string managed_accounts_frame(std::string_view accounts) {
    auto w = message(InMsg::ManagedAccounts, 1);
    w.add(accounts);
    return std::move(w).finish_trusted();
}

std::string next_valid_id_frame(std::int64_t order_id) {
    auto w = message(InMsg::NextValidId, 1);
    w.add(order_id);
    return std::move(w).finish_trusted();
}

std::string error_frame(int server_version, int id, int code, std::string_view text) {
    auto w = message(InMsg::ErrMsg, 2);
    w.add(id).add(code).add(text);
    if (server_version >= sv::advanced_order_reject) {
        w.add("");
    }
    return std::move(w).finish_trusted();
}

std::string depth_l2_frame(int server_version, int req_id, const DepthUpdate& row) {
    auto w = message(InMsg::MarketDepthL2, 1);
    w.add(req_id).add(static_cast<int>(row.position)).add(row.exchange);
    w.add(static_cast<int>(row.operation)).add(row.side == Side::Bid ? 1 : 0);
    w.add(row.price).add(row.size);
    if (server_version >= sv::smart_depth) {
        w.add(true);
    }
    return std::move(w).finish_trusted();
}

std::string all_last_frame(
    int req_id, std::int64_t time, double price, std::int64_t size, std::string_view exchange) {
    tws::MessageWriter w;
    w.add(InMsg::TickByTick).add(req_id).add(tws::tick_type::all_last).add(time);
    w.add(price).add(size).add(0).add(exchange).add("");
    return std::move(w).finish_trusted();
}

std::string tick_size_frame(int req_id, int tick_type, double size) {
    auto w = message(InMsg::TickSize, 6);
    w.add(req_id).add(tick_type).add(size);
    return std::move(w).finish_trusted();
}

std::string tick_string_frame(int req_id, int tick_type, std::string_view value) {
    auto w = message(InMsg::TickString, 6);
    w.add(req_id).add(tick_type).add(value);
    return std::move(w).finish_trusted();
}

std::string tick_req_params_frame(int req_id) {
    tws::MessageWriter w;
    w.add(InMsg::TickReqParams).add(req_id).add("0.01").add("9c0001").add(3);
    return std::move(w).finish_trusted();
}

std::string market_data_type_frame(int req_id) {
    auto w = message(InMsg::MarketDataType, 1);
    w.add(req_id).add(1);
    return std::move(w).finish_trusted();
}

std::string contract_data_frame(int server_version,
                                int req_id,
                                std::string_view symbol,
                                const CompanyInfo& info) {
    tws::MessageWriter w;
    w.add(tws::InMsg::ContractData);
    // From size_rules on the message has no version field, so the request id directly follows the
    // message id.
    if (server_version < sv::size_rules) {
        w.add(8);  // the version whose blocks are all present
    }
    w.add(req_id).add(symbol).add("STK").add("");
    if (server_version >= sv::last_trade_date) {
        w.add("");
    }
    w.add("0").add("").add("SMART").add("USD").add(symbol).add("NMS").add("NMS");
    w.add(265598).add("0.01");
    if (server_version >= sv::md_size_multiplier && server_version < sv::size_rules) {
        w.add(1);
    }
    w.add("").add("ACTIVETIM,AD,LMT,MKT").add("SMART,ARCA,BATS,IEX,NASDAQ,NYSE").add(1).add(0);
    // The client fills CompanyInfo from longName, industry and category in that order, so the
    // market's category goes out as the TWS industry and its industry as the TWS category.
    w.add(info.long_name).add("NASDAQ").add("").add(info.category).add(info.industry);
    w.add(info.industry).add("US/Eastern").add("20261215:0400-20261215:2000");
    w.add("20261215:0930-20261215:1600").add("").add("");
    w.add(1).add("ISIN").add("US0000000000");
    if (server_version >= sv::agg_group) {
        w.add(1);
    }
    if (server_version >= sv::underlying_info) {
        w.add("").add("");
    }
    if (server_version >= sv::market_rules) {
        w.add("26,26,26,26,26,26");
    }
    if (server_version >= sv::real_expiration_date) {
        w.add("");
    }
    if (server_version >= sv::stock_type) {
        w.add("COMMON");
    }
    // Equality is meant: this single size field exists at exactly this version, and from
    // size_rules on the three fields below take its place. A >= here would send four.
    if (server_version == sv::fractional_size) {
        w.add("0.0001");
    }
    if (server_version >= sv::size_rules) {
        w.add("0.0001").add("0.0001").add("100");
    }
    if (server_version >= sv::ineligibility_reasons) {
        w.add(0);
    }
    return std::move(w).finish_trusted();
}

std::string contract_data_end_frame(int req_id) {
    auto w = message(InMsg::ContractDataEnd, 1);
    w.add(req_id);
    return std::move(w).finish_trusted();
}

// ---- depth as lists ----

DepthListView::DepthListView(int rows) : rows_(std::max(rows, 1)) {}

void DepthListView::clear() {
    bids_.clear();
    asks_.clear();
}

void DepthListView::apply(const DepthUpdate& keyed, std::vector<DepthUpdate>& out) {
    auto& side = keyed.side == Side::Bid ? bids_ : asks_;
    const auto at = side.lower_bound(keyed.position);
    const bool taken = at != side.end() && at->first == keyed.position;
    // The list index is the number of held rows with a smaller key, so gaps between market
    // positions vanish: with keys 2, 5 and 9, key 5 has index 1. It must be taken before the map
    // changes.
    const auto index = static_cast<int>(std::distance(side.begin(), at));
    const auto listed = [&](const DepthUpdate& row, int position, DepthOperation op) {
        auto copy = row;
        copy.position = position;
        copy.operation = op;
        out.push_back(std::move(copy));
    };
    if (keyed.operation == DepthOperation::Delete || keyed.size == 0) {
        if (!taken) {
            return;
        }
        side.erase(at);
        if (index < rows_) {
            listed(keyed, index, DepthOperation::Delete);
            // The row is already erased, so a size still at rows_ means one row was hidden behind
            // the view. With rows_ 3 and keys 2, 4, 5, 9, deleting 4 gives a delete at 1 and then
            // an insert of row 9 at 2.
            if (static_cast<int>(side.size()) >= rows_) {
                listed(std::next(side.begin(), rows_ - 1)->second, rows_ - 1,
                       DepthOperation::Insert);
            }
        }
        return;
    }
    if (taken) {
        at->second = keyed;
        if (index < rows_) {
            listed(keyed, index, DepthOperation::Update);
        }
        return;
    }
    // Measured before the new row goes in, since it asks whether the client's list is full now.
    // Rows beyond the view are stored too, so that a later delete can bring them back.
    const bool full = static_cast<int>(side.size()) >= rows_;
    side.emplace_hint(at, keyed.position, keyed);
    if (index < rows_) {
        if (full) {
            // The last visible row goes before the insert, so the client's list never exceeds
            // rows_. With rows_ 3 and keys 2, 5, 9, a new key 4 gives a delete at 2, then an
            // insert at 1. Only the position and operation are set for the delete; its other
            // fields are the new row's.
            listed(keyed, rows_ - 1, DepthOperation::Delete);
        }
        listed(keyed, index, DepthOperation::Insert);
    }
}

L2Book listed_book(const L2Book& market, std::size_t rows) {
    L2Book listed{market.symbol};
    for (auto [from, to] : {std::pair{&market.bids, &listed.bids}, {&market.asks, &listed.asks}}) {
        // The copy puts the rows in position order whatever order the book's own container
        // iterates in. Keys 3 and 7 then become 0 and 1, and a `rows` of 0 leaves both sides
        // empty.
        const std::map<std::int32_t, BookRow> ordered(from->begin(), from->end());
        std::int32_t position = 0;
        for (const auto& [key, row] : ordered) {
            if (static_cast<std::size_t>(position) == rows) {
                break;
            }
            (*to)[position++] = row;
        }
    }
    return listed;
}

}  // namespace bookglass::sim::tws_wire
