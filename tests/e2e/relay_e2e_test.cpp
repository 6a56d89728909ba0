// The shipped program end to end over the WebSocket relay path: bookglass-tui runs in tmux at
// 120x40 against the simulator on loopback, as the demo runs it; keys go in with send-keys, the
// screen comes back with capture-pane, and after it quits the pane's shell reports its exit
// status and the terminal modes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/runtime.hpp"
#include "sim/sim.hpp"
#include "support/tmux.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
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

    // A symbol switch starts a fresh run: the splash again, then the new symbol's own book.
    s.send_keys({"/"});
    ASSERT_TRUE(s.wait_for_text("┌ Change Symbol")) << s.capture();
    s.send_text("msft");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_text(" MSFT L2 | Depth: 10 | Spread: $", 3s)) << s.capture();
    EXPECT_EQ(s.capture().find("AAPL"), std::string::npos) << s.capture();

    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    std::set<std::string> words;
    std::istringstream after{s.capture()};
    for (std::string word; after >> word;) {
        words.insert(word);
    }
    for (const char* mode : {"echo", "icanon", "isig"}) {
        EXPECT_TRUE(words.count(mode)) << mode << " is off\n" << s.capture();
    }
    const std::string log = run.log_text();
    EXPECT_NE(log.find("WebSocket relay mode: "), std::string::npos) << log;
    EXPECT_NE(log.find("Switching symbol: AAPL -> MSFT"), std::string::npos) << log;
}

}  // namespace
}  // namespace bookglass
