// Splitting a screen area into named parts by percentages, and placing fixed-size boxes. Pure
// geometry: no widget chooses its own position.
#pragma once

#include <initializer_list>
#include <vector>

#include "tui/buffer.hpp"

namespace bookglass::tui {

enum class Direction { Horizontal, Vertical };

// Splits `area` side by side (Horizontal) or top to bottom (Vertical). Each part gets its
// percentage of the length, rounded to the nearest cell at its boundaries; the last part takes
// whatever is left so the parts always cover the area exactly.
std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<int> percents);

// A box of `width` x `height` centred on `screen`: min(width, W) x min(height, H), its left
// column (W - width) / 2 and top row (H - height) / 2, rounded down and never negative.
Rect centered_box(Rect screen, int width, int height);

}  // namespace bookglass::tui
