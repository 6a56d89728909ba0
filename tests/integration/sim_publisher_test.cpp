// The simulator's market publisher on its own, with no transport: what a feed hands out and in
// which order, its pace and how much a turn may take, the faults, the published book, and the
// relay's request texts.
#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sim/envelope.hpp"
#include "sim/publisher.hpp"

namespace bookglass::sim {
namespace {

using namespace std::chrono_literals;
// Passed as a turn's limit when only the pace should decide how much is handed out.
constexpr auto unlimited = std::numeric_limits<std::size_t>::max();

// An owning copy of one Outgoing, so it can be examined after produce returns. Undecodable
// messages have seq 0 and no record.
struct Handed {
    Outgoing::Kind kind;
    std::string symbol;
    std::uint64_t seq;
    std::string bytes;
    std::optional<MarketMessage> record;
};

// Keeps copies of what a feed hands out; the views die with each call.
class Recorder final : public Feed::Sink {
public:
    // The record is copied only when there is one; a null becomes an empty optional instead of
    // being dereferenced.
    void send(const Outgoing& m) override {
        handed.push_back(Handed{m.kind, std::string{m.symbol}, m.seq, std::string{m.bytes},
                                m.record ? std::optional{*m.record} : std::nullopt});
    }

    // Market steps among what was handed out: each begins with its one depth change.
    std::size_t depth_changes() const {
        std::size_t n = 0;
        for (const auto& h : handed) {
            n += h.record && std::holds_alternative<DepthUpdate>(*h.record) ? 1 : 0;
        }
        return n;
    }

