/*
 * Turns untrusted-length UTF-8 or UTF-32 text into a grid of styled one-column cells and keeps
 * that grid consistent as text overwrites text. Text is decoded one code point at a time, filtered
 * to what may be displayed, measured in columns, and then stored by put(). The filter runs before
 * measuring, so widths are taken from the character that will be shown, and text_width() agrees
 * with what set_string() occupies when nothing is clipped. A wide character fills two cells, its
 * symbol and then a continuation marker, and put() keeps such pairs whole.
 */
#include "tui/buffer.hpp"

#include <algorithm>
#include <iterator>

namespace bookglass::tui {

namespace {

// Both ends are inclusive; a single character is written with first equal to last.
struct Range {
    char32_t first;
    char32_t last;
};

// The table must be sorted by first and must not overlap, since only one candidate range is
// tested. For 0x05BE in combining_ranges, the search stops at 0x05BF, the range before it ends at
// 0x05BD, and the answer is false.
template <std::size_t N>
bool in_ranges(char32_t ch, const Range (&ranges)[N]) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), ch,
                               [](char32_t c, const Range& r) { return c < r.first; });
    // When the search stops at the first range, ch lies below the whole table and there is no
    // previous range to look at.
    return it != std::begin(ranges) && ch <= std::prev(it)->last;
}

// East Asian wide and fullwidth characters and the emoji shown two columns wide, as the C
// library's table has them (sorted, non-overlapping).
constexpr Range wide_ranges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F265},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks: a cell holds one character, so these are dropped rather than shown alone.
constexpr Range combining_ranges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
    {0xFE20, 0xFE2F},
};

// Invisible characters that change how a terminal lays out what follows (bidirectional
// overrides, zero-width joiners, line separators, variation selectors, tags). Shown as U+FFFD so
// that a feed cannot hide or reorder text on screen.
constexpr Range format_ranges[] = {
    {0x00AD, 0x00AD},       {0x061C, 0x061C}, {0x115F, 0x1160}, {0x180B, 0x180F},
    {0x200B, 0x200F},       {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xDFFF},
    {0xFE00, 0xFE0F},       {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE0FFF},
    {0x110000, 0xFFFFFFFF},
};

// Next code point of `text` from `pos`; an invalid or truncated sequence yields U+FFFD and
// consumes one byte, so decoding always advances.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t ch = 0;
    // Smallest value that needs this sequence length; anything lower is an overlong encoding and
    // is rejected below. For example, C0 AF decodes to 0x2F, which is under 0x80.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        ch = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        ch = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        ch = lead & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a sequence.
        ++pos;
        return replacement_char;
    }
    // Checked before the following bytes are read, so the loop stays inside the text. A text
    // ending in E2 82 gives two U+FFFD: one for the cut-off lead, one for the stray 82.
    if (pos + static_cast<std::size_t>(extra) >= text.size()) {
        ++pos;
        return replacement_char;
    }
    for (int i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(i));
        if ((b & 0xC0) != 0x80) {
            // Only the lead is skipped, so a valid character starting at the offending byte is
            // still decoded on the next call.
            ++pos;
            return replacement_char;
        }
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        ch = (ch << 6) | (b & 0x3F);
    }
    if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
        ++pos;
        return replacement_char;
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return ch;
}

// Blocks of one-column characters the screen itself uses on every frame (box drawing, block
// elements, geometric shapes, braille): answered without searching the tables.
bool is_common_narrow(char32_t ch) {
    // The bounds stop just short of wide characters: 0x25FD and 0x231A are both in wide_ranges.
    // Widening these blocks would make char_width() report one column for them.
    return (ch >= 0x2500 && ch <= 0x25FC) || (ch >= 0x2800 && ch <= 0x28FF)
           || (ch >= 0x2100 && ch <= 0x2319);
}

