/*
 * Runs the coroutines that take market updates from a channel and write them into shared cells,
 * then checks what the cells hold. Each test queues all of its updates and destroys the sender
 * before the pump starts, so the results do not depend on how sender and pump interleave. The pump
 * then finds a full queue followed by a closed channel, which is what lets it end. Cells are read
 * after finish() has seen the coroutine complete, apart from the wake test, which also looks at
 * the book from inside the wake callback.
 */
#include "app/pumps.hpp"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/runtime.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;

// Blocks the test thread until the coroutine has ended on the runtime's own threads. It returns
// void because ASSERT_EQ needs that, and a timeout leaves just this function: the calling test
// goes on to its own checks.
template <typename T>
void finish(net::Runtime& rt, boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready)
        << "pump did not end after its channel closed";
    // Rethrows here whatever the pump threw; without it the exception would stay unseen in the
    // future.
    f.get();
}

TEST(Pumps, DepthPumpDrainsQueuedUpdatesThenEndsWhenTheFeedIsGone) {
    net::Runtime rt{2};
    auto cells = MarketCells::create("AAPL", 10, false, false, nullptr);
    // Nothing reads the channel while it is filled, so its capacity of 16 must cover the ten sends
    // or try_send would not answer Sent.
    auto [tx, rx] = net::make_channel<DepthUpdate>(16);
    for (int i = 0; i < 10; ++i) {
        // Position and price both move with i, from 0 at 10.0 to 9 at 19.0, so the ten inserts
        // give ten separate bid levels.
        DepthUpdate u{"ARCA", 10.0 + i, 100, i, Side::Bid, DepthOperation::Insert};
        ASSERT_EQ(tx.try_send(u), net::Sender<DepthUpdate>::TrySend::Sent);
    }
    { auto gone = std::move(tx); }
    finish(rt, run_depth_pump(std::move(rx), cells.book_cell));
    auto book = cells.book_cell->lock();
    EXPECT_EQ(book->update_count, 10u);
    EXPECT_EQ(book->bids.size(), 10u);
}

// A sleeping screen hears of a gulp once, after its updates are in the cells.
int screen_wakes = 0;
// The waker lambda captures nothing, so it reaches the book and reports its count through globals.
Cell<L2Book> woken_book;
std::uint64_t count_when_woken = 0;

TEST(Pumps, DepthPumpWakesASleepingScreenOncePerGulpAfterApplyingIt) {
    net::Runtime rt{1};
    auto cells = MarketCells::create("AAPL", 10, false, false, nullptr);
    auto [tx, rx] = net::make_channel<DepthUpdate>(16);
    for (int i = 0; i < 5; ++i) {
        DepthUpdate u{"ARCA", 10.0 + i, 100, i, Side::Bid, DepthOperation::Insert};
        ASSERT_EQ(tx.try_send(u), net::Sender<DepthUpdate>::TrySend::Sent);
    }
    { auto gone = std::move(tx); }
    screen_wakes = 0;
    woken_book = cells.book_cell;
    cells.screen_wake->set_waker([] {
        ++screen_wakes;
        count_when_woken = woken_book->lock()->update_count;
    });
    // The change count is taken before going to sleep; passing it back lets the sleep be refused
    // if something changed in between.
    const auto seen = cells.screen_wake->changes();
    ASSERT_TRUE(cells.screen_wake->sleep_if_unchanged(seen));
    finish(rt, run_depth_pump(std::move(rx), cells.book_cell, nullptr, cells.screen_wake));
    EXPECT_EQ(screen_wakes, 1);
    // Five, seen from inside the waker, shows that the whole gulp was applied before the wake; a
    // wake after the first update would have seen 1.
    EXPECT_EQ(count_when_woken, 5u);
    // Awake, the screen is not woken: it draws on its own tick.
    EXPECT_FALSE(cells.screen_wake->sleep_if_unchanged(seen)) << "the change was not counted";
    cells.screen_wake->awake();
    // The global would otherwise keep its hold on the book past this test. The waker dereferences
    // it, so it must not run after this.
    woken_book.reset();
}

// The one update queued here marks the bands as received. When the channel closes, the mark
// survives if the connected flag is true and is cleared if it is false; the bands, 12.0 and 8.0,
// stay in their cells either way.
TEST(Pumps, RelayLuldPumpClearsTheReceivedFlagOnlyWhenTheFeedIsDisconnected) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected at end" : "disconnected at end");
        net::Runtime rt{1};
        auto cells = MarketCells::create("AAPL", 10, true, false, make_flag(connected));
        auto [tx, rx] = net::make_channel<LuldUpdate>(4);
        LuldUpdate bands{12.0, 8.0};
        ASSERT_EQ(tx.try_send(bands), net::Sender<LuldUpdate>::TrySend::Sent);
        { auto gone = std::move(tx); }
        finish(rt, run_luld_pump(std::move(rx), cells.luld_received_flag, cells.limit_up_cell,
                                 cells.limit_down_cell, cells.connected_flag));
        EXPECT_EQ(cells.luld_received_flag->load(), connected);
        EXPECT_DOUBLE_EQ(cells.limit_up_cell->get(), 12.0);
        EXPECT_DOUBLE_EQ(cells.limit_down_cell->get(), 8.0);
    }
}

TEST(Pumps, TradeAndVolumePumpsFillTheirCells) {
    net::Runtime rt{2};
    auto cells = MarketCells::create("AAPL", 10, false, false, nullptr);
    auto [ttx, trx] = net::make_channel<TradeUpdate>(8);
    auto [vtx, vrx] = net::make_channel<RtVolumeUpdate>(8);
    TradeUpdate trade{"09:30:01", "NSDQ", 150.25, 300};
    ASSERT_EQ(ttx.try_send(trade), net::Sender<TradeUpdate>::TrySend::Sent);
    // A total volume of zero must not keep the average price that comes with it from being stored.
    RtVolumeUpdate volume{0.0, 150.1};
    ASSERT_EQ(vtx.try_send(volume), net::Sender<RtVolumeUpdate>::TrySend::Sent);
    { auto gone = std::move(ttx); }
    { auto gone = std::move(vtx); }
    finish(rt, run_trade_pump(std::move(trx), cells.price_history_cell, cells.trades_cell));
    finish(rt, run_volume_pump(std::move(vrx), cells.total_volume_cell, cells.vwap_cell));
    EXPECT_EQ(cells.trades_cell->lock()->back().exchange, "NSDQ");
    EXPECT_DOUBLE_EQ(cells.price_history_cell->lock()->back(), 150.25);
    EXPECT_DOUBLE_EQ(cells.total_volume_cell->get(), 0.0);
    EXPECT_DOUBLE_EQ(cells.vwap_cell->get(), 150.1);
}

}  // namespace
}  // namespace bookglass
