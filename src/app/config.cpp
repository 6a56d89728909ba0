#include "app/config.hpp"

#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/symbol.hpp"
#include "tui/tui.hpp"
#include "version.hpp"

namespace bookglass {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("bookglass::config");
    return l;
}

// The parser's own integer conversion goes through strtoull with base 0, which would take
// "010" as eight, "0x10" as sixteen and "-1" as 2^64-1 for an unsigned field. Accept plain
// decimal only, in the field's range.
template <typename T>
CLI::Validator decimal_in_range() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            T value{};
            const char* first = text.data();
            const char* last = text.data() + text.size();
            const auto [end, ec] = std::from_chars(first, last, value);
            if (ec == std::errc::result_out_of_range) {
                return "Value " + text + " is out of range";
            }
            if (ec != std::errc{} || end != last || text.empty()) {
                return "Value " + text + " is not a decimal integer";
            }
            return {};
        },
        "");
}

// "error: ..." and the usage line on standard error: enough to see what went wrong without
// scrolling past the whole option list.
std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
    return "error: " + std::string{e.what()} + "\n\nUsage: " + app->get_name()
           + " [OPTIONS] [SYMBOL]\n\nFor more information, try '--help'.\n";
}

std::string trim_whitespace(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string{text};
}

std::optional<std::string> absent_when_empty(std::string_view text) {
    auto trimmed = trim_whitespace(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// One row of the saved keys: the JSON name, the SavedSettings field that holds the value, the
// Args field it replaces when set, and the settings-form field that edits it (nullptr for keys the
// form does not show). The JSON type follows from the field: a string, or an unsigned integer
// within the range of the field's type.
template <typename Value, typename Option, typename FormMember = std::nullptr_t>
struct SettingsKey {
    std::string_view name;
    std::optional<Value> SavedSettings::*saved;
    Option Args::*option;
    FormMember form = nullptr;
};

// The ten saved keys, in the order the file lists them. Reading, writing, merging into Args and
// saving the settings form all walk this table: a new key is one more row (and its field).
constexpr std::tuple settings_keys{
    SettingsKey{"host", &SavedSettings::host, &Args::host, &tui::SettingsEdit::host},
    SettingsKey{"port", &SavedSettings::port, &Args::port, &tui::SettingsEdit::port},
    SettingsKey{"api_key", &SavedSettings::api_key, &Args::api_key, &tui::SettingsEdit::api_key},
    SettingsKey{"protocol", &SavedSettings::protocol, &Args::protocol,
                &tui::SettingsEdit::protocol},
    SettingsKey{"remote", &SavedSettings::remote, &Args::remote, &tui::SettingsEdit::remote},
    SettingsKey{"quic_url", &SavedSettings::quic_url, &Args::quic_url,
                &tui::SettingsEdit::quic_url},
    SettingsKey{"depth", &SavedSettings::depth, &Args::depth},
    SettingsKey{"tunnel_quic_url", &SavedSettings::tunnel_quic_url, &Args::tunnel_quic_url},
    SettingsKey{"tunnel_ibkr_host", &SavedSettings::tunnel_ibkr_host, &Args::tunnel_ibkr_host},
    SettingsKey{"theme", &SavedSettings::theme, &Args::theme},
};

constexpr std::size_t settings_key_count = std::tuple_size_v<decltype(settings_keys)>;

// Calls visit(row, index) for every row, in file order.
template <typename Visit>
constexpr void for_each_key(Visit&& visit) {
    std::size_t index = 0;
    std::apply([&](const auto&... key) { (visit(key, index++), ...); }, settings_keys);
}

std::optional<std::size_t> key_index(std::string_view name) {
    std::optional<std::size_t> found;
    for_each_key([&](const auto& key, std::size_t index) {
        if (key.name == name) {
            found = index;
        }
    });
    return found;
}

// Reads the settings document event by event, so that a key given twice (which a DOM parse
// would silently collapse to its last value) makes the whole document invalid. Any `false`
// returned here stops the parse and the document is rejected.
class SettingsReader {
public:
    using json = nlohmann::json;

    const SavedSettings& result() const { return out_; }

    bool null() { return value(Value{Kind::Null}); }

    bool boolean(bool /*v*/) { return value(Value{Kind::Other}); }

    // The parser reports only negative integers here; non-negative ones arrive as unsigned.
    bool number_integer(json::number_integer_t v) {
        if (v >= 0) {
            return number_unsigned(static_cast<json::number_unsigned_t>(v));
        }
        return value(Value{Kind::Other});
    }

    bool number_unsigned(json::number_unsigned_t v) { return value(Value{Kind::Unsigned, v}); }

    // Floats include integers too large for 64 bits, so a depth of 2^64 lands here and fails.
    bool number_float(json::number_float_t /*v*/, const json::string_t& /*text*/) {
        return value(Value{Kind::Other});
    }

    bool string(json::string_t& v) { return value(Value{Kind::Text, 0, &v}); }

    bool binary(json::binary_t& /*v*/) { return false; }

    bool start_object(std::size_t /*size*/) {
        if (!open_.empty() && !value(Value{Kind::Other})) {
            return false;
        }
        open_.push_back(Container{true, {}});
        return true;
    }

    bool key(json::string_t& name) {
        if (!open_.back().keys.insert(name).second) {
            return false;
        }
        target_ = open_.size() == 1 ? key_index(name) : std::nullopt;
        return true;
    }

    bool end_object() {
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t /*size*/) {
        if (!value(Value{Kind::Other})) {
            return false;
        }
        open_.push_back(Container{false, {}});
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t /*position*/,
                     const std::string& /*token*/,
                     const nlohmann::detail::exception& /*ex*/) {
        return false;
    }

private:
    enum class Kind { Null, Unsigned, Text, Other };

    struct Value {
        Kind kind;
        std::uint64_t number = 0;
        std::string* text = nullptr;
    };

    struct Container {
        bool is_object;
        std::set<std::string, std::less<>> keys;
    };

    // Every value event passes here, containers included. Values nested below the top-level
    // object belong to keys the record does not name and are skipped whatever they hold.
    bool value(const Value& v) {
        if (open_.empty()) {
            return false;  // the document itself must be an object
        }
        if (open_.size() > 1 || !open_.back().is_object) {
            return true;
        }
        const auto target = std::exchange(target_, std::nullopt);
        if (!target || v.kind == Kind::Null) {
            return true;
        }
        bool is_valid = false;
        for_each_key([&](const auto& key, std::size_t index) {
            if (index == *target) {
                is_valid = store(out_.*key.saved, v);
            }
        });
        return is_valid;
    }

    static bool store(std::optional<std::string>& field, const Value& v) {
        if (v.kind != Kind::Text) {
            return false;
        }
        field = std::move(*v.text);
        return true;
    }

    template <std::unsigned_integral T>
    static bool store(std::optional<T>& field, const Value& v) {
        if (v.kind != Kind::Unsigned || v.number > std::numeric_limits<T>::max()) {
            return false;
        }
        field = static_cast<T>(v.number);
        return true;
    }

    SavedSettings out_;
    std::vector<Container> open_;        // the containers the parse is inside, outermost first
    std::optional<std::size_t> target_;  // the row of the key whose value comes next
};

void write_member(std::string& doc,
                  std::string_view key,
                  const std::string& value_text,
                  bool last) {
    doc += "  \"";
    doc += key;
    doc += "\": ";
    doc += value_text;
    doc += last ? "\n" : ",\n";
}

std::string json_value(const std::optional<std::string>& v) {
    if (!v) {
        return "null";
    }
    // Text typed into the form may hold invalid UTF-8; write U+FFFD instead of failing the save.
    return nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <std::unsigned_integral T>
std::string json_value(const std::optional<T>& v) {
    return v ? std::to_string(*v) : std::string{"null"};
}

// What the form hands over for a key: a text, stored trimmed and as not set when blank; or the
// port, already validated by the form.
std::optional<std::string> saved_from_form(const std::string& text) {
    return absent_when_empty(text);
}

std::optional<std::uint16_t> saved_from_form(std::uint16_t port) {
    return port;
}

Result<void> write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::from(std::error_code{errno, std::system_category()});
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::string default_remote_url() {
    return "wss://" + std::string{relay_host} + "/api/ws/l2";
}

std::string default_quic_url() {
    return "quic://" + std::string{relay_host} + ":4433";
}

namespace {

// A value with no default: read into `value`, and kept only when the option was given.
template <typename T>
struct Unset {
    T value{};
    CLI::Option* option = nullptr;

    void keep_in(std::optional<T>& into) const {
        if (option->count() > 0) {
            into = value;
        }
    }
};

// What the command line reads: the options with defaults straight into Args, the others first
// into their Unset.
struct CommandLine {
    Args args;
    Unset<std::string> symbol, host, api_key, tunnel_ibkr_host, log_file, theme, replay;
    Unset<std::uint16_t> port;
};

void add_symbol_option(CLI::App& app, CommandLine& line) {
    line.symbol.option =
        app.add_option("SYMBOL", line.symbol.value,
                       "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
            ->type_name("")
            // The text itself is not repeated: it may hold escape bytes meant for the terminal.
            ->check(CLI::Validator(
                [](const std::string& text) {
                    // Blanks around it are trimmed later, and none at all is "required", said
                    // by the program itself.
                    const auto trimmed = trim_whitespace(text);
                    return trimmed.empty() || is_valid_symbol(trimmed)
                               ? std::string{}
                               : std::string{
                                   "must be letters, digits, '.', '-' or '/', at most "
                                   "10 characters"};
                },
                "", "symbol"));
}

void add_ibkr_options(CLI::App& app, CommandLine& line) {
    line.host.option = app.add_option("--host", line.host.value,
                                      "IBKR host (only needed for direct/quic-tunnel modes)")
                           ->type_name("HOST");
    line.port.option = app.add_option("--port", line.port.value,
                                      "IBKR port (only needed for direct/quic-tunnel modes)")
                           ->type_name("PORT")
                           ->check(decimal_in_range<std::uint16_t>());
    app.add_option("--client-id", line.args.client_id, "IBKR client ID")
        ->type_name("CLIENT_ID")
        ->check(decimal_in_range<std::int32_t>());
    app.add_option("--ibkr-rows", line.args.ibkr_rows, "Number of depth rows to request from IBKR")
        ->type_name("IBKR_ROWS")
        ->check(decimal_in_range<std::int32_t>());
}

void add_display_options(CLI::App& app, Args& args) {
    app.add_option("--depth", args.depth,
                   "Initial display depth (runtime-adjustable with +/- keys)")
        ->type_name("DEPTH")
        ->check(decimal_in_range<std::uint64_t>());
    app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")
        ->disable_flag_override();
    app.add_flag("--chart", args.chart, "Enable price chart on startup")->disable_flag_override();
}

void add_transport_options(CLI::App& app, CommandLine& line) {
    auto& args = line.args;
    app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
        ->type_name("REMOTE");
    line.api_key.option =
        app.add_option("--api-key", line.api_key.value,
                       "API key for vantrel-api WebSocket endpoints (LULD and remote L2) Can also "
                       "embed in the URL as ?api_key=<key>")
            ->type_name("API_KEY");
    app.add_flag("--direct", args.direct,
                 "Connect directly to IBKR TWS/Gateway instead of via the vantrel-api relay. Use "
                 "this when the relay is unavailable")
        ->disable_flag_override();
    app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->type_name("QUIC_URL");
    app.add_option("--protocol", args.protocol,
                   "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                   "\"direct\" (IBKR)")
        ->type_name("PROTOCOL");
    app.add_option("--tunnel-quic-url", args.tunnel_quic_url,
                   "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol "
                   "quic-tunnel")
        ->type_name("TUNNEL_QUIC_URL");
    line.tunnel_ibkr_host.option =
        app.add_option("--tunnel-ibkr-host", line.tunnel_ibkr_host.value,
                       "Backend IBKR host for tunnel (e.g. ibkr-gateway:4001) — required for "
                       "--protocol quic-tunnel")
            ->type_name("TUNNEL_IBKR_HOST");
}

void add_logging_options(CLI::App& app, CommandLine& line) {
    app.add_option("--log-level", line.args.log_level,
                   "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL");
    line.log_file.option =
        app.add_option("--log-file", line.log_file.value, "Log file path")->type_name("LOG_FILE");
    app.add_option("--record", line.args.record_file,
                   "Record every message received, as received, to FILE")
        ->type_name("FILE");
}

void add_look_options(CLI::App& app, CommandLine& line) {
    line.theme.option = app.add_option("--theme", line.theme.value,
                                       "Colours: dark (the default), light or mono (no colour)")
                            ->type_name("THEME");
}

void add_replay_options(CLI::App& app, CommandLine& line) {
    line.replay.option =
        app.add_option("--replay", line.replay.value,
                       "Replay a recording (made with --record) through the transport it was "
                       "recorded on, from a simulator started on loopback")
            ->type_name("FILE");
    app.add_option("--speed", line.args.speed,
                   "Replay at this multiple of the recorded pace (0 = as fast as possible)")
        ->type_name("X")
        ->check(CLI::NonNegativeNumber)
        ->needs(line.replay.option);
}

// The help lists the options in the order they are added here.
void add_options(CLI::App& app, CommandLine& line) {
    add_symbol_option(app, line);
    add_ibkr_options(app, line);
    add_display_options(app, line.args);
    add_transport_options(app, line);
    add_logging_options(app, line);
    add_look_options(app, line);
    add_replay_options(app, line);
    // Added last so that they close the option list, after the program's own options.
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "bookglass " + std::string{version_text}, "Print version");
}

Args finish_args(const CommandLine& line) {
    Args args = line.args;
    line.symbol.keep_in(args.symbol);
    line.host.keep_in(args.host);
    line.port.keep_in(args.port);
    line.api_key.keep_in(args.api_key);
    if (!args.api_key) {
        if (const char* from_env = std::getenv(api_key_env); from_env && *from_env) {
            // Lets a key stay out of the process list; the option and the saved file still win.
            args.api_key = from_env;
        }
    }
    line.tunnel_ibkr_host.keep_in(args.tunnel_ibkr_host);
    line.log_file.keep_in(args.log_file);
    line.theme.keep_in(args.theme);
    line.replay.keep_in(args.replay);
    return args;
}

}  // namespace

ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Level II market depth viewer", "bookglass"};
    app.failure_message(usage_failure);
    CommandLine line;
    add_options(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, out, err);
        // The toolkit has its own status numbers per kind of mistake; the program promises
        // one status, 2, for every usage error.
        return status == 0 ? 0 : 2;
    }
    return finish_args(line);
}

std::string transport_word(const Args& args) {
    return args.direct ? std::string{"direct"} : args.protocol;
}

tui::Theme theme_for(const Args& args, const char* no_color) {
    if (args.theme) {
        if (const auto theme = tui::parse_theme(*args.theme)) {
            return *theme;
        }
    }
    if (no_color != nullptr && *no_color != '\0') {
        return tui::Theme::Mono;
    }
    return tui::Theme::Dark;
}

namespace {

// A folder named by the environment, as the settings path may use it: UTF-8, since the path is
// shown in messages, and not empty, which would put the file (and its API key) under the
// current directory.
std::optional<std::filesystem::path> folder_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text{value};
    if (text.empty() || !utf8::is_valid(text.begin(), text.end())) {
        return std::nullopt;
    }
    return std::filesystem::path{text};
}

std::filesystem::path settings_file_in(const std::filesystem::path& config_folder) {
    return config_folder / "vantrel" / "bookglass-tui.json";
}

bool something_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::optional<std::filesystem::path> SavedSettings::config_path() {
    std::optional<std::filesystem::path> in_home;
    if (const auto home = folder_from_env("HOME")) {
        in_home = settings_file_in(*home / ".config");
    }
    const auto config_home = folder_from_env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored, as the log's
    // XDG_STATE_HOME is.
    if (!config_home || !config_home->is_absolute()) {
        return in_home;
    }
    auto in_config_home = settings_file_in(*config_home);
    // Settings saved before the file followed XDG_CONFIG_HOME stay where they are, read and saved
    // there, until there is a file at the new place: no one loses them by setting the variable.
    if (in_home && !something_at(in_config_home) && something_at(*in_home)) {
        return in_home;
    }
    return in_config_home;
}

namespace {

// The whole file, if it is a readable regular file of a sane size. A missing file is the normal
// first run: an error with no message. Anything else odd (a folder, a device or a link to one,
// a FIFO, an unreadable or huge file) is an error saying what: it must never crash the program,
// block it, or grow its memory without end.
Result<std::string> read_settings_file(const std::filesystem::path& path) {
    constexpr std::size_t max_size = 1024 * 1024;
    // Non-blocking, so a FIFO in its place cannot hold the start-up up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Error{""};  // nothing there: no settings saved yet
        }
        return Error::from(std::error_code{errno, std::generic_category()});
    }

    struct Closer {
        int fd;

        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};

    if (::fstat(fd, &info) != 0) {
        return Error::from(std::error_code{errno, std::generic_category()});
    }
    if (!S_ISREG(info.st_mode)) {
        return Error{"not a regular file"};
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        return Error{"larger than 1 MB"};
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::from(std::error_code{errno, std::generic_category()});
        }
        if (n == 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_size) {
            return Error{"larger than 1 MB"};  // grew after the size was looked at
        }
    }
}

}  // namespace

