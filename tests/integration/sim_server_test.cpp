// The relay simulator's server on loopback, read by a plain WebSocket client that checks every
// byte against the relay's envelope rules, and the simulator program itself.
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

// The program test at the end hands this to posix_spawn so that the child inherits the test's
// environment. POSIX leaves its declaration to the program that uses it.
extern char** environ;

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using namespace simtest;
using simtest::wait_until;
using simtest::WsTestClient;
using Kind = net::WsReadKind;

// ---- WebSocket framing ----

std::string masked_frame(std::uint8_t first_byte, std::string_view payload) {
    // Layout is first byte, length, four mask bytes, then the payload XORed with the mask.
    // Payloads below 126 bytes carry their length in one byte; longer ones put 126 there and the
    // real length in two big-endian bytes. A payload of 300 gives 0xfe, 0x01, 0x2c. There is no
    // eight-byte form here, so a payload must not exceed 65535 bytes.
    std::string out;
    out.push_back(static_cast<char>(first_byte));
    // A fixed mask keeps the frames reproducible, and with no zero byte in it each payload byte
    // changes on the wire: 'h' (0x68) at position 0 goes out as 0x79. A reader that forgot to
    // unmask would therefore return a different text.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    }
    out.append(mask, 4);
    for (std::size_t k = 0; k < payload.size(); ++k) {
        out.push_back(static_cast<char>(payload[k] ^ mask[k % 4]));
    }
    return out;
}

// The payload is an owned string, so it stays valid after the reader and the input buffer inside
// read_client are gone.
struct ClientRead {
    net::ws::Event::Kind kind;
    std::string payload;
    std::size_t consumed = 0;
};

// The first event the server's side of the shared message reader takes from `bytes`.
ClientRead read_client(const std::string& bytes, std::size_t max_payload) {
    // Each call builds its own reader, so no state of a half-read message carries over from one
    // check to the next. Anything after the first event in the bytes goes unread.
    std::vector<std::uint8_t> in(bytes.begin(), bytes.end());
    net::ws::MessageReader reader{net::ws::From::Client, max_payload};
    ClientRead out;
    const auto event = reader.next(in, out.consumed);
    out.kind = event.kind;
    out.payload = event.payload;
    return out;
}

TEST(SimFrames, ClientFramesAreUnmaskedOrRefused) {
    using Kind = net::ws::Event::Kind;
    // 0x81 is the final-fragment bit plus the text opcode. The 17-byte payload makes a frame of 23
    // bytes: two of header, four of mask and the text, and all 23 must be reported as consumed.
    const std::string text = masked_frame(0x81, R"({"action":"pong"})");
    const auto parsed = read_client(text, 1024);
    ASSERT_EQ(parsed.kind, Kind::Text);
    EXPECT_EQ(parsed.payload, R"({"action":"pong"})");
    EXPECT_EQ(parsed.consumed, text.size());

    // Every strict prefix asks for more bytes; nothing is taken early.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        // Cuts 0 and 1 end inside the header, 2 to 5 inside the mask and 6 to 22 inside the
        // payload, so each place where a socket read could split the frame is tried.
        SCOPED_TRACE(cut);
        const auto partial = read_client(text.substr(0, cut), 1024);
        EXPECT_EQ(partial.kind, Kind::NeedMore);
        EXPECT_EQ(partial.consumed, 0u);
    }

    // 300 bytes no longer fit the one-byte length, so this takes the reader through the two-byte
    // form while staying under the 1024 limit.
    const std::string long_payload(300, 'x');
    const auto medium = read_client(masked_frame(0x82, long_payload), 1024);
    ASSERT_EQ(medium.kind, Kind::Binary);
    EXPECT_EQ(medium.payload, long_payload);

    // What the first bytes say: 0xc1 sets a reserved bit on a text frame, 0x83 uses an opcode the
    // protocol leaves undefined, 0x09 is a ping without the final bit, and 0x89 is a proper ping
    // whose 126 bytes are one more than a control frame may carry. The unmasked entry is written
    // out by hand because masked_frame cannot produce it.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"unmasked", std::string{"\x81\x02hi", 4}},
        {"reserved bit", masked_frame(0xc1, "hi")},
        {"unknown opcode", masked_frame(0x83, "hi")},
        {"fragmented ping", masked_frame(0x09, "hi")},
        {"long ping", masked_frame(0x89, std::string(126, 'p'))},
        {"over the size limit", masked_frame(0x82, long_payload.substr(0, 200))},
    };

    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The limit drops from 1024 to 100 here, which is what makes the 200-byte binary frame too
        // large.
        EXPECT_EQ(read_client(c.bytes, 100).kind, Kind::Error);
    }
}

