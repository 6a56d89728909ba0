// What a relay feed refuses to show: data named for another symbol.
#include "relay/book_sync.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace bookglass::relay {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// The symbol check ignores case and lets an empty symbol pass, but wants the whole name: for MSFT,
// both MSFTX and MSF are foreign.
TEST(BookSync, DataForAnotherSymbolIsDroppedCountedAndReportedNowAndThen) {
    LogCapture capture;
    BookSync book{std::make_shared<Locked<Staleness>>(),
                  net::ResyncRequests{},
                  *log::get("bookglass::book_sync_test"),
                  "L2 QUIC",
                  "L2 QUIC",
                  "MSFT",
                  Sequencer::Window{}};
    // The caller passes the time in, so the ten seconds between reports need no sleep.
    const auto t0 = BookSync::Clock::time_point{} + 1h;

    const struct {
        L2Message message;
        bool foreign;
    } cases[] = {
        {relay::DepthMessage{.symbol = "MSFT"}, false},
        {relay::TradeMessage{.symbol = "msft"}, false},
        {relay::SnapshotMessage{.symbol = ""}, false},  // left out: nothing says it is another's
        {relay::SnapshotMessage{.symbol = "AAPL"}, true},
        {relay::TradeMessage{.symbol = "MSFTX"}, true},
        {relay::ContractInfoMessage{.symbol = "MSF"}, true},
        {relay::LuldMessage{.symbol = "AAPL"}, true},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(book.is_foreign(c.message, t0), c.foreign) << c.message.index();
    }
    // The four true rows of the table; the three that belong to the feed leave the count alone.
    EXPECT_EQ(book.foreign(), 4u);
    EXPECT_TRUE(book.is_foreign(relay::DepthMessage{.symbol = "IBM"}, t0 + 10s));
    // AAPL at t0 is reported at once, the next three at the same t0 are only counted, and IBM ten
    // seconds later is reported again: five drops, two warnings.
    EXPECT_EQ(capture.matching("warning ").size(), 2u) << capture.text();
    EXPECT_EQ(capture.matching("warning ")[0],
              "warning bookglass::book_sync_test: L2 QUIC: dropped data for AAPL on the MSFT feed "
              "(1 so far)");
}

}  // namespace
}  // namespace bookglass::relay
