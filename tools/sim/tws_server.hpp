// The simulated TWS API endpoint, as a transport only: the server side of the handshake at any
// version of the client's range, startApi with its client-id check, the requests a market-depth
// viewer makes, and each connection's Feed written as TWS messages (L2 rows with venues as market
// makers, tick-by-tick AllLast trades, the volume tick and RT Volume prints, contract details).
// What the market does is the publisher's business. The accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/book.hpp"
#include "core/error.hpp"
#include "sim/publisher.hpp"
#include "sim/tws_wire.hpp"
#include "sim/ws_server.hpp"

namespace bookglass::sim {

struct TwsServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 = ephemeral
    // The version the reply names; 0 = the highest the client offers. A value outside the
    // client's range is sent as it is, for the client to refuse.
    int server_version = 0;
    // startApi with one of these ids is refused with error 326 and the socket closed, as are ids
    // held by connections still open.
    std::vector<int> client_ids_in_use;
    // Tick-by-tick requests for these symbols are refused with error 10189.
    std::vector<std::string> no_tick_by_tick;
    // Depth requests for these symbols are refused with error 10092 (no depth for the instrument).
    std::vector<std::string> no_depth;
    // The first depth subscription of each connection ends with error 316 after this many rows
    // (0 = never), so the client must ask again.
    std::uint64_t end_depth_after = 0;
    // Once per connection after this many rows (0 = never): notice 317, then the whole book again.
    std::uint64_t reset_depth_after = 0;
    // The connection is closed after this many messages past the handshake (0 = never).
    std::uint64_t drop_after = 0;
    SendMode send_mode = SendMode::Batched;
};

// A request or cancel as received: its message id (10 reqMktDepth, 11 cancelMktDepth, 97/98
// tick-by-tick, 1/2 market data, 9 contract details), request id and, for requests, the symbol.
struct TwsRequest {
    int message_id = 0;
    int req_id = 0;
    std::string symbol;
    int client_id = 0;  // of the connection it came on

    friend bool operator==(const TwsRequest&, const TwsRequest&) = default;
};

struct TwsServerStats {
    std::atomic<std::size_t> connections{0};  // past startApi and open now
    std::atomic<std::uint64_t> accepted{0};   // connections that got nextValidId
    std::atomic<std::uint64_t> refused{0};    // startApi refused with 326
    std::atomic<std::uint64_t> writes{0};     // socket writes of market messages

    mutable std::mutex mutex;  // guards the three below
    std::vector<TwsRequest> requests;
    std::vector<TwsRequest> cancels;
    std::vector<int> client_ids;  // every startApi, in order, refused ones included
};

struct TwsServerShared;

class TwsServer {
public:
    // Listens at once; each connection is served on its own strand of `ex`.
    static Result<std::unique_ptr<TwsServer>> listen(boost::asio::any_io_executor ex,
                                                     const TwsServerOptions& options,
                                                     std::shared_ptr<Publisher> publisher);

    TwsServer(const TwsServer&) = delete;
    TwsServer& operator=(const TwsServer&) = delete;
    ~TwsServer();

    std::uint16_t port() const;

    const TwsServerStats& stats() const;

    // Sends a connectivity report (1100 lost, 1101 restored with data lost, 1102 restored) on
    // every connection past startApi; after 1101 the connections serve no request until asked
    // again. Any thread.
    void report_connectivity(int code);

    // Closes every connection past startApi at once, as a TWS that goes away does; the listener
    // stays open for the client to come back. Any thread.
    void drop_connections();

    // Closes the listener, then every connection; later calls do nothing. Waits until the
    // listener is closed, two seconds at most.
    void stop();

private:
    explicit TwsServer(std::shared_ptr<TwsServerShared> shared);

    std::shared_ptr<TwsServerShared> shared_;
};

}  // namespace bookglass::sim
