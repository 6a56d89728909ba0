// The real binary, run as a child process with HOME in a private folder: exit statuses, what
// reaches standard output and error, and what the log file holds.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app_test_support.hpp"
#include "net/runtime.hpp"
#include "sim/sim.hpp"

namespace bookglass {
namespace {

class Program : public ::testing::Test {
protected:
    test::ProcessResult run(std::vector<std::string> words,
                            std::map<std::string, std::string> extra_env = {}) {
        words.insert(words.begin(), BOOKGLASS_TUI_BINARY);
        std::map<std::string, std::string> env = {{"HOME", home_.path().string()}};
        env.merge(extra_env);
        auto r = test::run_process(words, env);
        EXPECT_FALSE(r.timed_out) << "the program did not end";
        return r;
    }

    std::string log_file() const { return (dir_.path() / "run.log").string(); }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& l : test::lines_of(test::read_file(log_file()))) {
            out.push_back(l.size() > 28 ? l.substr(28) : l);
        }
        return out;
    }

    void save_settings(const std::string& json) {
        test::write_file(home_.path() / ".config" / "vantrel" / "bookglass-tui.json", json);
    }

    test::TempDir home_;
    test::TempDir dir_;
};

TEST_F(Program, HelpAndVersionEndWithZeroOnStandardOutput) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: bookglass"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Log file path"), std::string::npos);
    EXPECT_EQ(help.err, "");

    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        const auto version = run({flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_NE(version.out.find("0.9.271 ("), std::string::npos) << version.out;
        EXPECT_EQ(version.err, "");
    }
}

TEST_F(Program, UsageErrorsEndWithTwo) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"ABAT", "--port", "70000"}, {"ABAT", "--client-id", "abc"}, {"--nope"}}) {
        SCOPED_TRACE(words.back());
        auto with_log = words;
        with_log.insert(with_log.end(), {"--log-file", log_file()});
        const auto r = run(with_log);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Usage: bookglass"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(log_file()));
    }
}

TEST_F(Program, MissingSymbolEndsWithOneAndNoLogFile) {
    save_settings(R"({"protocol": "ws", "depth": 20})");  // settings alone never name a symbol
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--log-file", log_file()}, {"", "--log-file", log_file()}}) {
        const auto r = run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Symbol is required. Usage: bookglass-tui ABAT\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(log_file()));
    }
}

TEST_F(Program, InvalidLogLevelLeavesAnEmptyLogFile) {
    test::write_file(log_file(), "an earlier run\n");
    const auto r = run({"ABAT", "--log-level", "verbose", "--log-file", log_file()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: Invalid log level \"verbose\"", 0), 0u) << r.err;
    ASSERT_TRUE(std::filesystem::exists(log_file()));
    EXPECT_EQ(test::read_file(log_file()), "");
}

TEST_F(Program, UnopenableLogFileGivesThePathAndTheSystemMessage) {
    const auto path = (dir_.path() / "missing" / "x.log").string();
    const auto r = run({"ABAT", "--log-file", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to open the log file " + path
                         + "\n\nCaused by:\n    No such file or directory\n");
}

// A recording that cannot be written is refused before the terminal is touched: nothing on
// standard output, the path and the system's reason on standard error.
TEST_F(Program, ARecordPathThatCannotBeWrittenEndsWithOneNamingIt) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {(dir_.path() / "missing" / "x.bgrec").string(), "No such file or directory"},
        {dir_.path().string(), "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        const auto r = run({"ABAT", "--record", path, "--log-file", log_file()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Error: Cannot record to " + path + "\n\nCaused by:\n    " + reason + "\n");
    }
}

// A FIFO at the log path ends the start at once, on standard error, instead of leaving a blank
// terminal waiting for a reader.
TEST_F(Program, AFifoAtTheLogPathEndsWithOne) {
    ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    const auto r = run({"ABAT", "--log-file", log_file()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to open the log file " + log_file()
                         + "\n\nCaused by:\n    it is not a regular file\n");
}

// Without --log-file the log is the user's own, under HOME (XDG_STATE_HOME is not set here).
TEST_F(Program, TheDefaultLogIsInTheUsersStateFolder) {
    const auto r = run({"ABAT"});
    EXPECT_EQ(r.status, 1);  // no terminal
    const auto file = home_.path() / ".local" / "state" / "vantrel" / "bookglass-tui.log";
    const auto lines = test::lines_of(test::read_file(file));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(28), " INFO bookglass_tui: QUIC relay mode: " + default_quic_url());
    EXPECT_EQ(test::mode_bits(file), 0600u);
}

