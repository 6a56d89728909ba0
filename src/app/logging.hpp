// The process log: which events pass (filter directives from BOOKGLASS_LOG plus the
// `bookglass=<level>` of --log-level), the line format, and the file the lines go to. Setting it
// up is start-up's job on the main thread; once installed, any thread may log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "core/error.hpp"

namespace bookglass::logging {

// The variable that adds directives: a bare level (the default for every source) or
// `source=level`, separated by commas.
inline constexpr const char* directive_variable = "BOOKGLASS_LOG";

// "off", "error", "warn", "info", "debug", "trace" in any case, or 0 (off) to 5 (trace).
Result<spdlog::level::level_enum> parse_level(std::string_view text);

struct Directive {
    std::string source;  // empty: every source
    spdlog::level::level_enum level;
};

Result<Directive> parse_directive(std::string_view text);

// Which sources log at which level. A directive covers the sources whose name begins with its
// source text; where several cover one source the longest wins, and where two name the same
// source the later one does. A source no directive covers logs nothing.
class Filter {
public:
    // Replaces an earlier directive for the same source.
    void add(Directive directive);

    spdlog::level::level_enum level_for(std::string_view source) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

struct BuiltFilter {
    Filter filter;
    std::vector<std::string> ignored;  // environment directives that did not parse
};

// The environment's directives (`env_directives`, nothing when unset or empty), then
// `bookglass=<log_level>`. Only a bad --log-level is an error; a bad environment entry is set
// aside in `ignored` so that start-up can log it once the log exists.
Result<BuiltFilter> build_filter(std::optional<std::string_view> env_directives,
                                 std::string_view log_level);

// "2026-12-15T03:29:47.123456Z  INFO bookglass_tui: message": UTC time with microseconds, the
// level right-aligned in five columns, the source, then the message. Control characters in the
// message are escaped so that every event stays one line and no terminal escape reaches the file.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Keeps one failing feed from flooding the log: lines at WARN and above that differ only in their
// numbers (a sequence gap on every message, say) pass `per_window` times per `window` for each
// source; the rest are counted, and when the window is over one line says how many were left out.
// Not thread-safe: the sink calls it under its own lock.
class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct LeftOut {
        std::string source;
        spdlog::level::level_enum level;
        std::string example;  // the first line left out
        std::uint64_t count;
    };

    explicit RepeatLimiter(std::size_t per_window = 10,
                           Clock::duration window = std::chrono::seconds{1});

    // Whether this line is written. First appends to `ended` the counts of the windows that are
    // over and left lines out, for the caller to write before this line.
    bool admit(std::string_view source,
               spdlog::level::level_enum level,
               std::string_view message,
               Clock::time_point now,
               std::vector<LeftOut>& ended);

private:
    struct Window {
        Clock::time_point start;
        std::size_t written = 0;
        LeftOut left_out;
    };

    std::size_t per_window_;
    Clock::duration window_;
    std::unordered_map<std::string, Window> windows_;
};

// The line that reports lines left out: "Left out 990 more lines like: <the first of them>".
std::string left_out_line(const RepeatLimiter::LeftOut& left_out);

// Opens (creating with `create_mode` before the umask, or truncating) the log file and gives a
// sink that writes each formatted line with one write call. Only a regular file of this user
// with no other name (a hard link would have the lines overwrite its other name's content) is
// taken, or the null device; a symbolic link at the path, a FIFO, a socket or another device is
// refused, without blocking on a FIFO nobody reads. The error names the path, then the reason.
Result<std::shared_ptr<spdlog::sinks::sink>> open_log_file(const std::string& path,
                                                           unsigned create_mode = 0666);

// Where the log goes without --log-file: a folder of this user, so that nobody else can make
// the file first. $XDG_STATE_HOME/vantrel/bookglass-tui.log when XDG_STATE_HOME is an absolute
// path, else ~/.local/state/vantrel/bookglass-tui.log (HOME when absolute, else the home folder
// the user database gives).
Result<std::filesystem::path> default_log_path();

// Opens default_log_path(), first creating its missing folders with mode 0700; a new file gets
// mode 0600.
Result<std::shared_ptr<spdlog::sinks::sink>> open_default_log_file();

}  // namespace bookglass::logging
