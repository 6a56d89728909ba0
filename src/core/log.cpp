#include "core/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/null_sink.h>

namespace bookglass::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    LevelFor level_for = [](std::string_view) {
        return spdlog::level::off;
    };
};

Registry& registry() {
    static Registry r;
    return r;
}

void point(spdlog::logger& logger, const Registry& r) {
    logger.sinks().assign(1, r.sink);
    logger.set_level(r.level_for(logger.name()));
    // Every line is written whole; a crash must not lose the warnings that led to it.
    logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view source) {
    auto& r = registry();
    std::lock_guard lock{r.mutex};
    if (auto it = r.loggers.find(source); it != r.loggers.end()) {
        return it->second;
    }
    auto logger = std::make_shared<spdlog::logger>(std::string{source});
    point(*logger, r);
    r.loggers.emplace(std::string{source}, logger);
    return logger;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, LevelFor level_for) {
    auto& r = registry();
    std::lock_guard lock{r.mutex};
    r.sink = std::move(sink);
    r.level_for = std::move(level_for);
    for (auto& [name, logger] : r.loggers) {
        point(*logger, r);
    }
}

void uninstall() {
    install(std::make_shared<spdlog::sinks::null_sink_mt>(),
            [](std::string_view) { return spdlog::level::off; });
}

std::string redact_url(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) {
        return std::string{url};
    }
    // Keep the fragment, if any, out of the parameter scan.
    const auto hash = url.find('#', q);
    const auto query_end = hash == std::string_view::npos ? url.size() : hash;
    std::string out{url.substr(0, q)};
    std::string kept;
    std::size_t start = q + 1;
    while (start <= query_end) {
        auto amp = url.find('&', start);
        if (amp == std::string_view::npos || amp > query_end) {
            amp = query_end;
        }
        const auto param = url.substr(start, amp - start);
        const auto name = param.substr(0, param.find('='));
        if (!param.empty() && name != "api_key") {
            kept += kept.empty() ? "" : "&";
            kept += param;
        }
        start = amp + 1;
    }
    if (!kept.empty()) {
        out += '?';
        out += kept;
    }
    out += url.substr(query_end);
    return out;
}

}  // namespace bookglass::log
