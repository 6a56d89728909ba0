/*
 * Draws styled lines, bordered boxes, stacked text, cleared areas and braille line charts into a
 * cell buffer. Box titles and paragraph rows both go through render_line, which cuts text to a
 * cell width. The box, paragraph and chart first intersect their area with the buffer's, so they
 * lay themselves out in the visible part instead of being cropped by it. The chart writes its
 * labels and axis first, then collects its whole curve in a dot grid and copies that into the
 * cells left over.
 */
#include "tui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace bookglass::tui {

namespace {

constexpr char32_t horizontal = U'─';
constexpr char32_t vertical = U'│';

// Braille dot bits by column (0, 1) and row (0 at the top to 3).
constexpr std::uint8_t braille_bits[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};

int line_width(const Line& line) {
    int width = 0;
    for (const Span& span : line) {
        width += text_width(span.text);
    }
    return width;
}

// The dot grid of a chart's plotting area, filled before any cell is written.
class DotGrid {
public:
    // Each mask holds one cell's 2 by 4 dots as bits, so lines crossing the same cell add up
    // instead of overwriting each other.
    DotGrid(int columns, int rows)
        : columns_(columns), rows_(rows), masks_(static_cast<std::size_t>(columns * rows), 0) {}

    int dot_columns() const { return columns_ * 2; }

    int dot_rows() const { return rows_ * 4; }

    // Dots outside the grid are dropped, which keeps the mask index below in range.
    void set(int dx, int dy) {
        if (dx < 0 || dy < 0 || dx >= dot_columns() || dy >= dot_rows()) {
            return;
        }
        const auto ux = static_cast<unsigned>(dx);
        const auto uy = static_cast<unsigned>(dy);
        // Dot (3, 5) falls in cell column 1, row 1, and there in dot column 1, row 1, which is bit
        // 0x10.
        masks_[(uy >> 2) * static_cast<unsigned>(columns_) + (ux >> 1)] |=
            braille_bits[ux & 1][uy & 3];
    }

