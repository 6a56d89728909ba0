#include "relay/l2_dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/l2_members.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass::relay {
namespace {

using namespace bookglass::test;

// Runs one dispatch to completion on a private io_context.
bool dispatch_now(L2Message message, RelayFeedSenders& senders) {
    boost::asio::io_context ctx;
    std::optional<bool> result;
    boost::asio::co_spawn(ctx, dispatch_l2_message(std::move(message), senders),
                          [&](std::exception_ptr e, bool stop) {
                              ASSERT_FALSE(e);
                              result = stop;
                          });
    ctx.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

template <typename T>
std::vector<T> drain(net::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) {
        out.push_back(std::move(*v));
    }
    return out;
}

L2Message decoded(const Members& members) {
    auto r = decode_l2_envelope(map(members).bytes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? std::string{} : r.error().message());
    return r.ok() ? std::move(*r).message : L2Message{};
}

TEST(DispatchL2Message, DepthBecomesOneUpdate) {
    const struct {
        const char* name;
        Packed operation;
        Packed side;
        DepthOperation expected_operation;
        Side expected_side;
    } cases[] = {
        {"insert bid", u64(0), str("bid"), DepthOperation::Insert, Side::Bid},
        {"update", u64(1), str("bid"), DepthOperation::Update, Side::Bid},
        {"delete", u64(2), str("bid"), DepthOperation::Delete, Side::Bid},
        {"operation 3 is an update", u64(3), str("ask"), DepthOperation::Update, Side::Ask},
        {"operation -1 is an update", i64(-1), str("ask"), DepthOperation::Update, Side::Ask},
        {"Bid is the ask side", u64(0), str("Bid"), DepthOperation::Insert, Side::Ask},
        {"BID is the ask side", u64(0), str("BID"), DepthOperation::Insert, Side::Ask},
        {"any text is the ask side", u64(0), str("sell"), DepthOperation::Insert, Side::Ask},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = net::make_feed();
        auto message =
            decoded(with(with(depth_members(), "operation", c.operation), "side", c.side));
        EXPECT_FALSE(dispatch_now(std::move(message), tx));
        const auto updates = drain(rx.depth);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].operation, c.expected_operation);
        EXPECT_EQ(updates[0].side, c.expected_side);
        EXPECT_EQ(updates[0].exchange, "NSDQ");
        EXPECT_EQ(updates[0].price, 189.25);
        EXPECT_EQ(updates[0].size, 300);
        EXPECT_EQ(updates[0].position, 3);
    }
}

TEST(DispatchL2Message, EachVariantReachesItsChannel) {
    auto [tx, rx] = net::make_feed();
    EXPECT_FALSE(dispatch_now(decoded(trade_members()), tx));
    EXPECT_FALSE(dispatch_now(decoded(rt_volume_members()), tx));
    EXPECT_FALSE(dispatch_now(decoded(contract_info_members()), tx));
    EXPECT_FALSE(dispatch_now(decoded(depth_status_members()), tx));
    EXPECT_FALSE(dispatch_now(decoded(luld_members()), tx));

    const auto trades = drain(rx.trade);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].time, "14:30:01");
    EXPECT_EQ(trades[0].exchange, "ARCA");
    EXPECT_EQ(trades[0].price, 189.5);
    EXPECT_EQ(trades[0].size, 100);
    const auto volumes = drain(rx.volume);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].total_volume, 1.5e6);
    EXPECT_EQ(volumes[0].vwap, 188.75);
    const auto infos = drain(rx.company_info);
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_TRUE(infos[0].has_value());
    EXPECT_EQ(infos[0]->long_name, "Apple Inc");
    EXPECT_EQ(infos[0]->category, "Technology");
    EXPECT_EQ(infos[0]->industry, "Computers");
    EXPECT_EQ(drain(rx.depth_status), std::vector<std::string>{"Depth subscription refused"});
    const auto bands = drain(rx.luld);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].limit_up, 200.5);
    EXPECT_EQ(bands[0].limit_down, 180.25);
    EXPECT_TRUE(drain(rx.depth).empty());
}

TEST(DispatchL2Message, SnapshotInsertsBidsThenAsksWithTheirOwnSides) {
    auto [tx, rx] = net::make_feed();
    // The second "bids" entry says "ask": the entry's own text decides, not the array.
    auto members = with(snapshot_members(), "bids",
                        array({entry(0, "bid", 189.0, 100), entry(1, "ask", 188.99, 200)}));
    EXPECT_FALSE(dispatch_now(decoded(members), tx));
    const auto updates = drain(rx.depth);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].price, 189.0);
    EXPECT_EQ(updates[0].side, Side::Bid);
    EXPECT_EQ(updates[1].price, 188.99);
    EXPECT_EQ(updates[1].side, Side::Ask);
    EXPECT_EQ(updates[2].price, 189.01);
    EXPECT_EQ(updates[2].side, Side::Ask);
    for (const auto& u : updates) {
        EXPECT_EQ(u.operation, DepthOperation::Insert);
        EXPECT_EQ(u.exchange, "EDGX");
    }

    auto empty = with(with(snapshot_members(), "bids", array({})), "asks", array({}));
    EXPECT_FALSE(dispatch_now(decoded(empty), tx));
    EXPECT_TRUE(drain(rx.depth).empty());
}

