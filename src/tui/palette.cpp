#include "tui/palette.hpp"

namespace bookglass::tui {

namespace {

const Palette* active = &dark_palette;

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
}

}  // namespace bookglass::tui
