/*
 * Drives tmux by running its client as a short-lived child process for each operation and reading
 * what it prints. A session starts with a configuration file and a detached server on a socket
 * name of its own; later calls reach that server by passing the same name. Sending keys and
 * reading the screen are separate commands, so a test learns the effect of a key by polling until
 * the screen or a format shows it. Ending a session stops the server and removes the configuration
 * file, once, however often the session was moved or killed.
 */
#include "tmux.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bookglass::testing {

namespace {

// Screens are read back by polling; this is the pause between two reads, not a synchronisation.
constexpr auto poll_interval = std::chrono::milliseconds{25};

// Together with the process id this keeps socket names apart, both between sessions in one process
// and between test processes running at once.
std::atomic<int> session_counter{0};

std::string config_path(const std::string& socket_name) {
    return "/tmp/" + socket_name + ".conf";
}

// Runs a program (searched on PATH) and returns its standard output and exit status.
std::optional<std::string> run_program(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: the write end must reach standard output before the
    // closefrom below closes the original.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The tmux server outlives this call and would keep whatever the test has open (sockets are
    // not opened close-on-exec), such as a listener a test wants to open again.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string output;
    char chunk[4096];
    // Reads to end of file before waiting for the child, since a child blocked on a full pipe
    // would never exit. End of file can come only because this process has closed its own write
    // end above.
    while (true) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

template <typename Predicate>
bool poll_until(std::chrono::milliseconds timeout, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Checking before looking at the clock gives at least one check even with a zero timeout,
        // and one more after the last pause: with quick checks, 60 ms means checks at about 0, 25,
        // 50 and 75 ms.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace

std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

TmuxSession::TmuxSession(std::string socket_name)
    : socket_name_(std::move(socket_name)), is_alive_(true) {}

TmuxSession::TmuxSession(TmuxSession&& other) noexcept
    : socket_name_(std::move(other.socket_name_)), is_alive_(other.is_alive_) {
    // The moved-from object must not stop the server that the new one now owns.
    other.is_alive_ = false;
}

TmuxSession::~TmuxSession() {
    kill();
}

std::optional<TmuxSession> TmuxSession::start(const TmuxOptions& options) {
    const std::string name = "bookglass-test-" + std::to_string(::getpid()) + "-"
                             + std::to_string(session_counter.fetch_add(1));
    {
        // A private configuration: no user settings, a terminal type with 256 colours, and
        // no status line so the pane is the whole window.
        std::ofstream conf{config_path(name)};
        // The stream closes at the end of this block, so the file is complete before tmux reads
        // it. A zero escape-time makes tmux pass a lone Escape on without waiting for more of a
        // sequence.
        conf << "set -g default-terminal tmux-256color\n"
             << "set -g status off\n"
             << "set -g escape-time 0\n";
    }
    std::vector<std::string> args{"tmux",        "-u",
                                  "-L",          name,
                                  "-f",          config_path(name),
                                  "new-session", "-d",
                                  "-s",          "main",
                                  "-x",          std::to_string(options.columns),
                                  "-y",          std::to_string(options.rows),
                                  "-e",          "LANG=C.UTF-8"};
    for (const std::string& variable : options.environment) {
        args.push_back("-e");
        args.push_back(variable);
    }
    // Given as separate arguments, these are run by tmux directly, so the command is parsed by one
    // shell only.
    args.push_back("sh");
    args.push_back("-c");
    args.push_back(options.command);
    if (!run_program(args)) {
        // No session object exists yet whose kill would remove the file.
        std::remove(config_path(name).c_str());
        ADD_FAILURE() << "tmux could not start a session";
        return std::nullopt;
    }
    return TmuxSession{name};
}

std::optional<std::string> TmuxSession::tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"tmux", "-u", "-L", socket_name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

bool TmuxSession::send_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "main"};
    args.insert(args.end(), keys.begin(), keys.end());
    return tmux(args).has_value();
}

bool TmuxSession::send_text(std::string_view text) {
    // Without -l tmux would take a text such as Enter as the name of a key.
    return tmux({"send-keys", "-t", "main", "-l", std::string{text}}).has_value();
}

std::string TmuxSession::capture() const {
    // A failed call reads as an empty screen, so wait_for_text just goes on polling.
    return tmux({"capture-pane", "-p", "-t", "main"}).value_or("");
}

std::set<std::string> TmuxSession::screen_words() const {
    std::set<std::string> words;
    std::istringstream screen{capture()};
    for (std::string word; screen >> word;) {
        words.insert(word);
    }
    return words;
}

std::string TmuxSession::capture_styled() const {
    return tmux({"capture-pane", "-p", "-e", "-t", "main"}).value_or("");
}

std::string TmuxSession::format(std::string_view format) const {
    std::string value =
        tmux({"display-message", "-p", "-t", "main", std::string{format}}).value_or("");
    // tmux ends its output with a newline, which would spoil the exact comparison in
    // wait_for_format.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
        value.pop_back();
    }
    return value;
}

bool TmuxSession::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) const {
    return poll_until(timeout, [&] { return capture().find(text) != std::string::npos; });
}

bool TmuxSession::wait_for_absence(std::string_view text, std::chrono::milliseconds timeout) const {
    return poll_until(timeout, [&] { return capture().find(text) == std::string::npos; });
}

bool TmuxSession::wait_for_format(std::string_view format,
                                  std::string_view value,
                                  std::chrono::milliseconds timeout) const {
    // The parameter hides the method of the same name, hence this->.
    return poll_until(timeout, [&] { return this->format(format) == value; });
}

void TmuxSession::kill() {
    if (!is_alive_) {
        return;
    }
    is_alive_ = false;
    (void)tmux({"kill-server"});
    std::remove(config_path(socket_name_).c_str());
}

}  // namespace bookglass::testing
