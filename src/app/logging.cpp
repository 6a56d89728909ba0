#include "app/logging.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/format.hpp"

namespace bookglass::logging {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

std::string_view level_column(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";  // the log knows five levels; spdlog's critical is an error too
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length, or
// nothing when it is not one (a stray byte, a cut or overlong sequence, a surrogate).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) {
            return std::nullopt;
        }
        cp = (cp << 6) | (next & 0x3Fu);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{cp, length};
}

// Characters that act on a terminal or reorder what it shows: the C1 controls (U+009B is a CSI
// to a terminal that takes them) and the bidirectional controls (U+202E shows a line reversed).
bool acts_on_display(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F
           || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// A message may carry text from the network or the user; a newline in it would forge a second
// log line, and an escape sequence, a C1 control or a bidi override would act on whoever views
// the file in a terminal. Each is written as an escape instead; so is a byte that is not part of
// well-formed UTF-8.
void append_escaped(spdlog::memory_buf_t& dest, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const auto decoded = decode_utf8(text.substr(i));
            if (!decoded) {
                fmt::format_to(std::back_inserter(dest), "\\x{:02x}", byte);
                ++i;
            } else if (acts_on_display(decoded->first)) {
                fmt::format_to(std::back_inserter(dest), "\\u{:04x}",
                               static_cast<std::uint32_t>(decoded->first));
                i += decoded->second;
            } else {
                append(dest, text.substr(i, decoded->second));
                i += decoded->second;
            }
            continue;
        }
        if (byte >= 0x20 && byte != 0x7f) {
            dest.push_back(c);
        } else if (c == '\t') {
            dest.push_back(c);
        } else if (c == '\n') {
            append(dest, "\\n");
        } else if (c == '\r') {
            append(dest, "\\r");
        } else {
            fmt::format_to(std::back_inserter(dest), "\\x{:02x}", byte);
        }
        ++i;
    }
}

// Lines that differ only in their numbers are one kind of line.
std::string shape_of(std::string_view source,
                     spdlog::level::level_enum level,
                     std::string_view message) {
    std::string key{source};
    key += '\x1f';
    key += static_cast<char>('0' + static_cast<int>(level));
    for (std::size_t i = 0; i < message.size(); ++i) {
        const bool digit = message[i] >= '0' && message[i] <= '9';
        if (!digit) {
            key += message[i];
        } else if (i == 0 || message[i - 1] < '0' || message[i - 1] > '9') {
            key += '#';
        }
    }
    return key;
}

// Kinds of line remembered at most; past that all are reported and forgotten (a flood of that
// many kinds at once is not what the limit is for).
constexpr std::size_t max_windows = 256;

// Writes each line with a single write(2) on a descriptor opened by start-up, so that the file's
// creation mode and the error on failure are the program's own rather than the C library's.
class FileLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileLineSink(int fd) : fd_(fd) { formatter_ = std::make_unique<LineFormatter>(); }

    ~FileLineSink() override { ::close(fd_); }

    FileLineSink(const FileLineSink&) = delete;
    FileLineSink& operator=(const FileLineSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        ended_.clear();
        const std::string_view source{msg.logger_name.data(), msg.logger_name.size()};
        const std::string_view message{msg.payload.data(), msg.payload.size()};
        const bool admitted =
            limiter_.admit(source, msg.level, message, RepeatLimiter::Clock::now(), ended_);
        for (const auto& left_out : ended_) {
            const auto text = left_out_line(left_out);
            const spdlog::details::log_msg summary{
                msg.time, {}, left_out.source, left_out.level, text};
            write_line(summary);
        }
        if (admitted) {
            write_line(msg);
        }
    }

    void flush_() override {}

private:
    void write_line(const spdlog::details::log_msg& msg) {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const auto n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // nowhere left to report a failing log; drop the line
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    RepeatLimiter limiter_;
    std::vector<RepeatLimiter::LeftOut> ended_;
};

}  // namespace

Result<spdlog::level::level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"off", spdlog::level::off},     {"error", spdlog::level::err},
        {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
        {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto& [name, level] = names[i];
        if (equals_lower(text, name)
            || (text.size() == 1 && text[0] == static_cast<char>('0' + i))) {
            return level;
        }
    }
    return Error{fmt::format(
        "Invalid log level \"{}\": expected one of \"off\", \"error\", \"warn\", \"info\", "
        "\"debug\", \"trace\", or a number 0 to 5",
        text)};
}

Result<Directive> parse_directive(std::string_view text) {
    text = trim(text);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        auto level = parse_level(text);
        if (!level) {
            return std::move(level).error();
        }
        return Directive{std::string{}, *level};
    }
    const auto source = trim(text.substr(0, eq));
    if (source.empty()) {
        return Error{fmt::format("Invalid log directive \"{}\": the source is empty", text)};
    }
    auto level = parse_level(trim(text.substr(eq + 1)));
    if (!level) {
        return std::move(level).error();
    }
    return Directive{std::string{source}, *level};
}

void Filter::add(Directive directive) {
    for (auto& d : directives_) {
        if (d.source == directive.source) {
            d.level = directive.level;
            return;
        }
    }
    directives_.push_back(std::move(directive));
}

spdlog::level::level_enum Filter::level_for(std::string_view source) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (source.starts_with(d.source)
            && (best == nullptr || d.source.size() > best->source.size())) {
            best = &d;
        }
    }
    return best != nullptr ? best->level : spdlog::level::off;
}

