#include "tui/keys.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <variant>

#include "tui/buffer.hpp"

namespace bookglass::tui {

namespace {

// Keys decoded from a terminal never carry control characters, but a Key can be built anywhere:
// text fields accept only what can be shown.
bool is_text_char(char32_t ch) {
    return ch >= 0x20 && ch != 0x7F && !(ch >= 0x80 && ch < 0xA0) && ch <= 0x10FFFF
           && !(ch >= 0xD800 && ch <= 0xDFFF);
}

// Removes the last whole character (all bytes of its UTF-8 sequence).
void pop_char(std::string& text) {
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((byte & 0xC0) != 0x80) {
            return;
        }
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim_upper(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out{text};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// `m`: the chart panel between the price chart and the depth map; with the panel off, it
// opens on the map.
void show_depth_map(const MarketCells& cells) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (!cells.chart_enabled_flag->load(relaxed)) {
        cells.chart_enabled_flag->store(true, relaxed);
        cells.map_enabled_flag->store(true, relaxed);
        return;
    }
    cells.map_enabled_flag->store(!cells.map_enabled_flag->load(relaxed), relaxed);
}

void toggle(std::atomic<bool>& flag) {
    flag.store(!flag.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Keys 1 to 5: the depths a trader switches between most, the last one as deep as allowed.
constexpr std::size_t depth_presets[] = {5, 10, 20, 50};

void set_depth_preset(std::size_t preset, TuiState& state) {
    const std::size_t depth = preset < std::size(depth_presets)
                                  ? std::min(depth_presets[preset], state.max_depth)
                                  : state.max_depth;
    state.cells.display_depth->store(depth, std::memory_order_relaxed);
}

// The keys that shape the ladder: its depth and the cursor. False for any other key.
bool handle_ladder_key(char32_t ch, TuiState& state) {
    auto& depth = *state.cells.display_depth;
    const std::size_t current = depth.load(std::memory_order_relaxed);
    switch (ch) {
        case U'+':
        case U'=':
            if (current < state.max_depth) {
                depth.store(current + 1, std::memory_order_relaxed);
            }
            return true;
        case U'-':
            if (current >= 2) {
                depth.store(current - 1, std::memory_order_relaxed);
            }
            return true;
        case U'1':
        case U'2':
        case U'3':
        case U'4':
        case U'5':
            set_depth_preset(ch - U'1', state);
            return true;
        case U'j':
            state.cursor.move_out();
            return true;
        case U'k':
            state.cursor.move_in();
            return true;
        case U'0':
            state.cursor.hide();
            return true;
        default:
            return false;
    }
}

std::optional<TuiAction> handle_normal(Mode& mode, const Key& key, TuiState& state) {
    switch (key.code.kind) {
        case KeyKind::Esc:
            mode = open_settings(state);
            return std::nullopt;
        case KeyKind::Down:
            state.cursor.move_out();
            return std::nullopt;
        case KeyKind::Up:
            state.cursor.move_in();
            return std::nullopt;
        default:
            break;
    }
    if (key.code.kind != KeyKind::Char || handle_ladder_key(key.code.ch, state)) {
        return std::nullopt;
    }
    const bool has_control = (key.modifiers & Control) != 0;
    switch (key.code.ch) {
        case U'/':
        case U's':
            mode = SymbolInputMode{};
            break;
        case U'?':
        case U'h':
            mode = HelpMode{};
            break;
        case U'c':
            // Ctrl+C is the terminal's interrupt key, and raw mode delivers it here: quit. With
            // any further modifier it is some other shortcut and does nothing.
            if (key.modifiers == Control) {
                return TuiAction{TuiAction::Kind::Quit, {}};
            }
            if (!has_control) {
                toggle(*state.cells.chart_enabled_flag);
            }
            break;
        case U'l':
            toggle(*state.cells.luld_enabled_flag);
            break;
        case U'd':
            if (!has_control) {
                toggle(*state.cells.changes_enabled_flag);
            }
            break;
        case U'm':
            if (!has_control) {
                show_depth_map(state.cells);
            }
            break;
        case U'[':
            state.map_bucket -= state.map_bucket > 0 ? 1 : 0;
            break;
        case U']':
            state.map_bucket = std::min(state.map_bucket + 1, bucket_samples.size() - 1);
            break;
        case U'o':
            mode = open_settings(state);
            break;
        case U'r':
            if (!has_control && state.request_resync) {
                state.request_resync();
            }
            break;
        case U'q':
            if (!has_control) {
                return TuiAction{TuiAction::Kind::Quit, {}};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

void LadderCursor::move_out() {
    if (!row) {
        row = 0;
    } else if (*row + 1 < rows_shown) {
        ++*row;
    }
}

void LadderCursor::move_in() {
    if (!row) {
        row = 0;
    } else if (*row > 0) {
        --*row;
    }
}

void LadderCursor::fit(std::size_t rows) {
    rows_shown = rows;
    if (row && rows > 0 && *row >= rows) {
        row = rows - 1;
    }
}

namespace {

std::optional<TuiAction> handle_symbol_input(Mode& mode, const Key& key) {
    std::string& text = std::get<SymbolInputMode>(mode).text;
    switch (key.code.kind) {
        case KeyKind::Char:
            // A Control chord is a command, never text (Ctrl+A, Ctrl+U would otherwise type);
            // a character no symbol holds is not typed at all.
            if (is_symbol_char(key.code.ch) && (key.modifiers & Control) == 0
                && text.size() < symbol_max_bytes) {
                const char32_t ch = key.code.ch;
                append_utf8(text, ch >= U'a' && ch <= U'z' ? ch - U'a' + U'A' : ch);
            }
            break;
        case KeyKind::Backspace:
            pop_char(text);
            break;
        case KeyKind::Enter: {
            std::string symbol = trim_upper(text);
            if (!symbol.empty()) {
                return TuiAction{TuiAction::Kind::SwitchSymbol, std::move(symbol)};
            }
            mode = NormalMode{};
            break;
        }
        case KeyKind::Esc:
            mode = NormalMode{};
            break;
        default:
            break;
    }
    return std::nullopt;
}

// A form text into the SettingsEdit member it saves to: texts as typed, numbers only if valid.
bool read_field(const std::string& text, std::string& out) {
    out = text;
    return true;
}

bool read_field(const std::string& text, std::uint16_t& out) {
    const auto port = parse_port(text);
    if (port) {
        out = *port;
    }
    return port.has_value();
}

std::string field_text(const std::string& value) {
    return value;
}

std::string field_text(std::uint16_t value) {
    return std::to_string(value);
}

std::optional<TuiAction> handle_settings(Mode& mode, const Key& key, TuiState& state) {
    auto& form = std::get<SettingsMode>(mode);
    std::string& field = form.fields[form.selected_field];
    switch (key.code.kind) {
        case KeyKind::Tab:
            form.selected_field = (form.selected_field + 1) % settings_field_count;
            break;
        case KeyKind::BackTab:
            form.selected_field =
                (form.selected_field + settings_field_count - 1) % settings_field_count;
            break;
        case KeyKind::Char:
            if (is_text_char(key.code.ch) && (key.modifiers & Control) == 0
                && field.size() < field_max_bytes) {
                append_utf8(field, key.code.ch);
            }
            break;
        case KeyKind::Backspace:
            pop_char(field);
            break;
        case KeyKind::Esc:
            mode = NormalMode{};
            break;
        case KeyKind::Enter: {
            // An invalid port keeps the form open with its edits; the user sees the field and
            // fixes it, so no message is needed.
            SettingsEdit edit;
            for (std::size_t i = 0; i < settings_field_count; ++i) {
                const bool is_valid = std::visit(
                    [&](auto member) { return read_field(form.fields[i], edit.*member); },
                    settings_form[i].saves_to);
                if (!is_valid) {
                    return std::nullopt;
                }
            }
            if (state.save_settings) {
                state.save_settings(edit);
            }
            return TuiAction{TuiAction::Kind::ReloadSettings, {}};
        }
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

SettingsMode open_settings(const TuiState& state) {
    SettingsMode form;
    for (std::size_t i = 0; i < settings_field_count; ++i) {
        form.fields[i] = std::visit([&](auto member) { return field_text(state.*member); },
                                    settings_form[i].opens_with);
    }
    return form;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Leading zeros are fine ("04001"); from_chars reports values past 65535 as out of range.
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

bool is_suspend_key(const Key& key) {
    return key.code.kind == KeyKind::Char && key.code.ch == U'z' && key.modifiers == Control;
}

std::optional<TuiAction> handle_key(Mode& mode, const Key& key, TuiState& state) {
    // Ctrl+C is the terminal's interrupt key, which raw mode delivers as a key: it quits from
    // every screen, prompt and form alike, as the interrupt would have.
    if (key.code.kind == KeyKind::Char && key.code.ch == U'c' && key.modifiers == Control) {
        return TuiAction{TuiAction::Kind::Quit, {}};
    }
    if (std::holds_alternative<SplashMode>(mode) || std::holds_alternative<HelpMode>(mode)) {
        mode = NormalMode{};
        return std::nullopt;
    }
    if (std::holds_alternative<NormalMode>(mode)) {
        return handle_normal(mode, key, state);
    }
    if (std::holds_alternative<SymbolInputMode>(mode)) {
        return handle_symbol_input(mode, key);
    }
    return handle_settings(mode, key, state);
}

}  // namespace bookglass::tui
