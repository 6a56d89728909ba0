// Recording real sessions against the simulator: over QUIC and over a WebSocket the file holds
// every envelope the feed applied, decodable, in one section of one connection, and never the
// API key; over the direct TWS transport it holds the connection's messages from the server's
// hello on, whose depth rows make the book the feed delivered; from the LULD endpoint, the texts
// of the bands the feed delivered.
#include "record/recording.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "broker/depth_list.hpp"
#include "broker/ibkr.hpp"
#include "broker/ibkr_client.hpp"
#include "broker/tws_codec.hpp"
#include "integration/relay_feed_support.hpp"
#include "record/tap.hpp"
#include "relay/l2_decode.hpp"
#include "relay/luld.hpp"
#include "relay/relay_protocol.hpp"
#include "support/recording_files.hpp"

namespace bookglass::simtest {
namespace {

constexpr std::string_view api_key = "rec0rd-s3cret-k3y";

struct OverWebSocket {
    using Timings = relay::detail::WsTimings;

    static std::string url(const sim::Simulator& s) { return s.ws_url("/api/ws/l2"); }
};

struct OverQuic {
    using Timings = relay::detail::QuicTimings;

    static std::string url(const sim::Simulator& s) { return s.quic_url(); }
};

template <typename Transport>
class RecordedRelay : public RelayFeedTest {};

class TransportNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, OverWebSocket> ? "WebSocket" : "Quic";
    }
};

using Transports = ::testing::Types<OverWebSocket, OverQuic>;
TYPED_TEST_SUITE(RecordedRelay, Transports, TransportNames);

// The depth rows an envelope carries: one for a depth message, every row of a snapshot.
std::size_t depth_rows(const relay::L2Message& message) {
    if (std::holds_alternative<relay::DepthMessage>(message)) {
        return 1;
    }
    if (const auto* snapshot = std::get_if<relay::SnapshotMessage>(&message)) {
        return snapshot->bids.size() + snapshot->asks.size();
    }
    return 0;
}

TYPED_TEST(RecordedRelay, TheFileHoldsEveryEnvelopeTheFeedApplied) {
    constexpr std::uint64_t limit = 2000;
    auto s = this->start_trusted_simulator(sim::Options{
        .seed = 11, .rate = 20000.0, .update_limit = limit, .api_key = std::string{api_key}});
    ASSERT_TRUE(s);
    test::TempFolder folder;
    const auto path = folder / "relay.bgrec";
    auto opened = record::Recorder::open(path);
    ASSERT_TRUE(opened) << opened.error().report();
    const std::shared_ptr<record::Recorder> recorder = std::move(*opened);
    recorder->begin_section("AAPL", "relay");

    typename TypeParam::Timings timings;
    timings.retry_delay = 100ms;
    auto cells = this->pump(
        relay::detail::subscribe(this->runtime_.executor(), TypeParam::url(*s), "AAPL",
                                 std::string{api_key}, false, this->shutdown_rx_, timings, nullptr,
                                 {}, record::make_feed_tap(recorder, record::Source::RelayL2)));
    const auto snapshot = sim::Market{11, "AAPL"}.snapshot();
    const auto expected = snapshot.bids.size() + snapshot.asks.size() + limit;
    ASSERT_TRUE(wait_until([&] { return cells.book_cell->lock()->update_count == expected; }, 10s))
        << "applied " << cells.book_cell->lock()->update_count << " of " << expected;
    // The market has stopped at its limit: nothing more comes, and the file is complete.
    this->shutdown_.send(true);
    recorder->close();
    ASSERT_FALSE(recorder->failure());

    auto reader = record::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().report();
    const auto items = test::read_items(*reader);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(std::get<record::Section>(items[0]).symbol, "AAPL");
    const auto messages = test::messages_of(items);
    std::set<std::uint64_t> seqs;
    std::size_t rows = 0;
    for (const auto& message : messages) {
        ASSERT_EQ(message.source, record::Source::RelayL2);
        ASSERT_EQ(message.connection, 1u);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.bytes.data());
        auto envelope = relay::decode_l2_envelope({bytes, message.bytes.size()});
        ASSERT_TRUE(envelope) << envelope.error().message();
        EXPECT_TRUE(seqs.insert(envelope->seq).second) << "seq " << envelope->seq << " twice";
        rows += depth_rows(envelope->message);
    }
    // Every envelope the relay sent, numbered 1 to N without a hole, and the rows in them are
    // the rows the book applied.
    EXPECT_EQ(messages.size(), s->envelopes_sent("AAPL"));
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), messages.size());
    EXPECT_EQ(rows, cells.book_cell->lock()->update_count);

    // Sent, never received: the key goes in the URL or the authentication line only.
    EXPECT_EQ(test::decompressed_file(path).find(api_key), std::string::npos);
    EXPECT_EQ(test::file_bytes(path).find(api_key), std::string::npos);
}

