// The run's configuration: the command line (`Args`), the saved settings file that the settings
// form writes (`SavedSettings`) and the rule that merges one into the other. Knows nothing of
// logging or transports; callable from any thread, though only the main thread does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "tui/palette.hpp"

namespace bookglass {

namespace tui {
struct SettingsEdit;
}  // namespace tui

// The relay every default address points at. One constant so that a private build can aim the
// defaults elsewhere by changing a single line.
inline constexpr std::string_view relay_host = "relay.vantrel.example";

std::string default_remote_url();
std::string default_quic_url();

// The parsed command line. Optional fields stay empty when the option was not given.
struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;  // price rows per side on the ladder at start
    bool luld_enabled = false;
    bool chart = false;
    bool changes = false;  // the ladder's change column; no option, kept across runs by `d`
    bool map = false;      // the depth map in the chart panel; no option, kept across runs by `m`
    std::string remote = default_remote_url();
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = default_quic_url();
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::optional<std::string> log_file;  // not set: the per-user default (logging.hpp)
    std::optional<std::string> theme;     // "dark", "light" or "mono"; not set: see theme_for
    // --record: every message the feeds receive goes there.
    std::optional<std::string> record_file;
    std::optional<std::string> replay;  // a recording to show instead of a live feed
    double speed = 1.0;                 // the replay's pace: a multiple of the recorded one
    // While replaying (no option): the recorded "HH:MM:SS" of the message replayed last.
    std::function<std::string()> replay_clock;
};

// What parse_args gives back: the options, or the exit status when the parser has already
// answered the user itself (help and version on `out` with 0, a usage error on `err` with 2).
using ParsedArgs = std::variant<Args, int>;

// Logs a warning that load() handed back.
void log_settings_warning(const std::string& warning);

// The environment variable that gives the API key when --api-key is not given (the saved file,
// merged later, wins over both).
inline constexpr const char* api_key_env = "BOOKGLASS_API_KEY";

ParsedArgs parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The transport the run loop dispatches on: "direct" when the flag is set, else the protocol word.
std::string transport_word(const Args& args);

// The colours: the theme given (by option or saved, checked by check_options), else mono when
// `no_color` (the NO_COLOR variable) is set and not empty, as terminal programs agree, else dark.
tui::Theme theme_for(const Args& args, const char* no_color);

// The persisted subset of the options; every field may be not set, which differs from any value.
// Each field has its row in the table of saved keys (config.cpp), which gives its JSON name and
// type, the Args field it replaces and the settings-form field that edits it.
struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;
    std::optional<std::string> protocol;
    std::optional<std::string> remote;
    std::optional<std::string> quic_url;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;
    std::optional<std::string> theme;

    // $XDG_CONFIG_HOME/vantrel/bookglass-tui.json when XDG_CONFIG_HOME is an absolute path, else
    // $HOME/.config/vantrel/bookglass-tui.json; but a file only at the second place (where earlier
    // versions kept it) wins, so it is read and saved where it is. Nothing when neither variable
    // gives a folder (unset, empty or not UTF-8). Decided at each call, by what is on disk then.
    static std::optional<std::filesystem::path> config_path();

    // Never fails: a missing, unreadable or invalid file gives the default (nothing set). A file
    // that is there but cannot be read as one is reported in a WARN line; with `warning`, its text
    // goes there instead, for a caller whose log is not open yet to log with log_settings_warning.
    static SavedSettings load(std::optional<std::string>* warning = nullptr);

    // Writes all ten keys (null for fields not set) with the parent folders created first.
    // Without a path it writes nothing and succeeds.
    Result<void> save() const;

    // Each field that is set replaces the Args value, whatever its origin; a saved protocol also
    // decides the direct flag.
    void apply_to(Args& args) const;

    bool operator==(const SavedSettings&) const = default;
};

// The document `save` writes, and the strict reading `load` applies (nothing on any fault).
std::string to_settings_json(const SavedSettings& settings);
std::optional<SavedSettings> parse_settings_json(std::string_view text);

// What the settings form does on Enter once the port is valid: re-read the file, replace the six
// form fields (trimmed; an empty text becomes not set) and write it back. A failed write is
// only logged; the form never shows it.
void save_settings_edit(const tui::SettingsEdit& form);

}  // namespace bookglass
