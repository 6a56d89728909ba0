// The TWS client against a scripted TWS on 127.0.0.1: a real socket peer that writes the
// reference conversation's bytes and checks the bytes the client sends. Covers the handshake,
// routing by request id, notices, request errors, contract details, cancels on release, the
// client id in use, and the connection ending mid-message.
// g++ 12 at -O2 reports the destruction of an empty optional<Result<MarketDataSubscription>>
// in Asio's co_spawn (its exception path builds one) as a read of an uninitialised shared_ptr;
// the warning site is in the standard headers, so only a pragma ahead of them silences it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "broker/tws_client.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "broker/tws_bytes.hpp"
#include "net/runtime.hpp"

namespace bookglass::tws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::aapl_contract_data;
using testing::frame;
using testing::from_hex;

// The server's side of one connection, run by a script on the server's thread. Every read gives
// up after a few seconds, so a client that never sends fails the test instead of hanging it.
class Peer {
public:
    explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {
        timeval limit{};
        limit.tv_sec = 10;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // Reads exactly as many bytes as `expected` holds and compares them.
    void expect(const std::string& expected, const std::string& what) {
        std::string got(expected.size(), '\0');
        boost::system::error_code ec;
        asio::read(socket_, asio::buffer(got), ec);
        if (ec) {
            failures.push_back(what + ": " + ec.message());
        } else if (got != expected) {
            failures.push_back(what + ": other bytes");
        }
    }

    // One frame, length prefix included.
    std::string read_frame() {
        std::array<char, 4> prefix{};
        boost::system::error_code ec;
        asio::read(socket_, asio::buffer(prefix), ec);
        if (ec) {
            failures.push_back("reading a frame: " + ec.message());
            return {};
        }
        std::size_t length = 0;
        for (const char c : prefix) {
            length = length << 8 | static_cast<unsigned char>(c);
        }
        std::string body(length, '\0');
        asio::read(socket_, asio::buffer(body), ec);
        return std::string{prefix.data(), prefix.size()} + body;
    }

    void expect_frame(const std::string& expected, const std::string& what) {
        if (read_frame() != expected) {
            failures.push_back(what + ": other frame");
        }
    }

    void send(const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // Waits for the client to close its side.
    void wait_for_eof() {
        std::array<char, 256> sink{};
        boost::system::error_code ec;
        while (!ec) {
            socket_.read_some(asio::buffer(sink), ec);
        }
        if (ec != asio::error::eof && ec != asio::error::connection_reset) {
            failures.push_back("waiting for the client to close: " + ec.message());
        }
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    std::vector<std::string> failures;

private:
    tcp::socket socket_;
};

class ScriptedTws {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptedTws(Script script) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, script = std::move(script)] {
            boost::system::error_code ec;
            tcp::socket socket{io_};
            acceptor_.accept(socket, ec);
            if (ec) {
                return;
            }
            Peer peer{std::move(socket)};
            script(peer);
            failures_ = std::move(peer.failures);
        });
    }

    ~ScriptedTws() { finish(); }

    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // What the script found wrong, once it has run to its end.
    std::vector<std::string> finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return failures_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::string> failures_;
};

const std::string reference_hello = from_hex("41 50 49 00 00 00 00 09 76 31 30 30 2e 2e 31 38 37");
const std::string reference_reply = from_hex(
    "00 00 00 1a 31 38 37 00 32 30 32 36 31 32 31 35 20 30 39 3a 32 39 3a 35 38 20 45 53 54 00");
const std::string reference_start_api = from_hex("00 00 00 09 37 31 00 32 00 31 37 00 00");
const std::string reference_l2_bid = from_hex(
    "00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00 41 52 43 41 00 30 00 31 00 31 38 39 "
    "2e 35 32 00 33 30 30 00 31 00");
const std::string reference_l2_ask = from_hex(
    "00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00 42 41 54 53 00 30 00 30 00 31 38 39 "
    "2e 35 34 00 32 30 30 00 31 00");
const std::string in_use_text =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";

