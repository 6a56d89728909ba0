/*
 * Checks that the colour themes stay readable and that choosing a theme switches the styles used
 * for drawing. Foregrounds are turned into RGB by xterm_rgb and measured with contrast against the
 * background each theme is meant for. The mono theme has no colours to measure, so its test looks
 * at attributes and differences between styles instead.
 */
#include "tui/palette.hpp"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace bookglass::tui {
namespace {

struct Rgb {
    int r, g, b;
};

// xterm's default palette for the entries the themes use.
std::optional<Rgb> xterm_rgb(Color color) {
    // A colour needs its own case here to be measured: whatever ends in nullopt is passed over by
    // the contrast test.
    switch (color) {
        case Color::Black:
            return Rgb{0x00, 0x00, 0x00};
        case Color::Red:
            return Rgb{0xcd, 0x00, 0x00};
        case Color::Green:
            return Rgb{0x00, 0xcd, 0x00};
        case Color::Yellow:
            return Rgb{0xcd, 0xcd, 0x00};
        case Color::Blue:
            return Rgb{0x00, 0x00, 0xee};
        case Color::Magenta:
            return Rgb{0xcd, 0x00, 0xcd};
        case Color::Cyan:
            return Rgb{0x00, 0xcd, 0xcd};
        case Color::Gray:
            return Rgb{0xe5, 0xe5, 0xe5};
        case Color::DarkGray:
            return Rgb{0x7f, 0x7f, 0x7f};
        case Color::White:
            return Rgb{0xff, 0xff, 0xff};
        case Color::Default:
            break;
    }
    return std::nullopt;  // the terminal's own foreground, readable on its own background
}

// WCAG relative luminance and contrast ratio.
double luminance(Rgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Ordering the two luminances makes the argument order irrelevant. Black and white give 1.05 /
    // 0.05 = 21, the largest possible ratio.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Palette, ContrastRatioAtLeastThreeAgainstTheBackgroundOfItsTheme) {
    // The check itself: xterm's green on white is the classic unreadable case.
    EXPECT_LT(contrast(*xterm_rgb(Color::Green), Rgb{255, 255, 255}), 3.0);
    EXPECT_NEAR(contrast(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);

    const struct {
        Theme theme;
        Rgb background;
    } cases[] = {{Theme::Light, {0xff, 0xff, 0xff}}, {Theme::Dark, {0x00, 0x00, 0x00}}};

    for (const auto& c : cases) {
        const Palette& palette = palette_of(c.theme);
        for (std::size_t i = 0; i < std::size(palette_roles); ++i) {
            const Style& style = palette.*palette_roles[i];
            if (const auto rgb = xterm_rgb(style.fg)) {
                // The background decides: xterm's blue reaches about 9.4 on white but only about
                // 2.2 on black, so it can serve the light theme and not the dark one.
                EXPECT_GE(contrast(*rgb, c.background), 3.0)
                    << theme_name(c.theme) << " role " << i;
            }
        }
    }
}

TEST(Palette, MonoUsesNoColourAndStillTellsTheWarningsApart) {
    bool any_attribute = false;
    for (const auto role : palette_roles) {
        const Style& style = mono_palette.*role;
        EXPECT_EQ(style.fg, Color::Default);
        any_attribute = any_attribute || style.bold || style.reverse || style.dim;
    }
    EXPECT_TRUE(any_attribute);
    // All foregrounds are Default here, so these styles must differ from plain in something other
    // than the foreground.
    EXPECT_NE(mono_palette.stale_warning, mono_palette.plain);
    EXPECT_NE(mono_palette.stale_figure, mono_palette.plain);
    EXPECT_NE(mono_palette.selected_field, mono_palette.plain);
}

TEST(Palette, ThemeWordsRoundTripAndTheDrawingTableFollowsTheChoice) {
    for (const Theme theme : {Theme::Dark, Theme::Light, Theme::Mono}) {
        EXPECT_EQ(parse_theme(theme_name(theme)), theme);
    }
    EXPECT_FALSE(parse_theme("Dark").has_value());
    EXPECT_FALSE(parse_theme("").has_value());
    // The chosen theme is shared state. This expects Dark to be in force at the start, and the
    // test puts Dark back at the end for whatever runs after it.
    EXPECT_EQ(role().bid, Style{Color::Green});
    use_theme(Theme::Light);
    EXPECT_EQ(role().bid, Style{Color::Blue});
    use_theme(Theme::Dark);
    EXPECT_EQ(role().bid, Style{Color::Green});
}

}  // namespace
}  // namespace bookglass::tui
