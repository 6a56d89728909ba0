#include "app/run_loop.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/logging.hpp"
#include "app/replay.hpp"
#include "app/value_checks.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"

namespace bookglass {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("bookglass_tui");
    return l;
}

std::string to_upper_ascii(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

Result<RunOutcome> run_transport(const Args& args,
                                 const std::string& symbol,
                                 const Runners& runners) {
    const auto word = transport_word(args);
    if (word == "quic") {
        return runners.quic(args, symbol, args.quic_url);
    }
    if (word == "direct") {
        return runners.direct(args, symbol);
    }
    if (word == "quic-tunnel") {
        return runners.tunnel(args, symbol, args.tunnel_quic_url);
    }
    return runners.remote(args, symbol, args.remote);
}

// While replaying, every runner goes to the recorded transport at the replay's endpoints,
// whatever the saved settings (also after a reload) name.
Runners replaying(Runners live, const ReplaySession& session) {
    const auto run = [live = std::move(live), &session](const Args& given,
                                                        const std::string& symbol) {
        Args args = given;
        point_at_replay(args, session);
        return run_transport(args, symbol, live);
    };
    const auto with_url = [run](const Args& a, const std::string& s, const std::string&) {
        return run(a, s);
    };
    return Runners{.quic = with_url, .remote = with_url, .direct = run, .tunnel = with_url};
}

// Steps 4 to 11 of start-up, once the runtime exists and the settings are merged.
Result<void> start(Args args,
                   net::Runtime& runtime,
                   const std::optional<std::string>& warning,
                   const ReplaySession* replay) {
    // An empty symbol would subscribe to nothing at all; treat it as missing.
    if (!args.symbol || is_blank(*args.symbol)) {
        return Error{"Symbol is required. Usage: bookglass-tui ABAT"};
    }
    auto symbol = to_upper_ascii(*args.symbol);

    auto sink =
        args.log_file ? logging::open_log_file(*args.log_file) : logging::open_default_log_file();
    if (!sink) {
        return std::move(sink).error();
    }

    const char* env = std::getenv(logging::directive_variable);
    auto filter = logging::build_filter(
        env != nullptr ? std::optional<std::string_view>{env} : std::nullopt, args.log_level);
    if (!filter) {
        return std::move(filter).error();
    }
    log::install(*sink,
                 [f = filter->filter](std::string_view source) { return f.level_for(source); });
    if (warning) {
        log_settings_warning(*warning);
    }
    for (const auto& ignored : filter->ignored) {
        logger()->warn("Ignoring invalid {} directive \"{}\"", logging::directive_variable,
                       ignored);
    }

    logger()->info("{}", mode_line(args));
    std::shared_ptr<record::Recorder> recorder;
    if (args.record_file) {
        auto opened = record::Recorder::open(*args.record_file);
        if (!opened) {
            return std::move(opened).error();
        }
        recorder = std::move(*opened);
        logger()->info("Recording to {}", *args.record_file);
    }
    auto runners = transport_runners(runtime, recorder);
    if (replay != nullptr) {
        logger()->info("Replaying {} at speed {}", args.replay.value_or(""), args.speed);
        if (const auto truncated = replay->warning()) {
            logger()->warn("{}", *truncated);
        }
        runners = replaying(std::move(runners), *replay);
    }
    auto ran = run_loop(args, std::move(symbol), runners);
    if (recorder) {
        recorder->close();
        if (auto failure = recorder->failure()) {
            logger()->error("{}", failure->one_line());
            if (ran) {
                return std::move(*failure);
            }
        }
    }
    return ran;
}

}  // namespace

Runners transport_runners(net::Runtime& runtime,
                          const std::shared_ptr<record::Recorder>& recorder) {
    // Each runner call takes the next worker: its feed and pumps live there together.
    auto* rt = &runtime;
    return Runners{
        .quic =
            [rt, recorder](const Args& a, const std::string& s, const std::string& url) {
                return run_symbol_quic(rt->executor(), a, s, url, recorder);
            },
        .remote =
            [rt, recorder](const Args& a, const std::string& s, const std::string& url) {
                return run_symbol_remote(rt->executor(), a, s, url, recorder);
            },
        .direct =
            [rt, recorder](const Args& a, const std::string& s) {
                return run_symbol_direct(rt->executor(), a, s, recorder);
            },
        .tunnel =
            [rt, recorder](const Args& a, const std::string& s, const std::string& url) {
                return run_symbol_tunnel(rt->executor(), a, s, url, recorder);
            },
    };
}

