// The terminal interface in a real terminal: the test-only harness runs tui::run over a scripted
// market inside tmux at 120x40; keys go in with send-keys and the screen comes back with
// capture-pane. After the program ends, the pane's shell prints the terminal modes.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/tmux.hpp"

namespace bookglass {
namespace {

using testing::TmuxOptions;
using testing::TmuxSession;

constexpr const char* splash_text = "Press any key to start";
constexpr const char* exited_text = "harness exited";

// The harness, then the shell reports its exit status and the terminal's modes, then keeps the
// pane open so the test can read it.
TmuxOptions harness_in_tmux(std::vector<std::string> environment = {}) {
    TmuxOptions options;
    options.columns = 120;
    options.rows = 40;
    options.command = testing::shell_quote(BOOKGLASS_TUI_HARNESS)
                      + "; echo \"harness exited $?\"; stty -a; exec cat";
    options.environment = std::move(environment);
    return options;
}

// Whether the screen holds a braille dot pattern (U+2801 to U+28FF: E2 A0 81 to E2 A3 BF).
bool has_braille(const std::string& screen) {
    for (std::size_t i = 0; i + 2 < screen.size(); ++i) {
        const auto b1 = static_cast<unsigned char>(screen[i + 1]);
        if (static_cast<unsigned char>(screen[i]) == 0xE2 && b1 >= 0xA0 && b1 <= 0xA3
            && !(b1 == 0xA0 && static_cast<unsigned char>(screen[i + 2]) == 0x80)) {
            return true;
        }
    }
    return false;
}

// Checks the pane is a normal terminal again: main screen, cursor shown, and echo and line
// editing on in what `stty -a` printed.
void expect_normal_terminal(const TmuxSession& session) {
    ASSERT_TRUE(session.wait_for_text(" icanon ")) << session.capture();
    const std::string screen = session.capture();
    EXPECT_EQ(session.format("#{alternate_on}"), "0");
    EXPECT_EQ(session.format("#{cursor_flag}"), "1");
    std::set<std::string> words;
    std::istringstream in{screen};
    for (std::string word; in >> word;) {
        words.insert(word);
    }
    for (const char* mode : {"echo", "icanon", "isig", "iexten", "icrnl", "opost"}) {
        EXPECT_TRUE(words.count(mode)) << mode << " is off\n" << screen;
    }
}

// Checks the harness ended and left the pane a normal terminal.
void expect_terminal_restored(const TmuxSession& session) {
    ASSERT_TRUE(session.wait_for_text(exited_text)) << session.capture();
    expect_normal_terminal(session);
}

TEST(TuiEndToEnd, KeysDriveTheScreenAndQuitRestoresTheTerminal) {
    auto session = TmuxSession::start(harness_in_tmux());
    ASSERT_TRUE(session);
    auto& s = *session;

    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    EXPECT_TRUE(s.wait_for_text("┌ vantrel")) << s.capture();
    EXPECT_EQ(s.format("#{alternate_on}"), "1");
    EXPECT_EQ(s.format("#{cursor_flag}"), "0");

    // Any key leaves the splash for the ladder.
    s.send_keys({"x"});
    ASSERT_TRUE(s.wait_for_absence(splash_text)) << s.capture();
    ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 10 | Spread: $0.0100 | Updates: "))
        << s.capture();
    std::string screen = s.capture();
    EXPECT_NE(screen.find("┌ TEST L2 Book"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Test Corp | Tech / Software"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" Vol: 1.2M  VWAP: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("      500 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("    10.00 │ 10.01    "), std::string::npos) << screen;
    EXPECT_NE(screen.find("[L1  ] 100"), std::string::npos) << screen;
    EXPECT_NE(screen.find("┌ T&S"), std::string::npos) << screen;
    EXPECT_NE(
        screen.find(" +/- depth │ / symbol │ l luld │ c chart │ Esc settings │ ? help │ q quit"),
        std::string::npos)
        << screen;

    // Depth down and up; at the maximum + does nothing (help opening proves the key was read).
    s.send_keys({"-"});
    EXPECT_TRUE(s.wait_for_text("| Depth: 9 |")) << s.capture();
    s.send_keys({"+"});
    EXPECT_TRUE(s.wait_for_text("| Depth: 10 |")) << s.capture();
    s.send_keys({"+", "?"});
    ASSERT_TRUE(s.wait_for_text("┌ Keybindings")) << s.capture();
    EXPECT_NE(s.capture().find("| Depth: 10 |"), std::string::npos);
    EXPECT_TRUE(s.wait_for_text("Press any key to close"));
    s.send_keys({"Enter"});
    EXPECT_TRUE(s.wait_for_absence("┌ Keybindings")) << s.capture();

    // Chart on and off.
    s.send_keys({"c"});
    ASSERT_TRUE(s.wait_for_text("┌ Price")) << s.capture();
    EXPECT_TRUE(has_braille(s.capture())) << s.capture();
    s.send_keys({"c"});
    EXPECT_TRUE(s.wait_for_absence("┌ Price")) << s.capture();

    // LULD line on.
    s.send_keys({"l"});
    EXPECT_TRUE(s.wait_for_text(" LULD: ▲10.50 / ▼9.50")) << s.capture();

    // Symbol prompt: typed letters are upper-cased; Esc cancels.
    s.send_keys({"/"});
    ASSERT_TRUE(s.wait_for_text("┌ Change Symbol")) << s.capture();
    s.send_text("abc");
    EXPECT_TRUE(s.wait_for_text("│ Symbol: ABC_ ")) << s.capture();
    s.send_keys({"Escape"});
    EXPECT_TRUE(s.wait_for_absence("┌ Change Symbol")) << s.capture();

    // Settings: the key only as asterisks; move to the port, change it and save.
    s.send_keys({"o"});
    ASSERT_TRUE(s.wait_for_text("┌ Settings")) << s.capture();
    screen = s.capture();
    EXPECT_NE(screen.find("  Protocol   quic_  (ws/quic/direct)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  API Key    ************"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("key-12345678"), std::string::npos) << screen;
    s.send_keys({"Tab", "Tab", "Tab", "Tab", "BTab", "Tab"});
    ASSERT_TRUE(s.wait_for_text("  IBKR Port  4001_")) << s.capture();
    s.send_keys({"BSpace"});
    s.send_text("2");
    ASSERT_TRUE(s.wait_for_text("  IBKR Port  4002_")) << s.capture();
    s.send_keys({"Enter"});

    // A reload starts a new run: the splash again, then the form shows the saved port.
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for_absence(splash_text)) << s.capture();
    s.send_keys({"o"});
    EXPECT_TRUE(s.wait_for_text("  IBKR Port  4002")) << s.capture();
    s.send_keys({"Escape"});
    EXPECT_TRUE(s.wait_for_absence("┌ Settings")) << s.capture();

    s.send_keys({"q"});
    expect_terminal_restored(s);
    screen = s.capture();
    EXPECT_NE(screen.find("harness: saved protocol=quic host=127.0.0.1 port=4002"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("harness: quit"), std::string::npos) << screen;
    EXPECT_NE(screen.find("harness exited 0"), std::string::npos) << screen;
}

TEST(TuiEndToEnd, SymbolSwitchShowsTheSplashAgainAndCtrlCQuits) {
    auto session = TmuxSession::start(harness_in_tmux());
    ASSERT_TRUE(session);
    auto& s = *session;
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"x"});
    ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 10")) << s.capture();
    s.send_keys({"s"});
    ASSERT_TRUE(s.wait_for_text("┌ Change Symbol")) << s.capture();
    s.send_text(" xyz");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
    s.send_keys({"x"});
    ASSERT_TRUE(s.wait_for_text(" XYZ L2 | Depth: 10")) << s.capture();
    // Q is not q.
    s.send_keys({"Q", "?"});
    ASSERT_TRUE(s.wait_for_text("┌ Keybindings")) << s.capture();
    s.send_keys({"x", "C-c"});
    expect_terminal_restored(s);
    const std::string screen = s.capture();
    EXPECT_NE(screen.find("harness: switch to XYZ"), std::string::npos) << screen;
    EXPECT_NE(screen.find("harness exited 0"), std::string::npos) << screen;
}

// The process state letter of /proc/PID/stat ('T' when stopped), or 0 when it cannot be read.
char process_state(int pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    std::getline(in, stat);
    const auto after_name = stat.rfind(") ");
    return after_name == std::string::npos || after_name + 2 >= stat.size() ? 0
                                                                            : stat[after_name + 2];
}

// Ctrl+Z, and a stop signal sent from elsewhere, suspend the program like any full-screen
// program in a shell with job control: the terminal is put back, the shell sees the job stopped
// (status 148), and `fg` brings the screen back, repainted and taking keys again.
TEST(TuiEndToEnd, SuspendGivesTheTerminalBackAndFgRedrawsTheScreen) {
    const auto pid_file = std::filesystem::temp_directory_path()
                          / ("bookglass-e2e-suspend-" + std::to_string(::getpid()) + ".pid");

    const struct {
        const char* name;
        bool by_key;
    } cases[] = {
        {"Ctrl+Z", true},
        {"kill -TSTP", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        TmuxOptions options;
        options.columns = 120;
        options.rows = 40;
        // A shell with job control, as at an interactive prompt; `read` holds it stopped until
        // the test sends Enter.
        options.command =
            "exec bash -c " + testing::shell_quote(
                "set -m; " + testing::shell_quote(BOOKGLASS_TUI_HARNESS)
                + "; echo \"harness stopped $?\"; stty -a; read -r _; fg; "
                  "echo \"harness exited $?\"; stty -a; exec cat");
        options.environment = {"BOOKGLASS_HARNESS_PID_FILE=" + pid_file.string()};
        auto session = TmuxSession::start(options);
        ASSERT_TRUE(session);
        auto& s = *session;
        ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
        s.send_keys({"x"});
        ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 10")) << s.capture();
        s.send_keys({"-"});
        ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 9")) << s.capture();
        int pid = 0;
        std::ifstream{pid_file} >> pid;
        ASSERT_GT(pid, 0);

        if (c.by_key) {
            s.send_keys({"C-z"});
        } else {
            ASSERT_EQ(::kill(pid, SIGTSTP), 0);
        }
        ASSERT_TRUE(s.wait_for_text("harness stopped 148")) << s.capture();
        EXPECT_EQ(process_state(pid), 'T');
        expect_normal_terminal(s);

        // fg: the alternate screen again, drawn whole (tmux clears it on entry), as it was left.
        s.send_keys({"Enter"});
        ASSERT_TRUE(s.wait_for_format("#{alternate_on}", "1")) << s.capture();
        ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 9 | Spread: $0.0100")) << s.capture();
        EXPECT_TRUE(s.wait_for_text("┌ T&S")) << s.capture();
        EXPECT_EQ(s.capture().find("harness stopped"), std::string::npos) << s.capture();
        EXPECT_NE(process_state(pid), 'T');
        s.send_keys({"-"});
        EXPECT_TRUE(s.wait_for_text(" TEST L2 | Depth: 8")) << s.capture();

        s.send_keys({"q"});
        expect_terminal_restored(s);
        EXPECT_NE(s.capture().find("harness exited 0"), std::string::npos) << s.capture();
    }
    std::filesystem::remove(pid_file);
}

TEST(TuiEndToEnd, CrashWhileTheInterfaceIsActiveLeavesTheTerminalRestored) {
    const struct {
        const char* fault;
        const char* report;  // what the crash prints, seen on the restored screen
    } cases[] = {
        {"abort", nullptr},
        {"terminate", "terminate called"},
        {"segfault", nullptr},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto session = TmuxSession::start(
            harness_in_tmux({std::string{"BOOKGLASS_HARNESS_FAULT="} + c.fault}));
        ASSERT_TRUE(session);
        auto& s = *session;
        ASSERT_TRUE(s.wait_for_text(splash_text)) << s.capture();
        s.send_keys({"x"});
        ASSERT_TRUE(s.wait_for_text(" TEST L2 | Depth: 10")) << s.capture();
        s.send_keys({"o"});
        ASSERT_TRUE(s.wait_for_text("┌ Settings")) << s.capture();
        EXPECT_EQ(s.format("#{alternate_on}"), "1");
        s.send_keys({"Enter"});
        expect_terminal_restored(s);
        const std::string screen = s.capture();
        EXPECT_EQ(screen.find("harness exited 0"), std::string::npos) << screen;
        if (c.report) {
            EXPECT_NE(screen.find(c.report), std::string::npos) << screen;
        }
    }
}

}  // namespace
}  // namespace bookglass