// The reference handshake for client id 17, the ready messages in one write.
void accept_client(Peer& p) {
    p.expect(reference_hello, "hello");
    p.send(reference_reply);
    p.expect(reference_start_api, "startApi");
    p.send(from_hex("00 00 00 0f 31 35 00 31 00 44 55 31 32 33 34 35 36 37 00")  // accounts
           + from_hex("00 00 00 06 39 00 31 00 31 00")                           // nextValidId
           + frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""}));
}

// use_future wants a default-constructible result.
template <typename T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs `task` on `ex` and waits for it; nothing when it did not finish in time.
template <typename T>
std::optional<T> run(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    auto done = asio::co_spawn(ex, optional_of(std::move(task)), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        return std::nullopt;
    }
    return done.get();
}

std::shared_ptr<Client> connected(const asio::any_io_executor& ex,
                                  const std::string& address,
                                  ConnectOptions options = {}) {
    auto client = run(ex, connect(address, 17, std::move(options)));
    if (!client || !client->ok()) {
        ADD_FAILURE() << (client ? client->error().one_line() : "no answer");
        return nullptr;
    }
    return *std::move(*client);
}

template <typename T, typename Event>
T next_as(const asio::any_io_executor& ex, Subscription<Event>& subscription) {
    auto event = run(ex, subscription.next());
    if (!event || !*event) {
        ADD_FAILURE() << "the stream ended";
        return T{};
    }
    const auto* value = std::get_if<T>(&**event);
    if (value == nullptr) {
        ADD_FAILURE() << "other item, alternative " << (*event)->index();
        return T{};
    }
    return *value;
}

template <typename Event>
bool has_ended(const asio::any_io_executor& ex, Subscription<Event>& subscription) {
    auto event = run(ex, subscription.next());
    return event && !*event;
}

ConnectOptions first_id(int id) {
    ConnectOptions options;
    options.first_request_id = id;
    return options;
}

// A worker for the client and, once opened, the usual pair of subscriptions on AAPL.
class TwsClient : public ::testing::Test {
protected:
    // Connects with request ids from 1001, then subscribes to depth (1001) and trades (1002).
    void open_depth_and_trades(const ScriptedTws& tws) {
        client = connected(ex, tws.address(), first_id(1001));
        ASSERT_TRUE(client);
        auto d = run(ex, client->subscribe_market_depth(stock_contract("AAPL"), 10, true));
        ASSERT_TRUE(d && d->ok());
        depth.emplace(**std::move(d));
        auto t = run(ex, client->subscribe_tick_by_tick(stock_contract("AAPL"), "AllLast"));
        ASSERT_TRUE(t && t->ok());
        trades.emplace(**std::move(t));
    }

    net::Runtime runtime{1};
    asio::any_io_executor ex = runtime.executor();
    std::shared_ptr<Client> client;
    std::optional<DepthSubscription> depth;
    std::optional<TickByTickSubscription> trades;
};

TEST_F(TwsClient, HandshakeSendsTheReferenceBytesAndPassesOnConnectionNotices) {
    ScriptedTws tws{[](Peer& p) {
        accept_client(p);
        p.wait_for_eof();
    }};
    auto [notices_tx, notices_rx] = net::make_channel<ErrorMessage>(8);
    ConnectOptions options;
    options.connection_messages = std::move(notices_tx);
    client = connected(ex, tws.address(), std::move(options));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_version(), 187);
    EXPECT_EQ(client->connection_time(), "20261215 09:29:58 EST");
    EXPECT_EQ(client->next_valid_id(), 1);
    EXPECT_EQ(client->managed_accounts(), "DU1234567");
    EXPECT_TRUE(client->is_connected());

    const auto notice = run(ex, notices_rx.recv());
    ASSERT_TRUE(notice && *notice);
    EXPECT_EQ((*notice)->id, -1);
    EXPECT_EQ(render(**notice), "TWS notice 2104: Market data farm connection is OK:usfarm");

    client.reset();  // the last handle closes the socket
    EXPECT_EQ(tws.finish(), std::vector<std::string>{});
}

