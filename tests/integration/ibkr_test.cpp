// The direct TWS feed on loopback against the simulator's TWS endpoint: the client-id retry with
// its log lines, a refused connection, the book built from L2 rows, trades from tick-by-tick and
// RT Volume, the 10189 fallback, a depth stream that ends and is asked for again, a lost
// connection, the release on shutdown and the cancels sent when the receivers go.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/pumps.hpp"
#include "broker/ibkr_client.hpp"
#include "core/book.hpp"
#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/tunnel_client.hpp"
#include "sim/sim.hpp"
#include "sim/tws_server.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using simtest::LogLines;
using simtest::recv_within;
using simtest::venue_ladder;
using simtest::wait_until;

// The retry wait, shortened so a re-subscription takes a moment.
ibkr::detail::Timings quick() {
    ibkr::detail::Timings t;
    t.retry_delay = 50ms;
    return t;
}

// The rows the feed asks the TWS for on each side.
constexpr std::size_t broker_rows = 10;

// The ladder a TWS serving the rows asked for shows of the simulator's book.
std::vector<std::string> broker_ladder(const L2Book& market) {
    return venue_ladder(sim::tws_wire::listed_book(market, broker_rows));
}

// A future needs a default-constructible value, which a Result is not.
template <typename T>
asio::awaitable<std::optional<Result<T>>> wrapped(asio::awaitable<Result<T>> task) {
    auto result = co_await std::move(task);
    co_return std::move(result);
}

class IbkrFeed : public ::testing::Test {
protected:
    IbkrFeed() : IbkrFeed(net::make_watch(false)) {}

    // The test's feed, simulator and consumers are gone by now; with the stop sent, every task
    // must end by itself (a task that never does would hold its connection for good).
    ~IbkrFeed() override {
        shutdown_.send(true);
        EXPECT_TRUE(runtime_.drain(10s)) << "tasks still running after the feed was given up";
    }

    std::unique_ptr<sim::Simulator> start(sim::Options options) {
        auto s = sim::Simulator::start(runtime_.worker(1), std::move(options));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
        return s.ok() ? std::move(*s) : nullptr;
    }

    static ibkr::Settings at(std::uint16_t port) {
        return ibkr::Settings{.host = "127.0.0.1",
                              .port = port,
                              .client_id = 1100,
                              .ibkr_rows = static_cast<int>(broker_rows)};
    }

    Result<ibkr::ClientHandle> connect(ibkr::Settings settings) {
        return *asio::co_spawn(client_ex_, wrapped(ibkr::connect(std::move(settings))),
                               asio::use_future)
                    .get();
    }

    Result<ibkr_client::BrokerFeed> subscribe(std::uint16_t port,
                                              std::string symbol = "AAPL",
                                              ibkr::detail::Timings timings = quick()) {
        auto task = ibkr_client::subscribe(std::move(symbol), at(port), shutdown_rx_, timings);
        return *asio::co_spawn(client_ex_, wrapped(std::move(task)), asio::use_future).get();
    }

    template <typename T>
    std::optional<T> next(net::Receiver<T>& rx) {
        return recv_within(client_ex_, rx);
    }

    // The ladder once `book` holds every row the simulator sent (its market stops at the
    // update limit), applying what arrives; counts the Reset records on the way.
    bool receive_whole_book(net::Receiver<DepthUpdate>& rx,
                            const sim::Simulator& s,
                            const std::string& symbol,
                            L2Book& book,
                            int& resets) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            auto row = recv_within(client_ex_, rx, 200ms);
            if (!row) {
                if (venue_ladder(book) == broker_ladder(s.book(symbol))
                    && !venue_ladder(book).empty()) {
                    return true;
                }
                continue;
            }
            resets += row->operation == DepthOperation::Reset ? 1 : 0;
            book.apply_update(std::move(*row));
        }
        return false;
    }

    LogLines log_;
    net::Runtime runtime_{2};
    asio::any_io_executor client_ex_ = runtime_.worker(0);
    net::WatchSender shutdown_;
    net::WatchReceiver shutdown_rx_;

private:
    explicit IbkrFeed(std::pair<net::WatchSender, net::WatchReceiver> watch)
        : shutdown_(std::move(watch.first)), shutdown_rx_(std::move(watch.second)) {}
};

