// bookglass-sim: the relay simulator as a program, for the demo and for tests that want it as a
// child process. Serves until SIGINT or SIGTERM; silent unless --verbose.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/log.hpp"
#include "net/runtime.hpp"
#include "sim/sim.hpp"

namespace {

using bookglass::sim::Options;

// What the command line reads: the simulator's options, and the values it takes in another form
// than Options keeps them (milliseconds, words, negated switches) or that are the program's own.
struct CommandLine {
    // Has to stay ahead of luld_ms, whose default reads it: members are initialised in the order
    // of their declaration.
    Options options;
    std::string api_key;
    std::string port_file;
    // Options keeps the positive form, so finish_options inverts this and no_tunnel. With neither
    // switch given, both endpoints run.
    bool no_quic = false;
    bool no_tunnel = false;
    std::uint64_t ping_ms = 0;
    std::uint64_t frame_ping_ms = 0;
    // Starts from the Options default, so the help shows the interval really used and
    // finish_options writes the same value back when the option is absent.
    std::uint64_t luld_ms = static_cast<std::uint64_t>(options.luld_interval.count());
    bool verbose = false;
    // The defaults of this and datagrams_per_packet should stay among the words their IsMember
    // checks list, since finish_options compares the text itself.
    std::string send_mode = "batched";
    std::string datagrams_per_packet = "1";
    std::string replay_file;
};

// A listening port, its default shown.
CLI::Option* add_port(CLI::App& app,
                      const std::string& name,
                      std::uint16_t& port,
                      const std::string& text) {
    // capture_default_str reads the variable at this call, so a default has to be in place before
    // the option is added. A number too large for 16 bits, such as 70000, is a parse error.
    return app.add_option(name, port, text)->capture_default_str();
}

// A share of the QUIC datagrams, from 0 to 1.
CLI::Option* add_share(CLI::App& app,
                       const std::string& name,
                       double& share,
                       const std::string& text) {
    // Both ends are allowed; 1.5 is refused while parsing, before anything starts.
    return app.add_option(name, share, text)->check(CLI::Range(0.0, 1.0));
}

// A comma-separated list.
template <typename T>
CLI::Option* add_list(CLI::App& app,
                      const std::string& name,
                      std::vector<T>& list,
                      const std::string& text) {
    // Splits one argument into elements, so "3,7" fills a list of numbers with 3 and 7.
    return app.add_option(name, list, text)->delimiter(',');
}

// CLI11 keeps references to the variables given here and in the functions below and fills them
// during parsing, so `line` has to stay where it is until then.
void add_market_options(CLI::App& app, CommandLine& line) {
    auto& o = line.options;
    app.add_option("--bind", o.bind_address, "Address to listen on")->capture_default_str();
    add_port(app, "--ws-port", o.ws_port, "WebSocket port (0 picks a free one)");
    app.add_option("--seed", o.seed, "Seed of the synthetic markets")->capture_default_str();
    // PositiveNumber refuses 0 as well as negative rates, unlike --speed, where 0 has a meaning of
    // its own.
    app.add_option("--rate", o.rate, "Depth updates per second per subscription")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--update-limit", o.update_limit,
                   "Stop each subscription after this many depth updates (0 = never)");
    // Read into `line` and not into the options, so that finish_options can leave the options' own
    // default alone when no key is given.
    app.add_option("--api-key", line.api_key, "Refuse connections without ?api_key=<this key>");
    app.add_flag("--tls", o.tls, "Serve wss with a certificate made at start");
    app.add_option("--ca-file", o.ca_file,
                   "Where to write the CA certificate to trust (with --tls)");
    app.add_option("--port-file", line.port_file,
                   "Write \"ws=PORT\" (and \"ca=PATH\" with --tls) here once listening");
}