TEST_F(Program, ModeLinePerTransport) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::string settings;  // empty: no file
        std::string mode_line;
    } cases[] = {
        {"quic by default", {}, "", " INFO bookglass_tui: QUIC relay mode: quic://127.0.0.1:1"},
        {"ws",
         {"--protocol", "ws"},
         "",
         " INFO bookglass_tui: WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2?x=1"},
        {"any other word",
         {"--protocol", "xyz"},
         "",
         " INFO bookglass_tui: WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2?x=1"},
        {"direct defaults",
         {"--direct"},
         "",
         " INFO bookglass_tui: Direct IBKR mode: 127.0.0.1:4001 (client_id=1100)"},
        {"quic-tunnel without a host",
         {"--protocol", "quic-tunnel"},
         "",
         " INFO bookglass_tui: QUIC tunnel mode: quic://127.0.0.1:2 -> (not set)"},
        {"saved direct beats --protocol ws",
         {"--protocol", "ws", "--client-id", "7"},
         R"({"protocol": "direct", "host": "127.0.0.9", "port": 4999})",
         " INFO bookglass_tui: Direct IBKR mode: 127.0.0.9:4999 (client_id=7)"},
        {"an invalid settings file is ignored",
         {"--protocol", "ws"},
         R"({"protocol": "direct", "port": 70000})",
         " INFO bookglass_tui: WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2?x=1"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.settings.empty()) {
            save_settings(c.settings);
        } else {
            std::filesystem::remove_all(home_.path() / ".config");
        }
        // Addresses nobody listens on, so a transport that exists fails fast too.
        std::vector<std::string> words = {"abat",
                                          "--log-file",
                                          log_file(),
                                          "--quic-url",
                                          "quic://127.0.0.1:1",
                                          "--remote",
                                          "ws://127.0.0.1:1/api/ws/l2?api_key=SECRETKEY&x=1",
                                          "--tunnel-quic-url",
                                          "quic://127.0.0.1:2",
                                          "--api-key",
                                          "SECRETKEY"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const auto r = run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
        const auto lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.mode_line);
        EXPECT_EQ(test::read_file(log_file()).find("SECRETKEY"), std::string::npos);
    }
}

// The settings are read before the log is open; what was wrong with them still reaches it.
TEST_F(Program, ASettingsFileThatCannotBeReadIsReportedInTheLog) {
    const auto settings = home_.path() / ".config" / "vantrel" / "bookglass-tui.json";
    std::filesystem::create_directories(settings);
    const auto r = run({"abat", "--direct", "--port", "1", "--log-file", log_file()});
    EXPECT_EQ(r.status, 1);
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], " WARN bookglass::config: Ignoring the settings file " + settings.string()
                            + ": not a regular file");
}