TEST_F(IbkrFeed, RetriesTheNextClientIdWhileTheTwsSaysInUse) {
    const struct {
        int ids_in_use;
        bool connects;
    } cases[] = {{3, true}, {10, false}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids_in_use);
        LogLines log;
        std::vector<int> in_use;
        for (int i = 0; i < c.ids_in_use; ++i) {
            in_use.push_back(1100 + i);
        }
        auto s = start(sim::Options{.tws_client_ids_in_use = in_use});
        ASSERT_TRUE(s);
        const auto address = fmt::format("127.0.0.1:{}", s->tws_port());
        auto client = connect(at(s->tws_port()));
        std::vector<std::string> expected;
        const int attempts = std::min(c.ids_in_use + 1, 10);
        for (int i = 0; i < attempts; ++i) {
            const auto suffix = i == 0 ? std::string{} : fmt::format(", retry {}/10", i + 1);
            expected.push_back(
                fmt::format("INFO bookglass::ibkr: Connecting to IBKR at {} (client_id={}{})",
                            address, 1100 + i, suffix));
            if (i + 1 < attempts || !c.connects) {
                if (i + 1 < attempts) {
                    expected.push_back(
                        fmt::format("WARN bookglass::ibkr: Client ID {} in use, trying {}",
                                    1100 + i, 1101 + i));
                }
            }
        }
        if (c.connects) {
            ASSERT_TRUE(client.ok()) << client.error().report();
            EXPECT_EQ((*client)->client_id(), 1103);
            expected.push_back(
                "WARN bookglass::ibkr: Connected with alternate client_id=1103 (original 1100 was "
                "in use)");
        } else {
            ASSERT_FALSE(client.ok());
            EXPECT_NE(client.error().one_line().find("326"), std::string::npos);
        }
        EXPECT_EQ(log.matching("bookglass::ibkr:"), expected);
        EXPECT_EQ(s->tws_client_ids_seen().size(), static_cast<std::size_t>(attempts));
    }
}

TEST_F(IbkrFeed, RefusedConnectionIsReturnedAfterOneAttempt) {
    std::uint16_t port = 0;
    {
        asio::ip::tcp::acceptor closed{client_ex_, {asio::ip::make_address("127.0.0.1"), 0}};
        port = closed.local_endpoint().port();
    }
    auto feed = subscribe(port);
    ASSERT_FALSE(feed.ok());
    EXPECT_NE(feed.error().one_line().find("Failed to connect to the TWS"), std::string::npos);
    EXPECT_EQ(log_.matching("Connecting to IBKR").size(), 1u);
    EXPECT_TRUE(log_.matching("Subscribing").empty());
}

TEST_F(IbkrFeed, DepthRowsBuildTheBookTheSimulatorSent) {
    auto s = start(sim::Options{.seed = 7, .rate = 5000.0, .update_limit = 1500});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));
    EXPECT_GE(resets, 1);
    // The simulator's market is deeper than the rows asked for: the TWS's lists are full.
    EXPECT_EQ(book.bids.size(), broker_rows);
    EXPECT_EQ(book.asks.size(), broker_rows);
    // Venues arrive as the rows' market makers.
    EXPECT_TRUE(std::all_of(book.bids.begin(), book.bids.end(),
                            [](const auto& row) { return !row.second.exchange.empty(); }));
    EXPECT_TRUE(feed->depth_active->load());

    const auto info = next(feed->company_info);
    ASSERT_TRUE(info.has_value() && info->has_value());
    const auto market_info = sim::Market{7, "AAPL"}.company_info();
    EXPECT_EQ((*info)->long_name, market_info.long_name);
    EXPECT_EQ((*info)->category, market_info.category);
    EXPECT_EQ((*info)->industry, market_info.industry);
    EXPECT_FALSE(next(feed->company_info).has_value());  // exactly one item
}

