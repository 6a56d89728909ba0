// The relay simulator's market and wire format: seeded, sane, and every envelope by the relay's
// rules, read by a MessagePack reader independent of the client's decoder.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <msgpuck.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/book.hpp"
#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "integration/sim_envelope_support.hpp"
#include "net/runtime.hpp"
#include "net/ws_frame.hpp"
#include "sim/envelope.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"

extern char** environ;

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using namespace simtest;
using simtest::wait_until;
using simtest::WsTestClient;
using Kind = net::WsReadKind;

// ---- the market ----

TEST(SimMarket, IsDeterminedBySeedAndSymbol) {
    // Returns the opening snapshot and 500 steps as one byte string. The sequence number stays at
    // 1 throughout, so two runs for one symbol can differ only in what the market produced.
    auto run = [](std::uint64_t seed, std::string_view symbol) {
        sim::Market market{seed, symbol};
        std::string bytes;
        sim::append_envelope(bytes, 1, symbol, sim::MarketMessage{market.snapshot()});
        std::vector<sim::MarketMessage> out;
        for (int k = 0; k < 500; ++k) {
            market.step(out);
        }
        for (const auto& m : out) {
            sim::append_envelope(bytes, 1, symbol, m);
        }
        return bytes;
    };
    EXPECT_EQ(run(7, "AAPL"), run(7, "AAPL"));
    EXPECT_NE(run(7, "AAPL"), run(8, "AAPL"));
    EXPECT_NE(run(7, "AAPL"), run(7, "MSFT"));
}

// Over a long run the book stays a normal ladder: bids below asks, prices in order by position,
// at least ten price levels a side, and the market's own rows equal to a book that applied every
// change it emitted.
TEST(SimMarket, StaysASaneLadderAndMatchesTheBookItDescribes) {
    // The book starts from the snapshot and then sees only the emitted changes, so any change the
    // market made without reporting it would show up in the final comparison.
    sim::Market market{42, "ZZTOP"};
    L2Book book{"ZZTOP"};
    const auto snapshot = market.snapshot();
    ASSERT_GE(snapshot.bids.size(), 10u);
    ASSERT_GE(snapshot.asks.size(), 10u);
    for (auto row : snapshot.bids) {
        book.apply_update(row);
    }
    for (auto row : snapshot.asks) {
        book.apply_update(row);
    }
    // The dereference relies on the snapshot having bids, asserted above. This opening best bid is
    // the reference for the price range checked at each step.
    const double opening = *best(book.bids, true);
    std::set<std::string> venues;
    std::set<std::string> kinds;
    std::vector<std::string> statuses;
    int band_changes = 0;
    std::vector<sim::MarketMessage> out;
    for (int step = 0; step < 60000; ++step) {
        // Cleared each time so that front() is this step's depth change and not an earlier one.
        out.clear();
        market.step(out);
        ASSERT_FALSE(out.empty());
        const auto* change = std::get_if<DepthUpdate>(&out.front());
        ASSERT_NE(change, nullptr) << "the first message of a step is its depth change";
        // Must be read before apply_update below, which may add or remove the row. It is what
        // separates a plain insert from an insert over an occupied position.
        const bool was_there =
            (change->side == Side::Bid ? book.bids : book.asks).count(change->position) != 0;
        // The tests run in order: a delete counts as a delete whatever its size, and "zero size"
        // then covers inserts and updates that carry no shares.
        kinds.insert(change->operation == DepthOperation::Delete ? "delete"
                     : change->size == 0                         ? "zero size"
                     : change->operation == DepthOperation::Insert
                         ? (was_there ? "insert over a row" : "insert")
                         : "update");
        venues.insert(change->exchange);
        // Exact comparison works because the price is itself a whole number of cents over 100:
        // 101.23 rounds to 10123 and divides back to the same double.
        EXPECT_EQ(std::round(change->price * 100) / 100, change->price) << "whole cents";
        EXPECT_EQ(change->size % 100, 0) << "round lots";
        book.apply_update(*change);

        // Read after the change is applied, so the trades checked below are held against the book
        // as it stands once the step's depth change is in.
        const auto bid = best(book.bids, true);
        const auto ask = best(book.asks, false);
        ASSERT_TRUE(bid && ask);
        ASSERT_LT(*bid, *ask) << "step " << step;
        for (const auto* rows : {&book.bids, &book.asks}) {
            ASSERT_GE(rows->size(), static_cast<std::size_t>(sim::Market::min_rows));
            ASSERT_LE(rows->size(), static_cast<std::size_t>(sim::Market::max_rows));
            // A ladder of depth ten is always full.
            ASSERT_GE(aggregate(*rows, 100, true).size(), 10u) << "step " << step;
        }
        // Both limits come from the opening bid: from 100.00, the best bid must stay above 75.00
        // and the best ask below 125.00. As the bid is below the ask, this bounds both on either
        // side.
        ASSERT_GT(*bid, opening * 0.75);
        ASSERT_LT(*ask, opening * 1.25);
        // Starts at 1 because message 0 is the depth change already handled.
        for (std::size_t k = 1; k < out.size(); ++k) {
            if (const auto* t = std::get_if<TradeUpdate>(&out[k])) {
                EXPECT_GE(t->price, *bid);
                EXPECT_LE(t->price, *ask);
                EXPECT_GT(t->size, 0);
            } else if (const auto* s = std::get_if<sim::DepthStatus>(&out[k])) {
                statuses.push_back(s->message);
            } else if (std::holds_alternative<LuldUpdate>(out[k])) {
                ++band_changes;
            }
        }
    }
    // Compares each possible position in both directions: a row held by only one of the two fails
    // the has_value check.
    for (const auto side : {Side::Bid, Side::Ask}) {
        const auto& rows = side == Side::Bid ? market.bids() : market.asks();
        const auto& book_rows = side == Side::Bid ? book.bids : book.asks;
        for (int p = 0; p < sim::Market::max_positions; ++p) {
            const auto& row = rows[static_cast<std::size_t>(p)];
            SCOPED_TRACE(p);
            ASSERT_EQ(row.has_value(), book_rows.count(p) == 1);
            if (row) {
                EXPECT_EQ(book_rows.at(p).price, static_cast<double>(row->cents) / 100.0);
                EXPECT_EQ(book_rows.at(p).size, row->size);
            }
            // Prices keep their order by position: falling bids, rising asks.
            for (int q = p + 1; row && q < sim::Market::max_positions; ++q) {
                // Empty positions are skipped, so gaps do not break the order. Equal prices pass,
                // since several venues may quote one price: bids of 10123, 10123 and 10122 cents
                // are in order.
                if (const auto& later = rows[static_cast<std::size_t>(q)]) {
                    EXPECT_TRUE(side == Side::Bid ? later->cents <= row->cents
                                                  : later->cents >= row->cents);
                }
            }
        }
    }
    EXPECT_GE(venues.size(), 6u);
    // Set equality demands that each of the five kinds occurred at least once during the run.
    EXPECT_EQ(kinds, (std::set<std::string>{"delete", "zero size", "insert", "insert over a row",
                                            "update"}));
    EXPECT_GT(band_changes, 0);
    // An ASSERT, because the next two checks index the first two statuses.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_FALSE(statuses[0].empty());
    EXPECT_TRUE(statuses[1].empty()) << "a raised status is cleared again";
    // Several venues quote one price on the ladder.
    const auto levels = aggregate(book.bids, 100, true);
    EXPECT_TRUE(std::any_of(levels.begin(), levels.end(),
                            [](const AggregatedLevel& l) { return l.venues.size() >= 2; }));
}

