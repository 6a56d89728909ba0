// The shipped program end to end over the TWS paths: bookglass-tui runs in tmux at 120x40 against
// the simulator on loopback, with --direct to its TWS endpoint and with --protocol quic-tunnel
// through its tunnel endpoint (as `scripts/demo --direct` and `--tunnel` run it); both must show
// the same screen. A broker that cannot be reached ends the program before any screen.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "sim/market.hpp"
#include "sim/sim.hpp"
#include "support/tmux.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using simtest::wait_until;
using testing::shell_quote;
using testing::TmuxOptions;
using testing::TmuxSession;

struct DirectRun {
    net::Runtime runtime{1};
    std::unique_ptr<sim::Simulator> sim;
    std::filesystem::path home;

    // `no_depth`: symbols whose depth the simulated TWS refuses (10092).
    explicit DirectRun(std::vector<std::string> no_depth = {}) {
        sim::Options options;
        options.rate = 200;
        options.seed = 11;
        options.tunnel = true;
        options.tws_no_depth = std::move(no_depth);
        auto started = sim::Simulator::start(runtime.executor(), options);
        if (!started) {
            ADD_FAILURE() << started.error().report();
            return;
        }
        sim = std::move(*started);
        home = std::filesystem::temp_directory_path()
               / ("bookglass-e2e-direct-" + std::to_string(::getpid()) + "-"
                  + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(home);
    }

    ~DirectRun() {
        if (sim) {
            sim->stop();
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::string log_text() const {
        std::ifstream in{home / "bookglass.log"};
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // `transport` holds the options that choose the feed.
    TmuxOptions program(const std::string& transport, const std::string& symbol) const {
        TmuxOptions options;
        options.columns = 120;
        options.rows = 40;
        options.command = shell_quote(BOOKGLASS_TUI_BINARY) + " " + transport + " --remote "
                          + shell_quote(sim->ws_url("/api/ws/l2")) + " --luld-enabled --log-file "
                          + shell_quote((home / "bookglass.log").string()) + " " + symbol
                          + "; echo \"program exited $?\"; stty -a; exec cat";
        // The tunnel's relay certificate is the simulator's own.
        options.environment = {"HOME=" + home.string(), "SSL_CERT_FILE=" + sim->ca_file()};
        return options;
    }

    static std::string direct(std::uint16_t port) {
        return "--direct --host 127.0.0.1 --port " + std::to_string(port);
    }

    std::string tunnel() const {
        return "--protocol quic-tunnel --tunnel-quic-url " + shell_quote(sim->tunnel_url())
               + " --tunnel-ibkr-host gateway.internal:4001 --api-key " + tunnel_key;
    }

    static constexpr const char* tunnel_key = "e2e-tunnel-key";
};

// The screen of a running broker feed: ladder with venues, company line, volume, bands, trades.
void expect_broker_screen(TmuxSession& s) {
    ASSERT_TRUE(s.wait_for_text("Press any key to start")) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_text(" AAPL L2 | Depth: 10 | Spread: $", 5s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text("] ", 5s)) << s.capture();  // venue lines: "[ARCA] 300 ..."
    const auto company = sim::Market{11, "AAPL"}.company_info();
    EXPECT_TRUE(s.wait_for_text(" " + company.long_name + " | " + company.category, 5s))
        << s.capture();
    EXPECT_TRUE(s.wait_for_text(" Vol: ", 5s)) << s.capture();
    EXPECT_TRUE(s.wait_for_text(" LULD: ▲", 5s)) << s.capture();
    EXPECT_NE(s.capture().find("┌ T&S"), std::string::npos) << s.capture();
}

// The settings form's API Key line, as drawn.
std::string api_key_line(TmuxSession& s) {
    s.send_keys({"o"});
    EXPECT_TRUE(s.wait_for_text("  API Key    ")) << s.capture();
    const auto screen = s.capture();
    const auto at = screen.find("  API Key    ");
    if (at == std::string::npos) {
        return {};
    }
    const auto line = screen.substr(at, screen.find('\n', at) - at);
    s.send_keys({"Escape"});
    EXPECT_TRUE(s.wait_for_absence("┌ Settings")) << s.capture();
    return line;
}

// Switches to MSFT; the old symbol's broker connection and LULD connection must close, leaving
// only the new symbol's.
void switch_symbol_and_expect_one_connection_each(TmuxSession& s, const sim::Simulator& sim) {
    EXPECT_TRUE(wait_until([&] { return sim.tws_connection_count() == 1; })) << s.capture();
    s.send_keys({"/"});
    ASSERT_TRUE(s.wait_for_text("┌ Change Symbol")) << s.capture();
    s.send_text("msft");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for_text("Press any key to start")) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 5s)) << s.capture();
    EXPECT_TRUE(wait_until([&] { return sim.tws_connection_count() == 1; }))
        << sim.tws_connection_count() << " TWS connections";
    EXPECT_TRUE(wait_until([&] { return sim.connection_count() == 1; }))
        << sim.connection_count() << " WebSocket (LULD) connections";
}

TEST(DirectEndToEnd, LadderWithVenuesTradesAndCompanyLine) {
    DirectRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program(DirectRun::direct(run.sim->tws_port()), "aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;
    expect_broker_screen(s);
    EXPECT_EQ(api_key_line(s).find('*'), std::string::npos) << s.capture();
    switch_symbol_and_expect_one_connection_each(s, *run.sim);

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    const auto log = run.log_text();
    EXPECT_NE(log.find("Connected to IBKR at 127.0.0.1:"), std::string::npos) << log;
    // The switch and the quit close connections on purpose: no fault is logged for them.
    for (const char* fault : {"TWS closed the connection", "re-subscribing", "TWS connection lost",
                              "closed by this client"}) {
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;
    }
}

// A symbol the TWS has no depth for: the title stays connected (the trades and the connection
// are live) and the line under it says why the ladder stays empty.
TEST(DirectEndToEnd, RefusedDepthIsShownUnderAConnectedTitle) {
    DirectRun run{{"AAPL"}};
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program(DirectRun::direct(run.sim->tws_port()), "aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text("Press any key to start")) << s.capture();
    s.send_keys({"Space"});
    EXPECT_TRUE(s.wait_for_text(" ⚠ Depth: TWS error 10092: Deep market data is not supported", 5s))
        << s.capture();
    EXPECT_TRUE(s.wait_for_text(" Vol: ", 5s)) << s.capture();
    EXPECT_EQ(s.capture().find("DISCONNECTED"), std::string::npos) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
}

TEST(DirectEndToEnd, TheTunnelShowsTheSameScreenAsDirect) {
    DirectRun run;
    ASSERT_TRUE(run.sim);
    auto session = TmuxSession::start(run.program(run.tunnel(), "aapl"));
    ASSERT_TRUE(session);
    auto& s = *session;
    expect_broker_screen(s);
    // The tunnel needs the key, and the form shows it (masked).
    const auto key_line = api_key_line(s);
    EXPECT_NE(key_line.find(std::string(std::strlen(DirectRun::tunnel_key), '*')),
              std::string::npos)
        << key_line;
    EXPECT_EQ(key_line.find(DirectRun::tunnel_key), std::string::npos) << key_line;
    switch_symbol_and_expect_one_connection_each(s, *run.sim);
    EXPECT_TRUE(wait_until([&] { return run.sim->tunnel_stats().connections.load() == 1; }));

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    const auto log = run.log_text();
    EXPECT_NE(log.find("Tunnel started: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" -> gateway.internal:4001"), std::string::npos) << log;
    EXPECT_NE(log.find("Connected to IBKR at 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find(DirectRun::tunnel_key), std::string::npos) << log;
    EXPECT_EQ(run.sim->tunnel_stats().joined.load(), 2u);  // one per symbol
}

TEST(DirectEndToEnd, UnreachableBrokerEndsWithTheErrorBeforeAnyScreen) {
    DirectRun run;
    ASSERT_TRUE(run.sim);
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor closed{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
        port = closed.local_endpoint().port();
    }
    auto session = TmuxSession::start(run.program(DirectRun::direct(port), "AAPL"));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text("program exited 1")) << s.capture();
    const auto screen = s.capture();
    EXPECT_NE(screen.find("Error: Failed to connect to the TWS at 127.0.0.1:"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Press any key to start"), std::string::npos) << screen;
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    // The terminal's modes were never touched (stty -a prints them after the exit line).
    ASSERT_TRUE(s.wait_for_text(" icanon ")) << s.capture();
    const auto words = s.screen_words();
    for (const char* mode : {"echo", "icanon", "isig"}) {
        EXPECT_TRUE(words.count(mode)) << mode << " is off\n" << s.capture();
    }
}

}  // namespace
}  // namespace bookglass