TEST_F(TwsClient, RoutesEachMessageToItsRequestAndCancelsOnRelease) {
    ScriptedTws tws{[](Peer& p) {
        accept_client(p);
        p.expect_frame(from_hex("00 00 00 2f 31 30 00 35 00 31 30 30 31 00 30 00 41 41 50 4c 00 53 "
                                "54 4b 00 00 30 2e 30 00 00 00 53 4d 41 52 54 00 00 55 53 44 00 00 "
                                "00 31 30 00 31 00 00"),
                       "reqMktDepth");
        p.expect_frame(frame({"97", "1002", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "",
                              "USD", "", "", "AllLast", "0", "0"}),
                       "reqTickByTickData");
        p.send(reference_l2_bid
               + frame({"99", "1002", "2", "1797345001", "189.53", "100", "0", "NASDAQ", ""})
               + frame({"5", "order", "we", "never", "placed"}) + reference_l2_ask
               + frame({"4", "2", "1001", "317",
                        "Market depth data has been RESET. Please empty deep book contents before "
                        "applying any new entries.",
                        ""}));
        p.expect_frame(from_hex("00 00 00 0c 31 31 00 31 00 31 30 30 31 00 31 00"),
                       "cancelMktDepth");
        p.expect_frame(frame({"98", "1002"}), "cancelTickByTickData");
        p.wait_for_eof();
    }};
    open_depth_and_trades(tws);
    ASSERT_FALSE(HasFatalFailure());

    const auto bid = next_as<MarketDepthL2>(ex, *depth);
    EXPECT_EQ(bid.market_maker, "ARCA");
    EXPECT_EQ(bid.side, 1);
    EXPECT_EQ(bid.size.shares(), 300);
    EXPECT_EQ(next_as<MarketDepthL2>(ex, *depth).market_maker, "BATS");
    const auto reset = next_as<Notice>(ex, *depth);
    EXPECT_EQ(reset.code, 317);
    EXPECT_EQ(reset.render().substr(0, 49), "TWS notice 317: Market depth data has been RESET.");

    const auto trade = next_as<TickByTickLast>(ex, *trades);
    EXPECT_EQ(trade.price, 189.53);
    EXPECT_EQ(trade.size.shares(), 100);
    EXPECT_EQ(trade.exchange, "NASDAQ");

    depth->release();
    trades->release();
    client.reset();
    EXPECT_EQ(tws.finish(), std::vector<std::string>{});
}