TEST(SimFrames, ServerFramesUseTheShortestLength) {
    // The sizes sit on both sides of each change of length form: 125 is the last to fit the
    // two-byte header, 126 the first to need two more bytes, 65535 the last that those can hold,
    // and 65536 the first to need eight, giving 2 + 8 = 10.
    const struct {
        std::size_t size;
        std::size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string out;
        net::ws::append_frame(out, net::ws::Opcode::Binary, std::string(c.size, 'b'));
        EXPECT_EQ(out.size(), c.header + c.size);
        // The casts matter where char is signed: 0x82 would then compare as -126 and never equal
        // the expected value.
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82);
        EXPECT_EQ(static_cast<unsigned char>(out[1]) & 0x80, 0) << "servers never mask";
    }
    // The example key of RFC 6455.
    EXPECT_EQ(net::ws::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- the server ----

class SimServer : public ::testing::Test {
protected:
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // with EXPECT and reported to the caller as a null pointer. Tests have to check the pointer
    // before they use it; the same holds for connect below.
    std::unique_ptr<sim::Simulator> start(sim::Options options = {}) {
        auto s = sim::Simulator::start(runtime_.executor(), std::move(options));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
        return s.ok() ? std::move(*s) : nullptr;
    }

    std::unique_ptr<WsTestClient> connect(const sim::Simulator& s,
                                          std::string_view path = "/api/ws/l2",
                                          std::string_view query = "") {
        auto client = std::make_unique<WsTestClient>(runtime_.executor());
        // The query is appended as it stands, so the caller supplies its leading question mark.
        auto url = s.ws_url(path) + std::string{query};
        auto connected = client->connect(url);
        EXPECT_TRUE(connected.ok())
            << url << ": " << (connected.ok() ? "" : connected.error().report());
        return connected.ok() ? std::move(client) : nullptr;
    }

    // The next binary message, decoded; fails the test on anything else.
    static std::optional<Mp> next_envelope(WsTestClient& client) {
        const auto m = client.next_of(Kind::Binary);
        EXPECT_EQ(m.kind, Kind::Binary) << m.error;
        // Reading can also end in a close or an error, and then there is no envelope to decode.
        // Callers stop on the empty result instead of reading on from a finished stream.
        if (m.kind != Kind::Binary) {
            return std::nullopt;
        }
        auto env = decode_mp(m.data);
        EXPECT_TRUE(env.has_value());
        return env;
    }

    // Members are destroyed in reverse order, so the client goes before the simulator it is
    // connected to. The book starts with an empty symbol and is replaced once the real one is
    // known.
    struct Subscribed {
        std::unique_ptr<sim::Simulator> sim;
        std::unique_ptr<WsTestClient> client;
        L2Book book{""};
    };

    // Starts a simulator with `options` (an update limit among them), subscribes a client to
    // `symbol` and reads until it holds the snapshot and every update after it, checking each
    // envelope on the way. The client stays connected.
    Subscribed subscribe_whole_book(sim::Options options, const std::string& symbol) {
        Subscribed out;
        out.book = L2Book{symbol};
        // Taken now because the options are moved into start on the next line and must not be read
        // after that.
        const auto limit = options.update_limit;
        out.sim = start(std::move(options));
        out.client = out.sim ? connect(*out.sim) : nullptr;
        // On this path sim or client is null, and the failure is already recorded. Callers test
        // HasFailure before they dereference either one.
        if (!out.client) {
            return out;
        }
        // Doubled braces are fmt's escape for literal ones, so MSFT gives
        // {"action":"subscribe","symbol":"MSFT"}.
        const auto request = fmt::format(R"({{"action":"subscribe","symbol":"{}"}})", symbol);
        EXPECT_TRUE(out.client->send(request).ok());
        auto& book = out.book;
        std::uint64_t snapshot_rows = 0;
        // Snapshot rows go through apply_update like later ones and so count as updates too. The
        // end is therefore known only after the snapshot: with 40 rows in it and a limit of 3000,
        // reading stops at 3040. Until then snapshot_rows is zero and keeps the loop going.
        while (snapshot_rows == 0 || book.update_count < snapshot_rows + limit) {
            const auto m = out.client->next_of(Kind::Binary);
            EXPECT_EQ(m.kind, Kind::Binary) << m.error;
            const auto env = m.kind == Kind::Binary ? decode_mp(m.data) : std::nullopt;
            // Without the break, a closed connection or a bad envelope would leave the count short
            // of its target and the loop would go on reading. The null test comes first because
            // the validity check dereferences env.
            if (!env || !is_valid_envelope(*env)) {
                ADD_FAILURE() << "not a valid envelope";
                break;
            }
            const auto rows = depth_rows(*env);
            if (env->get("type")->s == "snapshot") {
                snapshot_rows = rows.size();
            }
            for (auto row : rows) {
                book.apply_update(std::move(row));
            }
        }
        return out;
    }

    // The simulator's published book is the client's, row for row and level for level.
    static void expect_published(const sim::Simulator& s, const L2Book& book) {
        // Meant for a simulator that has reached its update limit, as subscribe_whole_book
        // arranges. While updates still flow, the counts and rows on the two sides would be taken
        // at different moments and could differ without any error.
        EXPECT_EQ(s.updates_sent(book.symbol), book.update_count);
        // One copy serves all the comparisons below, so counts, rows and ladders are judged
        // against the same state of the book.
        const auto published = s.book(book.symbol);
        EXPECT_EQ(published.update_count, book.update_count);
        expect_same_rows(book.bids, published.bids);
        expect_same_rows(book.asks, published.asks);
        expect_same_ladder(aggregate(book.bids, 10, true), aggregate(published.bids, 10, true));
        expect_same_ladder(book.aggregated_asks(10), published.aggregated_asks(10));
    }

    // As a fixture member it outlives the simulators and clients that test bodies hold as locals,
    // which run on its executor.
    net::Runtime runtime_{2};
};

TEST_F(SimServer, SubscribeGivesCompanySnapshotVolumeThenUpdatesNumberedOneByOne) {
    auto s = start(sim::Options{.rate = 2000});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"AAPL"})").ok());

    // This uses next rather than next_of so that the status has to be the very first message;
    // next_of(Text) would not show whether an envelope had come before it.
    const auto status = client->next();
    ASSERT_EQ(status.kind, Kind::Text);
    EXPECT_NE(status.data.find(R"("type":"Status")"), std::string::npos);

    std::vector<std::string> types;
    std::set<std::string> venues;
    std::uint64_t expected_seq = 1;
    for (int k = 0; k < 400; ++k) {
        auto env = next_envelope(*client);
        ASSERT_TRUE(env);
        ASSERT_TRUE(is_valid_envelope(*env));
        // The counter moves with every envelope whatever its type, so the 400 messages must carry
        // 1 to 400 in one shared sequence, with no gap and no separate numbering for trades or
        // depth.
        EXPECT_EQ(env->get("seq")->u, expected_seq++);
        EXPECT_EQ(env->get("symbol")->s, "AAPL");
        types.push_back(env->get("type")->s);
        for (const auto& row : depth_rows(*env)) {
            venues.insert(row.exchange);
        }
        if (types.back() == "snapshot") {
            EXPECT_GE(env->get("bids")->items.size(), 10u);
            EXPECT_GE(env->get("asks")->items.size(), 10u);
        }
    }
    // Stops the test before the four fixed positions are indexed in a vector that is too short.
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "contract_info");
    EXPECT_EQ(types[1], "snapshot");
    EXPECT_EQ(types[2], "rt_volume");
    EXPECT_EQ(types[3], "depth");
    EXPECT_NE(std::find(types.begin(), types.end(), "trade"), types.end());
    EXPECT_GE(venues.size(), 6u);
    // The stream is still running, so an exact count would be a race; that comparison is left to
    // the tests that set an update limit.
    EXPECT_GT(s->updates_sent("AAPL"), 0u);
    EXPECT_EQ(s->connection_count(), 1u);
    EXPECT_EQ(s->requests_received(),
              std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})"});
}

