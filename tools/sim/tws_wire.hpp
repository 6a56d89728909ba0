// The simulated TWS's side of the wire, pure: every frame the endpoint writes, in the codec's
// names, and the requests it reads as typed values. The connection (handshake, routing, faults)
// is tws_server's; the field orders are the codec's wherever both sides share one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/tws_codec.hpp"
#include "core/book.hpp"
#include "core/error.hpp"
#include "core/records.hpp"

namespace bookglass::sim::tws_wire {

// The client's "v<min>..<max>" (or "v<n>"), optionally followed by a space and options.
struct VersionRange {
    int min = 0;
    int max = 0;
};

Result<VersionRange> parse_version_range(std::string_view text);

// ---- requests, as the endpoint reads them ----

struct StartApi {
    int client_id = 0;
};

struct DepthRequest {  // reqMktDepth
    int req_id = 0;
    tws::Contract contract;
    int rows = 0;
};

struct TickByTickRequest {  // reqTickByTickData
    int req_id = 0;
    tws::Contract contract;
};

struct MarketDataRequest {  // reqMktData
    int req_id = 0;
    tws::Contract contract;
};

struct ContractDetailsRequest {  // reqContractDetails
    int req_id = 0;
    tws::Contract contract;
};

// cancelMktDepth, cancelMktData or cancelTickByTickData.
struct CancelRequest {
    tws::OutMsg message = tws::OutMsg::CancelMktData;
    int req_id = 0;
};

// A message the endpoint does not serve.
struct OtherRequest {
    int message_id = 0;
};

using Request = std::variant<StartApi,
                             DepthRequest,
                             TickByTickRequest,
                             MarketDataRequest,
                             ContractDetailsRequest,
                             CancelRequest,
                             OtherRequest>;

// One payload from the client, read at the negotiated version; an error for a malformed one, or
// a request for a contract that names no symbol.
Result<Request> parse_request(std::string_view payload, int server_version);

// ---- frames the endpoint writes ----

// The handshake reply: [serverVersion, connectionTime], no message id.
std::string server_reply_frame(int server_version, std::string_view connection_time);

// [15, 1, accounts].
std::string managed_accounts_frame(std::string_view accounts);

// [9, 1, orderId].
std::string next_valid_id_frame(std::int64_t order_id);

// [4, 2, id, code, text] and, from version 166, an empty advancedOrderRejectJson.
std::string error_frame(int server_version, int id, int code, std::string_view text);

// updateMktDepthL2 for one row: venue as market maker, side 1 bid / 0 ask, isSmartDepth from 146.
std::string depth_l2_frame(int server_version, int req_id, const DepthUpdate& row);

// tickByTick AllLast: [99, reqId, 2, time, price, size, attrMask 0, exchange, ""].
std::string all_last_frame(
    int req_id, std::int64_t time, double price, std::int64_t size, std::string_view exchange);

// tickSize [2, 6, reqId, tickType, size] with the size as the TWS writes a decimal.
std::string tick_size_frame(int req_id, int tick_type, double size);

// tickString [46, 6, reqId, tickType, value].
std::string tick_string_frame(int req_id, int tick_type, std::string_view value);

// The first answers to reqMktData: tickReqParams [81, reqId, minTick, bboExchange, permissions]
// and marketDataType [58, 1, reqId, 1 (live)].
std::string tick_req_params_frame(int req_id);
std::string market_data_type_frame(int req_id);

// contractData for a US stock, laid out for the version.
std::string contract_data_frame(int server_version,
                                int req_id,
                                std::string_view symbol,
                                const CompanyInfo& info);

// [52, 1, reqId].
std::string contract_data_end_frame(int req_id);

// ---- depth as lists ----

// The market's keyed rows as the TWS describes depth: each side a list of at most `rows` rows,
// where an insert at a position pushes the rows behind it down one and a delete pulls them up one.
// Each keyed change becomes the list operations (positions are list indexes) that keep a client
// applying them as lists equal to the first `rows` rows of the market: a row pushed out of a full
// list is deleted first, and a row pulled into view by a delete is inserted at the end.
class DepthListView {
public:
    explicit DepthListView(int rows);

    // A new request, or the reset notice: the client's lists are empty.
    void clear();

    // Appends the list operations one keyed row implies (none when it lies out of view). A delete
    // and an update to size 0 both remove the row; an insert on a taken position replaces it.
    void apply(const DepthUpdate& keyed, std::vector<DepthUpdate>& out);

private:
    int rows_;
    std::map<std::int32_t, DepthUpdate> bids_;
    std::map<std::int32_t, DepthUpdate> asks_;
};

// The book a client of the endpoint holds after asking for `rows` rows: the first rows of each
// side of `market`, in position order, numbered from 0 as the lists are.
L2Book listed_book(const L2Book& market, std::size_t rows);

}  // namespace bookglass::sim::tws_wire