// Each trade once: tick-by-tick trades (with their venue) fill the list, and the RT Volume
// print of the same trade, which names no venue, stays out while they flow.
TEST_F(IbkrFeed, TradesComeFromTickByTickOnceAndTotalsFromRtVolume) {
    auto s = start(sim::Options{.seed = 5, .rate = 500.0});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    int received = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto trade = next(feed->trades)) {
                ++received;
                EXPECT_FALSE(trade->exchange.empty()) << "an RT Volume print repeated a trade";
                EXPECT_EQ(trade->time.size(), 8u);
                EXPECT_GT(trade->size, 0);
            }
            return received >= 20;
        },
        10s));
    bool has_total = false;
    bool has_vwap = false;
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto totals = next(feed->volume)) {
                has_total = has_total || totals->total_volume > 0;
                has_vwap = has_vwap || totals->vwap > 0;
            }
            return has_total && has_vwap;
        },
        10s));
}

TEST_F(IbkrFeed, WithoutTickByTickPermissionTradesComeFromRtVolumeOnly) {
    auto s = start(sim::Options{.seed = 5, .rate = 500.0, .tws_no_tick_by_tick = {"AAPL"}});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    ASSERT_TRUE(wait_until([&] {
        return log_.contains(
            "WARN bookglass::ibkr: Tick-by-tick not supported for AAPL — using RT Volume "
            "fallback for T&S");
    }));
    for (int i = 0; i < 20; ++i) {
        auto trade = next(feed->trades);
        ASSERT_TRUE(trade.has_value());
        EXPECT_EQ(trade->exchange, "");
    }
    const auto requests = s->tws_requests_received();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.message_id == 97; }),
              1);
    EXPECT_TRUE(log_.matching("Trade tick stream ended").empty());
}

TEST_F(IbkrFeed, EndedDepthStreamIsAskedForAgainWithAFreshBook) {
    auto s = start(
        sim::Options{.seed = 9, .rate = 5000.0, .update_limit = 1500, .tws_end_depth_after = 60});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));
    EXPECT_EQ(resets, 2);  // one per subscription
    EXPECT_TRUE(feed->depth_active->load());

    const auto requests = s->tws_requests_received();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.message_id == 10; }),
              2);
    const auto depth_lines = log_.matching("bookglass::ibkr: ");
    const std::vector<std::string> order = {
        "INFO bookglass::ibkr: Market depth subscription active for AAPL",
        "WARN bookglass::ibkr: Depth error for AAPL: TWS error 316: Market depth data has been "
        "HALTED. Please re-subscribe.",
        "WARN bookglass::ibkr: Market depth stream ended for AAPL, re-subscribing in 2s...",
        "INFO bookglass::ibkr: Market depth subscription active for AAPL",
    };
    auto at = depth_lines.begin();
    for (const auto& line : order) {
        at = std::find(at, depth_lines.end(), line);
        ASSERT_NE(at, depth_lines.end()) << "missing, or out of order: " << line;
        ++at;
    }
}

TEST_F(IbkrFeed, DepthResetNoticeStartsTheBookAgain) {
    auto s = start(
        sim::Options{.seed = 4, .rate = 5000.0, .update_limit = 1500, .tws_reset_depth_after = 80});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));
    EXPECT_EQ(resets, 2);  // the subscription's and the notice's
    EXPECT_TRUE(log_.contains("WARN bookglass::ibkr: Depth notice for AAPL: TWS notice 317: "));
}