// What a client that applies every row it receives holds is exactly the simulator's own book.
TEST_F(SimServer, ClientBookEqualsThePublishedBook) {
    const auto run =
        subscribe_whole_book(sim::Options{.rate = 50000, .update_limit = 3000}, "MSFT");
    // Has to come before the dereferences below, since run.sim is null when the start or the
    // connection failed.
    ASSERT_FALSE(HasFailure());
    expect_published(*run.sim, run.book);
    ASSERT_TRUE(run.book.spread().has_value());
    EXPECT_GT(*run.book.spread(), 0.0);

    // Asking for a symbol nobody subscribed to is not an error: it gives an empty book and a count
    // of zero.
    EXPECT_EQ(run.sim->book("NOPE").update_count, 0u);
    EXPECT_EQ(run.sim->updates_sent("NOPE"), 0u);
}

TEST_F(SimServer, LuldBandsOnTheL2Connection) {
    auto s = start(sim::Options{.seed = 9, .rate = 100});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"TSLA"})").ok());
    ASSERT_TRUE(client->send(R"({"action":"subscribe_luld","symbol":"TSLA"})").ok());
    // The bands follow from seed and symbol, so a second Market built from the same pair gives the
    // values the server must send. That is why the doubles can be compared for exact equality.
    const auto expected = sim::Market{9, "TSLA"}.luld();
    // The band envelope arrives among TSLA's other envelopes at a place this test does not fix, so
    // it is searched for within the first 50 and the test returns at the first hit.
    for (int k = 0; k < 50; ++k) {
        auto env = next_envelope(*client);
        ASSERT_TRUE(env);
        if (env->get("type")->s == "luld") {
            ASSERT_TRUE(is_valid_envelope(*env));
            EXPECT_EQ(env->get("limit_up")->f, expected.limit_up);
            EXPECT_EQ(env->get("limit_down")->f, expected.limit_down);
            EXPECT_LT(expected.limit_down, expected.limit_up);
            return;
        }
    }
    ADD_FAILURE() << "no luld envelope";
}