void add_websocket_fault_options(CLI::App& app, CommandLine& line) {
    auto& o = line.options;
    app.add_option("--drop-after", o.drop_after,
                   "Drop each connection after this many data messages");
    app.add_option("--skip-seq-every", o.skip_seq_every,
                   "Every Nth envelope skips a sequence number");
    app.add_option("--bad-envelope-every", o.bad_envelope_every,
                   "Every Nth message is an undecodable binary frame");
    app.add_flag("--refuse-key", o.refuse_key, "Refuse every connection with HTTP 401");
    // The three intervals are read as plain millisecond counts; finish_options turns them into
    // durations.
    app.add_option("--ping-interval-ms", line.ping_ms, "Send {\"type\":\"Ping\"} texts this often");
    app.add_option("--frame-ping-interval-ms", line.frame_ping_ms,
                   "Send WebSocket ping frames this often");
    app.add_option("--luld-interval-ms", line.luld_ms,
                   "Band updates on the LULD endpoint this often")
        ->capture_default_str();
}

void add_quic_options(CLI::App& app, CommandLine& line) {
    auto& o = line.options;
    add_port(app, "--quic-port", o.quic_port,
             "UDP port of the QUIC L2 endpoint (0 = pick a free one)");
    app.add_flag("--no-quic", line.no_quic, "Serve no QUIC endpoint");
    app.add_flag("--quic-refuse-auth", o.quic_refuse_auth,
                 "Answer every QUIC authentication with an error");
    app.add_option("--quic-reply-bytes", o.quic_reply_bytes,
                   "Pad the QUIC \"ok\" reply to exactly N bytes before its line feed");
    app.add_flag("--quic-oversized-announcement", o.quic_oversized_announcement,
                 "The first envelope on a QUIC stream announces 1,000,001 bytes");
    app.add_option("--quic-both-paths-every", o.quic_both_paths_every,
                   "Every Nth envelope goes out as a datagram and on a stream");
    // Read as a word and turned into a flag by finish_options. The IsMember check makes a misspelt
    // word a parse error; without it, anything but "many" would count as "1".
    app.add_option("--quic-datagrams-per-packet", line.datagrams_per_packet,
                   "1: each QUIC datagram in a packet of its own, as relays on common QUIC stacks "
                   "send them; many: as many as fit in one packet")
        ->check(CLI::IsMember({"1", "many"}))
        ->capture_default_str();
    add_share(app, "--quic-datagram-loss", o.quic_datagram_loss,
              "Drop this share (0 to 1) of the QUIC datagrams");
    add_share(app, "--quic-datagram-reorder", o.quic_datagram_reorder,
              "Hold back this share (0 to 1) of the QUIC datagrams and send each after the next "
              "one");
    add_share(app, "--quic-datagram-duplicate", o.quic_datagram_duplicate,
              "Send this share (0 to 1) of the QUIC datagrams twice");
}

void add_pacing_options(CLI::App& app, CommandLine& line) {
    app.add_option("--snapshot-rows", line.options.snapshot_rows,
                   "Cut each snapshot to this many rows per side (0 = all; with a low --rate)");
    // As with the datagram packing, the check matters because finish_options treats every word but
    // "per-message" as batched.
    app.add_option("--send-mode", line.send_mode,
                   "batched: a 10 ms tick's worth per socket write; per-message: each message in "
                   "its own write as it is due, as a live relay sends")
        ->check(CLI::IsMember({"batched", "per-message"}))
        ->capture_default_str();
}

// Takes the options alone, as none of these values needs converting after parsing.
void add_tws_options(CLI::App& app, Options& o) {
    add_port(app, "--tws-port", o.tws_port, "TWS API port (0 picks a free one)");
    app.add_option("--tws-server-version", o.tws_server_version,
                   "TWS API version to answer with (0 = the client's highest)");
    add_list(app, "--tws-ids-in-use", o.tws_client_ids_in_use,
             "TWS client ids refused as in use (error 326)");
    add_list(app, "--tws-no-tick-by-tick", o.tws_no_tick_by_tick,
             "Symbols whose tick-by-tick requests get error 10189");
    add_list(app, "--tws-no-depth", o.tws_no_depth, "Symbols whose depth requests get error 10092");
    app.add_option("--tws-end-depth-after", o.tws_end_depth_after,
                   "End each TWS connection's first depth subscription after N rows (error 316)");
    app.add_option("--tws-reset-depth-after", o.tws_reset_depth_after,
                   "Reset the depth (notice 317) once per TWS connection after N rows");
    app.add_option("--tws-drop-after", o.tws_drop_after,
                   "Close each TWS connection after this many messages");
}

