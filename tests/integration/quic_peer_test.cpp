// The QUIC relay client against a peer that shares none of its code: tests/peers/quicrelay, a
// relay written in Go on quic-go (another QUIC and TLS stack, another MessagePack writer, its own
// certificates), run as a child process. What our client and our simulator could both get wrong
// in the same way (ALPN, the control lines, envelope forms, datagram and stream framing, the
// first seq) shows up here as a book that differs from the peer's, a refusal, or a gap.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/quic_client.hpp"

extern char** environ;

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using simtest::LogLines;
using simtest::TrustFile;
using simtest::wait_until;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path};
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of `name=` on the line of `text` that starts with `prefix`, or -1.
long long field(const std::string& text, const std::string& prefix, const std::string& name) {
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(prefix)) {
            continue;
        }
        const auto at = line.find(" " + name + "=");
        if (at != std::string::npos) {
            return std::stoll(line.substr(at + name.size() + 2));
        }
    }
    return -1;
}

// The peer as a child process in a folder of its own; stopped with SIGTERM when destroyed.
class PeerProcess {
public:
    PeerProcess(const std::string& binary, std::vector<std::string> extra) {
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path()
               / fmt::format("bookglass-quicrelay-{}-{}", ::getpid(), serial++);
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {binary,      "-ca-out",  ca_file(), "-book-out",
                                         book_file(), "-api-key", "k3y",     "-verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        spawned_ = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~PeerProcess() {
        if (spawned_) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool spawned() const { return spawned_; }

    std::string ca_file() const { return (dir_ / "ca.pem").string(); }

    std::string book_file() const { return (dir_ / "book.txt").string(); }

    std::string out() const { return read_file(dir_ / "stdout"); }

    std::string err() const { return read_file(dir_ / "stderr"); }

    // The port once the peer says it listens, or 0.
    int port() const {
        int port = 0;
        wait_until(
            [&] {
                const auto text = out();
                if (!text.starts_with("port=") || text.find('\n') == std::string::npos) {
                    return false;
                }
                port = std::stoi(text.substr(5));
                return true;
            },
            10s);
        return port;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = 0;
    bool spawned_ = false;
};

// One row as both sides write it: side, position, venue, price, size.
using Row = std::tuple<std::string, std::int32_t, std::string, double, std::int64_t>;

std::vector<Row> rows_of(const L2Book& book) {
    std::vector<Row> out;
    for (const auto& [name, side] : {std::pair{"bid", &book.bids}, std::pair{"ask", &book.asks}}) {
        for (const auto& [position, row] : *side) {
            out.emplace_back(name, position, row.exchange, row.price, row.size);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The peer's `bid|ask position venue price size` lines.
std::vector<Row> rows_of(const std::string& text) {
    std::vector<Row> out;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in{line};
        Row row;
        std::string price;
        in >> std::get<0>(row) >> std::get<1>(row) >> std::get<2>(row) >> price >> std::get<4>(row);
        std::get<3>(row) = std::stod(price);  // the peer writes the shortest exact form
        out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The ladder the screen shows: levels by price, venues merged.
std::vector<std::pair<std::int64_t, std::int64_t>> ladder(const std::vector<Row>& rows) {
    L2Book book{"AAPL"};
    for (const auto& [side, position, venue, price, size] : rows) {
        book.apply_update(DepthUpdate{.exchange = venue,
                                      .price = price,
                                      .size = size,
                                      .position = position,
                                      .side = side == "bid" ? Side::Bid : Side::Ask});
    }
    return simtest::ladder(book);
}

struct PeerCase {
    const char* name;
    std::vector<std::string> args;
    int levels;
    int count;
    bool snapshot_on_stream;
};

std::ostream& operator<<(std::ostream& out, const PeerCase& c) {
    return out << c.name;
}

class QuicPeer : public ::testing::TestWithParam<PeerCase> {
protected:
    // The program's QUIC feed subscribed to AAPL at a peer that is listening, trusting its CA,
    // its pumps filling the cells; nothing (and a failure) when the peer did not start.
    std::optional<MarketCells> connect_to(const PeerProcess& peer, net::WatchReceiver stop) {
        const int port = peer.spawned() ? peer.port() : 0;
        if (port <= 0) {
            ADD_FAILURE() << "the peer did not start: " << peer.err();
            return std::nullopt;
        }
        trust_.emplace(peer.ca_file());
        auto handles =
            relay::subscribe_quic(runtime_.executor(), fmt::format("quic://127.0.0.1:{}", port),
                                  "AAPL", "k3y", false, std::move(stop));
        auto cells = MarketCells::create("AAPL", 10, true, false, handles.connected, handles.stale);
        spawn_pumps(runtime_.executor(), std::move(handles), cells, LuldForm::Relay);
        return cells;
    }

    LogLines log_;
    std::optional<TrustFile> trust_;
    net::Runtime runtime_{2};
};

TEST_P(QuicPeer, ClientHoldsThePeersBook) {
    const std::string binary = BOOKGLASS_QUICRELAY_PEER;
    if (!std::filesystem::exists(binary)) {
        GTEST_SKIP() << "the quic-go relay peer was not built (" << binary
                     << "): it needs golang-go and golang-github-lucas-clemente-quic-go-dev, "
                        "then scripts/build-peers or a new cmake configure";
    }
    const auto& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(),
                {"-levels", std::to_string(c.levels), "-count", std::to_string(c.count)});
    PeerProcess peer{binary, args};

    auto [stop, stop_rx] = net::make_watch(false);
    auto connected = connect_to(peer, std::move(stop_rx));
    ASSERT_TRUE(connected);
    auto& cells = *connected;

    ASSERT_TRUE(wait_until([&] { return field(peer.out(), "done", "envelopes") >= 0; }, 30s))
        << "peer: " << peer.out() << peer.err() << "\nclient:\n"
        << fmt::format("{}", fmt::join(log_.matching("quic_client"), "\n"));
    const auto expected = rows_of(read_file(peer.book_file()));
    ASSERT_FALSE(expected.empty()) << peer.err();
    // Every row of the snapshot and every change applied once: nothing lost, nothing twice.
    const auto applied = static_cast<std::uint64_t>(2 * c.levels + c.count);
    const bool same = wait_until(
        [&] {
            const auto book = cells.book_cell->lock();
            return book->update_count == applied && rows_of(*book) == expected;
        },
        10s);
    const auto book = rows_of(*cells.book_cell->lock());
    EXPECT_TRUE(same) << "applied " << cells.book_cell->lock()->update_count << " of " << applied
                      << "\n"
                      << fmt::format("{}", fmt::join(log_.matching("quic_client"), "\n"));
    EXPECT_EQ(book, expected);
    EXPECT_EQ(ladder(book), ladder(expected));
    EXPECT_TRUE(cells.connected_flag->load());
    EXPECT_FALSE(cells.stale_cell->get().is_stale());
    EXPECT_TRUE(log_.matching("seq gap").empty())
        << fmt::format("{}", fmt::join(log_.matching("seq gap"), "\n"));

    const auto out = peer.out();
    EXPECT_EQ(field(out, "done", "connections"), 1) << out << peer.err();
    EXPECT_EQ(field(out, "done", "envelopes"), c.count + 1) << out;
    EXPECT_EQ(field(out, "done", "streams"), c.snapshot_on_stream ? 1 : 0) << out;
    EXPECT_EQ(field(out, "done", "datagrams"), c.count + (c.snapshot_on_stream ? 0 : 1)) << out;
    stop.send(true);
}

// A relay whose snapshot, sent on a stream, comes after the changes that follow it have outrun
// even the longer wait of a connection's start: the client began counting without it, so the
// book lacks the snapshot's rows. It must say so (a gap, a stale mark, a resync) rather than show
// that book as good.
TEST_F(QuicPeer, ASnapshotSlowerThanTheWindowIsAGapNotAGoodBook) {
    const std::string binary = BOOKGLASS_QUICRELAY_PEER;
    if (!std::filesystem::exists(binary)) {
        GTEST_SKIP() << "the quic-go relay peer was not built (" << binary << ")";
    }
    PeerProcess peer{binary,
                     {"-snapshot-on", "stream", "-snapshot-delay", "300ms", "-rate", "2000",
                      "-levels", "40", "-count", "1000"}};
    auto [stop, stop_rx] = net::make_watch(false);
    auto connected = connect_to(peer, std::move(stop_rx));
    ASSERT_TRUE(connected);
    auto& cells = *connected;
    EXPECT_TRUE(wait_until([&] { return cells.stale_cell->get().is_stale(); }, 10s))
        << fmt::format("{}", fmt::join(log_.matching("quic_client"), "\n"));
    EXPECT_TRUE(log_.contains("seq gap: 1 messages missed"))
        << fmt::format("{}", fmt::join(log_.matching("quic_client"), "\n"));
    EXPECT_TRUE(wait_until([&] { return log_.contains("resync"); }, 10s));
    stop.send(true);
}

// Each case varies what the written protocol leaves open to a relay and our simulator does one
// way: the snapshot's path, the MessagePack forms and key order, the first seq, the pace.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    QuicPeer,
    ::testing::Values(PeerCase{"SnapshotAsDatagramCompactForms",
                               {"-rate", "2000", "-snapshot-on", "datagram", "-style", "compact"},
                               6,
                               2000,
                               false},
                      PeerCase{"SnapshotOnStreamWideFormsSeqLast",
                               {"-rate", "2000", "-snapshot-on", "stream", "-style", "wide"},
                               6,
                               2000,
                               true},
                      PeerCase{"FirstSeqZero", {"-rate", "2000", "-first-seq", "0"}, 6, 500, false},
                      PeerCase{"FirstSeqHighAsFastAsTaken",
                               {"-rate", "0", "-first-seq", "70000", "-seed", "9"},
                               6,
                               20000,
                               false},
                      PeerCase{
                          "SnapshotOnAStreamBehindTheFirstChanges",
                          {"-rate", "2000", "-snapshot-on", "stream", "-snapshot-delay", "50ms"},
                          40,
                          150,
                          true},
                      PeerCase{"DeepBookSnapshotTooBigForADatagram",
                               {"-rate", "5000", "-snapshot-on", "auto", "-style", "compact"},
                               30,
                               3000,
                               true}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace bookglass