// What may be shown for `ch`: itself, U+FFFD, or 0 when it is dropped.
char32_t safe_char(char32_t ch) {
    if (ch >= 0x20 && ch < 0x7F) {
        return ch;
    }
    // Control characters, including newline, tab and escape, take up one visible column instead of
    // acting on the terminal.
    if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) {
        return replacement_char;
    }
    if (is_common_narrow(ch)) {
        return ch;
    }
    // Surrogates and values above 0x10FFFF cannot come from next_code_point(), but the UTF-32
    // set_string() and set_char() pass raw values here, so the table covers them too.
    if (in_ranges(ch, format_ranges)) {
        return replacement_char;
    }
    if (in_ranges(ch, combining_ranges)) {
        return 0;
    }
    return ch;
}

}  // namespace

// Removes a one-cell border: {4, 2, 10, 5} becomes {5, 3, 8, 3}. If either dimension is below 2,
// there is no room for both edges and the result is empty in both dimensions.
Rect Rect::inner() const {
    if (width < 2 || height < 2) {
        return Rect{x + std::min(width, 1), y + std::min(height, 1), 0, 0};
    }
    return Rect{x + 1, y + 1, width - 2, height - 2};
}

Rect Rect::intersect(const Rect& other) const {
    const int left = std::max(x, other.x);
    const int top = std::max(y, other.y);
    const int r = std::min(right(), other.right());
    const int b = std::min(bottom(), other.bottom());
    // Right and bottom edges are exclusive, so rectangles that only touch do not overlap. The
    // empty result has zero for both sizes, never a negative one.
    if (r <= left || b <= top) {
        return Rect{left, top, 0, 0};
    }
    return Rect{left, top, r - left, b - top};
}

// Expects a character already passed through safe_char(): a 0 or a control character would be
// reported as one column, which is why callers test for 0 first.
int char_width(char32_t ch) {
    if (ch < 0x300 || is_common_narrow(ch)) {
        return 1;
    }
    // Must come before the 0x1100 shortcut, because many combining marks lie below that value.
    if (in_ranges(ch, combining_ranges)) {
        return 0;
    }
    // 0x1100 is where wide_ranges begins, so nothing lower needs the search.
    if (ch < 0x1100) {
        return 1;
    }
    return in_ranges(ch, wide_ranges) ? 2 : 1;
}

std::u32string sanitize(std::string_view utf8) {
    std::u32string out;
    // The byte count is an upper bound on the result, as each decoded character consumes at least
    // one byte.
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t ch = safe_char(next_code_point(utf8, pos));
        if (ch != 0) {
            out.push_back(ch);
        }
    }
    return out;
}

int text_width(std::string_view utf8) {
    int width = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t ch = safe_char(next_code_point(utf8, pos));
        if (ch != 0) {
            width += char_width(ch);
        }
    }
    return width;
}

// Picks the shortest form by value: 0x20AC falls in the three-byte case and becomes E2 82 AC. The
// value is not validated here.
void append_utf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

Buffer::Buffer(Rect area) {
    reset(area);
}

void Buffer::reset(Rect area) {
    // Clamped before the conversion to size_t below, where a negative size would turn into an
    // enormous cell count.
    area.width = std::max(area.width, 0);
    area.height = std::max(area.height, 0);
    area_ = area;
    cells_.assign(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height),
                  Cell{});
}

// Does no clipping: callers must ensure that x to x + width - 1 lies within the area on row y. The
// width must be the character's own, 1 or 2.
void Buffer::put(int x, int y, char32_t ch, int width, Style style) {
    const std::size_t at = index(x, y);
    // Cut any wide character this write lands on, so no half of one is left behind.
    for (int i = 0; i < width; ++i) {
        const char32_t old = cells_[at + static_cast<std::size_t>(i)].symbol;
        if (old == continuation && x + i > area_.x) {
            // The right half is being overwritten, so the left half is blanked. With a wide
            // character in columns 3 and 4, writing at 4 resets 3. At the first column, the
            // preceding cell would belong to another row, hence the bound.
            cells_[at + static_cast<std::size_t>(i) - 1] = Cell{};
        } else if (old >= 0x1100 && x + i + 1 < area_.right() && char_width(old) == 2) {
            // The left half is being overwritten, so its continuation is reset. The 0x1100 test
            // spares narrow text the width lookup.
            cells_[at + static_cast<std::size_t>(i) + 1] = Cell{};
        }
    }
    // Written after the loop, which needs the old symbols to find the halves to blank.
    cells_[at] = Cell{ch, style};
    if (width == 2) {
        cells_[at + 1] = Cell{continuation, style};
    }
}

