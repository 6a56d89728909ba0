// Colours by role, one table per theme: each table decides which palette entry and which
// attributes every kind of text uses, and nothing else in the drawing code names a colour. The
// backend decides how a palette entry looks on the terminal at hand.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "tui/buffer.hpp"

namespace bookglass::tui {

enum class Theme : std::uint8_t { Dark, Light, Mono };

// "dark", "light" or "mono"; nothing for any other word.
std::optional<Theme> parse_theme(std::string_view word);
std::string_view theme_name(Theme theme);

struct Palette {
    Style plain;
    Style border;
    Style panel_title;
    Style version;
    Style headline;
    Style warning;
    Style stale_warning;
    // Figures computed from a book known to be wrong: kept in view, but not to be traded on.
    Style stale_figure;
    Style company;
    Style label;
    Style neutral;
    Style rising;
    Style falling;
    Style bid;
    Style ask;
    Style price;
    Style figure;
    Style band;
    Style chart_line;
    Style info_border;
    Style info_title;
    Style key_name;
    Style hint;
    Style edit_border;
    Style edit_title;
    Style selected_field;
    // The depth map's marks over its heat: the best bid and best ask over time, and trades.
    Style map_bid_line;
    Style map_ask_line;
    Style map_trade;
};

// Every role, for code that walks a whole table (the contrast checks).
inline constexpr Style Palette::*palette_roles[] = {
    &Palette::plain,         &Palette::border,
    &Palette::panel_title,   &Palette::version,
    &Palette::headline,      &Palette::warning,
    &Palette::stale_warning, &Palette::stale_figure,
    &Palette::company,       &Palette::label,
    &Palette::neutral,       &Palette::rising,
    &Palette::falling,       &Palette::bid,
    &Palette::ask,           &Palette::price,
    &Palette::figure,        &Palette::band,
    &Palette::chart_line,    &Palette::info_border,
    &Palette::info_title,    &Palette::key_name,
    &Palette::hint,          &Palette::edit_border,
    &Palette::edit_title,    &Palette::selected_field,
    &Palette::map_bid_line,  &Palette::map_ask_line,
    &Palette::map_trade,
};
static_assert(sizeof(Palette) == std::size(palette_roles) * sizeof(Style),
              "a role missing from palette_roles");

// For a dark background: the look the program has always had.
inline constexpr Palette dark_palette{
    .plain = {},
    .border = {Color::Gray},
    .panel_title = bold(Color::White),
    .version = {Color::DarkGray},
    .headline = bold(Color::White),
    .warning = {Color::Yellow},
    .stale_warning = bold(Color::Yellow),
    .stale_figure = {Color::DarkGray},
    .company = {Color::Yellow},
    .label = {Color::Gray},
    .neutral = {Color::White},
    .rising = {Color::Green},
    .falling = {Color::Red},
    .bid = {Color::Green},
    .ask = {Color::Red},
    .price = {Color::White},
    .figure = {Color::Cyan},
    .band = {Color::Magenta},
    .chart_line = {Color::Cyan},
    .info_border = {Color::Cyan},
    .info_title = bold(Color::Cyan),
    .key_name = {Color::Cyan},
    .hint = {Color::DarkGray},
    .edit_border = {Color::Yellow},
    .edit_title = bold(Color::Yellow),
    .selected_field = {Color::Yellow},
    .map_bid_line = {Color::Cyan},
    .map_ask_line = {Color::Yellow},
    .map_trade = {Color::White},
};

// For a white background: only entries dark enough to read on white (green, cyan, yellow and
// the light grays are not), so the rising side and bids are blue.
inline constexpr Palette light_palette{
    .plain = {},
    .border = {Color::DarkGray},
    .panel_title = bold(Color::Black),
    .version = {Color::DarkGray},
    .headline = bold(Color::Black),
    .warning = {Color::Magenta},
    .stale_warning = bold(Color::Red),
    .stale_figure = {Color::DarkGray},
    .company = {Color::Magenta},
    .label = {Color::DarkGray},
    .neutral = {Color::Black},
    .rising = {Color::Blue},
    .falling = {Color::Red},
    .bid = {Color::Blue},
    .ask = {Color::Red},
    .price = {Color::Black},
    .figure = {Color::Blue},
    .band = {Color::Magenta},
    .chart_line = {Color::Blue},
    .info_border = {Color::Blue},
    .info_title = bold(Color::Blue),
    .key_name = {Color::Blue},
    .hint = {Color::DarkGray},
    .edit_border = {Color::Magenta},
    .edit_title = bold(Color::Magenta),
    .selected_field = {Color::Magenta},
    .map_bid_line = {Color::Black},
    .map_ask_line = {Color::Magenta},
    .map_trade = {Color::DarkGray},
};

// No colour at all: bold, reverse and dim carry the roles. The two sides of the ladder are told
// apart by their position and their bars; a move up or down by its sign.
inline constexpr Palette mono_palette{
    .plain = {},
    .border = {},
    .panel_title = {.bold = true},
    .version = {.dim = true},
    .headline = {.bold = true},
    .warning = {.bold = true},
    .stale_warning = {.bold = true, .reverse = true},
    .stale_figure = {.dim = true},
    .company = {.bold = true},
    .label = {},
    .neutral = {},
    .rising = {.bold = true},
    .falling = {},
    .bid = {},
    .ask = {},
    .price = {.bold = true},
    .figure = {.bold = true},
    .band = {.bold = true},
    .chart_line = {},
    .info_border = {},
    .info_title = {.bold = true},
    .key_name = {.bold = true},
    .hint = {.dim = true},
    .edit_border = {.bold = true},
    .edit_title = {.bold = true, .reverse = true},
    .selected_field = {.reverse = true},
    .map_bid_line = {.bold = true},
    .map_ask_line = {.bold = true},
    .map_trade = {.bold = true, .reverse = true},
};

const Palette& palette_of(Theme theme);

// The depth map's heat, faint to strong, as terminal palette entries: a ramp of the 256-colour
// cube where the terminal has it, four basic entries a side on 16 colours, none (shading
// characters instead) for the mono theme or fewer colours. Bids and asks take the hue families
// of their theme's sides; on a light background more size is darker, not brighter.
struct HeatRamp {
    std::span<const std::uint8_t> bid;
    std::span<const std::uint8_t> ask;  // as many steps as `bid`
};

HeatRamp heat_ramp(Theme theme, int colors);

// The palette entry a role's colour shows as on a terminal of 16 colours or more; no_entry for
// the terminal's own foreground.
std::int16_t palette_entry(Color color);

// The table drawing uses: the interface's theme, set once by tui::run before the first frame
// (dark until then). UI thread only.
const Palette& role();
void use_theme(Theme theme);

// The depth map's scale for the interface's theme and the colours the terminal reports (set by
// tui::run once the terminal is open; 256 until then). UI thread only.
HeatRamp heat();
void use_colors(int colors);

}  // namespace bookglass::tui
