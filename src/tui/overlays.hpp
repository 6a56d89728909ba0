// The boxes drawn over the main screen, one per mode: splash, help, settings form and symbol
// prompt. Each is centred on the screen, clears what lies under it and cuts what does not fit.
// They only draw; editing the form and the prompt is key handling. UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "tui/buffer.hpp"
#include "tui/keys.hpp"

namespace bookglass::tui {

inline constexpr int splash_width = 44;
inline constexpr int splash_height = 21;
inline constexpr int help_width = 36;
inline constexpr int help_height = 23;
inline constexpr int settings_width = 64;
inline constexpr int settings_height = 17;
inline constexpr int prompt_width = 34;
inline constexpr int prompt_height = 3;

void render_splash(Rect screen, std::string_view version, Buffer& buf);

void render_help(Rect screen, Buffer& buf);

// One asterisk per character of `secret`.
std::string asterisks(std::string_view secret);

// `url` with the value of every api_key parameter and the password of its user information
// replaced by asterisks; the rest as it is.
std::string url_with_secrets_masked(std::string_view url);

// The API key is drawn as one asterisk per character, never in clear, and so is a key or a
// password written into a URL field.
void render_settings(const SettingsMode& form, Rect screen, Buffer& buf);

void render_symbol_input(std::string_view text, Rect screen, Buffer& buf);

// The overlay of `mode`, if it has one (Normal has none).
void render_overlay(const Mode& mode, Rect screen, std::string_view version, Buffer& buf);

}  // namespace bookglass::tui