// The TWS's own connectivity reports: 1100 marks the book stale until 1102; after 1101 the TWS
// has dropped the depth request, which is asked for again, and its rows end the mark. A resync
// asked for by hand cancels the depth and asks again at once.
TEST_F(IbkrFeed, ConnectivityReportsMarkTheBookStaleUntilItIsGoodAgain) {
    auto s = start(sim::Options{.seed = 3, .rate = 2000.0, .update_limit = 300});
    ASSERT_TRUE(s);
    ibkr::DepthControl control;
    auto task = ibkr_client::subscribe("AAPL", at(s->tws_port()), shutdown_rx_, quick(), control);
    auto feed = *asio::co_spawn(client_ex_, wrapped(std::move(task)), asio::use_future).get();
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    EXPECT_EQ(feed->stale, control.stale);
    auto book = std::make_shared<Locked<L2Book>>("AAPL");
    // The pump ends when the depth task does, which ends when its consumer goes: closed at the
    // end, as the runner does.
    const net::ReceiverCloser<DepthUpdate> closer{feed->depth};

    struct CloseAtEnd {
        const net::ReceiverCloser<DepthUpdate>& closer;

        ~CloseAtEnd() { closer.close(); }
    } close_at_end{closer};

    net::spawn_logged(client_ex_, run_depth_pump(std::move(feed->depth), book, control.stale),
                      "depth pump");
    const auto stale = [&] {
        return control.stale->get();
    };
    const auto depth_requests = [&] {
        const auto requests = s->tws_requests_received();
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.message_id == 10; });
    };
    const auto whole = [&] {
        return venue_ladder(*book->lock()) == broker_ladder(s->book("AAPL"))
               && s->updates_sent("AAPL") > 300;
    };
    ASSERT_TRUE(wait_until(whole));

    s->tws_report_connectivity(1100);
    ASSERT_TRUE(wait_until([&] { return stale().is_stale(); }));
    EXPECT_EQ(stale().reason, StaleReason::BrokerConnectivity);
    s->tws_report_connectivity(1102);
    ASSERT_TRUE(wait_until([&] { return !stale().is_stale(); }));
    EXPECT_EQ(depth_requests(), 1);

    s->tws_report_connectivity(1100);
    ASSERT_TRUE(wait_until([&] { return stale().is_stale(); }));
    s->tws_report_connectivity(1101);
    ASSERT_TRUE(wait_until([&] { return depth_requests() == 2; }));
    ASSERT_TRUE(wait_until([&] { return !stale().is_stale() && whole(); }));
    EXPECT_TRUE(feed->depth_active->load());

    control.resync.request();
    ASSERT_TRUE(wait_until([&] { return depth_requests() == 3; }));
    const auto cancels = s->tws_cancels_received();
    EXPECT_EQ(std::count_if(cancels.begin(), cancels.end(),
                            [](const auto& r) { return r.message_id == 11; }),
              1);
    EXPECT_TRUE(log_.contains("INFO bookglass::ibkr: Resyncing market depth for AAPL on request"));
    ASSERT_TRUE(wait_until(whole));
    EXPECT_FALSE(stale().is_stale());
}

// A TWS with no depth for the instrument (10092): the connection and the trades are live, so the
// title stays connected, the status line says why the ladder is empty, and the request is
// repeated only after the long pause.
TEST_F(IbkrFeed, RefusedDepthIsShownAndAskedForRarely) {
    auto s = start(sim::Options{.seed = 7, .rate = 2000.0, .tws_no_depth = {"AAPL"}});
    ASSERT_TRUE(s);
    auto timings = quick();
    timings.refused_retry_delay = 400ms;
    auto feed = subscribe(s->tws_port(), "AAPL", timings);
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    const auto status = next(feed->depth_status);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status,
              "TWS error 10092: Deep market data is not supported for this combination of "
              "security type/exchange");
    EXPECT_TRUE(feed->depth_active->load());
    EXPECT_TRUE(next(feed->trades).has_value());
    EXPECT_TRUE(log_.contains(
        "WARN bookglass::ibkr: Market depth for AAPL refused by the TWS, asking again in 0.4s"));
    const auto depth_requests = [&] {
        const auto requests = s->tws_requests_received();
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.message_id == 10; });
    };
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(depth_requests(), 1) << "asked again before the pause was over";
    EXPECT_TRUE(wait_until([&] { return depth_requests() >= 2; }));
    EXPECT_TRUE(feed->depth_active->load());
}