TEST_F(SimServer, LuldEndpointSendsBandTexts) {
    auto s = start(sim::Options{.seed = 5, .ping_interval = 20ms, .luld_interval = 20ms});
    ASSERT_TRUE(s);
    auto client = connect(*s, "/api/ws/luld");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"NVDA"})").ok());
    sim::LuldWalk walk{5, "NVDA"};
    // The elements of a braced list are evaluated from left to right, so current is read before
    // the walk takes its first step. The result is the starting band followed by the next two.
    std::vector<LuldUpdate> expected = {walk.current(), walk.next(), walk.next()};
    std::size_t bands = 0;
    bool pinged = false;
    while (bands < expected.size()) {
        const auto m = client->next_of(Kind::Text);
        ASSERT_EQ(m.kind, Kind::Text) << m.error;
        // Pings share the connection and may fall between any two bands. They are noted and
        // skipped without advancing the band index, or the expected values would shift.
        if (m.data == R"({"type":"Ping"})") {
            pinged = true;
            continue;
        }
        // The whole text is compared, so key order, spacing and the two decimals are part of what
        // is checked: a limit of 101.5 has to arrive as 101.50.
        const auto want =
            fmt::format(R"({{"type":"Luld","data":{{"limit_up":{:.2f},"limit_down":{:.2f}}}}})",
                        expected[bands].limit_up, expected[bands].limit_down);
        EXPECT_EQ(m.data, want);
        ++bands;
    }
    EXPECT_TRUE(pinged);
    ASSERT_TRUE(client->send(R"({"action":"pong"})").ok());
    // One pong is sent however many pings came in, hence exactly 1. The server handles it
    // asynchronously, so the counter is polled.
    EXPECT_TRUE(wait_until([&] { return s->pongs_received() == 1; }));
}