TEST_F(TwsClient, RequestErrorsEndTheirStreamWithTheCodeInTheText) {
    ScriptedTws tws{[](Peer& p) {
        accept_client(p);
        (void)p.read_frame();  // reqTickByTickData 1001
        (void)p.read_frame();  // reqMktData 1002
        p.expect_frame(frame({"9", "8", "1003", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "",
                              "USD", "", "", "0", "", "", ""}),
                       "reqContractDetails");
        auto details = aapl_contract_data(187);
        details[1] = "1003";
        p.send(frame({"4", "2", "1001", "10189",
                      "Failed to request tick-by-tick data.No market data permissions for ISLAND "
                      "STK.",
                      ""})
               + frame({"81", "1002", "0.01", "9c0001", "3"})
               + frame({"2", "6", "1002", "8", "12.5"})
               + frame({"46", "6", "1002", "48", "189.53;100;1797345001123;12345678;189.1;false"})
               + frame(details) + frame({"52", "1", "1003"}));
        (void)p.read_frame();  // reqContractDetails 1004
        p.send(frame({"4", "2", "1004", "200",
                      "No security definition has been found for the request.", ""}));
        // The rejected tick-by-tick request has nothing left to cancel.
        p.expect_frame(frame({"2", "1", "1002"}), "cancelMktData");
        p.wait_for_eof();
    }};
    client = connected(ex, tws.address(), first_id(1001));
    ASSERT_TRUE(client);
    auto ticks = run(ex, client->subscribe_tick_by_tick(stock_contract("AAPL"), "AllLast"));
    ASSERT_TRUE(ticks && ticks->ok());
    trades.emplace(**std::move(ticks));
    auto data = run(ex, client->subscribe_market_data(stock_contract("AAPL"), "233"));
    ASSERT_TRUE(data && data->ok());

    const auto details = run(ex, client->contract_details(stock_contract("AAPL")));
    ASSERT_TRUE(details && details->ok());
    ASSERT_EQ((*details)->size(), 1u);
    EXPECT_EQ((**details)[0].long_name, "APPLE INC");
    EXPECT_EQ((**details)[0].industry, "Technology");
    EXPECT_EQ((**details)[0].category, "Computers");

    const auto refused = next_as<RequestError>(ex, *trades);
    EXPECT_EQ(refused.code, error_code::no_tick_by_tick);
    EXPECT_EQ(refused.message(),
              "TWS error 10189: Failed to request tick-by-tick data.No market data permissions "
              "for ISLAND STK.");
    EXPECT_TRUE(has_ended(ex, *trades));

    EXPECT_EQ(next_as<TickReqParams>(ex, **data).min_tick, 0.01);
    const auto volume = next_as<TickSize>(ex, **data);
    EXPECT_EQ(volume.tick_type, 8);
    EXPECT_EQ(volume.size.to_double(), 12.5);
    EXPECT_EQ(next_as<TickString>(ex, **data).tick_type, 48);

    const auto unknown = run(ex, client->contract_details(stock_contract("ZZZZ")));
    ASSERT_TRUE(unknown && !unknown->ok());
    EXPECT_EQ((*unknown).error().message(),
              "TWS error 200: No security definition has been found for the request.");

    trades->release();
    (*data)->release();
    client.reset();
    EXPECT_EQ(tws.finish(), std::vector<std::string>{});
}

TEST_F(TwsClient, EndOfStreamMidMessageFailsEverySubscription) {
    ScriptedTws tws{[](Peer& p) {
        accept_client(p);
        (void)p.read_frame();  // reqMktDepth
        (void)p.read_frame();  // reqTickByTickData
        p.send(reference_l2_bid + reference_l2_ask.substr(0, 10));
        p.close();
    }};
    open_depth_and_trades(tws);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(next_as<MarketDepthL2>(ex, *depth).market_maker, "ARCA");
    const std::string why = "TWS connection ended in the middle of a message: early eof";
    const auto ended = next_as<RequestError>(ex, *depth);
    EXPECT_EQ(ended.code, RequestError::connection_ended);
    EXPECT_EQ(ended.message(), why);
    EXPECT_TRUE(has_ended(ex, *depth));
    EXPECT_EQ(next_as<RequestError>(ex, *trades).message(), why);
    EXPECT_TRUE(has_ended(ex, *trades));

    EXPECT_FALSE(client->is_connected());
    const auto again = run(ex, client->subscribe_market_depth(stock_contract("AAPL"), 10, true));
    ASSERT_TRUE(again && !again->ok());
    EXPECT_EQ(again->error().message(), "TWS connection is closed");
    EXPECT_EQ(tws.finish(), std::vector<std::string>{});
}

