/*
 * Checks how text and widgets turn into screen cells, without a terminal. Each drawing test makes
 * its own small Buffer, writes into it with set_string, set_char or a widget's render, then reads
 * characters back with line_text and symbols or styles with at. The other tests pass tables of
 * cases to sanitize, char_width, split and centered_box. Expected columns and rows follow from the
 * Rect sizes, so changing a size means working them out again.
 */
#include "tui/buffer.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "render_support.hpp"
#include "tui/layout.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {
namespace {

using testing::text_at;

TEST(Sanitize, ShowsControlsAndEscapesAsReplacementCharacters) {
    // Several literals are split after a hex escape because the escape would otherwise swallow the
    // hex digits that follow, such as the 31 after \x9b. The nul case passes a length of 4 so that
    // the string does not end at the embedded zero. Malformed UTF-8 yields one replacement per
    // byte: the three surrogate bytes give three.
    const struct {
        const char* name;
        std::string input;
        std::u32string shown;
    } cases[] = {
        {"plain ascii", "ARCA", U"ARCA"},
        {"escape sequence", "\x1b[31mRED", U"\uFFFD[31mRED"},
        {"clear screen and title set", "\x1b]0;pwned\x07", U"\uFFFD]0;pwned\uFFFD"},
        {"newline and carriage return", "A\nB\rC", U"A\uFFFDB\uFFFDC"},
        {"nul and del", std::string{"A\0B\x7f", 4}, U"A\uFFFDB\uFFFD"},
        {"c1 control csi",
         "X\xc2\x9b"
         "31m",
         U"X\uFFFD31m"},
        {"bidi override",
         "ab\xe2\x80\xae"
         "cd",
         U"ab\uFFFDcd"},
        {"zero width space",
         "a\xe2\x80\x8b"
         "b",
         U"a\uFFFDb"},
        {"invalid utf8 byte",
         "a\xff"
         "b",
         U"a\uFFFDb"},
        {"truncated sequence", "a\xe2\x82", U"a\uFFFD\uFFFD"},
        {"overlong slash", "\xc0\xaf", U"\uFFFD\uFFFD"},
        {"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"combining accent dropped", "e\xcc\x81", U"e"},
        {"wide and box drawing kept", "\xe4\xb8\x80\xe2\x94\x80", U"\u4E00\u2500"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize(c.input), c.shown);
    }
}

TEST(Buffer, NeverHoldsAControlCharacter) {
    Buffer buf{Rect{0, 0, 40, 1}};
    buf.set_string(0, 0, "\x1b[2J\x1b[H\x07\x08\x9b", Style{}, 40);
    // set_char takes a code point rather than a string, so it is a second way in for a control
    // character. Column 30 lies beyond the text above, so neither write hides the other.
    buf.set_char(30, 0, U'\x1b', Style{});
    for (int x = 0; x < 40; ++x) {
        const char32_t ch = buf.at(x, 0).symbol;
        EXPECT_FALSE(ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) << "column " << x;
    }
}

TEST(CharWidth, ScreenSymbolsTakeOneCellWideCharactersTwo) {
    const struct {
        char32_t ch;
        int width;
    } cases[] = {
        {U'a', 1},      {U'█', 1},      {U'─', 1},          {U'│', 1},      {U'▲', 1},
        {U'▼', 1},      {U'⚠', 1},      {U'\u2800', 1},     {U'\u28FF', 1}, {U'\uFFFD', 1},
        {U'\u4E00', 2}, {U'\uAC00', 2}, {U'\U0001F600', 2}, {U'\u0301', 0},
    };

    for (const auto& c : cases) {
        // The cast prints the code point as a number; C++20 deletes streaming a char32_t to a
        // narrow stream.
        SCOPED_TRACE(static_cast<std::uint32_t>(c.ch));
        EXPECT_EQ(char_width(c.ch), c.width);
    }
}

TEST(Buffer, CutsTextAtWidthAndEdge) {
    Buffer buf{Rect{0, 0, 10, 2}};
    // The return value is the column after the last one written: start 2 plus the width limit 4
    // gives 6.
    EXPECT_EQ(buf.set_string(2, 0, "abcdefghij", Style{}, 4), 6);
    EXPECT_EQ(buf.line_text(0), "  abcd    ");
    // Here the edge cuts before the limit of 100 does: columns 7 to 9 take three letters and the
    // result is 10.
    EXPECT_EQ(buf.set_string(7, 1, "abcdefghij", Style{}, 100), 10);
    EXPECT_EQ(buf.line_text(1), "       abc");
}

TEST(Buffer, WideCharacterTakesTwoCellsAndIsNeverHalved) {
    Buffer buf{Rect{0, 0, 5, 3}};
    // Fits: two cells, the second a continuation.
    buf.set_string(0, 0, "\xe4\xb8\x80x", Style{}, 5);
    EXPECT_EQ(buf.at(0, 0).symbol, U'\u4E00');
    EXPECT_EQ(buf.at(1, 0).symbol, continuation);
    EXPECT_EQ(buf.at(2, 0).symbol, U'x');
    // Does not fit in the last column: left out.
    EXPECT_EQ(buf.set_string(4, 1, "\xe4\xb8\x80", Style{}, 5), 4);
    // The returned column above is also still 4, so a caller can tell that nothing was drawn.
    EXPECT_EQ(buf.at(4, 1).symbol, U' ');
    // Overwriting either half blanks the other.
    buf.set_string(0, 2, "\xe4\xb8\x80\xe4\xb8\x80", Style{}, 5);
    // The two wide characters fill columns 0-1 and 2-3. This write hits the right half of the
    // first and blanks column 0; the next hits the left half of the second and blanks column 3.
    buf.set_char(1, 2, U'a', Style{});
    buf.set_char(2, 2, U'b', Style{});
    EXPECT_EQ(buf.line_text(2), " ab  ");
}

TEST(Layout, SplitsByPercentagesCoveringTheArea) {
    const struct {
        const char* name;
        Rect area;
        Direction direction;
        Rect first;
        Rect second;
    } cases[] = {
        {"120 columns 65/35",
         {0, 0, 120, 40},
         Direction::Horizontal,
         {0, 0, 78, 40},
         {78, 0, 42, 40}},
        {"odd width", {0, 0, 81, 10}, Direction::Horizontal, {0, 0, 53, 10}, {53, 0, 28, 10}},
        {"tiny", {0, 0, 1, 1}, Direction::Horizontal, {0, 0, 1, 1}, {1, 0, 0, 1}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first part is rounded and the second takes what remains, so no column is lost or
        // shared: 65% of 81 is 52.65, giving 53 and 28. At width 1 the second part is empty but
        // still present.
        const auto parts = split(c.area, c.direction, {65, 35});
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0], c.first);
        EXPECT_EQ(parts[1], c.second);
    }
    // Half of 39 is 19.5, so the first part gets 20 rows and the second 19; rounding both up would
    // overrun the area.
    const auto halves = split(Rect{78, 0, 42, 39}, Direction::Vertical, {50, 50});
    EXPECT_EQ(halves[0], (Rect{78, 0, 42, 20}));
    EXPECT_EQ(halves[1], (Rect{78, 20, 42, 19}));
}

TEST(Layout, CentresBoxesAndClipsThemToTheScreen) {
    const struct {
        const char* name;
        Rect screen;
        int width;
        int height;
        Rect box;
    } cases[] = {
        {"help on 100x40", {0, 0, 100, 40}, 36, 17, {32, 11, 36, 17}},
        {"splash on 40x10", {0, 0, 40, 10}, 44, 21, {0, 0, 40, 10}},
        {"odd remainder rounds down", {0, 0, 81, 24}, 34, 3, {23, 10, 34, 3}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offsets are half the spare space, rounded down: (81 - 34) / 2 gives 23. A box larger
        // than the screen shrinks to the screen's size.
        EXPECT_EQ(centered_box(c.screen, c.width, c.height), c.box);
    }
}

TEST(Block, DrawsBorderAndBothTitles) {
    Buffer buf{Rect{0, 0, 12, 3}};
    const Block block{
        Style{Color::Gray}, {{" T ", bold(Color::White)}}, {{" v1 ", Style{Color::DarkGray}}}};
    block.render(buf.area(), buf);
    EXPECT_EQ(buf.line_text(0), "┌ T ───────┐");
    EXPECT_EQ(buf.line_text(1), "│          │");
    EXPECT_EQ(buf.line_text(2), "└────── v1 ┘");
    EXPECT_EQ(buf.at(2, 0).style, bold(Color::White));
    EXPECT_EQ(buf.at(0, 1).style, Style{Color::Gray});
    // The bottom title is right-aligned against the corner: its four characters fill columns 7 to
    // 10, which puts the v in column 8.
    EXPECT_EQ(buf.at(8, 2).style, Style{Color::DarkGray});
}

TEST(Block, TitleLongerThanTheTopBorderIsCut) {
    Buffer buf{Rect{0, 0, 8, 2}};
    // Eight columns less two corners leave six for the title.
    const Block block{Style{}, {{"abcdefghijk", Style{}}}, {}};
    block.render(buf.area(), buf);
    EXPECT_EQ(buf.line_text(0), "┌abcdef┐");
}

TEST(Paragraph, CutsLinesAndRowsAtTheArea) {
    Buffer buf{Rect{0, 0, 6, 3}};
    const Paragraph text{
        {{{"abc", Style{}}, {"defgh", Style{Color::Red}}}, {{"x", Style{}}}, {{"y", Style{}}}}};
    // The area is smaller than the buffer on purpose: column 5 and row 2 must stay blank, which
    // shows that clipping follows the area. Both spans share one line, so only the d of the red
    // span fits, in column 4.
    text.render(Rect{1, 0, 4, 2}, buf);
    EXPECT_EQ(buf.line_text(0), " abcd ");
    EXPECT_EQ(buf.line_text(1), " x    ");
    EXPECT_EQ(buf.line_text(2), "      ");
    EXPECT_EQ(buf.at(4, 0).style, Style{Color::Red});
}

TEST(Clear, ErasesWhatWasDrawnThere) {
    Buffer buf{Rect{0, 0, 4, 2}};
    buf.set_string(0, 0, "abcd", Style{Color::Red}, 4);
    buf.set_string(0, 1, "efgh", Style{Color::Red}, 4);
    Clear{}.render(Rect{1, 0, 2, 2}, buf);
    EXPECT_EQ(buf.line_text(0), "a  d");
    // Comparing the whole cell checks that the red style is gone too, not just the letter.
    EXPECT_EQ(buf.at(1, 0), Cell{});
}

TEST(Chart, DrawsBrailleLineBetweenPointsAndLabelsLeftOfTheAxis) {
    Buffer buf{Rect{0, 0, 8, 2}};
    const std::pair<double, double> points[] = {{0.0, 0.0}, {1.0, 1.0}};
    const Chart chart{points, Style{Color::Cyan}, Axis{0.0, 1.0, Style{}, {}, Style{}},
                      Axis{0.0, 1.0, Style{Color::Gray}, {"lo", "hi"}, Style{Color::Gray}}};
    chart.render(buf.area(), buf);
    // Labels run from the axis minimum upwards, so the last one lands on the top row. Two label
    // columns and the axis line put the plot at column 3.
    EXPECT_EQ(text_at(buf, 0, 0, 3), "hi│");
    EXPECT_EQ(text_at(buf, 0, 1, 3), "lo│");
    // Plot area: 5 columns x 2 rows = 10 x 8 dots, from the bottom-left dot to the top-right dot.
    const char32_t bottom_left = buf.at(3, 1).symbol;
    const char32_t top_right = buf.at(7, 0).symbol;
    // The subtraction below is unsigned: a symbol under braille_base would wrap to a huge value
    // and make the bit tests meaningless.
    ASSERT_GE(bottom_left, braille_base);
    ASSERT_GE(top_right, braille_base);
    // Braille bits run down the left side as 0x01, 0x02, 0x04, 0x40 and down the right as 0x08,
    // 0x10, 0x20, 0x80.
    EXPECT_TRUE((bottom_left - braille_base) & 0x40) << "bottom-left dot of the first cell";
    EXPECT_TRUE((top_right - braille_base) & 0x08) << "top-right dot of the last cell";
    EXPECT_EQ(buf.at(3, 1).style, Style{Color::Cyan});
    for (int x = 3; x < 8; ++x) {
        EXPECT_NE(buf.at(x, 0).symbol == U' ' && buf.at(x, 1).symbol == U' ', true)
            << "the line passes through column " << x;
    }
}

TEST(Chart, SkipsNonFinitePointsAndBreaksTheLine) {
    Buffer buf{Rect{0, 0, 4, 1}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both finite points have the same height, so a line joining them across the NaN would fill
    // columns 1 and 2.
    const std::pair<double, double> points[] = {{0.0, 0.5}, {1.0, nan}, {3.0, 0.5}};
    const Chart chart{points, Style{}, Axis{0.0, 3.0, Style{}, {}, Style{}},
                      Axis{0.0, 1.0, Style{}, {}, Style{}}};
    chart.render(buf.area(), buf);
    // With no labels the plot starts at column 0, and a point without a neighbour to join still
    // draws a dot.
    EXPECT_NE(buf.at(0, 0).symbol, U' ');
    EXPECT_EQ(buf.at(1, 0).symbol, U' ');
    EXPECT_EQ(buf.at(2, 0).symbol, U' ');
    EXPECT_NE(buf.at(3, 0).symbol, U' ');
}

}  // namespace
}  // namespace bookglass::tui
