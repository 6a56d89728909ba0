// The shipped program end to end over the WebSocket relay path: bookglass-tui runs in tmux at
// 120x40 against the simulator on loopback, as the demo runs it; keys go in with send-keys, the
// screen comes back with capture-pane, and after it quits the pane's shell reports its exit
// status and the terminal modes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/book.hpp"
#include "core/format.hpp"
#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "sim/sim.hpp"
#include "support/tmux.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using simtest::wait_until;
using testing::shell_quote;
using testing::TmuxOptions;
using testing::TmuxSession;

constexpr const char* splash_text = "Press any key to start";

struct RelayRun {
    net::Runtime runtime{1};
    std::unique_ptr<sim::Simulator> sim;
    std::filesystem::path home;

    RelayRun() {
        sim::Options options;
        options.rate = 200;
        options.seed = 11;
        auto started = sim::Simulator::start(runtime.executor(), options);
        if (!started) {
            ADD_FAILURE() << started.error().report();
            return;
        }
        sim = std::move(*started);
        home = std::filesystem::temp_directory_path()
               / ("bookglass-e2e-" + std::to_string(::getpid()) + "-"
                  + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(home);
    }

    ~RelayRun() {
        if (sim) {
            sim->stop();
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::string log_file() const { return (home / "bookglass.log").string(); }

    std::string log_text() const {
        std::ifstream in{log_file()};
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The program on the simulator's QUIC endpoint for AAPL, with `extra` options.
    TmuxOptions quic_program(const std::string& extra) const {
        TmuxOptions options;
        options.columns = 120;
        options.rows = 40;
        options.command = shell_quote(BOOKGLASS_TUI_BINARY) + " --quic-url "
                          + shell_quote(sim->quic_url()) + " " + extra + " --log-file "
                          + shell_quote(log_file()) + " AAPL; echo \"program exited $?\"; exec cat";
        options.environment = {"HOME=" + home.string(), "SSL_CERT_FILE=" + sim->ca_file()};
        return options;
    }

    TmuxOptions program(const std::string& symbol) const {
        TmuxOptions options;
        options.columns = 120;
        options.rows = 40;
        options.command = shell_quote(BOOKGLASS_TUI_BINARY) + " --protocol ws --remote "
                          + shell_quote(sim->ws_url("/api/ws/l2")) + " --luld-enabled --log-file "
                          + shell_quote(log_file()) + " " + symbol
                          + "; echo \"program exited $?\"; stty -a; exec cat";
        options.environment = {"HOME=" + home.string()};
        return options;
    }
};

// Closes the splash and waits for AAPL's ladder.
void open_ladder(TmuxSession& s) {
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
}

// From the ladder: the prompt, `symbol` typed, Enter, then past the new run's splash.
void switch_symbol(TmuxSession& s, const std::string& symbol) {
    s.send_keys({"/"});
    ASSERT_TRUE(s.wait_for_text("┌ Change Symbol")) << s.capture();
    s.send_text(symbol);
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
}

TEST(RelayEndToEnd, LiveLadderSymbolSwitchAndCleanQuit) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program("aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;

    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_absence(splash_text)) << s.capture();
    // Within three seconds: a connected ladder with venues, trades, volume and the LULD bands.
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text(" Vol: ", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text(" LULD: ▲", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text("] ", 3s)) << s.capture();  // venue lines: "[ARCA] 300 ..."
    const std::string screen = s.capture();
    EXPECT_NE(screen.find("┌ T&S"), std::string::npos) << screen;
    EXPECT_NE(screen.find(":"), std::string::npos) << screen;

    // The display as the user sets it: two rows fewer, the chart on, the LULD line off.
    s.send_keys({"-", "-", "c", "l"});
    ASSERT_TRUE(s.wait_for_text("┌ Price")) << s.capture();
    ASSERT_TRUE(s.wait_for_absence(" LULD: ")) << s.capture();
    EXPECT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 8 |")) << s.capture();

    // A symbol switch starts a fresh run: the splash again, then the new symbol's own book,
    // shown as the user left the display.
    ASSERT_NO_FATAL_FAILURE(switch_symbol(s, "msft"));
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 8 | Spread: $", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text(" Vol: ", 3s)) << s.capture();
    EXPECT_EQ(s.capture().find("AAPL"), std::string::npos) << s.capture();
    EXPECT_NE(s.capture().find("┌ Price"), std::string::npos) << s.capture();
    EXPECT_EQ(s.capture().find(" LULD: "), std::string::npos) << s.capture();

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    const auto words = s.screen_words();
    for (const char* mode : {"echo", "icanon", "isig"}) {
        EXPECT_TRUE(words.count(mode)) << mode << " is off\n" << s.capture();
    }
    const std::string log = run.log_text();
    EXPECT_NE(log.find("WebSocket relay mode: "), std::string::npos) << log;
    EXPECT_NE(log.find("Switching symbol: AAPL -> MSFT"), std::string::npos) << log;
}

// `d` puts the change column beside each half's sizes (live, the simulator's book moves), a
// symbol switch keeps it, and `d` again takes it away.
TEST(RelayEndToEnd, DShowsTheChangeColumnAndASymbolSwitchKeepsIt) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program("aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;
    constexpr const char* header_with_changes =
        "  Chg 5s     Size  Bar          Price │ Price          Bar  Size     Chg 5s";

    ASSERT_NO_FATAL_FAILURE(open_ladder(s));
    EXPECT_EQ(s.capture().find("Chg 5s"), std::string::npos) << s.capture();
    s.send_keys({"d"});
    ASSERT_TRUE(s.wait_for_text(header_with_changes)) << s.capture();

    ASSERT_NO_FATAL_FAILURE(switch_symbol(s, "msft"));
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text(header_with_changes)) << s.capture();
    s.send_keys({"d"});
    EXPECT_TRUE(s.wait_for_absence("Chg 5s")) << s.capture();

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
}

// `m` puts the depth map in the chart's place (the chart panel was off: it opens on the map),
// which fills with the book's history; `]` and `[` change its bucket in the title; a symbol
// switch keeps the map; `c` still hides the panel and brings the map back.
TEST(RelayEndToEnd, MShowsTheDepthMapWithItsBucketAndCStillHidesThePanel) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program("aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;

    ASSERT_NO_FATAL_FAILURE(open_ladder(s));
    s.send_keys({"m"});
    ASSERT_TRUE(s.wait_for_text("┌ Depth map 1s ")) << s.capture();
    // Resting size as half blocks, which nothing else on the screen draws.
    EXPECT_TRUE(s.wait_for_text("▀", 5s) || s.wait_for_text("▄", 1s)) << s.capture();
    s.send_keys({"]"});
    ASSERT_TRUE(s.wait_for_text("┌ Depth map 5s ")) << s.capture();
    s.send_keys({"[", "[", "["});
    ASSERT_TRUE(s.wait_for_text("┌ Depth map 0.25s ")) << s.capture();

    ASSERT_NO_FATAL_FAILURE(switch_symbol(s, "msft"));
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text("┌ Depth map ")) << s.capture();
    s.send_keys({"c"});
    ASSERT_TRUE(s.wait_for_absence("Depth map")) << s.capture();
    EXPECT_EQ(s.capture().find("┌ Price"), std::string::npos) << s.capture();
    s.send_keys({"c"});
    EXPECT_TRUE(s.wait_for_text("┌ Depth map ")) << s.capture();
    s.send_keys({"m"});
    EXPECT_TRUE(s.wait_for_text("┌ Price")) << s.capture();

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
}

std::string price_text(double value) {
    return value >= 1.0 ? fmt::format("{:.2f}", value) : fmt::format("{:.4f}", value);
}

// Every price the ladder of `book` shows, both sides.
std::set<std::string> ladder_prices(const L2Book& book) {
    std::set<std::string> prices;
    for (const auto& level : aggregate(book.bids, 10, true)) {
        prices.insert(price_text(level.price));
    }
    for (const auto& level : book.aggregated_asks(10)) {
        prices.insert(price_text(level.price));
    }
    return prices;
}

// A relay that restarts with another, thinner book: after the reconnect the screen shows that
// book alone, never the old rows pushed down under the new ones.
TEST(RelayEndToEnd, ARestartedRelaysSmallerBookReplacesTheOldOne) {
    net::Runtime runtime{1};
    // Hardly any updates: each book is its snapshot, so the screen can be compared with it.
    sim::Options first_options{.seed = 11, .rate = 0.001};
    auto first = sim::Simulator::start(runtime.executor(), first_options);
    ASSERT_TRUE(first.ok()) << first.error().report();
    const auto port = (*first)->ws_port();
    const auto home = std::filesystem::temp_directory_path()
                      / ("bookglass-e2e-restart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);

    TmuxOptions options;
    options.columns = 120;
    options.rows = 40;
    options.command = shell_quote(BOOKGLASS_TUI_BINARY) + " --protocol ws --remote "
                      + shell_quote((*first)->ws_url("/api/ws/l2")) + " --log-file "
                      + shell_quote((home / "bookglass.log").string()) + " AAPL";
    options.environment = {"HOME=" + home.string()};
    auto session = TmuxSession::start(options);
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});

    const auto old_book = (*first)->book("AAPL");
    ASSERT_TRUE(old_book.spread().has_value());
    ASSERT_TRUE(s.wait_for_text("Spread: $" + price_text(*old_book.spread()), 5s)) << s.capture();
    const auto old_updates = (*first)->updates_sent("AAPL");
    (*first)->stop();
    first->reset();
    // Until the program has seen the relay go, the old title is still up and would pass for the
    // reconnected one below.
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | DISCONNECTED", 5s)) << s.capture();

    sim::Options second_options{.ws_port = port, .seed = 5, .rate = 0.001};
    second_options.snapshot_rows = 4;
    auto second = sim::Simulator::start(runtime.executor(), second_options);
    ASSERT_TRUE(second.ok()) << second.error().report();
    // The program waits five seconds before it reconnects.
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: ", 15s)) << s.capture();
    ASSERT_TRUE(wait_until([&] { return (*second)->updates_sent("AAPL") == 8; }, 5s));
    const auto new_book = (*second)->book("AAPL");
    ASSERT_EQ(new_book.bids.size() + new_book.asks.size(), 8u);
    ASSERT_TRUE(new_book.spread().has_value());
    // The count of updates goes on; the book starts afresh.
    const auto title =
        fmt::format("Spread: ${} | Updates: {}", price_text(*new_book.spread()), old_updates + 8);
    ASSERT_TRUE(s.wait_for_text(title, 5s)) << s.capture();

    const std::string screen = s.capture();
    for (const auto& price : ladder_prices(old_book)) {
        if (!ladder_prices(new_book).count(price)) {
            EXPECT_EQ(screen.find(price), std::string::npos) << price << " is left over\n"
                                                             << screen;
        }
    }
    for (const auto& price : ladder_prices(new_book)) {
        EXPECT_NE(screen.find(price), std::string::npos) << price << " is missing\n" << screen;
    }
    s.send_keys({"q"});
    (*second)->stop();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The default transport as a user starts it: no --protocol, the relay's QUIC address and its
// trusted CA. A symbol switch stays on QUIC; the settings form switches to WebSocket and back.
TEST(RelayEndToEnd, DefaultQuicTransportSymbolSwitchAndSettingsRoundTrip) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(
        run.quic_program("--remote " + shell_quote(run.sim->ws_url("/api/ws/l2"))));
    ASSERT_TRUE(session);
    auto& s = *session;

    ASSERT_NO_FATAL_FAILURE(open_ladder(s));
    EXPECT_TRUE(s.wait_for_text("] ", 3s)) << s.capture();

    ASSERT_NO_FATAL_FAILURE(switch_symbol(s, "msft"));
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 3s)) << s.capture();

    // Protocol is the first field of the form; the two URLs came from the command line.
    const auto switch_protocol = [&](const std::string& from, const std::string& to) {
        s.send_keys({"o"});
        ASSERT_TRUE(s.wait_for_text("  Protocol   " + from)) << s.capture();
        for (std::size_t i = 0; i < from.size(); ++i) {
            s.send_keys({"BSpace"});
        }
        s.send_text(to);
        s.send_keys({"Enter"});
        ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
        s.send_keys({"Space"});
        ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 5s)) << s.capture();
    };
    switch_protocol("quic", "ws");
    switch_protocol("ws", "quic");

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    const std::string log = run.log_text();
    EXPECT_NE(log.find("QUIC relay mode: quic://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("L2 QUIC: authenticated and subscribed to AAPL"), std::string::npos) << log;
    EXPECT_NE(log.find("Settings reloaded (protocol=ws"), std::string::npos) << log;
    EXPECT_NE(log.find("L2 WS connected, subscribed to MSFT"), std::string::npos) << log;
    EXPECT_NE(log.find("Settings reloaded (protocol=quic"), std::string::npos) << log;
    const auto last_quic = log.rfind("L2 QUIC: authenticated and subscribed to MSFT");
    EXPECT_NE(last_quic, std::string::npos) << log;
    EXPECT_GT(last_quic, log.find("L2 WS connected, subscribed to MSFT")) << log;
}

// The bid prices of the ladder's rows, top to bottom: the lines with a bar and a price on both
// sides of the middle rule, venue lines left out.
std::vector<std::string> ladder_bid_prices(const std::string& screen) {
    static const std::regex row{R"(│ +[0-9]+ [ █]+ +([0-9.]+) │ [0-9.]+ )"};
    std::vector<std::string> prices;
    std::istringstream in{screen};
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            prices.push_back(m[1]);
        }
    }
    return prices;
}

