/*
 * Reads a rendered Buffer back as UTF-8 text and locates text in it, so that tests can state what
 * is on screen. Positions and widths are in columns while needles are compared as bytes; the
 * second cell of a wide character holds the continuation mark and adds no text.
 */
#include "render_support.hpp"

#include <algorithm>
#include <string>

namespace bookglass::tui::testing {

std::string text_at(const Buffer& buf, int x, int y, int width) {
    std::string out;
    for (int cx = x; cx < x + width && cx < buf.area().right(); ++cx) {
        const char32_t ch = buf.at(cx, y).symbol;
        if (ch != continuation) {
            append_utf8(out, ch);
        }
    }
    return out;
}

// A byte offset into the line would not do as a column, since a border glyph is three bytes but
// one cell. Hence the text is rebuilt from each start column until it is as long as the needle.
int column_of(const Buffer& buf, int y, std::string_view needle) {
    const Rect area = buf.area();
    if (y < area.y || y >= area.bottom()) {
        return -1;
    }
    for (int x = area.x; x < area.right(); ++x) {
        std::string text;
        for (int cx = x; cx < area.right() && text.size() < needle.size(); ++cx) {
            const char32_t ch = buf.at(cx, y).symbol;
            if (ch != continuation) {
                append_utf8(text, ch);
            }
        }
        if (text.size() >= needle.size() && text.compare(0, needle.size(), needle) == 0) {
            return x;
        }
    }
    return -1;
}

int row_of(const Buffer& buf, std::string_view needle, int from) {
    for (int y = std::max(from, buf.area().y); y < buf.area().bottom(); ++y) {
        if (buf.line_text(y).find(needle) != std::string::npos) {
            return y;
        }
    }
    return -1;
}

// Only the first occurrence in the row is examined, and missing text counts as false.
bool has_style(const Buffer& buf, int y, std::string_view needle, Style style) {
    const int x = column_of(buf, y, needle);
    if (x < 0) {
        return false;
    }
    const int width = text_width(needle);
    for (int cx = x; cx < x + width; ++cx) {
        if (buf.at(cx, y).symbol != continuation && buf.at(cx, y).style != style) {
            return false;
        }
    }
    return true;
}

std::string dump(const Buffer& buf) {
    std::string out;
    for (int y = buf.area().y; y < buf.area().bottom(); ++y) {
        out += buf.line_text(y);
        out += '\n';
    }
    return out;
}

}  // namespace bookglass::tui::testing