TEST_F(Program, QuicTunnelWithoutBackendHostFailsFirstOnIt) {
    const auto r = run({"ABAT", "--protocol", "quic-tunnel", "--log-file", log_file()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --tunnel-ibkr-host is required for quic-tunnel mode\n");
    const auto no_key = run({"ABAT", "--protocol", "quic-tunnel", "--tunnel-ibkr-host", "gw:4001",
                             "--log-file", log_file()});
    EXPECT_EQ(no_key.status, 1);
    EXPECT_EQ(no_key.err, "Error: --api-key is required for quic-tunnel mode\n");
}

// A relay the tunnel cannot use ends the program before any screen, with the error naming the
// tunnel (the TWS error alone names the tunnel's own port) and the tunnel's reason in the log.
TEST_F(Program, ATunnelThatCannotReachItsRelayEndsWithTheConnectionError) {
    net::Runtime servers{1};
    auto sim = sim::Simulator::start(servers.executor(),
                                     sim::Options{.tunnel = true, .tunnel_refuse_auth = true});
    ASSERT_TRUE(sim.ok()) << sim.error().report();
    const auto url = (*sim)->tunnel_url();
    const auto r =
        run({"ABAT", "--protocol", "quic-tunnel", "--tunnel-quic-url", url, "--tunnel-ibkr-host",
             "gw:4001", "--api-key", "SECRETKEY", "--log-file", log_file()},
            {{"SSL_CERT_FILE", (*sim)->ca_file()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Failed to connect to IBKR through the QUIC tunnel to "
                                  + url + "\n\nCaused by:\n"))
        << r.err;
    const auto log = test::read_file(log_file());
    EXPECT_NE(log.find("Tunnel started: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Tunnel auth failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRETKEY"), std::string::npos) << log;
    EXPECT_EQ(r.err.find("SECRETKEY"), std::string::npos) << r.err;
}

// Whatever kept the tunnel from carrying the broker connection is the cause the start error
// names, not the TWS's view of a connection closed under it (a reset, an early end, a client id
// not accepted in time).
TEST_F(Program, ATunnelStartErrorNamesTheTunnelsOwnReason) {
    net::Runtime servers{1};
    // A port nobody listens on: the gateway behind the relay is down.
    std::uint16_t dead = 0;
    {
        boost::asio::ip::tcp::acceptor probe{servers.executor(),
                                             {boost::asio::ip::address_v4::loopback(), 0}};
        dead = probe.local_endpoint().port();
    }

    const struct {
        const char* name;
        sim::Options relay;
        std::string cause;
    } cases[] = {
        {"a key the relay refuses",
         {.api_key = "OTHERKEY", .tunnel = true},
         R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"},
        {"a service the relay refuses",
         {.tunnel = true, .tunnel_refuse_service = true},
         R"(Tunnel handshake failed: {"status":"error","message":"unknown service"})"},
        {"a dead backend",
         {.tunnel = true, .tunnel_target = "127.0.0.1:" + std::to_string(dead)},
         R"(Tunnel handshake failed: {"status":"error","message":"Connection refused"})"},
        {"an unanswered auth line",
         {.tunnel = true, .tunnel_silent_auth = true},
         "No answer to the tunnel's auth line within 10s"},
        // Through a tunnel that worked, the TWS's own refusal is the cause.
        {"a TWS refusing every client id",
         {.tws_client_ids_in_use = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109},
          .tunnel = true},
         "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
         "unique client id."},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = sim::Simulator::start(servers.executor(), c.relay);
        ASSERT_TRUE(sim.ok()) << sim.error().report();
        const auto url = (*sim)->tunnel_url();
        const auto r = run(
            {"ABAT", "--protocol", "quic-tunnel", "--tunnel-quic-url", url, "--tunnel-ibkr-host",
             "gw:4001", "--api-key", "SECRETKEY", "--log-file", log_file()},
            {{"SSL_CERT_FILE", (*sim)->ca_file()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Failed to connect to IBKR through the QUIC tunnel to " + url
                             + "\n\nCaused by:\n    " + c.cause + "\n");
    }
}

// A value no attempt can make work is refused at start, before the log is touched; a key in
// the URL stays out of the reason.
TEST_F(Program, AValueThatCanNeverWorkEndsWithOneAndNoLogFile) {
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--remote", "ftp://relay.example/l2"},
         "Error: Invalid --remote: WebSocket URL must start with ws:// or wss://\n"},
        {{"--protocol", "quic-tunnel", "--tunnel-quic-url", "quic://127.0.0.1?api_key=SECRETKEY"},
         "Error: Invalid --tunnel-quic-url: QUIC URL must include port: 127.0.0.1\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        auto words = c.words;
        words.insert(words.end(), {"ABAT", "--log-file", log_file()});
        const auto r = run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(log_file()));
    }
}

TEST_F(Program, LogLevelAndDirectiveVariable) {
    // Case-insensitive level; a bad directive in the variable is reported in the log, not fatal.
    const auto r = run({"ABAT", "--log-level", "DEBUG", "--log-file", log_file()},
                       {{"BOOKGLASS_LOG", "other=trace,nonsense=loud"}});
    EXPECT_EQ(r.status, 1);
    // The feed may log its first attempt before the missing terminal ends the run.
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              " WARN bookglass_tui: Ignoring invalid BOOKGLASS_LOG directive \"nonsense=loud\"");
    EXPECT_EQ(lines[1].rfind(" INFO bookglass_tui: QUIC relay mode: ", 0), 0u);

    // At "error" the mode line is below the threshold and the file stays empty.
    const auto quiet = run({"ABAT", "--log-level", "error", "--log-file", log_file()});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(test::read_file(log_file()), "");
}

}  // namespace
}  // namespace bookglass