TEST(RelayEndToEnd, PresetsSetTheDepthAndTheCursorSumsToItsRow) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    // Presets stop at the rows asked of the feed: 20 here, so 50 gives 20 too.
    auto session = TmuxSession::start(run.quic_program("--ibkr-rows 20"));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_NO_FATAL_FAILURE(open_ladder(s));

    s.send_keys({"4"});
    EXPECT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 20 |")) << s.capture();
    s.send_keys({"2"});
    EXPECT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 |")) << s.capture();
    s.send_keys({"3"});
    EXPECT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 20 |")) << s.capture();
    s.send_keys({"1"});
    EXPECT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 5 |")) << s.capture();
    EXPECT_TRUE(wait_until([&] { return ladder_bid_prices(s.capture()).size() == 5; }, 3s))
        << s.capture();

    // The first press shows the cursor on the inside row, two more take it to the third; its
    // price is in the sums line above the header.
    s.send_keys({"Down", "Down", "Down"});
    ASSERT_TRUE(s.wait_for_text(" Σ bid to ")) << s.capture();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string screen = s.capture();
            const auto prices = ladder_bid_prices(screen);
            return prices.size() == 5
                   && screen.find(" Σ bid to " + prices[2] + ": ") != std::string::npos;
        },
        3s))
        << s.capture();
    EXPECT_NE(s.capture().find("%) │ Σ ask to "), std::string::npos) << s.capture();
    s.send_keys({"0"});
    EXPECT_TRUE(s.wait_for_absence(" Σ bid to ")) << s.capture();

    s.send_keys({"q"});
    EXPECT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
}