// Returns the column after the last character placed, so calls can be chained along a row. A row
// outside the area returns x unchanged.
int Buffer::set_string(int x, int y, std::string_view text, Style style, int max_width) {
    if (y < area_.y || y >= area_.bottom()) {
        return x;
    }
    // A zero or negative max_width makes the limit x itself, so nothing is drawn.
    const int limit = std::min(area_.right(), max_width > 0 ? x + max_width : x);
    std::size_t pos = 0;
    while (pos < text.size() && x < limit) {
        // Printable ASCII, most of every frame, needs neither decoding nor the tables.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++pos;
            // Columns left of the area still advance x, so text starting off the left edge is
            // clipped rather than shifted.
            if (x >= area_.x) {
                put(x, y, byte, 1, style);
            }
            ++x;
            continue;
        }
        const char32_t ch = safe_char(next_code_point(text, pos));
        if (ch == 0) {
            continue;
        }
        const int width = char_width(ch);
        // A wide character is not split at the limit: with x at 9 and a limit of 10, it would end
        // at 11, so drawing stops and 9 is returned.
        if (x + width > limit) {
            break;
        }
        if (x >= area_.x) {
            put(x, y, ch, width, style);
        }
        x += width;
    }
    return x;
}

// Same clipping and return value as the UTF-8 overload. Text from sanitize() can be passed in, and
// filtering it again leaves it unchanged.
int Buffer::set_string(int x, int y, std::u32string_view text, Style style, int max_width) {
    if (y < area_.y || y >= area_.bottom()) {
        return x;
    }
    const int limit = std::min(area_.right(), max_width > 0 ? x + max_width : x);
    for (char32_t raw : text) {
        if (x >= limit) {
            break;
        }
        const char32_t ch = safe_char(raw);
        if (ch == 0) {
            continue;
        }
        const int width = char_width(ch);
        if (x + width > limit) {
            break;
        }
        if (x >= area_.x) {
            put(x, y, ch, width, style);
        }
        x += width;
    }
    return x;
}

void Buffer::set_char(int x, int y, char32_t ch, Style style) {
    if (!contains(x, y)) {
        return;
    }
    const char32_t safe = safe_char(ch);
    // The caller gets exactly one column filled whatever it passes, so wide characters and
    // combining marks are replaced by U+FFFD rather than spilling over or vanishing.
    if (safe == 0 || char_width(safe) != 1) {
        put(x, y, replacement_char, 1, style);
        return;
    }
    put(x, y, safe, 1, style);
}

void Buffer::clear(Rect area) {
    // Clipping first meets put()'s precondition; an area wholly outside gives an empty rectangle
    // and the loops do not run.
    const Rect r = area.intersect(area_);
    for (int y = r.y; y < r.bottom(); ++y) {
        // A wide character straddling the left or right edge loses its outside half too.
        for (int x = r.x; x < r.right(); ++x) {
            put(x, y, U' ', 1, Style{});
        }
    }
}

std::string Buffer::line_text(int y) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom()) {
        return out;
    }
    for (int x = area_.x; x < area_.right(); ++x) {
        const char32_t ch = at(x, y).symbol;
        // A wide character is emitted once, from its left cell, so the line can hold fewer
        // characters than the area has columns.
        if (ch != continuation) {
            append_utf8(out, ch);
        }
    }
    return out;
}

}  // namespace bookglass::tui
