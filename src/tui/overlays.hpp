// The boxes drawn over the main screen, one per mode: splash, help, settings form and symbol
// prompt. Each is centred on the screen, clears what lies under it and cuts what does not fit.
// They only draw; editing the form and the prompt is key handling. UI thread only.
#pragma once

#include <string_view>

#include "tui/buffer.hpp"
#include "tui/keys.hpp"

namespace bookglass::tui {

inline constexpr int splash_width = 44;
inline constexpr int splash_height = 21;
inline constexpr int help_width = 36;
inline constexpr int help_height = 17;
inline constexpr int settings_width = 64;
inline constexpr int settings_height = 17;
inline constexpr int prompt_width = 34;
inline constexpr int prompt_height = 3;

void render_splash(Rect screen, std::string_view version, Buffer& buf);

void render_help(Rect screen, Buffer& buf);

// The API key is drawn as one asterisk per character, never in clear.
void render_settings(const SettingsMode& form, Rect screen, Buffer& buf);

void render_symbol_input(std::string_view text, Rect screen, Buffer& buf);

// The overlay of `mode`, if it has one (Normal has none).
void render_overlay(const Mode& mode, Rect screen, std::string_view version, Buffer& buf);

}  // namespace bookglass::tui