enum class Drop { Nothing, Depth, Trade, Volume, CompanyInfo, DepthStatus, Luld };

void drop(RelayFeedHandles& handles, Drop which) {
    switch (which) {
        case Drop::Nothing:
            return;
        case Drop::Depth: {
            auto gone = std::move(handles.depth);
            return;
        }
        case Drop::Trade: {
            auto gone = std::move(handles.trade);
            return;
        }
        case Drop::Volume: {
            auto gone = std::move(handles.volume);
            return;
        }
        case Drop::CompanyInfo: {
            auto gone = std::move(handles.company_info);
            return;
        }
        case Drop::DepthStatus: {
            auto gone = std::move(handles.depth_status);
            return;
        }
        case Drop::Luld: {
            auto gone = std::move(handles.luld);
            return;
        }
    }
}

TEST(DispatchL2Message, StopsOnlyWhenADepthTradeOrVolumeReceiverIsGone) {
    const struct {
        const char* name;
        Members (*members)();
        Drop dropped;
        bool stop;
    } cases[] = {
        {"depth, depth gone", depth_members, Drop::Depth, true},
        {"trade, trade gone", trade_members, Drop::Trade, true},
        {"volume, volume gone", rt_volume_members, Drop::Volume, true},
        {"contract info, its receiver gone", contract_info_members, Drop::CompanyInfo, false},
        {"depth status, its receiver gone", depth_status_members, Drop::DepthStatus, false},
        {"luld, its receiver gone", luld_members, Drop::Luld, false},
        {"snapshot, depth gone", snapshot_members, Drop::Depth, false},
        {"depth, another receiver gone", depth_members, Drop::Trade, false},
        {"depth, nothing gone", depth_members, Drop::Nothing, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = net::make_feed();
        drop(rx, c.dropped);
        EXPECT_EQ(dispatch_now(decoded(c.members()), tx), c.stop);
    }
}

TEST(DispatchL2Message, WaitsForRoomInsteadOfDropping) {
    auto [tx, rx] = net::make_feed();
    for (std::size_t i = 0; i < net::depth_channel_capacity; ++i) {
        ASSERT_FALSE(dispatch_now(decoded(depth_members()), tx));
    }
    boost::asio::io_context ctx;
    std::optional<bool> result;
    auto last = with(depth_members(), "price", f64(1.0));
    boost::asio::co_spawn(ctx, dispatch_l2_message(decoded(last), tx),
                          [&](std::exception_ptr, bool stop) { result = stop; });
    ctx.poll();
    EXPECT_FALSE(result.has_value()) << "a full channel must hold the dispatch back";
    ASSERT_TRUE(rx.depth.try_recv().has_value());
    ctx.run();
    ASSERT_EQ(result, std::optional<bool>{false});
    const auto queued = drain(rx.depth);
    ASSERT_EQ(queued.size(), net::depth_channel_capacity);
    EXPECT_EQ(queued.back().price, 1.0);
}

// How many values the channel takes before it would make a sender wait.
template <typename T>
std::size_t fill(net::Sender<T>& tx) {
    std::size_t count = 0;
    for (;;) {
        T value{};
        if (tx.try_send(value) != net::Sender<T>::TrySend::Sent) {
            return count;
        }
        ++count;
    }
}

// A new connection's first snapshot replaces the book: a reset goes ahead of its rows, once.
TEST(DispatchL2Message, TheFirstSnapshotOfAConnectionStartsANewBook) {
    auto [tx, rx] = net::make_feed();
    bool book_started = false;
    boost::asio::io_context ctx;
    auto one = [&](L2Message message) {
        boost::asio::co_spawn(
            ctx,
            [&, m = std::move(message)]() mutable -> boost::asio::awaitable<void> {
                if (starts_book(m, book_started)) {
                    co_await reset_book(tx);
                }
                co_await dispatch_l2_message(std::move(m), tx);
            },
            boost::asio::detached);
        ctx.run();
        ctx.restart();
    };
    one(decoded(depth_members()));  // before any snapshot: no reset
    one(decoded(snapshot_members()));
    one(decoded(snapshot_members()));  // a later snapshot on the same connection: no reset
    const auto rows = drain(rx.depth);
    std::vector<DepthOperation> ops;
    for (const auto& r : rows) {
        ops.push_back(r.operation);
    }
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), DepthOperation::Reset), 1);
    EXPECT_NE(ops[0], DepthOperation::Reset);
    EXPECT_EQ(ops[1], DepthOperation::Reset);
    EXPECT_TRUE(book_started);
}

TEST(RelayFeed, StartsDisconnectedWithTheFixedCapacities) {
    auto [tx, rx] = net::make_feed();
    EXPECT_FALSE(rx.connected->load());
    EXPECT_EQ(fill(tx.depth), 1000u);
    EXPECT_EQ(fill(tx.trade), 1000u);
    EXPECT_EQ(fill(tx.volume), 200u);
    EXPECT_EQ(fill(tx.company_info), 4u);
    EXPECT_EQ(fill(tx.depth_status), 16u);
    EXPECT_EQ(fill(tx.luld), 50u);
}

}  // namespace
}  // namespace bookglass::relay