// A TWS that goes away and comes back: the feed connects again by itself, asks for every stream
// again on the new connection, and the book starts afresh and ends equal to the TWS's. While it
// is away the depth is inactive (DISCONNECTED on screen) and nothing is asked of a dead
// connection.
TEST_F(IbkrFeed, ALostConnectionIsMadeAgainWithEveryStream) {
    auto s = start(sim::Options{.seed = 7, .rate = 5000.0, .update_limit = 1500});
    ASSERT_TRUE(s);
    auto timings = quick();
    timings.retry_delay = 300ms;
    auto feed = subscribe(s->tws_port(), "AAPL", timings);
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));

    s->tws_drop_connections();
    ASSERT_TRUE(wait_until([&] { return !feed->depth_active->load(); }));
    EXPECT_TRUE(wait_until([&] {
        return log_.contains(
            "WARN bookglass::ibkr_client: TWS connection lost for AAPL, "
            "reconnecting in 0.3s");
    }));
    ASSERT_TRUE(wait_until([&] {
        return log_.contains("INFO bookglass::ibkr_client: Reconnected to the TWS for AAPL");
    }));
    // The new connection's subscription starts the book afresh, then fills it again.
    std::optional<DepthUpdate> row;
    do {
        row = next(feed->depth);
        ASSERT_TRUE(row.has_value()) << "no Reset record after the reconnection";
        book.apply_update(std::move(*row));
    } while (row->operation != DepthOperation::Reset);
    EXPECT_TRUE(book.bids.empty() && book.asks.empty());
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));
    EXPECT_TRUE(feed->depth_active->load());
    for (const int request : {10, 97, 1}) {
        const auto made = [&] {
            // A task whose consumer does not read cannot see its stream end.
            while (feed->trades.try_recv() || feed->volume.try_recv()) {
            }
            const auto requests = s->tws_requests_received();
            return std::count_if(requests.begin(), requests.end(),
                                 [&](const auto& r) { return r.message_id == request; });
        };
        EXPECT_TRUE(wait_until([&] { return made() >= 2; })) << "request " << request;
        EXPECT_EQ(made(), 2) << "request " << request << " once per connection";
    }
    EXPECT_TRUE(log_.matching("Failed to subscribe").empty());
}

// While the TWS stays away, each attempt fails and the wait before the next one grows.
TEST_F(IbkrFeed, ReconnectAttemptsBackOffWhileTheTwsIsAway) {
    auto s = start(sim::Options{.seed = 7, .rate = 500.0});
    ASSERT_TRUE(s);
    auto timings = quick();
    timings.retry_delay = 20ms;
    timings.reconnect_cap = 160ms;
    auto feed = subscribe(s->tws_port(), "AAPL", timings);
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    ASSERT_TRUE(next(feed->depth).has_value());
    s->stop();
    ASSERT_TRUE(wait_until(
        [&] { return log_.matching("Reconnecting to the TWS for AAPL failed").size() >= 5; }));
    const auto waits = log_.matching("TWS connection lost for AAPL, reconnecting in ");
    ASSERT_GE(waits.size(), 5u);
    EXPECT_TRUE(waits[0].ends_with("reconnecting in 0.02s")) << waits[0];
    // Then doubling, each drawn from the upper half of its step, up to the cap.
    for (std::size_t i = 1; i < waits.size(); ++i) {
        const auto text = waits[i].substr(waits[i].rfind(' ') + 1);
        const double seconds = std::stod(text);
        const double step = std::min(0.02 * (1 << i), 0.16);
        EXPECT_GT(seconds, step / 2 - 1e-9) << waits[i];
        EXPECT_LE(seconds, step + 1e-9) << waits[i];
    }
    EXPECT_FALSE(feed->depth_active->load());
}

TEST_F(IbkrFeed, ShutdownReleasesTheConnectionOnce) {
    for (const bool drop_sender : {false, true}) {
        SCOPED_TRACE(drop_sender);
        LogLines log;
        auto [tx, rx] = net::make_watch(false);
        shutdown_rx_ = std::move(rx);
        auto s = start(sim::Options{.seed = 2, .rate = 200.0});
        ASSERT_TRUE(s);
        auto feed = subscribe(s->tws_port());
        ASSERT_TRUE(feed.ok()) << feed.error().report();
        ASSERT_TRUE(next(feed->depth).has_value());
        tx.send(false);  // not a stop
        if (drop_sender) {
            auto gone = std::move(tx);
        } else {
            tx.send(true);
        }
        const std::string released =
            "INFO bookglass::ibkr_client: IBKR direct connection "
            "released for AAPL";
        ASSERT_TRUE(wait_until([&] { return log.contains(released); }));
        EXPECT_FALSE(feed->depth_active->load());
        // The streams keep delivering until their receivers go.
        EXPECT_TRUE(next(feed->depth).has_value());
        EXPECT_EQ(log.matching(released).size(), 1u);
    }
}