    // Every dot on the straight segment between two dots (Bresenham).
    void line(int x0, int y0, int x1, int y1) {
        const int dx = std::abs(x1 - x0);
        const int dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1;
        const int sy = y0 < y1 ? 1 : -1;
        // err weighs the steps still owed on each axis; dy is kept negative so that one sum serves
        // both tests below. A pass may step both axes, which gives a diagonal move.
        int err = dx + dy;
        while (true) {
            set(x0, y0);
            // Tested after the dot is set, so both ends are drawn and a segment of zero length
            // still gives one dot.
            if (x0 == x1 && y0 == y1) {
                return;
            }
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    void render(int left, int top, Style style, Buffer& buf) const {
        for (int row = 0; row < rows_; ++row) {
            for (int col = 0; col < columns_; ++col) {
                const std::uint8_t mask = masks_[static_cast<std::size_t>(row * columns_ + col)];
                // Cells without a dot are skipped and keep what the buffer already held there.
                if (mask != 0) {
                    buf.set_char(left + col, top + row, braille_base + mask, style);
                }
            }
        }
    }

private:
    int columns_;
    int rows_;
    std::vector<std::uint8_t> masks_;
};

}  // namespace

// Returns the column after the last cell written; with a max_width of zero or less it writes
// nothing and returns x.
int render_line(const Line& line, int x, int y, int max_width, Buffer& buf) {
    const int limit = x + max_width;
    for (const Span& span : line) {
        if (x >= limit) {
            break;
        }
        x = buf.set_string(x, y, span.text, span.style, limit - x);
    }
    return x;
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersect(buf.area());
    if (area.empty()) {
        return;
    }
    const int right = area.right() - 1;
    const int bottom = area.bottom() - 1;
    for (int x = area.x; x <= right; ++x) {
        buf.set_char(x, area.y, horizontal, border_style);
        buf.set_char(x, bottom, horizontal, border_style);
    }
    for (int y = area.y; y <= bottom; ++y) {
        buf.set_char(area.x, y, vertical, border_style);
        buf.set_char(right, y, vertical, border_style);
    }
    // The corners replace the edge cells written above, so they must come after them. An area one
    // cell wide or high stays a plain line.
    if (area.width >= 2 && area.height >= 2) {
        buf.set_char(area.x, area.y, U'┌', border_style);
        buf.set_char(right, area.y, U'┐', border_style);
        buf.set_char(area.x, bottom, U'└', border_style);
        buf.set_char(right, bottom, U'┘', border_style);
    }
    // Titles overwrite the border but leave both corner cells alone.
    const int room = area.width - 2;
    if (room <= 0) {
        return;
    }
    if (!title.empty()) {
        render_line(title, area.x + 1, area.y, room, buf);
    }
    if (!bottom_left_title.empty() && area.height >= 2) {
        render_line(bottom_left_title, area.x + 1, bottom, room, buf);
    }
    if (!bottom_title.empty() && area.height >= 2) {
        // Right-aligned against the corner: with right at 19, a title 5 cells wide fills columns
        // 14 to 18. Drawn last, it covers the left title where the two meet.
        const int width = std::min(line_width(bottom_title), room);
        render_line(bottom_title, right - width, bottom, width, buf);
    }
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersect(buf.area());
    const int rows = std::min(area.height, static_cast<int>(lines.size()));
    for (int i = 0; i < rows; ++i) {
        render_line(lines[static_cast<std::size_t>(i)], area.x, area.y + i, area.width, buf);
    }
}

void Clear::render(Rect area, Buffer& buf) const {
    buf.clear(area);
}

void Chart::render(Rect area, Buffer& buf) const {
    area = area.intersect(buf.area());
    if (area.empty()) {
        return;
    }
    // Labels sit left of the y axis, lowest at the bottom row and highest at the top row.
    int graph_left = area.x;
    if (!y_axis.labels.empty()) {
        int label_width = 0;
        for (const std::string& label : y_axis.labels) {
            label_width = std::max(label_width, text_width(label));
        }
        label_width = std::min(label_width, area.width);
        const int count = static_cast<int>(y_axis.labels.size());
        for (int i = 0; i < count; ++i) {
            // Spreads the labels evenly in whole rows: three labels in a height of 10 sit 0, 4 and
            // 9 rows above the bottom. A single label goes to the bottom row, which also avoids
            // dividing by zero.
            const int dy = count == 1 ? 0 : i * (area.height - 1) / (count - 1);
            buf.set_string(area.x, area.bottom() - 1 - dy,
                           y_axis.labels[static_cast<std::size_t>(i)], y_axis.label_style,
                           label_width);
        }
        graph_left = area.x + label_width;
        // The axis line is drawn only if it leaves at least one column for the plot.
        if (graph_left + 1 < area.right()) {
            for (int y = area.y; y < area.bottom(); ++y) {
                buf.set_char(graph_left, y, vertical, y_axis.style);
            }
            ++graph_left;
        }
    }
    const int columns = area.right() - graph_left;
    if (columns <= 0) {
        return;
    }
    const double x_span = x_axis.max - x_axis.min;
    const double y_span = y_axis.max - y_axis.min;
    // The spans are divisors below; the negated comparisons also catch NaN, which a plain "<= 0"
    // would let through.
    if (!(x_span > 0.0) || !(y_span > 0.0) || !std::isfinite(x_span) || !std::isfinite(y_span)) {
        return;
    }
    DotGrid grid{columns, area.height};
    // A point maps to the nearest dot; outside the bounds or not finite, it breaks the line.
    const auto to_dot = [&](const std::pair<double, double>& p, int& dx, int& dy) {
        const auto [x, y] = p;
        if (!std::isfinite(x) || !std::isfinite(y) || x < x_axis.min || x > x_axis.max
            || y < y_axis.min || y > y_axis.max) {
            return false;
        }
        dx = static_cast<int>(std::lround((x - x_axis.min) / x_span * (grid.dot_columns() - 1)));
        // Measured down from the maximum because dot row 0 is the top: y_axis.max lands on row 0
        // and y_axis.min on the last row.
        dy = static_cast<int>(std::lround((y_axis.max - y) / y_span * (grid.dot_rows() - 1)));
        return true;
    };
    bool has_previous = false;
    int previous_x = 0;
    int previous_y = 0;
    for (const auto& point : points) {
        int dx = 0;
        int dy = 0;
        const bool is_drawn = to_dot(point, dx, dy);
        if (is_drawn && has_previous) {
            grid.line(previous_x, previous_y, dx, dy);
        } else if (is_drawn) {
            grid.set(dx, dy);
        }
        // After a rejected point the next one starts a new stretch as a single dot, so the zeros
        // stored here as its position are never used.
        has_previous = is_drawn;
        previous_x = dx;
        previous_y = dy;
    }
    grid.render(graph_left, area.y, line_style, buf);
}

}  // namespace bookglass::tui
