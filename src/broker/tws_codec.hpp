// The TWS API wire codec: the "API\0" hello, length framing, NUL-terminated fields, the requests
// a market-depth viewer sends and the responses it reads, at any server version of 100..187.
// Pure: bytes in, typed items or an Error out; no socket, no Asio, no clock. Safe to use from
// any thread; a FrameSplitter belongs to one connection's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "broker/tws_decimal.hpp"
#include "broker/tws_protocol.hpp"
#include "core/error.hpp"

namespace bookglass::tws {

// ---- framing ----

// Splits the byte stream after the hello into payloads. Bytes go in through feed() (or
// prepare()/commit() to read straight into the buffer); next() hands out whole payloads. A
// length beyond the limit fails the splitter for good: the stream cannot be resynchronised.
class FrameSplitter {
public:
    explicit FrameSplitter(std::size_t max_payload = max_frame_bytes) : max_payload_(max_payload) {}

    void feed(std::string_view bytes);

    // Room for `size` more bytes at the end of the buffer; commit() says how many were written.
    std::span<char> prepare(std::size_t size);
    void commit(std::size_t size);

    // The next whole payload, nothing when more bytes are needed, or the framing error. The view
    // stays valid until the next feed() or prepare().
    Result<std::optional<std::string_view>> next();

    // Bytes received but not yet handed out: non-zero at the end of a stream means it ended in
    // the middle of a message.
    std::size_t buffered() const { return end_ - start_; }

private:
    // Moves the unread bytes to the front once the consumed part dominates, so the buffer never
    // holds more than one partial message plus one read's worth.
    void compact();

    std::string buffer_;     // data in [start_, end_), spare room after end_
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;
    std::size_t max_payload_;
    std::optional<Error> failure_;
};

// ---- field encoding ----

// Builds one length-prefixed message field by field. Strings must be printable ASCII (plus TAB,
// LF, CR), as the official clients require; the first offending field makes finish() fail.
class MessageWriter {
public:
    MessageWriter();

    MessageWriter& add(std::string_view text);

    MessageWriter& add(const char* text) { return add(std::string_view{text}); }

    MessageWriter& add(std::int64_t value);

    MessageWriter& add(int value) { return add(static_cast<std::int64_t>(value)); }

    // A message id, first field of every frame after the handshake.
    MessageWriter& add(OutMsg id) { return add(static_cast<int>(id)); }

    MessageWriter& add(InMsg id) { return add(static_cast<int>(id)); }

    MessageWriter& add(double value);
    MessageWriter& add(bool value);

    // The whole frame: 4-byte big-endian length, then the fields.
    Result<std::string> finish() &&;

    // The same for a frame of numbers and the program's own printable texts, which nothing can
    // refuse: empty if one was refused after all (a bug of the caller).
    std::string finish_trusted() &&;

private:
    std::string frame_;
    std::optional<std::string> bad_field_;
};

// Writes a double as the Java client does for the values used here: shortest round-trip text,
// with ".0" added to a whole number ("0.0", "189.52").
std::string format_double(double value);

// Reads the NUL-terminated fields of one payload in order. The first problem (a missing or
// unterminated field, a malformed number) sticks: later reads return zero values and error()
// names the message, the field's position and its name.
class FieldReader {
public:
    FieldReader(std::string_view payload, std::string_view message_name)
        : rest_(payload), message_name_(message_name) {}

    // From here on, errors name the message so (once its id is known).
    void rename(std::string_view message_name) { message_name_ = message_name; }

    std::string_view text(const char* name);

    std::string string(const char* name) { return std::string{text(name)}; }

    // An empty field reads as 0 (numbers) or false, as in the official readers.
    std::int64_t int64(const char* name);
    int int32(const char* name);
    double real(const char* name);

    bool boolean(const char* name) { return int64(name) != 0; }

    Decimal decimal(const char* name);

    bool at_end() const { return rest_.empty(); }

    bool ok() const { return !error_.has_value(); }