TEST_F(SimServer, ApiKeyAndRefusalSwitches) {
    // The key rows check that the value is compared whole (K does not pass for K1) and is found
    // behind other parameters. With refuse_key set, even the right key, or none where none is
    // required, is turned away.
    const struct {
        const char* name;
        std::optional<std::string> key;
        bool refuse_key;
        const char* path;
        const char* query;
        bool accepted;
    } cases[] = {
        {"no key needed", std::nullopt, false, "/api/ws/l2", "", true},
        {"no key needed, one given", std::nullopt, false, "/api/ws/l2", "?api_key=X", true},
        {"right key", "K1", false, "/api/ws/l2", "?api_key=K1", true},
        {"right key after another parameter", "K1", false, "/api/ws/luld", "?a=b&api_key=K1", true},
        {"key missing", "K1", false, "/api/ws/l2", "", false},
        {"wrong key", "K1", false, "/api/ws/l2", "?api_key=K2", false},
        {"key as a prefix", "K1", false, "/api/ws/l2", "?api_key=K", false},
        {"every key refused", "K1", true, "/api/ws/l2", "?api_key=K1", false},
        {"refused without a key", std::nullopt, true, "/api/ws/luld", "", false},
        {"unknown path", std::nullopt, false, "/api/ws/l3", "", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case starts its counters at zero, so each case must show
        // exactly one connection, either accepted or refused.
        auto s = start(sim::Options{.api_key = c.key, .refuse_key = c.refuse_key});
        ASSERT_TRUE(s);
        WsTestClient client{runtime_.executor()};
        const auto result = client.connect(s->ws_url(c.path) + c.query);
        EXPECT_EQ(result.ok(), c.accepted) << (result.ok() ? "" : result.error().report());
        EXPECT_EQ(s->connections_accepted(), c.accepted ? 1u : 0u);
        EXPECT_EQ(s->upgrades_refused(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            EXPECT_NE(result.error().report().find("declined"), std::string::npos);
        }
    }
}

// The opening handshake itself, on a raw socket: a key of 16 bytes in base64, version 13 and the
// upgrade headers, or HTTP 400.
TEST_F(SimServer, UpgradeNeedsAWellFormedOpeningHandshake) {
    // One simulator serves all five cases, so its counters add up to the totals checked at the
    // end: one accepted, four refused.
    auto s = start();
    ASSERT_TRUE(s);
    // 24 base64 characters, two of them padding, stand for 16 bytes. The 20 characters without
    // padding in the table stand for 15, and the asterisk in the third refused case is outside the
    // base64 alphabet.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

    const struct {
        const char* name;
        std::string headers;
        const char* status_line;
    } cases[] = {
        {"well formed", "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n",
         "HTTP/1.1 101 Switching Protocols"},
        {"no key", "Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 Bad Request"},
        {"key of 15 bytes",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\nSec-WebSocket-Version: 13\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"key not base64",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZS*ub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"version 8", "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 8\r\n",
         "HTTP/1.1 400 Bad Request"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket{io};
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), s->ws_port()});
        // A blocking read that waits no longer than this fails instead of hanging the test.
        const timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Each header in the table brings its own line ending, so the last one added here forms
        // the blank line that ends the request. Without it the server would still be waiting for
        // more headers.
        const std::string request =
            "GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            + c.headers + "\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        boost::asio::streambuf answer;
        boost::system::error_code ec;
        boost::asio::read_until(socket, answer, "\r\n\r\n", ec);
        ASSERT_FALSE(ec) << ec.message();
        // read_until may take in bytes beyond the blank line, so the checks below look at the
        // first line and search for a header instead of comparing the whole answer.
        const std::string head{boost::asio::buffers_begin(answer.data()),
                               boost::asio::buffers_end(answer.data())};
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status_line);
        if (head.find(" 101 ") != std::string::npos) {
            // RFC 6455's example key and its answer.
            EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos)
                << head;
        }
    }
    EXPECT_EQ(s->connections_accepted(), 1u);
    EXPECT_EQ(s->upgrades_refused(), 4u);
}

TEST_F(SimServer, RefusesARateThatIsNotAPositiveNumber) {
    // NaN and infinity need cases of their own: NaN makes every ordered comparison false, so a
    // test for "zero or less" misses it, and infinity passes a plain "greater than zero".
    for (const double rate : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(rate);
        // Calls the simulator directly because the fixture's start would record the expected
        // refusal as a test failure.
        const auto s = sim::Simulator::start(runtime_.executor(), sim::Options{.rate = rate});
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "The update rate must be a positive number");
    }
}

TEST_F(SimServer, SkippedSequenceNumbers) {
    auto s = start(sim::Options{.rate = 1000, .skip_seq_every = 4});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"AMD"})").ok());
    std::vector<std::uint64_t> seqs;
    while (seqs.size() < 9) {
        auto env = next_envelope(*client);
        ASSERT_TRUE(env);
        seqs.push_back(env->get("seq")->u);
    }
    // Every fourth message jumps over one number: the fourth takes 5 instead of 4, and the eighth
    // takes 10 instead of 9. All nine messages still arrive; only the numbering has holes.
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7, 8, 10, 11}));
}

