// The few widgets the screen is made of. Each is plain data with render(area, buffer); none keeps
// state between frames and none chooses its own position (the caller's layout does).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tui/buffer.hpp"

namespace bookglass::tui {

struct Span {
    std::string text;
    Style style;
};

using Line = std::vector<Span>;

// Writes the spans of one line from (x, y), cut at `max_width` columns. Returns the column after.
int render_line(const Line& line, int x, int y, int max_width, Buffer& buf);

// A plain single-line border on all four sides, with an optional title on the top border at the
// left and others on the bottom border at the right and at the left (all cut to fit between the
// corners; the right one wins where they meet).
struct Block {
    Style border_style;
    Line title;
    Line bottom_title;
    Line bottom_left_title;

    void render(Rect area, Buffer& buf) const;
};

// Styled lines from the top of the area, one per row, never wrapped: a line longer than the area
// is cut at its right edge, lines beyond its height are not drawn.
struct Paragraph {
    std::vector<Line> lines;

    void render(Rect area, Buffer& buf) const;
};

// Blanks an area, erasing whatever was drawn there before.
struct Clear {
    void render(Rect area, Buffer& buf) const;
};

struct Axis {
    double min = 0.0;
    double max = 1.0;
    Style style;
    std::vector<std::string> labels;  // bottom to top, spread evenly over the height
    Style label_style;
};

// One line series drawn with braille dots (each cell a 2x4 dot grid), the y labels on the left
// beside a vertical axis line. Points outside the bounds and non-finite points are not drawn,
// and no line is drawn through a missing point.
struct Chart {
    std::span<const std::pair<double, double>> points;
    Style line_style;
    Axis x_axis;
    Axis y_axis;

    void render(Rect area, Buffer& buf) const;
};

inline constexpr char32_t braille_base = 0x2800;

}  // namespace bookglass::tui
