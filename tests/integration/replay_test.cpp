// The simulator replaying recordings on loopback to real clients: relay envelopes byte for byte
// over the WebSocket, the same recording through the relay client over QUIC and WebSocket to the
// recorded book, each recorded connection on a live connection of its own, LULD texts on their
// endpoint, pacing and --loop, TWS answers under the live requests' ids; and the round trips: a
// 5 s session recorded by the feeds' own taps (QUIC, WebSocket, direct) replays at --speed 0 to
// the same book, trades, volume, VWAP, bands and company line. The other recordings are written
// with the Recorder from what a live simulator sent, or from the TWS wire's own frames.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/pumps.hpp"
#include "broker/ibkr_client.hpp"
#include "integration/relay_feed_support.hpp"
#include "integration/sim_client_support.hpp"
#include "net/feed.hpp"
#include "record/recording.hpp"
#include "record/tap.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/ws_client.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "sim/tws_wire.hpp"
#include "support/recording_files.hpp"

namespace bookglass {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using record::Source;
using simtest::recv_within;
using simtest::venue_ladder;
using simtest::wait_until;
using simtest::WsTestClient;

// What one WebSocket connection to `url` received after sending `request`: its data messages of
// `kind` in order, read until the sender falls silent.
std::vector<std::string> receive_all(const asio::any_io_executor& ex,
                                     const std::string& url,
                                     const std::string& request,
                                     net::WsReadKind kind,
                                     bool* ended = nullptr) {
    WsTestClient client{ex};
    EXPECT_TRUE(client.connect(url).ok());
    EXPECT_TRUE(client.send(request).ok());
    std::vector<std::string> out;
    for (;;) {
        auto m = client.next(500ms);
        if (m.kind == kind && m.error.empty()) {
            out.push_back(std::move(m.data));
            continue;
        }
        if (!m.error.empty() || m.kind == net::WsReadKind::Closed) {
            if (ended != nullptr) {
                *ended = m.error != "timeout";
            }
            return out;
        }
    }
}

std::string subscribe_text(const std::string& action = "subscribe") {
    return R"({"action":")" + action + R"(","symbol":"AAPL"})";
}

// A live simulator whose market stops after a few hundred updates, as a recorded relay.
std::unique_ptr<sim::Simulator> live_simulator(const asio::any_io_executor& ex,
                                               std::uint64_t seed) {
    auto s = sim::Simulator::start(ex, sim::Options{.seed = seed,
                                                    .rate = 4000.0,
                                                    .update_limit = 300,
                                                    .luld_interval = 20ms,
                                                    .quic = false});
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
}

void write_recording(const std::filesystem::path& file,
                     const std::string& transport,
                     Source source,
                     const std::vector<std::vector<std::string>>& connections) {
    auto recorder = record::Recorder::open(file);
    ASSERT_TRUE(recorder.ok());
    (*recorder)->begin_section("AAPL", transport);
    for (std::size_t c = 0; c < connections.size(); ++c) {
        for (const auto& bytes : connections[c]) {
            (*recorder)->record(source, static_cast<std::uint32_t>(c + 1), bytes);
        }
    }
    (*recorder)->close();
}

class Replaying : public simtest::RelayFeedTest {
protected:
    std::unique_ptr<sim::Simulator> replay(const std::filesystem::path& file,
                                           double speed = 0.0,
                                           bool loop = false) {
        auto recording = sim::Recording::load(file);
        EXPECT_TRUE(recording.ok()) << (recording.ok() ? "" : recording.error().report());
        if (!recording.ok()) {
            return nullptr;
        }
        return start_trusted_simulator(sim::Options{
            .replay = std::move(*recording), .replay_speed = speed, .replay_loop = loop});
    }

    // Two recorded relay connections: the first from a market of seed 1, the second (after a
    // reconnect) from another market, whose book is the one a client ends with.
    void record_two_connections() {
        auto first = live_simulator(runtime_.executor(), 1);
        auto second = live_simulator(runtime_.executor(), 2);
        ASSERT_TRUE(first && second);
        for (auto* s : {first.get(), second.get()}) {
            connections_.push_back(receive_all(runtime_.executor(), s->ws_url("/api/ws/l2"),
                                               subscribe_text(), net::WsReadKind::Binary));
            ASSERT_EQ(connections_.back().size(), s->envelopes_sent("AAPL"));
        }
        final_book_ = venue_ladder(second->book("AAPL"));
        write_recording(file_, "ws", Source::RelayL2, connections_);
    }