    std::vector<Handed> handed;
};

// The table is indexed by the variant's alternative number, so its order must follow that of
// MarketMessage. Reordering one without the other would mislabel messages.
std::string type_of(const Handed& h) {
    if (!h.record) {
        return "undecodable";
    }
    static constexpr const char* names[] = {
        "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
    return names[h.record->index()];
}

TEST(SimPublisher, HandsOutEncodedEnvelopesWithTheRecordsTheySay) {
    auto publisher = std::make_shared<Publisher>(PublishOptions{.seed = 4, .rate = 1000});
    Feed feed{publisher};
    feed.subscribe_depth("AAPL");
    feed.subscribe_luld("AAPL");
    Recorder sink;
    const auto t0 = Clock::now();
    // The first turn hands out only the opening messages and sets the start of the pace; the 50
    // steps come from the second turn.
    feed.produce(t0, unlimited, sink);
    feed.produce(t0 + 50ms, unlimited, sink);

    // Four opening messages and 50 depth changes make 54. It is a lower bound because a step may
    // also emit other messages, and an ASSERT because the lines below index the first five.
    ASSERT_GE(sink.handed.size(), 54u);
    EXPECT_EQ(type_of(sink.handed[0]), "contract_info");
    EXPECT_EQ(type_of(sink.handed[1]), "snapshot");
    EXPECT_EQ(type_of(sink.handed[2]), "rt_volume");
    EXPECT_EQ(type_of(sink.handed[3]), "luld");
    EXPECT_EQ(type_of(sink.handed[4]), "depth");
    EXPECT_EQ(sink.depth_changes(), 50u) << "50 ms at 1,000 a second";
    // Rebuilt purely from the records handed out, then compared with the book the publisher holds.
    L2Book book{"AAPL"};
    // Counts rows, not envelopes: a snapshot adds one for each row it carries, matching what
    // updates_sent reports.
    std::uint64_t rows = 0;
    for (std::size_t k = 0; k < sink.handed.size(); ++k) {
        const auto& h = sink.handed[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(h.kind, Outgoing::Kind::Envelope);
        EXPECT_EQ(h.symbol, "AAPL");
        EXPECT_EQ(h.seq, k + 1);
        ASSERT_TRUE(h.record.has_value());
        std::string encoded;
        // Encoding the record again with the same seq and symbol must give the same bytes, which
        // ties the record to what would go on the wire.
        append_envelope(encoded, h.seq, h.symbol, *h.record);
        EXPECT_EQ(h.bytes, encoded);
        if (const auto* depth = std::get_if<DepthUpdate>(&*h.record)) {
            book.apply_update(*depth);
            ++rows;
        } else if (const auto* snapshot = std::get_if<SnapshotRows>(&*h.record)) {
            for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
                for (const auto& row : *side) {
                    book.apply_update(row);
                    ++rows;
                }
            }
        }
    }
    const auto published = publisher->book("AAPL");
    EXPECT_EQ(publisher->updates_sent("AAPL"), rows);
    EXPECT_EQ(publisher->envelopes_sent("AAPL"), sink.handed.size());
    EXPECT_EQ(published.update_count, book.update_count);
    EXPECT_EQ(aggregate(published.bids, 100, true).size(), aggregate(book.bids, 100, true).size());
    for (const auto& [position, row] : book.bids) {
        ASSERT_EQ(published.bids.count(position), 1u);
        EXPECT_EQ(published.bids.at(position).price, row.price);
        EXPECT_EQ(published.bids.at(position).size, row.size);
    }
}

// Steps are owed at the rate; a turn takes at most its limit and the rest stays owed; the debt
// never grows past a tenth of a second's worth; the update limit ends the stream.
TEST(SimPublisher, PacesStepsAtTheRateWithinEachTurnsLimit) {
    auto publisher =
        std::make_shared<Publisher>(PublishOptions{.seed = 2, .rate = 1000, .update_limit = 300});
    Feed feed{publisher};
    // next_due uses the two ends of the clock as signals: max() when nothing will come due, min()
    // when something can be handed out at once.
    EXPECT_EQ(feed.next_due(), Clock::time_point::max()) << "nothing subscribed";
    feed.subscribe_depth("MSFT");
    EXPECT_EQ(feed.next_due(), Clock::time_point::min()) << "the opening messages are due";
    Recorder sink;
    const auto t0 = Clock::now();
    feed.produce(t0, unlimited, sink);
    EXPECT_EQ(sink.depth_changes(), 0u);
    // At 1,000 steps a second, one step falls due each millisecond.
    EXPECT_EQ(feed.next_due(), t0 + 1ms);

    // Times count from t0 and steps are running totals. At 5 ms five steps are owed: a limit of 2
    // takes two, and the next turn takes the other three. Each long gap then yields 101 steps, 100
    // for the capped debt and one in progress: 5 + 101 = 106, 106 + 101 = 207. The last gap would
    // reach 308 but stops at the update limit of 300.
    const struct {
        std::chrono::milliseconds at;
        std::size_t limit;
        std::size_t steps;  // depth changes handed out by then
        Clock::time_point due;
    } turns[] = {
        {5ms, 2, 2, Clock::time_point::min()},  // three more are owed
        {5ms, unlimited, 5, t0 + 6ms},
        {5ms, unlimited, 5, t0 + 6ms},              // nothing new at the same instant
        {10'000ms, unlimited, 106, t0 + 10'001ms},  // 100 ms' worth, plus the step in progress
        {20'000ms, 1000, 207, t0 + 20'001ms},
        {30'000ms, unlimited, 300, Clock::time_point::max()},  // the limit
    };

    // All turns share one feed and one sink, so each row depends on those before it.
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.at.count());
        feed.produce(t0 + turn.at, turn.limit, sink);
        EXPECT_EQ(sink.depth_changes(), turn.steps);
        EXPECT_EQ(feed.next_due(), turn.due);
    }
}

struct FaultCase {
    const char* name;
    PublishOptions options;
    // Per message handed out: the seq of an envelope, 0 for undecodable bytes.
    std::vector<std::uint64_t> seqs;
    // Whether the feed ends by dropping. If so, seqs is the complete output; if not, it is only
    // the beginning.
    bool dropping;
};

TEST(SimPublisher, FaultsNeedNoTransport) {
    // With a skip every 3, the third envelope takes 4 instead of 3 and the sixth takes 8 instead
    // of 7. An undecodable message uses up no sequence number, so 3, 0, 4 is right, but it does
    // count towards drop_after, as the last case shows.
    const FaultCase cases[] = {
        {"none", {.rate = 1000}, {1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"every 3rd envelope skips a number",
         {.rate = 1000, .skip_seq_every = 3},
         {1, 2, 4, 5, 6, 8, 9, 10},
         false},
        {"every 4th message undecodable",
         {.rate = 1000, .bad_envelope_every = 4},
         {1, 2, 3, 0, 4, 5, 6, 0},
         false},
        {"drop after 5", {.rate = 1000, .drop_after = 5}, {1, 2, 3, 4, 5}, true},
        {"drop after an undecodable one",
         {.rate = 1000, .drop_after = 3, .bad_envelope_every = 3},
         {1, 2, 0},
         true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed{std::make_shared<Publisher>(c.options)};
        feed.subscribe_depth("IBM");
        Recorder sink;
        const auto t0 = Clock::now();
        // One message per turn, with time moving 1 ms each round so that new steps fall due. The
        // cap of 100 rounds ends the loop if a feed stops short of the expected count.
        for (int k = 0; sink.handed.size() < c.seqs.size() && k < 100; ++k) {
            feed.produce(t0 + std::chrono::milliseconds{k}, 1, sink);
        }
        // One more unrestricted turn: a feed that has dropped must add nothing here, while the
        // others add messages that are trimmed off below.
        feed.produce(t0 + 200ms, unlimited, sink);
        std::vector<std::uint64_t> seqs;
        for (const auto& h : sink.handed) {
            EXPECT_EQ(h.kind == Outgoing::Kind::Undecodable, h.seq == 0);
            seqs.push_back(h.seq);
        }
        if (!c.dropping) {
            // The min keeps a short result short; growing it would pad it with zeros, which stand
            // for undecodable messages.
            seqs.resize(std::min(seqs.size(), c.seqs.size()));
        }
        EXPECT_EQ(seqs, c.seqs);
        EXPECT_EQ(feed.dropping(), c.dropping);
        if (c.dropping) {
            EXPECT_EQ(feed.next_due(), Clock::time_point::max());
        }
    }
}

TEST(SimPublisher, BandTextsEveryInterval) {
    Feed feed{std::make_shared<Publisher>(PublishOptions{.seed = 5, .luld_interval = 20ms})};
    feed.subscribe_bands("NVDA");
    Recorder sink;
    const auto t0 = Clock::now();
    // With a 20 ms interval, texts are due at 0, 20 and 40 ms. The turns at 5 and 39 ms must
    // produce nothing, which leaves three.
    for (const auto at : {0ms, 5ms, 20ms, 39ms, 40ms}) {
        feed.produce(t0 + at, unlimited, sink);
    }
    // A second walk with the same seed and symbol reproduces the feed's values. Braced
    // initialisers are evaluated left to right, so current() is taken before either next().
    LuldWalk walk{5, "NVDA"};
    const LuldUpdate expected[] = {walk.current(), walk.next(), walk.next()};
    ASSERT_EQ(sink.handed.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto& h = sink.handed[k];
        EXPECT_EQ(h.kind, Outgoing::Kind::BandText);
        std::string text;
        append_band_text(text, expected[k]);
        EXPECT_EQ(h.bytes, text);
        ASSERT_TRUE(h.record && std::holds_alternative<LuldUpdate>(*h.record));
        EXPECT_EQ(std::get<LuldUpdate>(*h.record).limit_up, expected[k].limit_up);
    }
    EXPECT_EQ(feed.next_due(), t0 + 60ms);
}

TEST(SimPublisher, ReadsTheRelaysRequestTexts) {
    using A = RelayRequest::Action;

    // Key order does not matter, and a pong drops any symbol sent with it. A subscribe whose
    // symbol is absent, empty or not a string is ignored, as are unknown actions, arrays, cut-off
    // JSON and empty text; an ignored request carries an empty symbol.
    const struct {
        const char* text;
        A action;
        const char* symbol;
    } cases[] = {
        {R"({"action":"subscribe","symbol":"AAPL"})", A::Subscribe, "AAPL"},
        {R"({"symbol":"TSLA","action":"subscribe_luld"})", A::SubscribeLuld, "TSLA"},
        {R"({"action":"pong"})", A::Pong, ""},
        {R"({"action":"pong","symbol":"X"})", A::Pong, ""},
        {R"({"action":"subscribe"})", A::Ignored, ""},
        {R"({"action":"subscribe","symbol":""})", A::Ignored, ""},
        {R"({"action":"subscribe","symbol":7})", A::Ignored, ""},
        {R"({"action":1,"symbol":"AAPL"})", A::Ignored, ""},
        {R"({"action":"unsubscribe","symbol":"AAPL"})", A::Ignored, ""},
        {R"(["subscribe","AAPL"])", A::Ignored, ""},
        {R"({"action":"subscribe")", A::Ignored, ""},
        {"", A::Ignored, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto request = parse_relay_request(c.text);
        EXPECT_EQ(request.action, c.action);
        EXPECT_EQ(request.symbol, c.symbol);
    }
}

}  // namespace
}  // namespace bookglass::sim
