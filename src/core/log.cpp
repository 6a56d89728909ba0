#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/sink.h>

namespace bookglass::log {

namespace {

// Every logger writes to this one sink for good, and install() only changes where it forwards.
// A logger's own list of sinks is not safe to change while another thread logs through it; the
// forwarding target is swapped atomically, and a line under way keeps the old target alive until
// it is written.
class Switch final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        const auto target = target_.load();
        target->log(msg);
    }

    void flush() override {
        const auto target = target_.load();
        target->flush();
    }

    // The targets format for themselves.
    void set_pattern(const std::string& /*pattern*/) override {}

    void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

    void point_to(std::shared_ptr<spdlog::sinks::sink> target) { target_.store(std::move(target)); }

private:
    std::atomic<std::shared_ptr<spdlog::sinks::sink>> target_{
        std::make_shared<spdlog::sinks::null_sink_mt>()};
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<Switch> sink = std::make_shared<Switch>();
    LevelFor level_for = [](std::string_view) {
        return spdlog::level::off;
    };
};

Registry& registry() {
    static Registry r;
    return r;
}

void point(spdlog::logger& logger, const Registry& r) {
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
    auto logger = std::make_shared<spdlog::logger>(std::string{source}, r.sink);
    point(*logger, r);
    r.loggers.emplace(std::string{source}, logger);
    return logger;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, LevelFor level_for) {
    auto& r = registry();
    std::lock_guard lock{r.mutex};
    r.sink->point_to(std::move(sink));
    r.level_for = std::move(level_for);
    for (auto& [name, logger] : r.loggers) {
        point(*logger, r);
    }
}

void uninstall() {
    install(std::make_shared<spdlog::sinks::null_sink_mt>(),
            [](std::string_view) { return spdlog::level::off; });
}

namespace {

// "scheme://user:password@host/..." -> "scheme://host/...": the user information is a
// credential like the key.
std::string without_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string{url};
    }
    const auto authority = scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const auto at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string{url};
    }
    return std::string{url.substr(0, authority)} + std::string{url.substr(authority + at + 1)};
}

}  // namespace

std::string redact_url(std::string_view given) {
    const auto kept_url = without_userinfo(given);
    const std::string_view url{kept_url};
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
