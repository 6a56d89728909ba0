// The process-wide logger registry: one spdlog logger per source module, all writing to the
// sink that start-up installs. Before install(), loggers discard everything, so library code
// may log from tests without any set-up. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "core/format.hpp"

namespace bookglass::log {

// The logger for a source such as "bookglass::ws_client". Cache it in a function-local static.
std::shared_ptr<spdlog::logger> get(std::string_view source);

using LevelFor = std::function<spdlog::level::level_enum(std::string_view source)>;

// Points every logger, existing and future, at `sink` with the level `level_for` gives its source.
void install(std::shared_ptr<spdlog::sinks::sink> sink, LevelFor level_for);

// Back to discarding (tests that install a sink of their own restore this way).
void uninstall();

// Removes the credentials a URL may carry (any api_key query parameter, user information before
// the host) before it reaches a message or a log line.
std::string redact_url(std::string_view url);

}  // namespace bookglass::log
