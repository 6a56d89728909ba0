#include "tui/layout.hpp"

#include <algorithm>
#include <cmath>

namespace bookglass::tui {

std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<int> percents) {
    std::vector<Rect> parts;
    parts.reserve(percents.size());
    const int length = direction == Direction::Horizontal ? area.width : area.height;
    int cumulative = 0;
    int start = 0;
    std::size_t i = 0;
    for (int percent : percents) {
        cumulative += percent;
        ++i;
        int end =
            i == percents.size()
                ? length
                : static_cast<int>(std::lround(static_cast<double>(length) * cumulative / 100.0));
        end = std::clamp(end, start, length);
        if (direction == Direction::Horizontal) {
            parts.push_back(Rect{area.x + start, area.y, end - start, area.height});
        } else {
            parts.push_back(Rect{area.x, area.y + start, area.width, end - start});
        }
        start = end;
    }
    return parts;
}

Rect centered_box(Rect screen, int width, int height) {
    const int left = std::max((screen.width - width) / 2, 0);
    const int top = std::max((screen.height - height) / 2, 0);
    return Rect{screen.x + left, screen.y + top, std::min(width, screen.width),
                std::min(height, screen.height)};
}

}  // namespace bookglass::tui