void add_tunnel_options(CLI::App& app, CommandLine& line) {
    auto& o = line.options;
    add_port(app, "--tunnel-port", o.tunnel_port,
             "UDP port of the tunnel endpoint (0 = pick a free one)");
    app.add_option("--tunnel-target", o.tunnel_target,
                   "HOST:PORT the tunnel's \"ibkr\" service is joined to (default: the "
                   "simulator's own TWS endpoint)");
    app.add_flag("--no-tunnel", line.no_tunnel, "Serve no tunnel endpoint");
    app.add_option("--tunnel-close-after-streams", o.tunnel_close_after_streams,
                   "Close a tunnel QUIC connection after it has carried N services");
    app.add_flag("--tunnel-refuse-auth", o.tunnel_refuse_auth,
                 "Answer every tunnel authentication with an error");
    app.add_flag("--tunnel-refuse-service", o.tunnel_refuse_service,
                 "Answer every tunnel service request with an error");
}

void add_replay_options(CLI::App& app, CommandLine& line) {
    // The option is kept in a variable so that --speed and --loop can name it in needs(): either
    // one without --replay is then a parse error.
    auto* replay = app.add_option("--replay", line.replay_file,
                                  "Serve this recording (bookglass-tui --record) instead of the "
                                  "synthetic market, on the endpoints of its sources");
    app.add_option("--speed", line.options.replay_speed,
                   "Replay at this multiple of the recorded pace (0 = as fast as possible)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->needs(replay);
    app.add_flag("--loop", line.options.replay_loop, "Start the replay over at its end")
        ->needs(replay);
}

// The help lists the options in the order they are added here.
void add_options(CLI::App& app, CommandLine& line) {
    add_market_options(app, line);
    add_websocket_fault_options(app, line);
    add_quic_options(app, line);
    add_pacing_options(app, line);
    add_tws_options(app, line.options);
    add_tunnel_options(app, line);
    add_replay_options(app, line);
    app.add_flag("--verbose", line.verbose, "Log to standard error");
}

// The values read in another form, put into the options.
Options finish_options(const CommandLine& line) {
    // Works on a copy, so `line` stays as it was parsed. Values that were bound straight to an
    // Options member are already in it; the rest follow here.
    Options options = line.options;
    // An empty key counts as no key and leaves the default of Options in place.
    if (!line.api_key.empty()) {
        options.api_key = line.api_key;
    }
    options.quic = !line.no_quic;
    options.tunnel = !line.no_tunnel;
    options.ping_interval = std::chrono::milliseconds{line.ping_ms};
    options.frame_ping_interval = std::chrono::milliseconds{line.frame_ping_ms};
    options.luld_interval = std::chrono::milliseconds{line.luld_ms};
    // The parser has let through only "1" and "many", so anything that is not "many" means one
    // datagram per packet.
    options.quic_pack_datagrams = line.datagrams_per_packet == "many";
    options.send_mode = line.send_mode == "per-message" ? bookglass::sim::SendMode::PerMessage
                                                        : bookglass::sim::SendMode::Batched;
    return options;
}

// Written whole under a temporary name and renamed, so a script polling for the file never
// reads half of it.
bool write_port_file(const std::string& path, const std::string& text) {
    // The suffix keeps the temporary file in the target's directory and so on the same file
    // system, which rename needs.
    const std::string partial = path + ".partial";
    {
        std::ofstream file{partial, std::ios::trunc};
        file << text;
        // Closed before the check because buffered text may reach the disk only now; a full disk
        // then shows up as a failed stream and the rename is not done.
        file.close();
        if (!file) {
            return false;
        }
    }
    // On POSIX systems rename replaces an existing file in one step, so a port file left by an
    // earlier run is no obstacle.
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

// One "name=value" line per endpoint that runs, and the CA file when one was written.
std::string port_file_text(const bookglass::sim::Simulator& sim, const Options& options) {
    // The ports come from the simulator and not from the options, since an option of 0 asks for a
    // free port and only the started simulator knows which one it got.
    std::string text = "ws=" + std::to_string(sim.ws_port()) + "\n";
    if (options.quic) {
        text += "quic=" + std::to_string(sim.quic_port()) + "\n";
    }
    if (options.tunnel) {
        text += "tunnel=" + std::to_string(sim.tunnel_port()) + "\n";
    }
    // QUIC runs over TLS, so the QUIC and tunnel endpoints need the CA file even when the
    // WebSocket side is plain. With default options the file lists ws, quic, tunnel, ca and tws;
    // with --no-quic and --no-tunnel and no --tls, just ws and tws.
    if (options.tls || options.quic || options.tunnel) {
        text += "ca=" + sim.ca_file() + "\n";
    }
    // The TWS API endpoint's port too.
    text += "tws=" + std::to_string(sim.tws_port()) + "\n";
    return text;
}

// Serves until SIGINT or SIGTERM; the program's exit status.
int serve(const Options& options, const std::string& port_file) {
    // Declared first so that it is destroyed last: the signal set and the simulator both use its
    // executor.
    bookglass::net::Runtime runtime;
    std::promise<int> stop_signal;
    // Registered before the simulator starts, so a signal that comes during the start is caught
    // and ends the wait below at once, instead of killing the process.
    boost::asio::signal_set signals{runtime.executor(), SIGINT, SIGTERM};
    signals.async_wait([&stop_signal](const boost::system::error_code& ec, int number) {
        // Destroying the signal set cancels the wait and the handler then gets an error. Returning
        // early from serve causes this too, and the promise must not be touched in that case.
        if (!ec) {
            stop_signal.set_value(number);
        }
    });

    auto sim = bookglass::sim::Simulator::start(runtime.executor(), options);
    if (!sim) {
        std::fprintf(stderr, "%s\n", sim.error().report().c_str());
        return 1;
    }
    // Written only after a successful start, so a script that sees the file can connect straight
    // away. Without --port-file the path is empty and nothing is written.
    if (!port_file.empty() && !write_port_file(port_file, port_file_text(**sim, options))) {
        std::fprintf(stderr, "Error: Failed to write the port file %s\n", port_file.c_str());
        return 1;
    }
    // Blocks this thread until the signal handler sets the promise; the serving goes on through
    // the runtime's executor. The signal's number is not used, so both signals end with status 0.
    stop_signal.get_future().wait();
    (*sim)->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-write is that connection's error, not the simulator's end.
    ::signal(SIGPIPE, SIG_IGN);
    CLI::App app{
        "Relay simulator for bookglass-tui: a synthetic market on the relay's WebSocket "
        "endpoints /api/ws/l2 and /api/ws/luld and its QUIC L2 endpoint",
        "bookglass-sim"};
    // Filled through the references add_options hands out, so its values mean nothing until
    // parsing is done.
    CommandLine line;
    add_options(app, line);
    // The macro returns from main by itself for --help and for parse errors, so the code below
    // sees only a valid command line.
    CLI11_PARSE(app, argc, argv);

    // Installed before the recording is loaded and the simulator starts, so that their messages
    // are logged too. The function gives every logger name the debug level.
    if (line.verbose) {
        bookglass::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                [](std::string_view) { return spdlog::level::debug; });
    }
    auto options = finish_options(line);
    // Needs the finished options, because the recording is stored in them and handed on to serve.
    if (!line.replay_file.empty()) {
        // Read whole before anything listens: a file that cannot be replayed is refused here.
        auto recording = bookglass::sim::Recording::load(line.replay_file);
        if (!recording) {
            std::fprintf(stderr, "%s\n", recording.error().report().c_str());
            return 1;
        }
        // A recording can load and still carry a warning; it goes to standard error even without
        // --verbose, and the replay goes ahead.
        if (const auto& warning = (*recording)->warning()) {
            std::fprintf(stderr, "Warning: %s\n", warning->c_str());
        }
        options.replay = std::move(*recording);
    }
    return serve(options, line.port_file);
}
