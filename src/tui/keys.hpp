// Keys and modes: which overlay is open and what a key does in it. A pure function of (mode, key,
// state) apart from the settings hook it calls on a successful save; the UI loop acts on the
// returned TuiAction. Called on the UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/symbol.hpp"
#include "tui/tui.hpp"

namespace bookglass::tui {

enum class KeyKind : std::uint8_t { Char, Enter, Esc, Tab, BackTab, Backspace, Up, Down, Other };

struct KeyCode {
    KeyKind kind = KeyKind::Other;
    char32_t ch = 0;  // Char only: the character, lower case for Ctrl+letters

    friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Bit set of modifiers.
enum Modifier : std::uint8_t { NoModifier = 0, Shift = 1, Control = 2, Alt = 4 };

struct Key {
    KeyCode code;
    std::uint8_t modifiers = NoModifier;

    static Key character(char32_t ch, std::uint8_t modifiers = NoModifier) {
        return Key{KeyCode{KeyKind::Char, ch}, modifiers};
    }

    static Key special(KeyKind kind, std::uint8_t modifiers = NoModifier) {
        return Key{KeyCode{kind, 0}, modifiers};
    }

    friend bool operator==(const Key&, const Key&) = default;
};

// The prompt takes no more once this long; every character it takes is one byte.
inline constexpr std::size_t symbol_max_bytes = symbol_max_chars;
// A settings field takes no more once this long: room for any relay URL with an embedded key.
inline constexpr std::size_t field_max_bytes = 1024;

// Form order of the settings fields.
enum SettingsField : std::size_t { Protocol, RemoteUrl, QuicUrl, IbkrHost, IbkrPort, ApiKey };

inline constexpr std::size_t settings_field_count = 6;

// One field of the settings form: its label as the form shows it (13 columns), the TuiState value
// the form opens with, the SettingsEdit member that Enter fills, and how the form lays it out. A
// number is edited as text and must parse back (the port: see parse_port) before Enter saves.
struct SettingsFormField {
    std::string_view label;
    std::variant<std::string TuiState::*, std::uint16_t TuiState::*> opens_with;
    std::variant<std::string SettingsEdit::*, std::uint16_t SettingsEdit::*> saves_to;
    bool is_masked = false;       // shown as one asterisk per character, never in clear
    bool is_url = false;          // a key or password written into the URL is masked likewise
    bool has_gap_before = false;  // a blank line separates it from the field above
    std::string_view hint;        // shown after the text, when not empty
};

// The fields in SettingsField order: opening, editing, saving and drawing the form all walk it.
inline constexpr SettingsFormField settings_form[] = {
    {.label = "  Protocol   ",
     .opens_with = &TuiState::protocol,
     .saves_to = &SettingsEdit::protocol,
     .hint = "  (ws/quic/direct)"},
    {.label = "  Remote URL ",
     .opens_with = &TuiState::remote,
     .saves_to = &SettingsEdit::remote,
     .is_url = true},
    {.label = "  QUIC URL   ",
     .opens_with = &TuiState::quic_url,
     .saves_to = &SettingsEdit::quic_url,
     .is_url = true},
    {.label = "  IBKR Host  ",
     .opens_with = &TuiState::host,
     .saves_to = &SettingsEdit::host,
     .has_gap_before = true},
    {.label = "  IBKR Port  ", .opens_with = &TuiState::port, .saves_to = &SettingsEdit::port},
    {.label = "  API Key    ",
     .opens_with = &TuiState::api_key,
     .saves_to = &SettingsEdit::api_key,
     .is_masked = true,
     .has_gap_before = true},
};

static_assert(std::size(settings_form) == settings_field_count);

struct SplashMode {};

struct NormalMode {};

struct HelpMode {};

struct SymbolInputMode {
    std::string text;  // typed so far, a to z already upper case
};

struct SettingsMode {
    std::array<std::string, settings_field_count> fields;
    std::size_t selected_field = 0;
};

// Which overlay is open; exactly one at a time. The main screen is drawn under every one.
using Mode = std::variant<SplashMode, NormalMode, HelpMode, SymbolInputMode, SettingsMode>;

// Ctrl+Z, the terminal's suspend key, which raw mode delivers as a key: from every screen,
// prompt and form it suspends the program (the UI loop does that, the mode stays as it is).
bool is_suspend_key(const Key& key);

// Applies one key to the mode (and to the depth, chart, LULD and change column cells in Normal).
// Returns the action that ends the UI loop, if the key asked for one.
std::optional<TuiAction> handle_key(Mode& mode, const Key& key, TuiState& state);

// The settings form as opened from `state`: its texts in form order, first field selected.
SettingsMode open_settings(const TuiState& state);

// A port typed into the form: not empty, an optional leading +, then only digits 0 to 9, at most
// 65535. Anything else (a sign alone, a minus, spaces) is refused.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace bookglass::tui