// ---- the wire format ----

TEST(SimWireFormat, EveryMessageKindIsAFlatEnvelopeInTheRelayOrder) {
    sim::Market market{3, "AAPL"};
    std::vector<sim::MarketMessage> messages = {market.company_info(), market.snapshot(),
                                                market.volume(), market.luld(),
                                                sim::DepthStatus{"Depth from IEX delayed"}};
    std::vector<sim::MarketMessage> out;
    // Steps until one yields a trade right after its depth change. The size is tested first so
    // that out[1] exists.
    while (out.size() < 2 || !std::holds_alternative<TradeUpdate>(out[1])) {
        out.clear();
        market.step(out);
    }
    // Gives the trade the eight-character time that is_valid_envelope demands. The loop above
    // guarantees that out[1] holds a trade, without which std::get would throw.
    std::get<TradeUpdate>(out[1]).time = "09:30:00";
    // The five messages built directly lack a depth change and a trade; this step supplies both,
    // which makes the seven types counted at the end.
    messages.insert(messages.end(), out.begin(), out.end());
    std::set<std::string> types;
    std::uint64_t seq = 1000;
    for (const auto& m : messages) {
        std::string bytes;
        sim::append_envelope(bytes, seq, "AAPL", m);
        const auto env = decode_mp(bytes);
        // Stops the test here if decoding failed, as the lines below dereference env.
        ASSERT_TRUE(env.has_value());
        EXPECT_TRUE(is_valid_envelope(*env));
        EXPECT_EQ(env->get("seq")->u, seq);
        EXPECT_EQ(env->get("symbol")->s, "AAPL");
        types.insert(env->get("type")->s);
        ++seq;
    }
    EXPECT_EQ(types.size(), 7u);
}

TEST(SimWireFormat, DamagedEnvelopesAreNeverValid) {
    for (std::uint64_t variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        const auto bytes = sim::undecodable_envelope(variant);
        const auto env = decode_mp(bytes);
        // Damage may show at either stage: the bytes do not decode, or they decode to a tree that
        // breaks the envelope rules. The first test also guards the dereference in the second.
        EXPECT_TRUE(!env || !is_valid_envelope(*env));
    }
}

}  // namespace
}  // namespace bookglass
