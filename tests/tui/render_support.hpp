// Reading a rendered Buffer back in tests: texts of rows and spans, and where a text starts.
#pragma once

#include <string>
#include <string_view>

#include "tui/buffer.hpp"

namespace bookglass::tui::testing {

// The UTF-8 text of the cells [x, x + width) of row y (continuation cells skipped).
std::string text_at(const Buffer& buf, int x, int y, int width);

// The column at which `needle` starts in row y, or -1.
int column_of(const Buffer& buf, int y, std::string_view needle);

// The first row (from `from`) whose text contains `needle`, or -1.
int row_of(const Buffer& buf, std::string_view needle, int from = 0);

// Whether every cell of the text `needle` in row y (found with column_of) has `style`.
bool has_style(const Buffer& buf, int y, std::string_view needle, Style style);

// All rows joined with newlines, for failure messages.
std::string dump(const Buffer& buf);

}  // namespace bookglass::tui::testing