// Whether a styled capture sets bright white (palette entry 15) anywhere as the text colour.
bool has_white_text(const std::string& styled) {
    static const std::regex white{R"(\x1b\[([0-9;]*;)?(97|38;5;15)(;[0-9;]*)?m)"};
    return std::regex_search(styled, white);
}

TEST(RelayEndToEnd, TheLightThemeUsesNoWhiteText) {
    RelayRun run;
    ASSERT_TRUE(run.sim);

    const struct {
        const char* theme;
        bool white;
    } cases[] = {{"dark", true}, {"light", false}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        auto session = TmuxSession::start(run.quic_program(std::string{"--theme "} + c.theme));
        ASSERT_TRUE(session);
        auto& s = *session;
        ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
        EXPECT_EQ(has_white_text(s.capture_styled()), c.white) << s.capture_styled();
        s.send_keys({"Space"});
        ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
        EXPECT_TRUE(s.wait_for_text("] ", 3s)) << s.capture();
        EXPECT_EQ(has_white_text(s.capture_styled()), c.white) << s.capture_styled();
        s.send_keys({"q"});
        EXPECT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    }
}

// Over a path that loses datagrams the screen says the book is stale, in the line under the
// title, until a fresh book has arrived once the path heals; `r` fetches one by hand.
TEST(RelayEndToEnd, AStaleBookIsShownAsSuchUntilAFreshOneArrives) {
    RelayRun run;
    ASSERT_TRUE(run.sim);
    run.sim->set_quic_datagram_faults(0.3, 0.0, 0.0);
    auto session = TmuxSession::start(run.quic_program("--log-level debug"));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    // The first gap resyncs at once; the next has to wait five seconds, shown all along.
    ASSERT_TRUE(s.wait_for_text(" ⚠ STALE: ", 10s)) << s.capture();
    const auto screen = s.capture();
    EXPECT_NE(screen.find("updates missed"), std::string::npos) << screen;
    EXPECT_NE(screen.find("s ago, resyncing"), std::string::npos) << screen;
    run.sim->set_quic_datagram_faults(0.0, 0.0, 0.0);
    ASSERT_TRUE(wait_until([&] { return s.capture().find("STALE") == std::string::npos; }, 8s))
        << s.capture();
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 3s)) << s.capture();

    const auto before = run.sim->quic_stats().accepted.load();
    s.send_keys({"r"});
    ASSERT_TRUE(wait_until([&] { return run.sim->quic_stats().accepted > before; }, 7s));
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
    EXPECT_EQ(s.capture().find("DISCONNECTED"), std::string::npos);

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    const std::string log = run.log_text();
    EXPECT_NE(log.find("L2 QUIC: resyncing AAPL after a sequence gap ("), std::string::npos) << log;
    EXPECT_NE(log.find("L2 QUIC: resyncing AAPL on request"), std::string::npos) << log;
    EXPECT_EQ(log.find("L2 QUIC disconnected"), std::string::npos) << log;
}

}  // namespace
}  // namespace bookglass