void log_settings_warning(const std::string& warning) {
    logger()->warn("{}", warning);
}

SavedSettings SavedSettings::load(std::optional<std::string>* warning) {
    const auto path = config_path();
    if (!path) {
        return {};
    }
    auto text = read_settings_file(*path);
    if (!text) {
        if (!text.error().message().empty()) {
            auto line = fmt::format("Ignoring the settings file {}: {}", path->string(),
                                    text.error().one_line());
            if (warning) {
                *warning = std::move(line);
            } else {
                log_settings_warning(line);
            }
        }
        return {};
    }
    return parse_settings_json(*text).value_or(SavedSettings{});
}

std::optional<SavedSettings> parse_settings_json(std::string_view text) {
    // The parser skips a byte-order mark and trailing white space on its own; anything else
    // after the object fails the strict parse.
    SettingsReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) {
        return std::nullopt;
    }
    return reader.result();
}

std::string to_settings_json(const SavedSettings& s) {
    std::string doc = "{\n";
    for_each_key([&](const auto& key, std::size_t index) {
        write_member(doc, key.name, json_value(s.*key.saved), index + 1 == settings_key_count);
    });
    doc += "}";
    return doc;
}

Result<void> SavedSettings::save() const {
    const auto path = config_path();
    if (!path) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        return Error::from(ec).context("Failed to create the settings folder "
                                       + path->parent_path().string());
    }
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return Error::from(std::error_code{errno, std::system_category()})
            .context("Failed to open the settings file " + path->string());
    }

    // The file holds the API key in the clear. A file that existed before (made by hand, or
    // copied with looser bits) would keep its mode through O_TRUNC, so narrow it here too.
    struct stat st {};

    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
        ::fchmod(fd, 0600);
    }
    auto written = write_whole(fd, to_settings_json(*this));
    const int close_rc = ::close(fd);
    if (!written) {
        return std::move(written).error().context("Failed to write the settings file "
                                                  + path->string());
    }
    if (close_rc != 0) {
        return Error::from(std::error_code{errno, std::system_category()})
            .context("Failed to write the settings file " + path->string());
    }
    return {};
}

void SavedSettings::apply_to(Args& args) const {
    for_each_key([&](const auto& key, std::size_t /*index*/) {
        if (const auto& value = this->*key.saved) {
            args.*key.option = *value;
        }
    });
    // The transport is the protocol word unless the direct flag is set: a saved protocol must
    // decide both, or a file saying "quic" would lose to --direct.
    if (protocol) {
        args.direct = *protocol == "direct";
    }
}

void save_settings_edit(const tui::SettingsEdit& form) {
    auto settings = SavedSettings::load();
    for_each_key([&](const auto& key, std::size_t /*index*/) {
        if constexpr (std::is_member_object_pointer_v<decltype(key.form)>) {
            settings.*key.saved = saved_from_form(form.*key.form);
        }
    });
    if (auto saved = settings.save(); !saved) {
        std::string why = saved.error().message();
        for (const auto& cause : saved.error().causes()) {
            why += ": " + cause;
        }
        logger()->warn("Failed to save settings: {}", why);
    }
}

}  // namespace bookglass