// The LULD endpoint's texts as read, each of them the band the feed delivered, the key (in the
// URL) nowhere.
TEST(RecordedLuld, TheFileHoldsTheTextsOfTheBandsTheFeedDelivered) {
    LogLines log;
    net::Runtime runtime{2};
    auto s = sim::Simulator::start(runtime.executor(),
                                   sim::Options{.seed = 11,
                                                .api_key = std::string{api_key},
                                                .luld_interval = std::chrono::milliseconds{20}});
    ASSERT_TRUE(s) << s.error().report();
    test::TempFolder folder;
    const auto path = folder / "luld.bgrec";
    auto opened = record::Recorder::open(path);
    ASSERT_TRUE(opened) << opened.error().report();
    const std::shared_ptr<record::Recorder> recorder = std::move(*opened);

    relay::detail::LuldTimings timings;
    timings.reconnect_delay = 100ms;
    std::vector<LuldUpdate> delivered;
    {
        auto bands = relay::detail::subscribe_luld(
            runtime.executor(), (*s)->ws_url("/api/ws/luld"), "AAPL", make_flag(false),
            make_flag(true), std::string{api_key}, timings,
            record::make_feed_tap(recorder, record::Source::RelayLuld));
        for (int i = 0; i < 5; ++i) {
            auto band = recv_within(runtime.executor(), bands);
            ASSERT_TRUE(band.has_value());
            delivered.push_back(*band);
        }
        recorder->close();
    }

    auto reader = record::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().report();
    const auto messages = test::messages_of(test::read_items(*reader));
    ASSERT_GE(messages.size(), delivered.size());
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].source, record::Source::RelayLuld);
        EXPECT_EQ(messages[i].connection, 1u);
        const auto text = relay::parse_luld_text(messages[i].bytes);
        const auto* band = std::get_if<LuldUpdate>(&text);
        ASSERT_NE(band, nullptr) << messages[i].bytes;
        EXPECT_EQ(band->limit_up, delivered[i].limit_up);
        EXPECT_EQ(band->limit_down, delivered[i].limit_down);
    }
    EXPECT_EQ(test::decompressed_file(path).find(api_key), std::string::npos);
}

template <typename T>
boost::asio::awaitable<std::optional<Result<T>>> wrapped(boost::asio::awaitable<Result<T>> task) {
    auto result = co_await std::move(task);
    co_return std::move(result);
}

TEST(RecordedTws, TheFileHoldsTheConnectionsMessagesAndTheBookTheFeedDelivered) {
    LogLines log;
    net::Runtime runtime{2};
    auto [shutdown, shutdown_rx] = net::make_watch(false);
    auto s = sim::Simulator::start(runtime.worker(1),
                                   sim::Options{.seed = 7, .rate = 5000.0, .update_limit = 1500});
    ASSERT_TRUE(s) << s.error().report();
    test::TempFolder folder;
    const auto path = folder / "tws.bgrec";
    auto opened = record::Recorder::open(path);
    ASSERT_TRUE(opened) << opened.error().report();
    const std::shared_ptr<record::Recorder> recorder = std::move(*opened);
    recorder->begin_section("AAPL", "direct");

    const auto client_ex = runtime.worker(0);
    ibkr::Settings settings{.host = "127.0.0.1", .port = (*s)->tws_port(), .client_id = 1100};
    settings.tap = record::make_feed_tap(recorder, record::Source::Tws);
    auto feed =
        *boost::asio::co_spawn(
             client_ex, wrapped(ibkr_client::subscribe("AAPL", settings, shutdown_rx, {}, {})),
             boost::asio::use_future)
             .get();
    ASSERT_TRUE(feed) << feed.error().report();
    // Until the market stops at its limit and nothing more comes for a while.
    L2Book shown{"AAPL"};
    std::size_t delivered = 0;
    for (;;) {
        auto row = recv_within(client_ex, feed->depth, 500ms);
        if (!row) {
            break;
        }
        delivered += 1;
        shown.apply_update(std::move(*row));
    }
    recorder->close();
    ASSERT_GT(delivered, 100u);

    auto reader = record::Reader::open(path);
    ASSERT_TRUE(reader) << reader.error().report();
    const auto messages = test::messages_of(test::read_items(*reader));
    ASSERT_GT(messages.size(), 2u);
    // The server's hello first, then messages in its version's encoding; their depth rows,
    // turned into the book as the feed does, give the book the feed delivered.
    auto hello = tws::decode_server_hello(messages[0].bytes);
    ASSERT_TRUE(hello) << hello.error().message();
    ibkr::DepthLists lists{10};
    L2Book replayed{"AAPL"};
    std::vector<DepthUpdate> keyed;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].source, record::Source::Tws);
        ASSERT_EQ(messages[i].connection, 1u);
        auto message = tws::decode_message(messages[i].bytes, hello->server_version);
        ASSERT_TRUE(message) << message.error().message();
        if (const auto* row = std::get_if<tws::MarketDepthL2>(&*message)) {
            keyed.clear();
            lists.apply(ibkr::convert_depth_l2(*row), keyed);
            for (auto& update : keyed) {
                replayed.apply_update(std::move(update));
            }
        }
    }
    EXPECT_FALSE(venue_ladder(shown).empty());
    EXPECT_EQ(venue_ladder(replayed), venue_ladder(shown));
    shutdown.send(true);
}

}  // namespace
}  // namespace bookglass::simtest