TEST_F(TwsClient, DataLostAtTheTwsEndsTheStreamsSoTheyAreRequestedAgain) {
    const std::string data_lost = "Connectivity between IB and TWS has been restored - data lost.";
    ScriptedTws tws{[&data_lost](Peer& p) {
        accept_client(p);
        (void)p.read_frame();  // reqMktDepth 1001
        (void)p.read_frame();  // reqTickByTickData 1002
        p.send(frame({"4", "2", "-1", "1101", data_lost, ""}));
        const auto again = p.read_frame();
        if (testing::fields_of(again).at(2) != "1003") {
            p.failures.push_back("the depth request again, as 1003");
        }
        p.send(reference_l2_bid.substr(0, 12) + "3" + reference_l2_bid.substr(13));  // for 1003
        p.wait_for_eof();
    }};
    open_depth_and_trades(tws);
    ASSERT_FALSE(HasFatalFailure());

    const auto why = "TWS notice 1101: " + data_lost;
    EXPECT_EQ(next_as<RequestError>(ex, *depth).message(), why);
    EXPECT_TRUE(has_ended(ex, *depth));
    EXPECT_EQ(next_as<RequestError>(ex, *trades).message(), why);
    EXPECT_TRUE(has_ended(ex, *trades));
    EXPECT_TRUE(client->is_connected());

    auto again = run(ex, client->subscribe_market_depth(stock_contract("AAPL"), 10, true));
    ASSERT_TRUE(again && again->ok());
    const auto row = next_as<MarketDepthL2>(ex, **again);
    EXPECT_EQ(row.req_id, 1003);
    EXPECT_EQ(row.market_maker, "ARCA");

    depth.reset();  // ended: nothing to cancel
    trades.reset();
    again.reset();
    client.reset();
    EXPECT_EQ(tws.finish(), std::vector<std::string>{});
}

TEST_F(TwsClient, ConnectFailuresSayWhy) {
    const struct {
        const char* name;
        ScriptedTws::Script script;
        const char* text;  // in the error's one-line rendering
        int code;          // what a caller acts on
    } cases[] = {
        {"client id in use",
         [](Peer& p) {
             p.expect(reference_hello, "hello");
             p.send(reference_reply);
             p.expect(reference_start_api, "startApi");
             p.send(frame({"4", "2", "-1", "326", in_use_text, ""}));
             p.close();
         },
         "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
         "unique client id.",
         error_code::client_id_in_use},
        {"refused with another error, then closed",
         [](Peer& p) {
             p.expect(reference_hello, "hello");
             p.send(reference_reply);
             p.expect(reference_start_api, "startApi");
             p.send(frame({"4", "2", "-1", "507", "Bad Message Length", ""}));
             p.close();
         },
         "TWS error 507: Bad Message Length", 507},
        {"closed before ready",
         [](Peer& p) {
             p.expect(reference_hello, "hello");
             p.send(reference_reply);
             p.expect(reference_start_api, "startApi");
             p.close();
         },
         "TWS closed the connection before the handshake finished: early eof",
         ConnectError::closed_before_ready},
        {"server version out of range",
         [](Peer& p) {
             p.expect(reference_hello, "hello");
             p.send(frame({"99", "20261215 09:29:58 EST"}));
             p.wait_for_eof();
         },
         "TWS server version 99 is outside the supported range 100..187", ConnectError::unnamed},
        {"no answer (the TWS waiting for its user to accept)",
         [](Peer& p) {
             p.expect(reference_hello, "hello");
             p.wait_for_eof();
         },
         "Timed out after 300 ms waiting for the TWS at 127.0.0.1:", ConnectError::unnamed},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTws tws{c.script};
        ConnectOptions options;
        options.timeout = std::chrono::milliseconds{300};  // only the silent peer ever reaches it
        const auto client = run(ex, connect(tws.address(), 17, std::move(options)));
        ASSERT_TRUE(client && !client->ok());
        EXPECT_NE(client->error().one_line().find(c.text), std::string::npos)
            << client->error().one_line();
        EXPECT_EQ(client->error().code, c.code);
        EXPECT_EQ(tws.finish(), std::vector<std::string>{});
    }

    std::string refused_address;
    {
        ScriptedTws closed{[](Peer&) {
        }};
        refused_address = closed.address();
        // Accepts one connection and ends; the port is free again afterwards.
        asio::io_context io;
        tcp::socket s{io};
        s.connect({asio::ip::address_v4::loopback(),
                   static_cast<unsigned short>(std::stoi(refused_address.substr(10)))});
    }
    const auto refused = run(ex, connect(refused_address, 17));
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_EQ(refused->error().one_line(),
              "Failed to connect to the TWS at " + refused_address + ": Connection refused");
    EXPECT_EQ(refused->error().code, ConnectError::unnamed);
}

}  // namespace
}  // namespace bookglass::tws
