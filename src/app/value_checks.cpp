#include "app/value_checks.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "relay/relay_protocol.hpp"

namespace bookglass {

namespace {

// A reason may quote part of what the user typed, and it goes to a terminal: a control byte in
// it must not act there.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Result<void> in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    if (value < low || value > high) {
        return Error{fmt::format("{} is out of range ({} to {})", value, low, high)};
    }
    return {};
}

Result<void> rows_in_range(std::uint64_t rows) {
    return in_range(rows, 1, max_depth_rows);
}

Result<void> port_in_range(std::uint16_t port) {
    return in_range(port, 1, 65535);
}

Result<void> ibkr_rows_in_range(std::int32_t rows) {
    if (rows < 1) {
        return Error{fmt::format("{} is out of range (1 to {})", rows, max_depth_rows)};
    }
    return rows_in_range(static_cast<std::uint64_t>(rows));
}

// The parsers the feeds use themselves, so that what passes here is what they accept.
Result<void> ws_url_usable(const std::string& url) {
    auto parsed = relay::parse_ws_url(url);
    if (!parsed) {
        return std::move(parsed).error();
    }
    return {};
}

Result<void> quic_url_usable(const std::string& url) {
    return relay::check_quic_url(url);
}

Result<void> theme_known(const std::string& word) {
    if (!tui::parse_theme(word)) {
        return Error{fmt::format("\"{}\" is not dark, light or mono", word)};
    }
    return {};
}

// One value and where it came from; `check` gives the reason it can never work.
template <typename Value>
struct Rule {
    std::string_view option;  // as typed on the command line
    std::string_view key;     // as written in the settings file
    Result<void> (*check)(Value);
};

constexpr Rule<std::uint64_t> depth_rule{"--depth", "depth", &rows_in_range};
constexpr Rule<std::uint16_t> port_rule{"--port", "port", &port_in_range};
constexpr Rule<const std::string&> remote_rule{"--remote", "remote", &ws_url_usable};
constexpr Rule<const std::string&> quic_rule{"--quic-url", "quic_url", &quic_url_usable};
constexpr Rule<const std::string&> tunnel_rule{"--tunnel-quic-url", "tunnel_quic_url",
                                               &quic_url_usable};
constexpr Rule<const std::string&> theme_rule{"--theme", "theme", &theme_known};

// Applies each rule to its value in turn and stops at the first refusal, worded by `name`
// (where the value came from, given the rule).
class Checker {
public:
    template <typename Name>
    explicit Checker(Name name) : name_(std::move(name)) {}

    template <typename Value, typename Given>
    Checker& operator()(const Rule<Value>& rule, const Given& value) {
        if (!failed_) {
            if (auto ok = rule.check(value); !ok) {
                failed_ = Error{printable(fmt::format(
                    "Invalid {}: {}", name_(rule.option, rule.key), ok.error().one_line()))};
            }
        }
        return *this;
    }

    template <typename Value, typename Given>
    Checker& operator()(const Rule<Value>& rule, const std::optional<Given>& value) {
        return value ? (*this)(rule, *value) : *this;
    }

    Result<void> result() && {
        if (failed_) {
            return std::move(*failed_);
        }
        return {};
    }

private:
    std::function<std::string(std::string_view, std::string_view)> name_;
    std::optional<Error> failed_;
};

}  // namespace

Result<void> check_options(const Args& args) {
    constexpr Rule<std::int32_t> ibkr_rows_rule{"--ibkr-rows", "", &ibkr_rows_in_range};
    Checker check{[](std::string_view option, std::string_view /*key*/) {
        return std::string{option};
    }};
    check(port_rule, args.port)(ibkr_rows_rule, args.ibkr_rows)(depth_rule, args.depth);
    check(remote_rule, args.remote)(quic_rule, args.quic_url)(tunnel_rule, args.tunnel_quic_url);
    check(theme_rule, args.theme);
    return std::move(check).result();
}

Result<void> check_saved_settings(const SavedSettings& settings,
                                  const std::filesystem::path& file) {
    Checker check{[&file](std::string_view /*option*/, std::string_view key) {
        return fmt::format("\"{}\" in the settings file {}", key, file.string());
    }};
    check(port_rule, settings.port)(depth_rule, settings.depth);
    check(remote_rule, settings.remote)(quic_rule, settings.quic_url);
    check(tunnel_rule, settings.tunnel_quic_url)(theme_rule, settings.theme);
    return std::move(check).result();
}

}  // namespace bookglass
