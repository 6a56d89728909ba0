// Start-up and the outer loop: configuration, the log, the mode line, then one runner after
// another until the user quits or something fails. Runs on the main thread only; it never
// touches the terminal (the runners' interface does).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/config.hpp"
#include "app/runners.hpp"
#include "core/error.hpp"
#include "net/runtime.hpp"
#include "record/recording.hpp"

namespace bookglass {

// The runner of each transport. The loop only calls them, so a test can put scripted outcomes
// in their place.
struct Runners {
    std::function<Result<RunOutcome>(
        const Args&, const std::string& symbol, const std::string& url)>
        quic;
    std::function<Result<RunOutcome>(
        const Args&, const std::string& symbol, const std::string& url)>
        remote;
    std::function<Result<RunOutcome>(const Args&, const std::string& symbol)> direct;
    std::function<Result<RunOutcome>(
        const Args&, const std::string& symbol, const std::string& url)>
        tunnel;
};

// The real runners, starting their tasks on the workers of `runtime`; with `recorder` their feeds
// record what they receive, a section per runner.
Runners transport_runners(net::Runtime& runtime,
                          const std::shared_ptr<record::Recorder>& recorder = nullptr);

// The line that tells the log which transport this run uses; URLs appear without any api_key.
std::string mode_line(const Args& args);

// SavedSettings::load, then check_saved_settings: a saved value no attempt can make work is an
// error naming the file and the key, at start as on every reload.
Result<SavedSettings> load_checked_settings(std::optional<std::string>* warning = nullptr);

// Calls the runner of the current transport until one returns Quit (success) or an error. A
// symbol switch keeps the transport; a settings reload merges the file again into `args` and
// may change it. Either way the display the user chose (depth, LULD, chart) goes into `args`
// for the next runner, over the options and a saved depth.
Result<void> run_loop(Args& args, std::string symbol, const Runners& runners);

// The whole program: the runtime, the command line and saved settings, the symbol, the log, the
// mode line and the loop. Gives the process exit status (0 quit, 1 error, 2 usage error) after
// printing any error on standard error.
int run_program(int argc, const char* const* argv);

}  // namespace bookglass