std::string mode_line(const Args& args) {
    const auto word = transport_word(args);
    if (word == "quic") {
        return fmt::format("QUIC relay mode: {}", log::redact_url(args.quic_url));
    }
    if (word == "direct") {
        return fmt::format("Direct IBKR mode: {}:{} (client_id={})",
                           args.host.value_or("127.0.0.1"), args.port.value_or(4001),
                           args.client_id);
    }
    if (word == "quic-tunnel") {
        return fmt::format("QUIC tunnel mode: {} -> {}", log::redact_url(args.tunnel_quic_url),
                           args.tunnel_ibkr_host.value_or("(not set)"));
    }
    return fmt::format("WebSocket relay mode: {}", log::redact_url(args.remote));
}

namespace {

// Saved settings win over the command line, so a user who asked for one transport on the command
// line and got another must be told where the choice came from.
Error naming_the_settings_file(Error error, const Args& args) {
    const auto saved = SavedSettings::load();
    const auto path = SavedSettings::config_path();
    if (!saved.protocol || !path) {
        return error;
    }
    return std::move(error).context(
        fmt::format("The transport \"{}\" was chosen by the saved settings in {} (they win "
                    "over the command line)",
                    transport_word(args), path->string()));
}

// The next runner opens its screen as the user left the last one; the options (and a saved
// depth) are only where the first one starts.
void keep_display_choices(const RunOutcome& outcome, Args& args) {
    if (!outcome.display) {
        return;
    }
    args.depth = outcome.display->depth;
    args.luld_enabled = outcome.display->luld_enabled;
    args.chart = outcome.display->chart_enabled;
    args.changes = outcome.display->changes_enabled;
    args.map = outcome.display->map_enabled;
}

}  // namespace

Result<SavedSettings> load_checked_settings(std::optional<std::string>* warning) {
    auto saved = SavedSettings::load(warning);
    if (const auto path = SavedSettings::config_path()) {
        if (auto usable = check_saved_settings(saved, *path); !usable) {
            return std::move(usable).error();
        }
    }
    return saved;
}

Result<void> run_loop(Args& args, std::string symbol, const Runners& runners) {
    for (;;) {
        auto outcome = run_transport(args, symbol, runners);
        if (!outcome) {
            return naming_the_settings_file(std::move(outcome).error(), args);
        }
        switch (outcome->kind) {
            case RunOutcome::Kind::Quit:
                return {};
            case RunOutcome::Kind::SwitchSymbol:
                logger()->info("Switching symbol: {} -> {}", symbol, outcome->symbol);
                symbol = std::move(outcome->symbol);
                keep_display_choices(*outcome, args);
                break;
            case RunOutcome::Kind::ReloadSettings: {
                auto loaded = load_checked_settings();
                if (!loaded) {
                    return std::move(loaded).error();
                }
                loaded->apply_to(args);
                keep_display_choices(*outcome, args);
                logger()->info(
                    "Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
                    transport_word(args), log::redact_url(args.remote),
                    log::redact_url(args.quic_url), log::redact_url(args.tunnel_quic_url));
                break;
            }
        }
    }
}

int run_program(int argc, const char* const* argv) {
    // A write to a connection the peer has closed must come back as an error to the one feed it
    // concerns, not end the whole program with the terminal left raw.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<net::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << Error{e.what()}.context("Failed building the Runtime").report() << '\n';
        return 1;
    }

    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    auto args = std::get<Args>(std::move(parsed));
    // A value no attempt can make work is refused here, before the log is touched, rather
    // than retried by a feed without end.
    if (auto usable = check_options(args); !usable) {
        std::cerr << usable.error().report() << '\n';
        return 1;
    }
    // Read before the log exists (its path may come from the file one day); a warning about the
    // file waits until the log is open.
    std::optional<std::string> settings_warning;
    auto saved = load_checked_settings(&settings_warning);
    if (!saved) {
        std::cerr << saved.error().report() << '\n';
        return 1;
    }
    saved->apply_to(args);
    // The recording is read whole and served before the terminal is taken over: a file that
    // cannot be replayed ends the program here, with the reader's reason.
    std::unique_ptr<ReplaySession> replay;
    if (args.replay) {
        auto started = start_replay(args);
        if (!started) {
            std::cerr << started.error().report() << '\n';
            return 1;
        }
        replay = std::move(*started);
        point_at_replay(args, *replay);
    }

    auto result = start(std::move(args), *runtime, settings_warning, replay.get());
    if (!result) {
        std::cerr << result.error().report() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace bookglass
