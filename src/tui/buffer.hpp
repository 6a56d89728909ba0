// The screen as data: a grid of cells (one printable character, a colour and bold) that widgets
// draw into and the terminal backend puts on screen. No I/O and no terminal library here. Every
// text enters through set_string, which decodes UTF-8 and replaces control characters, escape
// sequences and invalid bytes, so a cell can never carry anything a terminal would interpret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bookglass::tui {

// Entries of the terminal's basic palette, used as foreground colours only. The backend maps
// them to what the terminal offers (an 8-colour terminal gets bold for the bright ones).
enum class Color : std::uint8_t {
    Default,   // the terminal's own foreground
    Red,       // palette entry 1
    Green,     // 2
    Yellow,    // 3
    Magenta,   // 5
    Cyan,      // 6
    Gray,      // 7, light gray
    DarkGray,  // 8, bright black
    White,     // 15, bright white
    Black,     // 0
    Blue,      // 4
};

inline constexpr int palette_size = 11;

// No entry: the colour comes from `fg`, and the background is the terminal's own.
inline constexpr std::int16_t no_entry = -1;

// A colour and the attributes that carry meaning where colour cannot (the mono theme, the
// ladder cursor). Roles name their colour with `fg`; only a drawing whose colours are a
// graded scale rather than a role (the depth map's heat) names terminal palette entries
// (0 to 255) directly, with a background as well, and then only entries the terminal has.
struct Style {
    Color fg = Color::Default;
    bool bold = false;
    bool reverse = false;
    bool dim = false;
    std::int16_t fg_entry = no_entry;  // when set, instead of `fg`
    std::int16_t bg_entry = no_entry;

    friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style bold(Color fg) {
    return Style{fg, true};
}

inline constexpr Style reversed(Style style) {
    style.reverse = true;
    return style;
}

inline constexpr Style dimmed(Color fg) {
    return Style{.fg = fg, .dim = true};
}

// A wide character takes two cells: the first holds it, the second holds `continuation`.
inline constexpr char32_t continuation = 0;
inline constexpr char32_t replacement_char = U'\uFFFD';

struct Cell {
    char32_t symbol = U' ';
    Style style;

    friend bool operator==(const Cell&, const Cell&) = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }  // one past the last column

    int bottom() const { return y + height; }  // one past the last row

    bool empty() const { return width <= 0 || height <= 0; }

    // The area inside a one-cell border.
    Rect inner() const;

    Rect intersect(const Rect& other) const;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// Columns a character occupies on a terminal: 0 for combining and zero-width characters, 2 for
// East Asian wide and emoji, else 1. Kept close to the C library's table; the backend checks
// each wide or unusual character against the terminal library before sending it.
int char_width(char32_t ch);

// Decodes UTF-8 into what may safely be shown: control characters (C0, DEL, C1), bidirectional
// and other invisible format characters and invalid bytes become U+FFFD; combining marks are
// dropped, since a cell holds one character.
std::u32string sanitize(std::string_view utf8);

// Columns the sanitised text takes.
int text_width(std::string_view utf8);

class Buffer {
public:
    Buffer() = default;

    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }

    // Back to blank cells, resized to `area`; keeps the allocation.
    void reset(Rect area);

    const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

    // Writes `text` from (x, y), cut at `max_width` columns and at the buffer's right edge; a
    // wide character that would not fit whole is left out. Returns the column after the text.
    int set_string(int x, int y, std::string_view text, Style style, int max_width);

    int set_string(int x, int y, std::u32string_view text, Style style, int max_width);

    // One character of width 1 (the screen's own symbols: borders, blocks, braille).
    void set_char(int x, int y, char32_t ch, Style style);

    // Fills `area` (clipped to the buffer) with blank cells of the default style.
    void clear(Rect area);

    // One row as UTF-8 text, continuation cells skipped; for tests and debugging.
    std::string line_text(int y) const;

    bool operator==(const Buffer& other) const {
        return area_ == other.area_ && cells_ == other.cells_;
    }

private:
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>((y - area_.y) * area_.width + (x - area_.x));
    }

    bool contains(int x, int y) const {
        return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
    }

    // Writing over one half of a wide character blanks its other half.
    void put(int x, int y, char32_t ch, int width, Style style);

    Rect area_;
    std::vector<Cell> cells_;
};

// UTF-8 encoding of one code point (appended to `out`).
void append_utf8(std::string& out, char32_t ch);

}  // namespace bookglass::tui
