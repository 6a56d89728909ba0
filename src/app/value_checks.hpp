// Values that no attempt can ever make work: a relay URL of another scheme, without a host or
// with port 0, a TWS port of 0, a ladder of no rows. A feed would retry them without end, so
// start-up refuses them once, naming where each came from: the option, or the settings file and
// its key. Pure checks on the parsed values; nothing here resolves a name or opens a socket.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/config.hpp"
#include "core/error.hpp"

namespace bookglass {

// Rows per side, for both the ladder at start (--depth, the saved depth) and the depth asked of
// the TWS (--ibkr-rows): more than any terminal shows at once.
inline constexpr std::uint64_t max_depth_rows = 1000;

// The command line as parsed: "Invalid --depth: 0 is out of range (1 to 1000)".
Result<void> check_options(const Args& args);

// The saved settings read from `file`: "Invalid \"depth\" in the settings file <file>: ...".
Result<void> check_saved_settings(const SavedSettings& settings, const std::filesystem::path& file);

}  // namespace bookglass