    test::TempFolder folder_;
    std::filesystem::path file_ = folder_ / "session.bgrec";
    std::vector<std::vector<std::string>> connections_;
    std::vector<std::string> final_book_;
};

// What a screen shows of a market, from its cells: the ladder with venues, the trades, volume,
// VWAP, bands and company line.
struct Shown {
    std::vector<std::string> ladder;
    std::vector<std::string> trades;
    double volume = 0.0;
    double vwap = 0.0;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::string company;

    friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
    out << s.ladder.size() << " levels, " << s.trades.size() << " trades, volume " << s.volume
        << ", VWAP " << s.vwap << ", bands " << s.limit_down << "-" << s.limit_up << ", "
        << s.company;
    return out;
}

Shown shown(const MarketCells& cells) {
    Shown out;
    out.ladder = venue_ladder(*cells.book_cell->lock());
    {
        const auto trades = cells.trades_cell->lock();
        for (std::size_t i = 0; i < trades->size(); ++i) {
            const auto& t = (*trades)[i];
            out.trades.push_back(fmt::format("{} {} {} {}", t.time, t.exchange, t.price, t.size));
        }
    }
    out.volume = cells.total_volume_cell->get();
    out.vwap = cells.vwap_cell->get();
    out.limit_up = cells.limit_up_cell->get();
    out.limit_down = cells.limit_down_cell->get();
    if (const auto info = cells.company_info_cell->get()) {
        out.company = info->long_name + " | " + info->category + " / " + info->industry;
    }
    return out;
}

// Once the cells have taken in everything queued: nothing changed for a while.
Shown settled(const MarketCells& cells) {
    auto last = shown(cells);
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(100ms);
        auto now = shown(cells);
        quiet = now == last ? quiet + 1 : 0;
        last = std::move(now);
    }
    return last;
}

constexpr auto session_length = 5s;

// Byte for byte and in order; each recorded connection ends its live one, and the next live
// connection goes on with the next recorded one.
TEST_F(Replaying, RelayEnvelopesGoOutExactlyOneLiveConnectionPerRecordedOne) {
    record_two_connections();
    auto s = replay(file_);
    ASSERT_TRUE(s);
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        bool ended = false;
        const auto received = receive_all(runtime_.executor(), s->ws_url("/api/ws/l2"),
                                          subscribe_text(), net::WsReadKind::Binary, &ended);
        EXPECT_EQ(received, connections_[i]);
        // One followed by another ends; the last stays open, showing the last book.
        EXPECT_EQ(ended, i == 0);
    }
    EXPECT_EQ(s->replay()->served_count(), connections_[0].size() + connections_[1].size());
    // A client that comes back after the end gets the last one again.
    bool ended = true;
    EXPECT_TRUE(receive_all(runtime_.executor(), s->ws_url("/api/ws/l2"), subscribe_text(),
                            net::WsReadKind::Binary, &ended)
                    .size()
                == connections_[1].size());
    EXPECT_FALSE(ended);
}

// The relay client, over either L2 endpoint, follows the recorded reconnect to the book the
// recorded client ended with (QUIC sends the snapshot on a stream, the rest as datagrams).
TEST_F(Replaying, TheRelayClientEndsWithTheRecordedBookOverQuicAndWebSocket) {
    record_two_connections();
    for (const bool over_quic : {true, false}) {
        SCOPED_TRACE(over_quic ? "QUIC" : "WebSocket");
        auto s = replay(file_);
        ASSERT_TRUE(s);
        renew_shutdown();
        relay::detail::QuicTimings quic_timings;
        quic_timings.retry_delay = 100ms;
        relay::detail::WsTimings ws_timings;
        ws_timings.retry_delay = 100ms;
        auto handles = over_quic
                           ? start_feed(s->quic_url(), false, std::nullopt, quic_timings)
                           : start_feed(s->ws_url("/api/ws/l2"), false, std::nullopt, ws_timings);
        auto cells = pump(std::move(handles));
        EXPECT_TRUE(
            wait_until([&] { return venue_ladder(*cells.book_cell->lock()) == final_book_; }, 15s));
        EXPECT_EQ(s->replay()->served_count(), connections_[0].size() + connections_[1].size());
        if (over_quic) {
            EXPECT_GE(s->quic_stats().accepted.load(), 2u);
            EXPECT_GT(s->quic_stats().streams.load(), 0u);
            EXPECT_GT(s->quic_stats().datagrams.load(), 0u);
        } else {
            EXPECT_GE(s->connections_accepted(), 2u);
        }
        shutdown_.send(true);
    }
}