    const std::optional<Error>& error() const { return error_; }

private:
    template <typename Number>
    Number number(const char* name, const char* kind);
    void fail(const char* name, std::string_view problem);

    std::string_view rest_;
    std::string_view message_name_;
    int position_ = 0;  // of the next field, 0 = message id
    std::optional<Error> error_;
};

// ---- requests ----

// The contract fields every request here carries.
struct Contract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

// conId through tradingClass, the order every request here writes them in; reqMktDepth leaves
// primaryExchange out below server version 149.
void add_contract(MessageWriter& w, const Contract& c, bool with_primary_exchange = true);

// The same fields read back in the same order (the simulator's side of the requests).
Contract read_contract(FieldReader& r, bool with_primary_exchange = true);

// A US stock routed through SMART: secType "STK", the symbol unchanged, exchange "SMART",
// currency "USD", nothing else set.
Contract stock_contract(std::string symbol);

// "API\0", then the length-prefixed version text "v<min>..<max>" (no trailing NUL).
std::string encode_hello(int min_version = min_server_version,
                         int max_version = max_server_version);

// startApi: [71, 2, clientId, optionalCapabilities ""].
Result<std::string> encode_start_api(int client_id);

// reqMktDepth: [10, 5, reqId, contract..., numRows, isSmartDepth, ""]; primaryExchange only from
// server version 149, isSmartDepth from 146 (SMART depth is refused below that).
Result<std::string> encode_req_mkt_depth(
    int server_version, int req_id, const Contract& contract, int rows, bool is_smart_depth);

// cancelMktDepth: [11, 1, reqId, isSmartDepth (from 146)].
std::string encode_cancel_mkt_depth(int server_version, int req_id, bool is_smart_depth);

// reqTickByTickData: [97, reqId, contract..., tickType, numberOfTicks, ignoreSize] (the last two
// from 140); refused below server version 137.
Result<std::string> encode_req_tick_by_tick(int server_version,
                                            int req_id,
                                            const Contract& contract,
                                            std::string_view tick_type,
                                            int number_of_ticks,
                                            bool ignore_size);

// cancelTickByTickData: [98, reqId].
std::string encode_cancel_tick_by_tick(int req_id);

// reqMktData: [1, 11, reqId, contract..., 0 (no delta-neutral), genericTicks, snapshot,
// regulatorySnapshot (from 114), ""].
Result<std::string> encode_req_mkt_data(int server_version,
                                        int req_id,
                                        const Contract& contract,
                                        std::string_view generic_ticks,
                                        bool snapshot,
                                        bool regulatory_snapshot);

// cancelMktData: [2, 1, reqId].
std::string encode_cancel_mkt_data(int req_id);

// reqContractDetails: [9, 8, reqId, contract..., includeExpired 0, secIdType "", secId "",
// issuerId "" (from 176)].
Result<std::string> encode_req_contract_details(int server_version,
                                                int req_id,
                                                const Contract& contract);

// ---- responses ----

// The first frame after the hello: [serverVersion, connectionTime], no message id.
struct ServerHello {
    int server_version = 0;
    std::string connection_time;  // "yyyymmdd hh:mm:ss <zone>" as the TWS wrote it
};

// Decodes the reply and checks the version against the advertised range.
Result<ServerHello> decode_server_hello(std::string_view payload);

struct NextValidId {
    std::int64_t order_id = 0;
};

struct ManagedAccounts {
    std::string accounts;  // comma-separated account codes
};

// errMsg. `id` is the request id it concerns, or -1 for the whole connection.
struct ErrorMessage {
    int id = -1;
    int code = 0;
    std::string text;  // \uXXXX escapes already turned into UTF-8
    std::string advanced_order_reject_json;
};

struct MarketDepth {  // updateMktDepth
    int req_id = 0;
    int position = 0;
    int operation = 0;  // 0 insert, 1 update, 2 delete
    int side = 0;       // 0 ask, 1 bid
    double price = 0.0;
    Decimal size;
};

struct MarketDepthL2 {  // updateMktDepthL2
    int req_id = 0;
    int position = 0;
    std::string market_maker;  // for SMART depth: the venue of the quote
    int operation = 0;         // 0 insert, 1 update, 2 delete
    int side = 0;              // 0 ask, 1 bid
    double price = 0.0;
    Decimal size;
    bool is_smart_depth = false;  // false below server version 146
};

struct TickByTickLast {  // tickByTick, tick type 1 (Last) or 2 (AllLast)
    int req_id = 0;
    int tick_type = 0;
    std::int64_t time = 0;  // seconds since the Unix epoch, UTC
    double price = 0.0;
    Decimal size;
    int attributes = 0;  // bit 0 past limit, bit 1 unreported
    std::string exchange;
    std::string special_conditions;
};

struct TickPrice {
    int req_id = 0;
    int tick_type = 0;
    double price = 0.0;  // -1: no data
    Decimal size;        // unset when the message carries none
    int attributes = 0;
};

struct TickSize {
    int req_id = 0;
    int tick_type = 0;  // 8 = day volume
    Decimal size;
};

struct TickString {
    int req_id = 0;
    int tick_type = 0;  // 48 = RT Volume "price;size;time;totalVolume;vwap;singleTrade"
    std::string value;
};

struct TickGeneric {
    int req_id = 0;
    int tick_type = 0;
    double value = 0.0;
};

struct TickReqParams {
    int req_id = 0;
    double min_tick = 0.0;
    std::string bbo_exchange;
    int snapshot_permissions = 0;
};

struct MarketDataType {
    int req_id = 0;
    int market_data_type = 0;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
};

// contractData. Every field up to the industry classification is kept; later ones only where a
// viewer may want them.
struct ContractDetails {
    int req_id = -1;  // -1 only from very old servers that omit it
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::string trading_class;
    int con_id = 0;
    double min_tick = 0.0;
    std::string multiplier;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;  // \uXXXX escapes already turned into UTF-8
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::vector<std::pair<std::string, std::string>> sec_ids;  // e.g. {"ISIN", "US0378331005"}
    std::string stock_type;
    Decimal min_size;
    Decimal size_increment;
    Decimal suggested_size_increment;
};

struct ContractDataEnd {
    int req_id = 0;
};

struct RerouteMktDepthReq {
    int req_id = 0;
    int con_id = 0;
    std::string exchange;
};

// Any message this client does not read (orders, news, other tick-by-tick kinds, ...).
struct Unhandled {
    int message_id = 0;
};

using Incoming = std::variant<NextValidId,
                              ManagedAccounts,
                              ErrorMessage,
                              MarketDepth,
                              MarketDepthL2,
                              TickByTickLast,
                              TickPrice,
                              TickSize,
                              TickString,
                              TickGeneric,
                              TickReqParams,
                              MarketDataType,
                              ContractDetails,
                              ContractDataEnd,
                              RerouteMktDepthReq,
                              Unhandled>;

// One payload after the handshake, read by the negotiated server version. Errors name the
// message and the field ("updateMktDepthL2 field 7 (price): ...").
Result<Incoming> decode_message(std::string_view payload, int server_version);

// ---- error codes ----

// Codes that report a condition rather than a failure: the TWS's warning range 2100-2169, the
// depth reset 317, the delayed-data and partial-permission notes, and the connectivity reports
// 1100/1101/1102. A request is still alive after one of these.
bool is_notice_code(int code);

// "TWS error 326: Unable to connect ..." or, for a notice code, "TWS notice 2104: ...".
std::string render(int code, std::string_view text);

inline std::string render(const ErrorMessage& message) {
    return render(message.code, message.text);
}

// Turns the \uXXXX escapes the TWS writes from server version 153 into UTF-8 (surrogate pairs
// joined, a lone surrogate as U+FFFD); anything that is not a well-formed escape stays as it is.
std::string unescape_unicode(std::string_view text);

}  // namespace bookglass::tws
