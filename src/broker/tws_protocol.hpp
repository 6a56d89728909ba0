// The TWS API's numbers in one place, for the client's codec and the simulator's endpoint alike:
// message ids both ways, tick types, error codes, the server versions at which a layout changes,
// and the frame's length prefix. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/big_endian.hpp"

namespace bookglass::tws {

// The advertised version range. 100 is the first with length-prefixed frames; 187 stays below
// the error layout of 194 and the binary message ids of 201.
inline constexpr int min_server_version = 100;
inline constexpr int max_server_version = 187;

// Server versions at which the messages used here change.
namespace server_version {
inline constexpr int md_size_multiplier = 110;
inline constexpr int regulatory_snapshot = 114;
inline constexpr int agg_group = 121;
inline constexpr int underlying_info = 122;
inline constexpr int market_rules = 126;
inline constexpr int real_expiration_date = 134;
inline constexpr int tick_by_tick = 137;
inline constexpr int tick_by_tick_ignore_size = 140;
inline constexpr int smart_depth = 146;
inline constexpr int depth_primary_exchange = 149;
inline constexpr int stock_type = 152;
inline constexpr int encode_ascii7 = 153;
inline constexpr int fractional_size = 163;
inline constexpr int size_rules = 164;
inline constexpr int advanced_order_reject = 166;
inline constexpr int bond_issuer_id = 176;
inline constexpr int fund_data_fields = 179;
inline constexpr int last_trade_date = 182;
inline constexpr int ineligibility_reasons = 186;
}  // namespace server_version

// Message ids from the TWS to a client (field 0 of every payload after the handshake reply).
enum class InMsg : int {
    TickPrice = 1,
    TickSize = 2,
    OrderStatus = 3,
    ErrMsg = 4,
    OpenOrder = 5,
    NextValidId = 9,
    ContractData = 10,
    MarketDepth = 12,
    MarketDepthL2 = 13,
    ManagedAccounts = 15,
    TickGeneric = 45,
    TickString = 46,
    ContractDataEnd = 52,
    OpenOrderEnd = 53,
    TickSnapshotEnd = 57,
    MarketDataType = 58,
    TickReqParams = 81,
    RerouteMktDepthReq = 92,
    TickByTick = 99,
};

// Message ids from a client to the TWS.
enum class OutMsg : int {
    ReqMktData = 1,
    CancelMktData = 2,
    ReqContractDetails = 9,
    ReqMktDepth = 10,
    CancelMktDepth = 11,
    StartApi = 71,
    ReqTickByTickData = 97,
    CancelTickByTickData = 98,
};

// Tick types, as tickPrice, tickSize, tickString and tickByTick name them.
namespace tick_type {
inline constexpr int last = 1;        // tickByTick: Last
inline constexpr int all_last = 2;    // tickByTick: AllLast
inline constexpr int volume = 8;      // tickSize: the day's volume, in hundreds of shares
inline constexpr int rt_volume = 48;  // tickString: "price;size;time;totalVolume;vwap;single"
}  // namespace tick_type

// Generic tick lists of reqMktData: 233 asks for RT Volume (tick type 48) beside the plain ticks.
namespace generic_tick {
inline constexpr std::string_view rt_volume = "233";
}  // namespace generic_tick

// The errMsg codes this program acts on or names.
namespace error_code {
inline constexpr int no_security_definition = 200;  // unknown contract
inline constexpr int depth_halted = 316;            // the depth request ended: ask again
inline constexpr int depth_reset = 317;             // empty the book before the rows that follow
inline constexpr int client_id_in_use = 326;        // then the socket closes
inline constexpr int connectivity_lost = 1100;      // the TWS lost its servers; the socket stays
inline constexpr int connectivity_restored_data_lost = 1101;  // every request is gone
inline constexpr int connectivity_restored = 1102;            // data kept
inline constexpr int market_data_farm_ok = 2104;
inline constexpr int warnings_first = 2100;  // the TWS's range of warnings (farm status, ...)
inline constexpr int warnings_last = 2169;
inline constexpr int no_depth = 10092;                // no depth for this instrument
inline constexpr int delayed_data_available = 10089;  // a note: delayed data can be had
inline constexpr int partial_permissions = 10090;     // part of the data not subscribed
inline constexpr int delayed_data_displayed = 10167;
inline constexpr int no_tick_by_tick = 10189;  // tick-by-tick refused for the instrument
}  // namespace error_code

// ---- framing ----

// What a client writes before anything else, unframed.
inline constexpr std::string_view api_prefix{"API\0", 4};

// Every frame after the prefix: a 4-byte big-endian payload length, then the payload.
inline constexpr std::size_t frame_header_bytes = 4;

// Longest payload accepted, as the official readers bound it: a larger length prefix is a
// protocol error, never an allocation.
inline constexpr std::size_t max_frame_bytes = 0xFFFFFF;

// The payload length a frame starts with; `header` holds frame_header_bytes bytes.
inline std::uint32_t frame_length(const char* header) {
    return read_be32(header);
}

inline void put_frame_length(char* header, std::uint32_t length) {
    write_be32(header, length);
}

}  // namespace bookglass::tws