TEST_F(SimServer, UndecodableEnvelopesTakeNoSequenceNumber) {
    auto s = start(sim::Options{.rate = 1000, .bad_envelope_every = 3});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"AMD"})").ok());
    std::vector<bool> valid;
    std::uint64_t expected_seq = 1;
    while (valid.size() < 12) {
        // Reads the raw message because next_envelope would fail the test on the undecodable ones
        // that are expected here.
        const auto m = client->next_of(Kind::Binary);
        ASSERT_EQ(m.kind, Kind::Binary) << m.error;
        const auto env = decode_mp(m.data);
        const bool ok = env && is_valid_envelope(*env);
        valid.push_back(ok);
        if (ok) {
            EXPECT_EQ(env->get("seq")->u, expected_seq++);
        }
    }
    for (std::size_t k = 0; k < valid.size(); ++k) {
        SCOPED_TRACE(k);
        // Positions count from zero, so k = 2, 5, 8 and 11 are the bad ones. The eight good ones
        // in between were checked above to be numbered 1 to 8 without a gap.
        EXPECT_EQ(valid[k], (k + 1) % 3 != 0);
    }
}

// A drop is a plain end of stream after exactly N messages; nothing written before it is lost.
TEST_F(SimServer, DropAfterNMessagesEndsTheStreamWithoutLoss) {
    auto s = start(sim::Options{.rate = 1000, .drop_after = 10});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"action":"subscribe","symbol":"IBM"})").ok());
    L2Book book{"IBM"};
    int binaries = 0;
    for (;;) {
        const auto m = client->next();
        if (m.kind == Kind::Binary) {
            ++binaries;
            const auto env = decode_mp(m.data);
            ASSERT_TRUE(env && is_valid_envelope(*env));
            for (auto row : depth_rows(*env)) {
                book.apply_update(std::move(row));
            }
            continue;
        }
        // Text messages do not count towards the ten; the drop is measured in binary messages.
        if (m.kind == Kind::Text) {
            continue;
        }
        EXPECT_EQ(m.kind, Kind::Closed) << m.error;
        break;
    }
    EXPECT_EQ(binaries, 10);
    EXPECT_TRUE(s->close_frames_received().empty());
    // The simulator must count only the updates that went out before the drop. If it also counted
    // rows it never wrote, its total would exceed the client's.
    EXPECT_EQ(s->updates_sent("IBM"), book.update_count);
    expect_same_rows(book.bids, s->book("IBM").bids);
    // Ends the client's side as well, before the wait for the server's connection count to reach
    // zero.
    client->abort();
    EXPECT_TRUE(wait_until([&] { return s->connection_count() == 0; }));
}

TEST_F(SimServer, TextPingsAndPingFramesAreAnsweredByTheClient) {
    auto s = start(sim::Options{.ping_interval = 20ms, .frame_ping_interval = 20ms});
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    const auto m = client->next_of(Kind::Text);
    ASSERT_EQ(m.kind, Kind::Text) << m.error;
    EXPECT_EQ(m.data, R"({"type":"Ping"})");
    ASSERT_TRUE(client->send(R"({"action":"pong"})").ok());
    // This counts the JSON pongs sent as text. Protocol-level pong frames have a separate counter,
    // checked below.
    EXPECT_TRUE(wait_until([&] { return s->pongs_received() == 1; }));
    // Reading is what lets the client answer ping frames; text pings keep the reads short.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (s->pong_frames_received() == 0 && std::chrono::steady_clock::now() < end) {
        const auto next = client->next(1s);
        ASSERT_EQ(next.kind, Kind::Text) << next.error;
    }
    EXPECT_GT(s->pong_frames_received(), 0u);
}