// LULD texts on the LULD endpoint, as recorded; with --loop the recording starts over, so a
// client that connects again gets it all again.
TEST_F(Replaying, LuldTextsAreServedOnTheirEndpointAndLoopStartsOver) {
    auto live = live_simulator(runtime_.executor(), 1);
    ASSERT_TRUE(live);
    std::vector<std::string> texts;
    {
        WsTestClient client{runtime_.executor()};
        ASSERT_TRUE(client.connect(live->ws_url("/api/ws/luld")).ok());
        ASSERT_TRUE(client.send(subscribe_text()).ok());
        while (texts.size() < 5) {
            auto m = client.next(2s);
            ASSERT_TRUE(m.error.empty()) << m.error;
            texts.push_back(m.data);
        }
    }
    write_recording(file_, "direct", Source::RelayLuld, {texts});

    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "once");
        auto s = replay(file_, 0.0, loop);
        ASSERT_TRUE(s);
        for (int pass = 0; pass < 2; ++pass) {
            bool ended = false;
            const auto received = receive_all(runtime_.executor(), s->ws_url("/api/ws/luld"),
                                              subscribe_text(), net::WsReadKind::Text, &ended);
            EXPECT_EQ(received, texts);
            EXPECT_EQ(ended, loop) << "with --loop the end of the recording ends the connection";
        }
        // Nothing of the relay's L2 stream was recorded: its endpoint serves nothing.
        EXPECT_TRUE(receive_all(runtime_.executor(), s->ws_url("/api/ws/l2"), subscribe_text(),
                                net::WsReadKind::Binary)
                        .empty());
    }
}

// At a finite speed the pace follows the recorded times, but order and count are the same.
TEST_F(Replaying, AtAFiniteSpeedTheSameMessagesComeInTheSameOrder) {
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        texts.push_back(R"({"type":"Luld","n":)" + std::to_string(i) + "}");
    }
    write_recording(file_, "direct", Source::RelayLuld, {texts});
    auto s = replay(file_, 50.0);
    ASSERT_TRUE(s);
    EXPECT_EQ(receive_all(runtime_.executor(), s->ws_url("/api/ws/luld"), subscribe_text(),
                          net::WsReadKind::Text),
              texts);
}