TEST_F(IbkrFeed, DroppedReceiversCancelTheirSubscriptions) {
    auto s = start(sim::Options{.seed = 2, .rate = 1000.0});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    ASSERT_TRUE(next(feed->depth).has_value());
    ASSERT_TRUE(next(feed->trades).has_value());
    ASSERT_TRUE(next(feed->volume).has_value());
    feed = Error{"receivers dropped"};

    const auto live = [&](int message_id) {
        for (const auto& r : s->tws_requests_received()) {
            if (r.message_id == message_id) {
                return r.req_id;
            }
        }
        return -1;
    };

    const struct {
        int request;
        int cancel;
    } pairs[] = {{10, 11}, {97, 98}, {1, 2}};

    for (const auto& p : pairs) {
        SCOPED_TRACE(p.request);
        const int req_id = live(p.request);
        ASSERT_GE(req_id, 0);
        EXPECT_TRUE(wait_until([&] {
            const auto cancels = s->tws_cancels_received();
            return std::any_of(cancels.begin(), cancels.end(), [&](const auto& c) {
                return c.message_id == p.cancel && c.req_id == req_id;
            });
        }));
    }
    // The link holds the connection until shutdown; then no holder is left.
    shutdown_.send(true);
    EXPECT_TRUE(wait_until([&] { return s->tws_connection_count() == 0; }));
    // Closes we asked for are no faults: nothing about them above DEBUG.
    EXPECT_EQ(log_.matching("WARN "), std::vector<std::string>{});
    EXPECT_EQ(log_.matching("INFO bookglass::tws_client: TWS connection closed"),
              std::vector<std::string>{});
}

// Nothing more arrives on a quiet symbol, yet a feed whose receivers are gone must still let
// go of its connection: each task watches its consumer while it waits for the TWS.
TEST_F(IbkrFeed, AQuietFeedWhoseReceiversWentClosesItsConnection) {
    auto s = start(sim::Options{.seed = 4, .rate = 2000.0, .update_limit = 200});
    ASSERT_TRUE(s);
    auto feed = subscribe(s->tws_port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));  // the market stopped
    ASSERT_TRUE(next(feed->company_info).has_value());
    shutdown_.send(true);
    ASSERT_TRUE(wait_until([&] { return log_.contains("IBKR direct connection released"); }));
    EXPECT_EQ(s->tws_connection_count(), 1u);  // the tasks still hold it for their consumers
    feed = Error{"receivers dropped"};
    EXPECT_TRUE(wait_until([&] { return s->tws_connection_count() == 0; }));
    EXPECT_TRUE(log_.contains("Depth receiver dropped for AAPL"));
}

// The same feed carried by the QUIC tunnel to the simulator's own TWS endpoint.
TEST_F(IbkrFeed, TheTunnelCarriesTheSameFeed) {
    auto s = start(sim::Options{.seed = 7, .rate = 5000.0, .update_limit = 1500, .tunnel = true});
    ASSERT_TRUE(s);
    simtest::TrustFile trust{s->ca_file()};
    auto local = relay::start_tunnel(client_ex_, s->tunnel_url(), "key", "ibkr", shutdown_rx_);
    ASSERT_TRUE(local.ok()) << local.error().report();
    auto feed = subscribe(local->port());
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    L2Book book{"AAPL"};
    int resets = 0;
    ASSERT_TRUE(receive_whole_book(feed->depth, *s, "AAPL", book, resets));
    ASSERT_TRUE(next(feed->trades).has_value());
    const auto info = next(feed->company_info);
    ASSERT_TRUE(info.has_value() && info->has_value());
    const auto market_info = sim::Market{7, "AAPL"}.company_info();
    EXPECT_EQ((*info)->long_name, market_info.long_name);
    EXPECT_EQ(s->tunnel_stats().joined.load(), 1u);

    // A TWS behind the tunnel that drops the connection: the feed comes back through it.
    s->tws_drop_connections();
    ASSERT_TRUE(wait_until([&] {
        (void)feed->depth.try_recv();
        return log_.contains("INFO bookglass::ibkr_client: Reconnected to the TWS for AAPL");
    }));
    EXPECT_EQ(s->tunnel_stats().joined.load(), 2u);

    // One stop for both: the feed lets go, the tunnel closes its QUIC connection.
    feed = Error{"receivers dropped"};
    shutdown_.send(true);
    EXPECT_TRUE(wait_until([&] { return s->tws_connection_count() == 0; }));
    EXPECT_TRUE(wait_until([&] { return s->tunnel_stats().connections.load() == 0; }));
}

}  // namespace
}  // namespace bookglass
