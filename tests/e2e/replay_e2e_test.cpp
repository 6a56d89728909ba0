// Recording and replaying end to end in tmux: a session recorded with --record over the
// WebSocket relay, quit, then `--replay` at --speed 0 shows the same final screen with the
// recorded time in the book panel's border; and files that cannot be replayed are refused before
// the terminal is touched.
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/sim_client_support.hpp"
#include "net/runtime.hpp"
#include "record/recording.hpp"
#include "sim/sim.hpp"
#include "support/recording_files.hpp"
#include "support/tmux.hpp"

namespace bookglass {
namespace {

using namespace std::chrono_literals;
using testing::shell_quote;
using testing::TmuxOptions;
using testing::TmuxSession;

constexpr const char* splash_text = "Press any key to start";

TmuxOptions program(const std::string& arguments, const std::filesystem::path& home) {
    TmuxOptions options;
    options.columns = 120;
    options.rows = 40;
    options.command = shell_quote(BOOKGLASS_TUI_BINARY) + " " + arguments
                      + "; echo \"program exited $?\"; stty -a; exec cat";
    options.environment = {"HOME=" + home.string()};
    return options;
}

// The screen without what depends on when frames were drawn (the metrics line) and without the
// book panel's bottom border, which the replay titles.
std::vector<std::string> market_lines(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in{screen};
    for (std::string line; std::getline(in, line);) {
        if (line.find("Pressure:") == std::string::npos && line.find("└") == std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// The terminal modes a shell needs are back on: the program left the terminal as it found it.
void expect_terminal_untouched(TmuxSession& s) {
    EXPECT_EQ(s.format("#{alternate_on}"), "0");
    const auto words = s.screen_words();
    for (const char* mode : {"echo", "icanon", "isig"}) {
        EXPECT_TRUE(words.count(mode)) << mode << " is off\n" << s.capture();
    }
}

TEST(ReplayEndToEnd, ARecordedSessionReplaysToTheSameScreenWithTheRecordedTime) {
    test::TempFolder home;
    const auto file = home / "session.bgrec";
    net::Runtime runtime{1};
    // The market stops after its limit, so the screen a session ends on stays put.
    auto sim = sim::Simulator::start(runtime.executor(),
                                     sim::Options{.seed = 11, .rate = 200.0, .update_limit = 400});
    ASSERT_TRUE(sim) << sim.error().report();
    const std::string display =
        " --luld-enabled --log-file " + shell_quote((home / "log").string());

    std::vector<std::string> recorded;
    {
        auto session = TmuxSession::start(
            program("--protocol ws --remote " + shell_quote((*sim)->ws_url("/api/ws/l2"))
                        + " --record " + shell_quote(file.string()) + display + " AAPL",
                    home.path()));
        ASSERT_TRUE(session);
        auto& s = *session;
        ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
        s.send_keys({"Space"});
        ASSERT_TRUE(s.wait_for_text(" LULD: ▲", 5s)) << s.capture();
        ASSERT_TRUE(simtest::wait_until(
            [&] {
                const auto before = market_lines(s.capture());
                std::this_thread::sleep_for(1s);
                return market_lines(s.capture()) == before;
            },
            20s));
        recorded = market_lines(s.capture());
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    }
    (*sim)->stop();

    auto session = TmuxSession::start(
        program("--replay " + shell_quote(file.string()) + " --speed 0" + display, home.path()));
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    EXPECT_TRUE(simtest::wait_until([&] { return market_lines(s.capture()) == recorded; }, 15s))
        << s.capture();
    // The recorded wall-clock time of the last message: the time of the session just recorded.
    const auto screen = s.capture();
    const auto title = screen.find("└ Replay ");
    ASSERT_NE(title, std::string::npos) << screen;
    const auto clock = screen.substr(title + std::string{"└ Replay "}.size(), 9);
    EXPECT_TRUE(std::regex_match(clock, std::regex{R"(\d\d:\d\d:\d\d )"})) << screen;
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for_text("program exited 0")) << s.capture();
    expect_terminal_untouched(s);
}

// The header frame with its major version replaced.
std::string with_major(const std::string& file, char major) {
    auto frames = test::zstd_frames(file);
    auto header = test::decompress_frame(frames.at(0));
    header[header.find(record::format_name) + record::format_name.size()] = major;
    std::string out = test::compress_frame(header);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        out += frames[i];
    }
    return out;
}

// Refused at start with the reader's reason naming the file, status 1, the terminal as it was
// and no log; a last frame cut short is skipped with a warning and the rest is replayed.
TEST(ReplayEndToEnd, FilesThatCannotBeReplayedAreRefusedBeforeTheTerminalIsTouched) {
    test::TempFolder home;
    const auto good_path = home / "good.bgrec";
    {
        auto recorder = record::Recorder::open(good_path);
        ASSERT_TRUE(recorder);
        (*recorder)->begin_section("AAPL", "ws");
        (*recorder)->record(record::Source::RelayL2, 1, std::string_view{"envelope"});
    }
    const auto good = test::file_bytes(good_path);
    auto corrupted = good;
    const auto frames = test::zstd_frames(good);
    ASSERT_GE(frames.size(), 2u);
    corrupted[frames[0].size() + frames[1].size() / 2] ^= 0x5A;

    const struct {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string fault;
    } cases[] = {
        {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "is a directory"},
        {"empty", [](const auto& p) { test::write_file(p, ""); }, "it is empty"},
        {"other-format", [](const auto& p) { test::write_file(p, test::compress_frame("text")); },
         "not a bookglass recording"},
        {"newer", [&](const auto& p) { test::write_file(p, with_major(good, 2)); },
         "newer than this program reads"},
        {"corrupted", [&](const auto& p) { test::write_file(p, corrupted); }, "it is corrupted"},
        {"no-symbol", [](const auto& p) { (void)record::Recorder::open(p); },
         "holds no symbol to replay"},
    };

    const auto log = home / "log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = home / c.name;
        c.make(path);
        auto session = TmuxSession::start(program(
            "--replay " + shell_quote(path.string()) + " --log-file " + shell_quote(log.string()),
            home.path()));
        ASSERT_TRUE(session);
        auto& s = *session;
        ASSERT_TRUE(s.wait_for_text("program exited 1")) << s.capture();
        const auto screen = s.capture();
        EXPECT_NE(screen.find("Error: "), std::string::npos) << screen;
        EXPECT_NE(screen.find(path.string()), std::string::npos) << screen;
        EXPECT_NE(screen.find(c.fault), std::string::npos) << screen;
        expect_terminal_untouched(s);
        EXPECT_FALSE(std::filesystem::exists(log));
    }

    // Two frames of items, the last then cut short.
    const auto cut = home / "cut.bgrec";
    {
        auto recorder = record::Recorder::open(cut);
        ASSERT_TRUE(recorder);
        (*recorder)->begin_section("AAPL", "ws");
        (*recorder)->record(record::Source::RelayL2, 1, std::string_view{"first"});
        ASSERT_TRUE(test::wait_for_text(cut, "first"));
        (*recorder)->record(record::Source::RelayL2, 1, std::string_view{"second"});
    }
    const auto whole = test::file_bytes(cut);
    test::write_file(cut, whole.substr(0, whole.size() - 3));
    auto session = TmuxSession::start(program(
        "--replay " + shell_quote(cut.string()) + " --log-file " + shell_quote(log.string()),
        home.path()));
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_text(splash_text)) << session->capture();
    session->send_keys({"Space"});
    ASSERT_TRUE(session->wait_for_text(" Replay ")) << session->capture();
    session->send_keys({"q"});
    ASSERT_TRUE(session->wait_for_text("program exited 0")) << session->capture();
    const auto text = test::file_bytes(log);
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find(cut.string()), std::string::npos) << text;
    EXPECT_NE(text.find("truncated"), std::string::npos) << text;
}

}  // namespace
}  // namespace bookglass
