// A tmux driver for end-to-end tests: runs a command in a detached session of a chosen size on a
// private server socket, sends keys, reads the screen back and waits for text with a deadline.
// Each TmuxSession owns its server and kills it when destroyed. Not thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bookglass::testing {

struct TmuxOptions {
    int columns = 120;
    int rows = 40;
    // The command line, run by `sh -c` inside the pane; quote arguments with shell_quote.
    std::string command;
    // Extra environment as NAME=value, on top of a small fixed environment (TERM is tmux's).
    std::vector<std::string> environment;
};

// Single-quotes a word for sh.
std::string shell_quote(std::string_view word);

class TmuxSession {
public:
    // Starts a private tmux server with one detached session running the command. Fails the
    // calling test (ADD_FAILURE) and returns nothing when tmux cannot start.
    static std::optional<TmuxSession> start(const TmuxOptions& options);

    TmuxSession(TmuxSession&& other) noexcept;
    TmuxSession& operator=(TmuxSession&&) = delete;
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;
    ~TmuxSession();

    // tmux key names ("q", "Enter", "Escape", "BTab", "BSpace", "C-c") sent one after another.
    bool send_keys(const std::vector<std::string>& keys);

    // Literal text, every character as typed.
    bool send_text(std::string_view text);

    // The visible screen, one line per row, trailing spaces removed by tmux.
    std::string capture() const;

    // The same with the colours and attributes as SGR escape sequences, as tmux writes them.
    std::string capture_styled() const;

    // The whitespace-separated words of the screen: how a test finds the terminal modes that
    // `stty -a` printed after the program ended.
    std::set<std::string> screen_words() const;

    // A tmux format evaluated for the pane, such as "#{alternate_on}" or "#{cursor_flag}".
    std::string format(std::string_view format) const;

    // Polls the screen until it contains `text`; true when it appeared before the deadline.
    bool wait_for_text(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Polls the screen until it no longer contains `text`.
    bool wait_for_absence(std::string_view text,
                          std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Polls a format until it evaluates to `value`.
    bool wait_for_format(std::string_view format,
                         std::string_view value,
                         std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Stops the server and everything running in it.
    void kill();

private:
    explicit TmuxSession(std::string socket_name);

    // Runs tmux with the session's socket; returns its standard output, or nothing on failure.
    std::optional<std::string> tmux(const std::vector<std::string>& args) const;

    std::string socket_name_;
    bool is_alive_ = false;
};

}  // namespace bookglass::testing
