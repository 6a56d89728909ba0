// The simulator replaying recordings on loopback to real clients: relay envelopes byte for byte
// over the WebSocket, the same recording through the relay client over QUIC and WebSocket to the
// recorded book, each recorded connection on a live connection of its own, LULD texts on their
// endpoint, TWS answers under the live requests' ids, and --loop. Recordings are made with the
// Recorder from what a live simulator sent, or from the TWS wire's own frames.
#include "sim/replay.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "broker/ibkr_client.hpp"
#include "integration/relay_feed_support.hpp"
#include "integration/sim_client_support.hpp"
#include "record/recording.hpp"
#include "relay/quic_client.hpp"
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

// ---- TWS ----

// A future needs a default-constructible value, which a Result is not.
asio::awaitable<std::optional<Result<ibkr_client::BrokerFeed>>> subscribe_broker(
    std::uint16_t port, net::WatchReceiver shutdown) {
    // Named, not braced into the co_await (the g++ 12 pitfall of channel.hpp).
    ibkr::Settings settings{.host = "127.0.0.1", .port = port, .ibkr_rows = 10};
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
    auto feed =
        *asio::co_spawn(ex, subscribe_broker(s->tws_port(), shutdown_rx_), asio::use_future).get();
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

}  // namespace
}  // namespace bookglass