// The round trip: a 5 s session recorded by the relay feed's own tap, replayed at --speed 0
// through the same feed and pumps, shows the same market.
TEST_F(Replaying, ARecordedRelaySessionReplaysToTheSameScreenOverQuicAndWebSocket) {
    for (const std::string transport : {"quic", "ws"}) {
        SCOPED_TRACE(transport);
        const auto file = folder_ / (transport + ".bgrec");
        const auto start = [&](const sim::Simulator& s, record::FeedTapPtr tap) {
            const auto url = transport == "quic" ? s.quic_url() : s.ws_url("/api/ws/l2");
            relay::detail::QuicTimings quic_timings;
            quic_timings.retry_delay = 100ms;
            relay::detail::WsTimings ws_timings;
            ws_timings.retry_delay = 100ms;
            const auto ex = runtime_.executor();
            return pump(
                transport == "quic"
                    ? relay::detail::subscribe(ex, url, "AAPL", std::nullopt, true, shutdown_rx_,
                                               quic_timings, nullptr, {}, std::move(tap))
                    : relay::detail::subscribe(ex, url, "AAPL", std::nullopt, true, shutdown_rx_,
                                               ws_timings, nullptr, {}, std::move(tap)));
        };
        Shown recorded;
        {
            auto live = start_trusted_simulator(
                sim::Options{.seed = 5, .rate = 400.0, .luld_interval = 100ms});
            ASSERT_TRUE(live);
            auto opened = record::Recorder::open(file);
            ASSERT_TRUE(opened);
            std::shared_ptr<record::Recorder> recorder = std::move(*opened);
            recorder->begin_section("AAPL", transport);
            renew_shutdown();
            auto cells = start(*live, record::make_feed_tap(recorder, Source::RelayL2));
            std::this_thread::sleep_for(session_length);
            // The relay goes first, so that what was received is all the cells take in.
            live->stop();
            recorded = settled(cells);
            recorder->close();
            shutdown_.send(true);
        }
        ASSERT_GT(recorded.trades.size(), 0u);
        ASSERT_GT(recorded.limit_up, 0.0);
        ASSERT_FALSE(recorded.company.empty());

        auto s = replay(file);
        ASSERT_TRUE(s);
        renew_shutdown();
        auto cells = start(*s, nullptr);
        EXPECT_TRUE(wait_until([&] { return shown(cells) == recorded; }, 15s))
            << "replayed: " << shown(cells) << "\nrecorded: " << recorded;
        shutdown_.send(true);
    }
}

// ---- TWS ----

// A future needs a default-constructible value, which a Result is not.
asio::awaitable<std::optional<Result<ibkr_client::BrokerFeed>>> subscribe_broker(
    ibkr::Settings settings, net::WatchReceiver shutdown) {
    // Named, not braced into the co_await (the g++ 12 pitfall of channel.hpp).
    auto task = ibkr_client::subscribe("AAPL", std::move(settings), std::move(shutdown));
    auto result = co_await std::move(task);
    co_return std::move(result);
}

std::string payload(const std::string& frame) {
    return frame.substr(tws::frame_header_bytes);
}

// A recorded TWS session whose request ids (9001...) are not the ones the live client uses: the
// replay answers each live request with the recorded answers to the request of the same kind.
TEST_F(Replaying, TwsAnswersGoToTheLiveRequestsOfTheirKind) {
    constexpr int version = tws::max_server_version;
    const sim::Market market{7, "AAPL"};
    const auto info = market.company_info();
    const auto snapshot = market.snapshot();
    std::vector<std::string> messages{
        payload(sim::tws_wire::server_reply_frame(version, "20261215 10:31:07 EST")),
        payload(sim::tws_wire::managed_accounts_frame("DU1234567")),
        payload(sim::tws_wire::next_valid_id_frame(1)),
        payload(sim::tws_wire::contract_data_frame(version, 9003, "AAPL", info)),
        payload(sim::tws_wire::contract_data_end_frame(9003)),
    };
    sim::tws_wire::DepthListView view{10};
    L2Book recorded_book{"AAPL"};
    std::vector<DepthUpdate> listed;
    for (const auto* side : {&snapshot.bids, &snapshot.asks}) {
        for (const auto& row : *side) {
            recorded_book.apply_update(row);
            listed.clear();
            view.apply(row, listed);
            for (const auto& op : listed) {
                messages.push_back(payload(sim::tws_wire::depth_l2_frame(version, 9001, op)));
            }
        }
    }
    messages.push_back(payload(sim::tws_wire::all_last_frame(9002, 1765812667, 187.25, 300, "Q")));
    write_recording(file_, "direct", Source::Tws, {messages});

    auto s = replay(file_);
    ASSERT_TRUE(s);
    // The feed's channels belong to the one worker it was started on.
    const auto ex = runtime_.worker(0);
    ibkr::Settings settings{.host = "127.0.0.1", .port = s->tws_port(), .ibkr_rows = 10};
    auto feed =
        *asio::co_spawn(ex, subscribe_broker(std::move(settings), shutdown_rx_), asio::use_future)
             .get();
    ASSERT_TRUE(feed.ok()) << feed.error().report();
    const auto company = recv_within(ex, feed->company_info);
    ASSERT_TRUE(company && *company);
    EXPECT_EQ((*company)->long_name, info.long_name);
    const auto trade = recv_within(ex, feed->trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->price, 187.25);
    EXPECT_EQ(trade->size, 300);
    L2Book book{"AAPL"};
    const auto expected = venue_ladder(sim::tws_wire::listed_book(recorded_book, 10));
    EXPECT_TRUE(wait_until(
        [&] {
            while (auto row = recv_within(ex, feed->depth, 50ms)) {
                book.apply_update(std::move(*row));
            }
            return venue_ladder(book) == expected;
        },
        10s));
    // Served under the live ids, which are not the recorded ones.
    for (const auto& request : s->tws_requests_received()) {
        EXPECT_LT(request.req_id, 9000);
    }
    shutdown_.send(true);
}