TEST_F(SimServer, ClientCloseFrameIsAnsweredAndRecorded) {
    auto s = start();
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    // The server may register the connection a little after the client sees it open. Without this
    // wait, the check for zero below could pass at once, before the close frame had been handled.
    ASSERT_TRUE(wait_until([&] { return s->connection_count() == 1; }));
    client->close();
    EXPECT_TRUE(wait_until([&] { return s->connection_count() == 0; }));
    // Exactly one close frame, and an empty optional because it carried no status code.
    EXPECT_EQ(s->close_frames_received(),
              (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

TEST_F(SimServer, StopClosesTheListenerAndEveryConnection) {
    auto s = start();
    ASSERT_TRUE(s);
    auto client = connect(*s);
    ASSERT_TRUE(client);
    const auto url = s->ws_url("/api/ws/l2");
    s->stop();
    s->stop();  // idempotent
    const auto m = client->next_of(Kind::Closed);
    // A stopped server can look like an orderly end or like a broken connection to the client, and
    // either is accepted; a read that merely timed out is not.
    EXPECT_TRUE(m.kind == Kind::Closed || m.kind == Kind::Error) << m.error;
    WsTestClient late{runtime_.executor()};
    EXPECT_FALSE(late.connect(url).ok());
    EXPECT_TRUE(wait_until([&] { return s->connection_count() == 0; }));
}

// Points SSL_CERT_FILE, which OpenSSL consults for its default trusted certificates, at one file
// for the length of a scope. The variable belongs to the whole process, so the destructor puts
// back what it found, and nested scopes unwind in the right order.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& path) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            // Copied into a string because the pointer from getenv may become invalid once the
            // variable is changed below.
            old_ = old;
        }
        // An empty path removes the variable, which leaves OpenSSL with its built-in default
        // locations.
        if (path.empty()) {
            ::unsetenv("SSL_CERT_FILE");
        } else {
            ::setenv("SSL_CERT_FILE", path.c_str(), 1);
        }
    }

    ~ScopedCertFile() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

private:
    // Empty means the variable was not set at all, which differs from set to an empty string and
    // is restored by unsetting it.
    std::optional<std::string> old_;
};

TEST_F(SimServer, WssWithTheGeneratedCertificate) {
    // The process id keeps test programs that run side by side from sharing a file; the other
    // temporary names here do the same.
    const auto ca = std::filesystem::temp_directory_path()
                    / ("bookglass-sim-test-ca-" + std::to_string(::getpid()) + ".pem");
    auto s = start(sim::Options{.tls = true, .ca_file = ca.string()});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ca_file(), ca.string());
    EXPECT_EQ(s->ws_url("/api/ws/l2").rfind("wss://127.0.0.1:", 0), 0u);
    {
        // Set before the client exists, since the variable has to be in place when OpenSSL loads
        // its default certificates.
        ScopedCertFile trust{s->ca_file()};
        // An address and a host name are matched against different kinds of certificate entry, so
        // both are tried.
        for (const auto* host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            WsTestClient client{runtime_.executor()};
            const auto url = fmt::format("wss://{}:{}/api/ws/l2", host, s->ws_port());
            const auto result = client.connect(url);
            ASSERT_TRUE(result.ok()) << result.error().report();
            ASSERT_TRUE(client.send(R"({"action":"subscribe","symbol":"AAPL"})").ok());
            const auto m = client.next_of(Kind::Binary);
            ASSERT_EQ(m.kind, Kind::Binary) << m.error;
            EXPECT_TRUE(decode_mp(m.data).has_value());
        }
    }
    {
        // With the generated certificate no longer trusted, the same server must be refused, which
        // shows that the successes above came from real verification.
        ScopedCertFile untrusted{""};
        WsTestClient client{runtime_.executor()};
        const auto result = client.connect(s->ws_url("/api/ws/l2"));
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().report().find("certificate verify failed"), std::string::npos)
            << result.error().report();
    }
    s.reset();
    std::filesystem::remove(ca);
}

// The chain is trusted, but the certificate names another host: the name check alone refuses it.
TEST_F(SimServer, WssRefusesACertificateIssuedToAnotherName) {
    auto s = start(sim::Options{.tls = true, .tls_names = "DNS:relay.example.invalid"});
    ASSERT_TRUE(s);
    ScopedCertFile trust{s->ca_file()};
    for (const auto* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        WsTestClient client{runtime_.executor()};
        const auto result =
            client.connect(fmt::format("wss://{}:{}/api/ws/l2", host, s->ws_port()));
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().report().find("certificate verify failed"), std::string::npos)
            << result.error().report();
    }
    // The TLS handshake fails before an upgrade request is sent, so nothing is counted as
    // accepted.
    EXPECT_EQ(s->connections_accepted(), 0u);
}

