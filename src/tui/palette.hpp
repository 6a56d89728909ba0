// Colours by role: the one table that decides which palette entry each kind of text uses. The
// backend decides how a palette entry looks on the terminal at hand.
#pragma once

#include "tui/buffer.hpp"

namespace bookglass::tui::role {

inline constexpr Style plain{};
inline constexpr Style border{Color::Gray};
inline constexpr Style panel_title = bold(Color::White);
inline constexpr Style version{Color::DarkGray};
inline constexpr Style headline = bold(Color::White);
inline constexpr Style warning{Color::Yellow};
inline constexpr Style stale_warning = bold(Color::Yellow);
// Figures computed from a book known to be wrong: kept in view, but not to be traded on.
inline constexpr Style stale_figure{Color::DarkGray};
inline constexpr Style company{Color::Yellow};
inline constexpr Style label{Color::Gray};
inline constexpr Style neutral{Color::White};
inline constexpr Style rising{Color::Green};
inline constexpr Style falling{Color::Red};
inline constexpr Style bid{Color::Green};
inline constexpr Style ask{Color::Red};
inline constexpr Style price{Color::White};
inline constexpr Style figure{Color::Cyan};
inline constexpr Style band{Color::Magenta};
inline constexpr Style chart_line{Color::Cyan};
inline constexpr Style info_border{Color::Cyan};
inline constexpr Style info_title = bold(Color::Cyan);
inline constexpr Style key_name{Color::Cyan};
inline constexpr Style hint{Color::DarkGray};
inline constexpr Style edit_border{Color::Yellow};
inline constexpr Style edit_title = bold(Color::Yellow);
inline constexpr Style selected_field{Color::Yellow};

}  // namespace bookglass::tui::role
