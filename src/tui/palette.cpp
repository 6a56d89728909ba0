#include "tui/palette.hpp"

namespace bookglass::tui {

namespace {

const Palette* active = &dark_palette;
Theme active_theme = Theme::Dark;
int active_colors = 256;

// Dark background: from a dim shade to a bright one of the side's hue.
constexpr std::uint8_t dark_bid_256[] = {22, 28, 34, 40, 46, 83, 120, 157};
constexpr std::uint8_t dark_ask_256[] = {52, 88, 124, 160, 196, 203, 210, 217};
constexpr std::uint8_t dark_bid_16[] = {4, 6, 2, 10};
constexpr std::uint8_t dark_ask_16[] = {5, 1, 9, 11};
// Light background: from a pale tint to a deep one.
constexpr std::uint8_t light_bid_256[] = {195, 153, 117, 81, 39, 33, 26, 19};
constexpr std::uint8_t light_ask_256[] = {224, 217, 210, 203, 197, 160, 124, 88};
constexpr std::uint8_t light_bid_16[] = {14, 12, 6, 4};
constexpr std::uint8_t light_ask_16[] = {13, 9, 5, 1};

}  // namespace

std::optional<Theme> parse_theme(std::string_view word) {
    if (word == "dark") {
        return Theme::Dark;
    }
    if (word == "light") {
        return Theme::Light;
    }
    if (word == "mono") {
        return Theme::Mono;
    }
    return std::nullopt;
}

std::string_view theme_name(Theme theme) {
    switch (theme) {
        case Theme::Light:
            return "light";
        case Theme::Mono:
            return "mono";
        case Theme::Dark:
            break;
    }
    return "dark";
}

const Palette& palette_of(Theme theme) {
    switch (theme) {
        case Theme::Light:
            return light_palette;
        case Theme::Mono:
            return mono_palette;
        case Theme::Dark:
            break;
    }
    return dark_palette;
}

const Palette& role() {
    return *active;
}

void use_theme(Theme theme) {
    active = &palette_of(theme);
    active_theme = theme;
}

HeatRamp heat_ramp(Theme theme, int colors) {
    if (theme == Theme::Mono || colors < 16) {
        return {};
    }
    const bool is_light = theme == Theme::Light;
    if (colors >= 256) {
        return is_light ? HeatRamp{light_bid_256, light_ask_256}
                        : HeatRamp{dark_bid_256, dark_ask_256};
    }
    return is_light ? HeatRamp{light_bid_16, light_ask_16} : HeatRamp{dark_bid_16, dark_ask_16};
}

std::int16_t palette_entry(Color color) {
    switch (color) {
        case Color::Black:
            return 0;
        case Color::Red:
            return 1;
        case Color::Green:
            return 2;
        case Color::Yellow:
            return 3;
        case Color::Blue:
            return 4;
        case Color::Magenta:
            return 5;
        case Color::Cyan:
            return 6;
        case Color::Gray:
            return 7;
        case Color::DarkGray:
            return 8;
        case Color::White:
            return 15;
        case Color::Default:
            break;
    }
    return no_entry;
}

HeatRamp heat() {
    return heat_ramp(active_theme, active_colors);
}

void use_colors(int colors) {
    active_colors = colors;
}

}  // namespace bookglass::tui