// The direct transport's round trip: the TWS connection and the LULD endpoint beside it, each
// recorded by its own tap, replayed through the same feeds and pumps.
TEST_F(Replaying, ARecordedDirectSessionReplaysToTheSameScreen) {
    const auto ex = runtime_.worker(0);
    // The runner's broker feed: the TWS client and the LULD endpoint, into the runner's pumps.
    const auto start = [&](const sim::Simulator& s,
                           const std::shared_ptr<record::Recorder>& recorder,
                           std::optional<net::FeedCloser>& closer) -> std::optional<MarketCells> {
        ibkr::Settings settings{.host = "127.0.0.1", .port = s.tws_port(), .ibkr_rows = 10};
        settings.tap = record::make_feed_tap(recorder, Source::Tws);
        auto task = subscribe_broker(std::move(settings), shutdown_rx_);
        auto broker = *asio::co_spawn(ex, std::move(task), asio::use_future).get();
        EXPECT_TRUE(broker.ok());
        if (!broker.ok()) {
            return std::nullopt;
        }
        auto cells =
            MarketCells::create("AAPL", 10, true, false, broker->depth_active, broker->stale);
        auto luld =
            relay::subscribe_luld(ex, relay::derive_luld_ws_url(s.ws_url("/api/ws/l2")), "AAPL",
                                  cells.luld_received_flag, cells.luld_enabled_flag, std::nullopt,
                                  record::make_feed_tap(recorder, Source::RelayLuld));
        net::FeedHandles handles{
            .depth = std::move(broker->depth),
            .trade = std::move(broker->trades),
            .volume = std::move(broker->volume),
            .company_info = std::move(broker->company_info),
            .depth_status = std::move(broker->depth_status),
            .luld = std::move(luld),
            .connected = broker->depth_active,
            .stale = broker->stale,
        };
        closer.emplace(handles);
        spawn_pumps(ex, std::move(handles), cells, LuldForm::Broker);
        return cells;
    };
    Shown recorded;
    {
        auto live = start_simulator(sim::Options{.seed = 9, .rate = 400.0, .luld_interval = 100ms});
        ASSERT_TRUE(live);
        auto opened = record::Recorder::open(file_);
        ASSERT_TRUE(opened);
        std::shared_ptr<record::Recorder> recorder = std::move(*opened);
        recorder->begin_section("AAPL", "direct");
        std::optional<net::FeedCloser> closer;
        auto cells = start(*live, recorder, closer);
        ASSERT_TRUE(cells);
        std::this_thread::sleep_for(session_length);
        live->stop();
        recorded = settled(*cells);
        recorder->close();
        shutdown_.send(true);
        closer->close();
    }
    ASSERT_GT(recorded.trades.size(), 0u);
    ASSERT_GT(recorded.limit_up, 0.0);
    ASSERT_FALSE(recorded.company.empty());

    auto s = replay(file_);
    ASSERT_TRUE(s);
    renew_shutdown();
    std::optional<net::FeedCloser> closer;
    auto cells = start(*s, nullptr, closer);
    ASSERT_TRUE(cells);
    EXPECT_TRUE(wait_until([&] { return shown(*cells) == recorded; }, 15s))
        << "replayed: " << shown(*cells) << "\nrecorded: " << recorded;
    shutdown_.send(true);
    closer->close();
}

}  // namespace
}  // namespace bookglass