// Batched, a tick's worth goes out in one write; per message, every frame has a write of its
// own. Either way the client ends with the published book.
TEST_F(SimServer, SendModesDifferInWritesNotInWhatArrives) {
    constexpr std::uint64_t limit = 2000;
    // Chosen up front because subscribe_whole_book starts the simulator and connects in one call.
    // The trust variable has to name the file before then, so a path picked by the simulator would
    // be known too late.
    const auto ca = std::filesystem::temp_directory_path()
                    / ("bookglass-sim-modes-ca-" + std::to_string(::getpid()) + ".pem");

    const struct {
        sim::SendMode mode;
        bool tls;
    } cases[] = {
        {sim::SendMode::Batched, false},
        {sim::SendMode::PerMessage, false},
        {sim::SendMode::PerMessage, true},
    };

    for (const auto& c : cases) {
        const bool per_message = c.mode == sim::SendMode::PerMessage;
        SCOPED_TRACE(
            fmt::format("{}{}", per_message ? "per message" : "batched", c.tls ? " over TLS" : ""));
        ScopedCertFile trust{c.tls ? ca.string() : ""};
        const auto run = subscribe_whole_book(sim::Options{.rate = 50000,
                                                           .update_limit = limit,
                                                           .tls = c.tls,
                                                           .ca_file = ca.string(),
                                                           .send_mode = c.mode},
                                              "AMZN");
        ASSERT_FALSE(HasFailure());
        expect_published(*run.sim, run.book);
        const auto& s = run.sim;
        // The frames: the status text and every envelope.
        const auto frames = [&] {
            return s->envelopes_sent("AMZN") + 1;
        };
        EXPECT_GT(frames(), limit);
        if (per_message) {
            EXPECT_TRUE(wait_until([&] { return s->socket_writes() == frames(); }))
                << s->socket_writes() << " writes for " << frames() << " frames";
        } else {
            // Ten times the writes must still be below the frames: with 2001 frames, at most 200
            // writes pass.
            EXPECT_LT(s->socket_writes() * 10, frames());
        }
    }
    std::filesystem::remove(ca);
}

TEST_F(SimServer, TemporaryCaFileIsRemovedWithTheSimulator) {
    auto s = start(sim::Options{.tls = true});
    ASSERT_TRUE(s);
    // A copy, because the path is needed after the simulator is gone.
    const std::string path = s->ca_file();
    ASSERT_FALSE(path.empty());
    std::ifstream in{path};
    std::string first_line;
    std::getline(in, first_line);
    EXPECT_EQ(first_line, "-----BEGIN CERTIFICATE-----");
    s.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- the program ----

TEST(SimProgram, WritesItsPortServesAndStopsOnSigterm) {
    const auto dir = std::filesystem::temp_directory_path()
                     / ("bookglass-sim-program-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto port_file = (dir / "ports").string();
    const auto err_file = (dir / "stderr").string();
    const std::string binary = std::string{BOOKGLASS_TEST_BINARY_DIR} + "/bookglass-sim";
    std::vector<std::string> args = {binary, "--port-file", port_file, "--rate", "500"};
    // argv points into the strings of args, so args must stay unchanged until the spawn. The null
    // pointer added at the end marks where the list stops.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the file first and then duplicated onto 2, so
    // standard output and standard error both land there.
    posix_spawn_file_actions_addopen(&actions, 1, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::string ports;
    // The file may be missing or still empty while the program starts, so polling goes on until
    // the first line begins with "ws=". The port is the rest of that line, cut out with substr(3).
    const bool listening = wait_until([&] {
        std::ifstream in{port_file};
        std::getline(in, ports);
        return ports.rfind("ws=", 0) == 0;
    });
    if (listening) {
        // From here on failures use EXPECT, because an ASSERT would return from the test and leave
        // the child process running.
        net::Runtime runtime{1};
        WsTestClient client{runtime.executor()};
        const auto url = "ws://127.0.0.1:" + ports.substr(3) + "/api/ws/l2";
        const bool connected = client.connect(url).ok();
        EXPECT_TRUE(connected);
        if (connected) {
            EXPECT_TRUE(client.send(R"({"action":"subscribe","symbol":"AAPL"})").ok());
            const auto m = client.next_of(Kind::Binary);
            EXPECT_EQ(m.kind, Kind::Binary) << m.error;
        }
    }
    ::kill(pid, SIGTERM);
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child is alive and its pid once it has ended,
    // which also fills in status and reaps it.
    const bool exited = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // A child that ignores SIGTERM is killed and reaped so that it does not outlive the test; the
    // checks below still report the failure.
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(listening);
    EXPECT_TRUE(exited);
    // Dying from the signal itself would make WIFEXITED false, so the program has to catch SIGTERM
    // and return 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::filesystem::file_size(err_file), 0u) << "silent without --verbose";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bookglass