Result<BuiltFilter> build_filter(std::optional<std::string_view> env_directives,
                                 std::string_view log_level) {
    BuiltFilter built;
    if (env_directives) {
        std::string_view rest = *env_directives;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (item.empty()) {
                continue;
            }
            if (auto d = parse_directive(item)) {
                built.filter.add(std::move(*d));
            } else {
                built.ignored.emplace_back(item);
            }
        }
    }
    auto level = parse_level(log_level);
    if (!level) {
        return std::move(level).error();
    }
    built.filter.add(Directive{"bookglass", *level});
    return built;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(msg.time.time_since_epoch());
    auto secs = floor<seconds>(since_epoch);
    const auto micros = (since_epoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, micros, level_column(msg.level));
    append(dest, std::string_view{msg.logger_name.data(), msg.logger_name.size()});
    append(dest, ": ");
    append_escaped(dest, std::string_view{msg.payload.data(), msg.payload.size()});
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

RepeatLimiter::RepeatLimiter(std::size_t per_window, Clock::duration window)
    : per_window_(per_window), window_(window) {}

bool RepeatLimiter::admit(std::string_view source,
                          spdlog::level::level_enum level,
                          std::string_view message,
                          Clock::time_point now,
                          std::vector<LeftOut>& ended) {
    if (windows_.empty() && level < spdlog::level::warn) {
        return true;
    }
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start < window_) {
            ++it;
            continue;
        }
        if (it->second.left_out.count > 0) {
            ended.push_back(std::move(it->second.left_out));
        }
        it = windows_.erase(it);
    }
    if (level < spdlog::level::warn) {
        return true;
    }
    if (windows_.size() >= max_windows) {
        for (auto& [key, w] : windows_) {
            if (w.left_out.count > 0) {
                ended.push_back(std::move(w.left_out));
            }
        }
        windows_.clear();
    }
    auto [it, fresh] = windows_.try_emplace(shape_of(source, level, message));
    Window& w = it->second;
    if (fresh) {
        w.start = now;
    }
    if (w.written < per_window_) {
        ++w.written;
        return true;
    }
    if (w.left_out.count++ == 0) {
        w.left_out.source = std::string{source};
        w.left_out.level = level;
        w.left_out.example = std::string{message};
    }
    return false;
}

std::string left_out_line(const RepeatLimiter::LeftOut& left_out) {
    return fmt::format("Left out {} more lines like: {}", left_out.count, left_out.example);
}

Result<std::shared_ptr<spdlog::sinks::sink>> open_log_file(const std::string& path,
                                                           unsigned create_mode) {
    const auto failed = [&path](std::string why) {
        return Error{std::move(why)}.context("Failed to open the log file " + path);
    };
    // A link planted at the path must not send our lines (or the truncation) to a file of the
    // planter's choosing, and a file another user made would let that user read the log: so no
    // link at the last component, no file of someone else, and nothing is truncated before every
    // check. Non-blocking, so that a FIFO there fails the open (no reader) instead of holding
    // the start-up on a blank terminal.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
               static_cast<mode_t>(create_mode));
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) {
            return failed("it is a symbolic link");
        }
        if (error == ENXIO) {
            return failed("it is not a regular file");  // a FIFO nobody reads, or a socket
        }
        return failed(std::system_category().message(error));
    }

    struct Closer {
        int fd;

        ~Closer() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } closer{fd};

    struct stat st {};

    if (::fstat(fd, &st) != 0) {
        return failed(std::system_category().message(errno));
    }
    // The null device stays usable: the usual way to keep no log, and nothing to overwrite.
    const bool is_null_device =
        S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
    if (!is_null_device) {
        if (!S_ISREG(st.st_mode)) {
            return failed("it is not a regular file");
        }
        if (st.st_uid != ::geteuid()) {
            return failed("it belongs to another user");
        }
        if (st.st_nlink > 1) {
            return failed(fmt::format("it has {} hard links, so another name shares its content",
                                      st.st_nlink));
        }
        if (::ftruncate(fd, 0) != 0) {
            return failed(std::system_category().message(errno));
        }
    }
    // Writes wait for room as usual; O_NONBLOCK was for the open only.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failed(std::system_category().message(errno));
    }
    closer.fd = -1;
    return std::shared_ptr<spdlog::sinks::sink>{std::make_shared<FileLineSink>(fd)};
}

Result<std::filesystem::path> default_log_path() {
    const auto absolute = [](const char* text) -> std::optional<std::filesystem::path> {
        if (text == nullptr || text[0] != '/') {
            return std::nullopt;
        }
        return std::filesystem::path{text};
    };
    const auto in_state = [](const std::filesystem::path& state) {
        return state / "vantrel" / "bookglass-tui.log";
    };
    if (const auto state = absolute(std::getenv("XDG_STATE_HOME"))) {
        return in_state(*state);
    }
    auto home = absolute(std::getenv("HOME"));
    if (!home) {
        // No usable HOME (a service, a stripped environment): the user database knows it.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0
            && found != nullptr) {
            home = absolute(found->pw_dir);
        }
    }
    if (!home) {
        return Error{
            "No folder for the log file: neither XDG_STATE_HOME nor HOME is an absolute path "
            "and the user database gives no home folder (use --log-file)"};
    }
    return in_state(*home / ".local" / "state");
}

Result<std::shared_ptr<spdlog::sinks::sink>> open_default_log_file() {
    auto path = default_log_path();
    if (!path) {
        return std::move(path).error();
    }
    // Each missing folder is made private to this user; folders already there are left as the
    // user has them.
    std::filesystem::path folder;
    for (const auto& part : path->parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) == 0) {
            ::chmod(folder.c_str(), 0700);  // the umask may have taken bits away
        } else if (errno != EEXIST) {
            return Error::from(std::error_code{errno, std::system_category()})
                .context("Failed to create the log folder " + folder.string());
        }
    }
    return open_log_file(path->string(), 0600);
}

}  // namespace bookglass::logging
