/*
 * Checks how the start-up configuration comes together: words become Args, the saved file is laid
 * over them, and the merged values are then judged before anything starts. Most tests go through
 * parse or parse_ok and then SavedSettings::load().apply_to, while run_whole_program takes the
 * real path through run_program and catches its error text. Loading and saving find their file
 * through HOME and XDG_CONFIG_HOME, so tests point these at a TempDir first. The environment, the
 * umask, the buffer of std::cerr and the installed log belong to the whole process, so these tests
 * cannot share one process in parallel threads, and each change is put back.
 */
#include "app/config.hpp"

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/logging.hpp"
#include "app/run_loop.hpp"
#include "app/value_checks.hpp"
#include "app_test_support.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "tui/tui.hpp"

namespace bookglass {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The result holds either the Args or, when the program should stop at once, its exit status as an
// int; the two strings are what the parser printed meanwhile.
struct Parsed {
    ParsedArgs result;
    std::string out;
    std::string err;
};

// Puts the program name in front, as main would receive it, and hands parse_args string streams in
// place of the real outputs. The words are taken by value because of that insertion.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "bookglass-tui");
    std::vector<const char*> argv;
    for (const auto& w : words) {
        // The pointers refer into `words`, which must not change from here until parse_args
        // returns.
        argv.push_back(w.c_str());
    }
    std::ostringstream out, err;
    auto result = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
    return {std::move(result), out.str(), err.str()};
}

// For words that are expected to parse. A failure is recorded with the parser's message and a
// default Args is returned, so the calling test runs on instead of crashing on the wrong
// alternative.
Args parse_ok(std::vector<std::string> words) {
    auto p = parse(std::move(words));
    if (!std::holds_alternative<Args>(p.result)) {
        ADD_FAILURE() << "parse failed: " << p.err;
        return {};
    }
    return std::get<Args>(p.result);
}

// The settings file as found through HOME, without XDG_CONFIG_HOME. It only builds the path;
// write_file makes the folders when a test needs them.
std::filesystem::path settings_file(const TempDir& home) {
    return home.path() / ".config" / "vantrel" / "bookglass-tui.json";
}

// An option that was not given and has no default stays empty instead of getting a made-up value,
// which is what the EXPECT_FALSE lines on optional fields check.
TEST(Args, DefaultsWithoutOptions) {
    const auto a = parse_ok({});
    EXPECT_FALSE(a.symbol);
    EXPECT_FALSE(a.host);
    EXPECT_FALSE(a.port);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 10u);
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_FALSE(a.direct);
    // Built from relay_host, so a change of host does not break this test, while a change of
    // scheme, path or port does.
    EXPECT_EQ(a.remote, "wss://" + std::string{relay_host} + "/api/ws/l2");
    EXPECT_FALSE(a.api_key);
    EXPECT_EQ(a.quic_url, "quic://" + std::string{relay_host} + ":4433");
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_EQ(a.tunnel_quic_url, a.quic_url);
    EXPECT_FALSE(a.tunnel_ibkr_host);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_FALSE(a.log_file);  // the per-user default, chosen when the log is opened
    EXPECT_EQ(transport_word(a), "quic");
}

// The values differ from the defaults checked in the test above, so an option that fails to reach
// its field shows up. The parser does not judge meaning: "xyz" passes as a protocol.
TEST(Args, EveryOptionReachesItsField) {
    const auto a = parse_ok({"abat",
                             "--host",
                             "10.0.0.2",
                             "--port",
                             "4002",
                             "--client-id",
                             "-7",
                             "--ibkr-rows",
                             "20",
                             "--depth",
                             "18446744073709551615",
                             "--luld-enabled",
                             "--chart",
                             "--remote",
                             "ws://r/x",
                             "--api-key",
                             "k1",
                             "--direct",
                             "--quic-url",
                             "quic://q:1",
                             "--protocol",
                             "xyz",
                             "--tunnel-quic-url",
                             "quic://t:2",
                             "--tunnel-ibkr-host",
                             "gw:4001",
                             "--log-level",
                             "debug",
                             "--log-file",
                             "/tmp/x.log",
                             "--theme",
                             "light"});
    EXPECT_EQ(a.symbol, "abat");  // upper-casing is start-up's job, not the parser's
    EXPECT_EQ(a.host, "10.0.0.2");
    EXPECT_EQ(a.port, 4002);
    EXPECT_EQ(a.client_id, -7);
    EXPECT_EQ(a.ibkr_rows, 20);
    // The largest unsigned 64-bit number, 2^64-1. It parses here although check_options later
    // allows no more than 1000.
    EXPECT_EQ(a.depth, 18446744073709551615u);
    EXPECT_TRUE(a.luld_enabled);
    EXPECT_TRUE(a.chart);
    EXPECT_EQ(a.remote, "ws://r/x");
    EXPECT_EQ(a.api_key, "k1");
    EXPECT_TRUE(a.direct);
    EXPECT_EQ(a.quic_url, "quic://q:1");
    EXPECT_EQ(a.protocol, "xyz");
    EXPECT_EQ(a.tunnel_quic_url, "quic://t:2");
    EXPECT_EQ(a.tunnel_ibkr_host, "gw:4001");
    EXPECT_EQ(a.log_level, "debug");
    EXPECT_EQ(a.log_file, "/tmp/x.log");
    EXPECT_EQ(a.theme, "light");
    // --direct decides the transport even though --protocol gave another word.
    EXPECT_EQ(transport_word(a), "direct");
}

TEST(Args, UsageErrorsEndWithStatusTwo) {
    // Each case breaks one rule of form. The numbers sit just past their type: 2147483648 is 2^31,
    // one more than a signed 32-bit integer holds, and 18446744073709551616 is 2^64. The last
    // symbols fail on length (eleven characters where ten are allowed) or on bytes that are not
    // allowed in a ticker.
    const struct {
        const char* name;
        std::vector<std::string> words;
    } cases[] = {
        {"port above 16 bits", {"X", "--port", "70000"}},
        {"negative port", {"X", "--port=-1"}},
        {"client id not a number", {"X", "--client-id", "abc"}},
        {"client id beyond 32 bits", {"X", "--client-id", "2147483648"}},
        {"depth negative", {"X", "--depth=-1"}},
        {"depth beyond 64 bits", {"X", "--depth", "18446744073709551616"}},
        {"hexadecimal port", {"X", "--port", "0x10"}},
        {"float depth", {"X", "--depth", "5.0"}},
        {"missing value", {"X", "--host"}},
        {"unknown option", {"X", "--colour"}},
        {"flag given a value", {"X", "--chart=false"}},
        {"two symbols", {"X", "Y"}},
        {"symbol with a space", {"AB C"}},
        {"symbol with a bar", {"A|B"}},
        {"symbol of eleven characters", {"ABCDEFGHIJK"}},
        {"symbol with escape bytes", {"A\x1b[31mB"}},
        {"symbol beyond ASCII", {"\xc3\x89X"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parse(c.words);
        // Fatal on purpose: std::get<int> would throw if the words had parsed after all.
        ASSERT_TRUE(std::holds_alternative<int>(p.result));
        // Status 2 means the words could not be understood; values that parse but can never work
        // end with 1 instead.
        EXPECT_EQ(std::get<int>(p.result), 2);
        // The usage text belongs on standard error, leaving standard output empty for a caller
        // that reads it.
        EXPECT_TRUE(p.out.empty());
        EXPECT_NE(p.err.find("Usage: bookglass"), std::string::npos) << p.err;
    }
}

struct Ran {
    int status;
    std::string err;
};

// The whole program in this process, with HOME in `home`: what it printed on standard error and
// the status it ends with, when it ends before the terminal is needed.
Ran run_whole_program(const TempDir& home, std::vector<std::string> words) {
    // Lasts until this function returns, so the program sees the test's folder and the caller gets
    // its own HOME back.
    ScopedEnv env{"HOME", home.path().string()};
    words.insert(words.begin(), "bookglass-tui");
    std::vector<const char*> argv;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    std::ostringstream err;
    // std::cerr is redirected by swapping its buffer, which catches whatever this process writes
    // through it.
    auto* const old = std::cerr.rdbuf(err.rdbuf());
    const int status = run_program(static_cast<int>(argv.size()), argv.data());
    // The old buffer must be back before `err` is destroyed, or std::cerr would go on writing into
    // a dead object.
    std::cerr.rdbuf(old);
    return {status, err.str()};
}

// Values a feed would retry without end are refused at start, before the log is touched.
TEST(Args, ValuesThatCanNeverWorkEndWithStatusOneNamingTheOption) {
    // The message is the full text between "Error: " and the newline. The cases parse without a
    // usage error and fail later, on the value: 65536 is one past the highest port, 1001 one past
    // the greatest depth. In the last case a single escape byte comes out as the four printable
    // characters \x1b.
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {"ftp relay",
         {"--remote", "ftp://relay.example/l2"},
         "Invalid --remote: WebSocket URL must start with ws:// or wss://"},
        {"http relay",
         {"--remote", "http://relay.example/api/ws/l2"},
         "Invalid --remote: WebSocket URL must start with ws:// or wss://"},
        {"empty relay URL",
         {"--remote", ""},
         "Invalid --remote: WebSocket URL must start with ws:// or wss://"},
        {"no scheme",
         {"--remote", "relay.example/api/ws/l2"},
         "Invalid --remote: WebSocket URL must start with ws:// or wss://"},
        {"WebSocket port 0",
         {"--remote", "ws://relay.example:0/l2"},
         "Invalid --remote: Invalid port in WebSocket URL: 0"},
        {"WebSocket port 65536",
         {"--remote", "wss://relay.example:65536/l2"},
         "Invalid --remote: Invalid port in WebSocket URL: 65536"},
        {"WebSocket without a host",
         {"--remote", "ws:///api/ws/l2"},
         "Invalid --remote: WebSocket URL has no host"},
        {"open bracket over WebSocket",
         {"--remote", "ws://[::1/l2"},
         "Invalid --remote: WebSocket URL has an unterminated IPv6 address"},
        {"QUIC without a port number",
         {"--quic-url", "quic://relay.example:"},
         "Invalid --quic-url: Invalid port '': cannot parse integer from empty string"},
        {"QUIC open bracket",
         {"--quic-url", "quic://[::1"},
         "Invalid --quic-url: QUIC URL has an unterminated or invalid IPv6 address"},
        {"QUIC port 0",
         {"--quic-url", "quic://relay.example:0"},
         "Invalid --quic-url: Invalid port '0': no server listens on port 0"},
        {"QUIC literal port 0",
         {"--quic-url", "quic://[::1]:0"},
         "Invalid --quic-url: Invalid port '0': no server listens on port 0"},
        {"QUIC port 65536",
         {"--quic-url", "quic://relay.example:65536"},
         "Invalid --quic-url: Invalid port '65536': number too large to fit in target type"},
        {"QUIC without a host",
         {"--quic-url", "quic://:4433"},
         "Invalid --quic-url: QUIC URL has no host"},
        {"empty QUIC URL",
         {"--quic-url", ""},
         "Invalid --quic-url: QUIC URL must start with quic://"},
        {"tunnel over WebSocket",
         {"--tunnel-quic-url", "wss://relay.example:4433"},
         "Invalid --tunnel-quic-url: QUIC URL must start with quic://"},
        {"TWS port 0", {"--port", "0"}, "Invalid --port: 0 is out of range (1 to 65535)"},
        {"depth 0", {"--depth", "0"}, "Invalid --depth: 0 is out of range (1 to 1000)"},
        {"unknown theme",
         {"--theme", "purple"},
         "Invalid --theme: \"purple\" is not dark, light or mono"},
        {"depth 1001", {"--depth", "1001"}, "Invalid --depth: 1001 is out of range (1 to 1000)"},
        {"depth 2^64-1",
         {"--depth", "18446744073709551615"},
         "Invalid --depth: 18446744073709551615 is out of range (1 to 1000)"},
        {"no TWS rows", {"--ibkr-rows", "0"}, "Invalid --ibkr-rows: 0 is out of range (1 to 1000)"},
        {"negative TWS rows",
         {"--ibkr-rows=-5"},
         "Invalid --ibkr-rows: -5 is out of range (1 to 1000)"},
        {"too many TWS rows",
         {"--ibkr-rows", "100000"},
         "Invalid --ibkr-rows: 100000 is out of range (1 to 1000)"},
        // What the user typed is quoted in some reasons; it must not act on the terminal.
        {"escape bytes in a port",
         {"--remote", "ws://relay.example:\x1b[2J/l2"},
         "Invalid --remote: Invalid port in WebSocket URL: \\x1b[2J"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // Given through --log-file, so the test knows where a log would appear if the program got
        // as far as opening one.
        const auto log_file = home.path() / "run.log";
        auto words = c.words;
        // A valid symbol and log path are added to each case, which leaves the option under test
        // as the one reason to refuse.
        words.insert(words.end(), {"--log-file", log_file.string(), "ABAT"});
        const auto r = run_whole_program(home, words);
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second message or a usage text would fail
        // the test too.
        EXPECT_EQ(r.err, "Error: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(log_file));
    }
}

TEST(Args, TheEdgesOfEveryRangeAndEveryRelaySchemePass) {
    // The first two rows hold the lowest and highest accepted numbers. The others show that the
    // scheme may be in capitals, an IPv6 literal stands in brackets, a query may follow the path,
    // and a port may carry a plus sign.
    const std::vector<std::vector<std::string>> good = {
        {"--depth", "1", "--ibkr-rows", "1", "--port", "1"},
        {"--depth", "1000", "--ibkr-rows", "1000", "--port", "65535"},
        {"--remote", "ws://127.0.0.1:1", "--quic-url", "quic://[::1]:65535"},
        {"--remote", "WSS://[::1]/l2?api_key=k", "--tunnel-quic-url", "quic://relay.example:+443"},
    };
    for (const auto& words : good) {
        // The second word is the value of the row's first option, which is enough to tell the rows
        // apart.
        SCOPED_TRACE(words[1]);
        // Checks the options alone: no settings file is read or merged here.
        const auto usable = check_options(parse_ok(words));
        EXPECT_TRUE(usable.ok()) << usable.error().report();
    }
    EXPECT_TRUE(check_options(parse_ok({})).ok());  // the defaults
}

TEST(Args, SymbolsAreTickersWhatEverTheMistakeTheTextIsNotRepeated) {
    // Lower case is accepted as typed, and "ABCDEFGHIJ" has exactly the ten characters allowed.
    for (const char* good : {"ABAT", "brk.b", "BF-B", "BRK/A", "ABCDEFGHIJ", "X1"}) {
        const auto p = parse({good});
        ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << good << ": " << p.err;
    }
    // The bracket ends the hexadecimal escape, so the string holds one escape byte followed by
    // plain text.
    const auto p = parse({"A\x1b[31mB"});
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    // The message states the rule and leaves out the symbol itself, so nothing the user typed can
    // act on the terminal.
    EXPECT_NE(p.err.find("must be letters, digits, '.', '-' or '/', at most 10 characters"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << "the escape byte reached the terminal";
}

TEST(Args, HelpListsTheOptionsInOrderWithTheirTexts) {
    const auto p = parse({"--help"});
    // Help ends the program, so the result is an exit status and not an Args, even though nothing
    // went wrong.
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 0);
    EXPECT_TRUE(p.err.empty());
    // Option names and descriptions as they must follow one another. Neighbouring literals without
    // a comma join into one entry, and each entry must appear unbroken, so help text wrapped in
    // the middle of one would fail.
    const std::vector<std::string> in_order = {
        "Level II market depth viewer",
        "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted",
        "--host HOST",
        "IBKR host (only needed for direct/quic-tunnel modes)",
        "--port PORT",
        "IBKR port (only needed for direct/quic-tunnel modes)",
        "--client-id CLIENT_ID",
        "IBKR client ID",
        "--ibkr-rows IBKR_ROWS",
        "Number of depth rows to request from IBKR",
        "--depth DEPTH",
        "Initial display depth (runtime-adjustable with +/- keys)",
        "--luld-enabled",
        "Enable LULD price band display on startup",
        "--chart",
        "Enable price chart on startup",
        "--remote REMOTE",
        "Remote WebSocket URL for L2 relay",
        "--api-key API_KEY",
        "API key for vantrel-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
        "URL as ?api_key=<key>",
        "--direct",
        "Connect directly to IBKR TWS/Gateway instead of via the vantrel-api relay. Use this when "
        "the relay is unavailable",
        "--quic-url QUIC_URL",
        "QUIC URL for L2 relay (quic://host:port)",
        "--protocol PROTOCOL",
        "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)",
        "--tunnel-quic-url TUNNEL_QUIC_URL",
        "QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel",
        "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
        "Backend IBKR host for tunnel (e.g. ibkr-gateway:4001) — required for --protocol "
        "quic-tunnel",
        "--log-level LOG_LEVEL",
        "Log level (trace, debug, info, warn, error)",
        "--log-file LOG_FILE",
        "Log file path",
        "--theme THEME",
        "Colours: dark (the default), light or mono (no colour)",
        "--replay FILE",
        "Replay a recording (made with --record) through the transport it was recorded on, from "
        "a simulator started on loopback",
        "--speed X",
        "Replay at this multiple of the recorded pace (0 = as fast as possible)",
        "-h,--help",
        "-V,--version",
    };
    // The search position moves past each match, so an entry is found only after the one before
    // it. A text that appears earlier does not count, and that is what proves the order.
    std::size_t at = 0;
    for (const auto& text : in_order) {
        SCOPED_TRACE(text);
        const auto found = p.out.find(text, at);
        // Fatal, because adding the length to npos would wrap round to a small position and the
        // later searches would mean nothing.
        ASSERT_NE(found, std::string::npos) << p.out;
        at = found + text.size();
    }
}

TEST(Args, VersionGoesToStandardOutput) {
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        const auto p = parse({flag});
        ASSERT_TRUE(std::holds_alternative<int>(p.result));
        EXPECT_EQ(std::get<int>(p.result), 0);
        EXPECT_TRUE(p.err.empty());
        // The number is written out here and has to change together with the program's version.
        // What follows the opening bracket is not checked.
        EXPECT_NE(p.out.find("0.9.271 ("), std::string::npos) << p.out;
    }
}

TEST(SavedSettings, MergePrecedence) {
    // A value in the file beats the option, and null counts as no value. A saved protocol settles
    // the transport alone: with --direct and a saved "quic" the result is "quic", while --direct
    // without a file gives "direct".
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::string file;  // empty: no file
        std::uint64_t depth;
        std::string transport;
    } cases[] = {
        {"file depth beats the option", {"--depth", "5"}, R"({"depth": 20})", 20, "quic"},
        {"null depth keeps the option", {"--depth", "5"}, R"({"depth": null})", 5, "quic"},
        {"no file keeps the option", {"--depth", "5"}, "", 5, "quic"},
        {"--direct alone", {"--direct"}, "", 10, "direct"},
        {"saved quic clears --direct", {"--direct"}, R"({"protocol": "quic"})", 10, "quic"},
        {"saved direct without the flag", {}, R"({"protocol": "direct"})", 10, "direct"},
        {"saved direct over --protocol ws",
         {"--protocol", "ws"},
         R"({"protocol": "direct"})",
         10,
         "direct"},
        {"saved ws over --protocol quic-tunnel",
         {"--protocol", "quic-tunnel"},
         R"({"protocol": "ws"})",
         10,
         "ws"},
        {"--direct beats --protocol", {"--direct", "--protocol", "quic"}, "", 10, "direct"},
        {"a saved protocol is case-sensitive",
         {"--direct"},
         R"({"protocol": "Direct"})",
         10,
         "Direct"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env{"HOME", home.path().string()};
        // An empty string means that no file is written. An empty file would be another case, an
        // invalid document.
        if (!c.file.empty()) {
            test::write_file(settings_file(home), c.file);
        }
        // The order matters: the options are parsed first and the saved values laid over them,
        // since whatever is applied last wins.
        auto args = parse_ok(c.words);
        SavedSettings::load().apply_to(args);
        EXPECT_EQ(args.depth, c.depth);
        // transport_word gives the one word that counts after the merge, whether it came from the
        // flag or from the protocol. "Direct" with a capital is passed on as it stands and is not
        // taken for the flag.
        EXPECT_EQ(transport_word(args), c.transport);
    }
}

TEST(SavedSettings, KeyPrecedenceFileThenOptionThenEnvironment) {
    // From strongest to weakest: the file, the option, the environment. Null in the file does not
    // erase a weaker key, it lets that key through.
    const struct {
        const char* name;
        // nullopt unsets the variable and "" sets it to nothing; both must end without a key.
        std::optional<std::string> env;
        std::vector<std::string> words;
        std::string file;
        std::optional<std::string> key;
    } cases[] = {
        {"none", std::nullopt, {}, "", std::nullopt},
        {"environment alone", "env-key", {}, "", "env-key"},
        {"empty environment is no key", "", {}, "", std::nullopt},
        {"option beats environment", "env-key", {"--api-key", "cli-key"}, "", "cli-key"},
        {"file beats both",
         "env-key",
         {"--api-key", "cli-key"},
         R"({"api_key": "file-key"})",
         "file-key"},
        {"file beats environment", "env-key", {}, R"({"api_key": "file-key"})", "file-key"},
        {"null in the file keeps the environment's",
         "env-key",
         {},
         R"({"api_key": null})",
         "env-key"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv home_env{"HOME", home.path().string()};
        // Set or unset in each case, so a key in the environment of whoever runs the tests cannot
        // change the result.
        ScopedEnv key_env{api_key_env, c.env};
        if (!c.file.empty()) {
            test::write_file(settings_file(home), c.file);
        }
        auto args = parse_ok(c.words);
        SavedSettings::load().apply_to(args);
        // Compared as optionals, so "no key" and "an empty key" are different results.
        EXPECT_EQ(args.api_key, c.key);
    }
}

TEST(SavedSettings, EverySetFieldReplacesTheArgsValue) {
    // Parsing and merging do not judge URLs, so one-letter values are enough here; check_options
    // is what would refuse them.
    auto args = parse_ok({"--host", "h", "--port", "1", "--api-key", "cli-key", "--remote", "r",
                          "--quic-url", "q", "--tunnel-quic-url", "t", "--tunnel-ibkr-host", "b"});
    // Built in memory, so this tests the merge alone, with no file and no HOME involved.
    SavedSettings s;
    s.host = "saved-host";
    s.port = 4001;
    s.api_key = "saved-key";
    s.remote = "wss://saved/api/ws/l2";
    s.quic_url = "quic://saved:1";
    s.depth = 30;
    s.tunnel_quic_url = "quic://saved:2";
    s.tunnel_ibkr_host = "gw:4002";
    s.theme = "mono";
    s.apply_to(args);
    EXPECT_EQ(args.host, "saved-host");
    EXPECT_EQ(args.port, 4001);
    EXPECT_EQ(args.api_key, "saved-key");
    EXPECT_EQ(args.remote, "wss://saved/api/ws/l2");
    EXPECT_EQ(args.quic_url, "quic://saved:1");
    EXPECT_EQ(args.depth, 30u);
    EXPECT_EQ(args.tunnel_quic_url, "quic://saved:2");
    EXPECT_EQ(args.tunnel_ibkr_host, "gw:4002");
    EXPECT_EQ(args.theme, "mono");
    // Not saved, so untouched; and no saved protocol, so the flag stays.
    EXPECT_EQ(args.protocol, "quic");
    // A saved protocol would have decided this flag as well, as the merge table above shows.
    EXPECT_FALSE(args.direct);

    // Fields that are not set leave everything as it was.
    const auto before = args;
    SavedSettings{}.apply_to(args);
    EXPECT_EQ(args.host, before.host);
    EXPECT_EQ(args.port, before.port);
    EXPECT_EQ(args.depth, before.depth);
    EXPECT_EQ(args.api_key, before.api_key);
}

TEST(Theme, GivenOrSavedWinsOverNoColorWhichWinsOverDark) {
    // A named theme wins even when colour is switched off: "light" with "1" stays light. Without a
    // name, a non-empty no_color gives mono, and otherwise the theme is dark.
    const struct {
        std::optional<std::string> theme;  // from --theme or the saved file, merged
        // nullptr stands for an unset variable, which is what std::getenv returns for one.
        const char* no_color;
        tui::Theme expected;
    } cases[] = {
        {std::nullopt, nullptr, tui::Theme::Dark},
        {std::nullopt, "", tui::Theme::Dark},  // set but empty does not count
        {std::nullopt, "1", tui::Theme::Mono},
        {"light", "1", tui::Theme::Light},
        {"dark", "yes", tui::Theme::Dark},
        {"mono", nullptr, tui::Theme::Mono},
    };

    for (const auto& c : cases) {
        // The null check is needed because adding a null char pointer to a string is undefined.
        SCOPED_TRACE(c.theme.value_or("none") + " / " + (c.no_color ? c.no_color : "unset"));
        Args args;
        // Set directly and not through the parser, since theme_for looks at the merged value and
        // not at where it came from.
        args.theme = c.theme;
        EXPECT_EQ(theme_for(args, c.no_color), c.expected);
    }
    // The saved key is the one merged in.
    auto args = parse_ok({"--theme", "light"});
    SavedSettings saved;
    saved.theme = "mono";
    saved.apply_to(args);
    EXPECT_EQ(theme_for(args, nullptr), tui::Theme::Mono);
}

TEST(SavedSettings, ReadsAValidDocument) {
    const auto s = parse_settings_json(R"(  {
        "host": "127.0.0.1", "port": 4001, "api_key": "k\u00e9\n", "protocol": "direct",
        "remote": "wss://x/api/ws/l2", "quic_url": null, "depth": 18446744073709551615,
        "tunnel_quic_url": "quic://t:4433", "tunnel_ibkr_host": "gw:4001",
        "extra": {"nested": [1, 2.5, {"host": 3}], "port": "text"}, "Host": 5
    }
    )");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, "127.0.0.1");
    EXPECT_EQ(s->port, 4001);
    EXPECT_EQ(s->api_key, "k\xc3\xa9\n");
    EXPECT_EQ(s->protocol, "direct");
    EXPECT_EQ(s->remote, "wss://x/api/ws/l2");
    // A null leaves the field empty, just as a missing key does.
    EXPECT_FALSE(s->quic_url);
    // The full 64 bits must survive. Read through a double, this number would be rounded up to
    // 2^64.
    EXPECT_EQ(s->depth, 18446744073709551615u);
    EXPECT_EQ(s->tunnel_quic_url, "quic://t:4433");
    EXPECT_EQ(s->tunnel_ibkr_host, "gw:4001");

    // Reading accepts zeros, which fit the types. Whether a port or depth of 0 can work is decided
    // later, at start, where the error can name the file and the key.
    const auto bounds = parse_settings_json(R"({"port": 0, "depth": 0})");
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->port, 0);
    EXPECT_EQ(bounds->depth, 0u);
    const auto top = parse_settings_json(R"({"port": 65535})");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->port, 65535);
    // Also shows that the document was accepted: an optional without a value would not equal a
    // SavedSettings.
    EXPECT_EQ(parse_settings_json("{}"), SavedSettings{});
}

TEST(SavedSettings, InvalidDocumentsLoadAsDefault) {
    // One bad part rejects the whole document, so in {"host": "a", "port": 70000} the good host is
    // lost as well. Numbers are judged by how they are written: 20.0 and 2e1 are whole but
    // refused. Duplicate keys are refused even when unknown or nested.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty file", ""},
        {"not JSON", "host = 127.0.0.1"},
        {"truncated", R"({"host": "a")"},
        {"not an object", R"(["host", "a"])"},
        {"a bare string", R"("host")"},
        {"null document", "null"},
        {"string for port", R"({"host": "a", "port": "4001"})"},
        {"number for host", R"({"host": 1})"},
        {"bool for protocol", R"({"protocol": true})"},
        {"object for remote", R"({"remote": {"url": "x"}})"},
        {"array for depth", R"({"depth": [1]})"},
        {"duplicate key", R"({"host": "a", "host": "b"})"},
        {"duplicate key with null", R"({"depth": null, "depth": 3})"},
        {"duplicate unknown key", R"({"x": 1, "x": 1})"},
        {"duplicate key nested", R"({"x": {"a": 1, "a": 2}})"},
        {"port 70000", R"({"host": "a", "port": 70000})"},
        {"port 65536", R"({"port": 65536})"},
        {"negative port", R"({"port": -1})"},
        {"negative depth", R"({"depth": -5})"},
        {"float depth", R"({"depth": 20.0})"},
        {"exponent depth", R"({"depth": 2e1})"},
        {"depth beyond 64 bits", R"({"depth": 18446744073709551616})"},
        {"float port", R"({"port": 4001.5})"},
        {"trailing data", R"({"host": "a"} x)"},
        {"second object", R"({"host": "a"}{})"},
        {"trailing comma", R"({"host": "a",})"},
        {"comment", "{\"host\": \"a\" // here\n}"},
        {"invalid UTF-8 in a string", "{\"host\": \"\xff\"}"},
        {"single quotes", "{'host': 'a'}"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_settings_json(c.text));

        TempDir home;
        ScopedEnv env{"HOME", home.path().string()};
        // Written even when the text is empty, so the first case reads a real file of no bytes.
        test::write_file(settings_file(home), c.text);
        // load reports no error for such a file; it returns settings with nothing set, and the
        // options then stand as given.
        EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    }
}

// Every key the file holds, whatever it is, is read by the same strict rules: null leaves it not
// set, exactly one of a string and a small unsigned number is its type, and anything else (or
// the key given twice) rejects the document.
TEST(SavedSettings, EveryWrittenKeyIsReadStrictly) {
    // The names come from what the program itself writes, so a key added to the output is tested
    // here without being listed.
    std::vector<std::string> keys;
    for (const auto& line : test::lines_of(to_settings_json(SavedSettings{}))) {
        // An unset field is written as a line such as `  "host": null,`. There the first quote is
        // at 2 and the match at 7, so the key is the 7 - 2 - 1 = 4 characters from position 3. The
        // lines holding just a brace do not match.
        if (const auto end = line.find("\": null"); end != std::string::npos) {
            keys.push_back(line.substr(line.find('"') + 1, end - line.find('"') - 1));
        }
    }
    // Update this number when a key is added. It also keeps the loop below from passing on an
    // empty list.
    ASSERT_EQ(keys.size(), 10u);

    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // Puts the value in unquoted, so a caller that means a JSON string must bring its own
        // quotes.
        const auto doc = [&](const std::string& value) {
            return "{\"" + key + "\": " + value + "}";
        };
        EXPECT_EQ(parse_settings_json(doc("null")), SavedSettings{});
        const bool is_text = parse_settings_json(doc("\"7\"")).has_value();
        const bool is_number = parse_settings_json(doc("7")).has_value();
        // For two bools, unequal means exactly one is true: the key takes text or a number, never
        // both. An unknown key would accept both and fail here.
        EXPECT_NE(is_text, is_number);
        const auto typed = parse_settings_json(doc(is_text ? "\"7\"" : "7"));
        ASSERT_TRUE(typed);
        // Shows that the value was stored in a field and not merely tolerated.
        EXPECT_NE(*typed, SavedSettings{});
        // -7 and 7.5 are wrong for a number key by sign and form, and for a text key because they
        // are not strings.
        for (const char* wrong : {"true", "-7", "7.5", "[]", "{}"}) {
            EXPECT_FALSE(parse_settings_json(doc(wrong))) << wrong;
        }
        // The first occurrence is null and sets nothing, yet the key still counts as given, so the
        // second one is a duplicate.
        const std::string twice =
            "{\"" + key + "\": null, \"" + key + "\": " + (is_text ? "\"7\"" : "7") + "}";
        EXPECT_FALSE(parse_settings_json(twice));
    }
}

// What sits at the settings path may be no file at all: each loads as the defaults, without a
// crash, a hang or memory growing without end.
TEST(SavedSettings, OddThingsAtThePathLoadAsDefault) {
    // Each function makes its odd thing at the settings path, where nothing exists yet. The
    // lambdas capture nothing, which is what lets them convert to plain function pointers.
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path& at);
    } cases[] = {
        {"a folder",
         [](const std::filesystem::path& at) {
             std::filesystem::create_directory(at);
         }},
        {"2 MB of valid JSON",
         [](const std::filesystem::path& at) {
             // Valid in form, so its size is the one thing that can get it refused.
             test::write_file(at, R"({"host": ")" + std::string(2 * 1024 * 1024, 'a') + R"("})");
         }},
        {"a link to /dev/zero",
         [](const std::filesystem::path& at) {
             // Reading this never reaches an end, so a reader that waits for one would fill
             // memory.
             std::filesystem::create_symlink("/dev/zero", at);
         }},
        {"a FIFO nobody writes to",
         [](const std::filesystem::path& at) {
             // An ordinary open for reading blocks on a FIFO until a writer appears, and none ever
             // does here. ASSERT leaves the lambda, not the test.
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env{"HOME", home.path().string()};
        const auto path = settings_file(home);
        // The functions create just the last part of the path, so its folders have to exist first.
        std::filesystem::create_directories(path.parent_path());
        c.make(path);
        EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    }
    // Just under the limit is still read.
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    // The text around the value takes 12 bytes, so the file has 1048576 - 20 + 12 = 1048568 bytes,
    // 8 short of 1 MiB.
    test::write_file(settings_file(home),
                     R"({"host": ")" + std::string(1024 * 1024 - 20, 'a') + R"("})");
    EXPECT_EQ(SavedSettings::load().host, std::string(1024 * 1024 - 20, 'a'));
}

// A saved value no attempt can make work stops the start as the same value typed as an option
// would, but names the file and its key: the user must know where to fix it.
TEST(SavedSettings, ValuesThatCanNeverWorkEndWithStatusOneNamingTheFileAndKey) {
    // The braces in each reason are filled with the path of the settings file, which differs from
    // case to case because each has its own folder.
    const struct {
        const char* name;
        const char* file;
        std::string reason;
    } cases[] = {
        {"depth 0", R"({"depth": 0})",
         "\"depth\" in the settings file {}: 0 is out of range (1 to 1000)"},
        {"depth 100000", R"({"depth": 100000, "protocol": "ws"})",
         "\"depth\" in the settings file {}: 100000 is out of range (1 to 1000)"},
        {"port 0", R"({"port": 0})",
         "\"port\" in the settings file {}: 0 is out of range (1 to 65535)"},
        {"an ftp relay", R"({"remote": "ftp://relay.example"})",
         "\"remote\" in the settings file {}: WebSocket URL must start with ws:// or wss://"},
        {"QUIC without a host", R"({"quic_url": "quic://:4433"})",
         "\"quic_url\" in the settings file {}: QUIC URL has no host"},
        {"tunnel on port 0", R"({"tunnel_quic_url": "quic://127.0.0.1:0"})",
         "\"tunnel_quic_url\" in the settings file {}: Invalid port '0': no server listens on "
         "port 0"},
        {"a theme word in capitals", R"({"theme": "Dark"})",
         "\"theme\" in the settings file {}: \"Dark\" is not dark, light or mono"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // Written before HOME is changed, which works because the path comes from the folder
        // itself; run_whole_program sets HOME for the run.
        test::write_file(settings_file(home), c.file);
        const auto log_file = home.path() / "run.log";
        // The option alone would do: the file is what refuses.
        const auto r =
            run_whole_program(home, {"--depth", "5", "--log-file", log_file.string(), "ABAT"});
        EXPECT_EQ(r.status, 1);
        // fmt::runtime is needed because the format string comes from the table and cannot be
        // checked while compiling.
        EXPECT_EQ(r.err, "Error: Invalid "
                             + fmt::format(fmt::runtime(c.reason), settings_file(home).string())
                             + "\n");
        // The merged values are refused before the log is opened, as with a bad option.
        EXPECT_FALSE(std::filesystem::exists(log_file));
    }
}

// An unknown key does not cost the user the rest of the file, unlike a known key with a value of
// the wrong type.
TEST(SavedSettings, ExtraKeyIsIgnoredWhenLoading) {
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    test::write_file(settings_file(home), R"({"font": "mono", "depth": 7})");
    SavedSettings expected;
    expected.depth = 7;
    EXPECT_EQ(SavedSettings::load(), expected);
}

TEST(SavedSettings, ConfigPathFollowsHome) {
    // Without this, a value in the environment of the test run could decide the path in place of
    // HOME.
    ScopedEnv no_xdg{"XDG_CONFIG_HOME", std::nullopt};
    {
        // The folder need not exist: config_path works out a name and creates nothing. The inner
        // scope puts HOME back before the cases below.
        ScopedEnv env{"HOME", std::string{"/home/ann"}};
        EXPECT_EQ(SavedSettings::config_path(),
                  std::filesystem::path{"/home/ann/.config/vantrel/bookglass-tui.json"});
    }

    // With none of these values of HOME, and XDG_CONFIG_HOME unset, can a path be formed.
    const struct {
        const char* name;
        std::optional<std::string> home;
    } no_path[] = {
        {"unset", std::nullopt},
        {"empty", std::string{}},
        {"not UTF-8", std::string{"/home/\xff\xfe"}},
    };

    for (const auto& c : no_path) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{"HOME", c.home};
        EXPECT_FALSE(SavedSettings::config_path());
        EXPECT_EQ(SavedSettings::load(), SavedSettings{});
        SavedSettings s;
        s.host = "h";
        // With no place to save to, save still reports success, so a caller gets no error to show
        // for it.
        EXPECT_TRUE(s.save().ok());
    }

    // XDG_CONFIG_HOME alone is enough.
    ScopedEnv no_home{"HOME", std::nullopt};
    // This second ScopedEnv on the same name remembers the unset state and is undone first; no_xdg
    // then restores the original value.
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::string{"/srv/ann/config"}};
    EXPECT_EQ(SavedSettings::config_path(),
              std::filesystem::path{"/srv/ann/config/vantrel/bookglass-tui.json"});
}

// Where the settings are read from and where the form saves them, for every way
// XDG_CONFIG_HOME can be set and every place a file may already be. The file under HOME is where
// earlier versions kept it.
TEST(SavedSettings, FolderFollowsXdgConfigHomeAndKeepsAFileAtTheOldPlace) {
    // The four ways the variable can be set. Only an absolute path is honoured; the other three
    // fall back to HOME.
    enum class Xdg { Unset, Relative, Empty, Absolute };
    // None is used for reading alone, where it means that no file applies and the defaults load.
    // Saving has a target in each case.
    enum class Place { None, Xdg, Home };

    const struct {
        const char* name;
        Xdg xdg;
        // Says whether a file lies in the folder an absolute XDG_CONFIG_HOME would name, even in
        // cases where the variable does not point there.
        bool file_in_xdg;
        bool file_in_home;
        Place read_from;
        Place saved_to;
    } cases[] = {
        {"unset, no file", Xdg::Unset, false, false, Place::None, Place::Home},
        {"unset, file under HOME", Xdg::Unset, false, true, Place::Home, Place::Home},
        {"unset, a file where XDG would point is not ours", Xdg::Unset, true, false, Place::None,
         Place::Home},
        {"relative is ignored", Xdg::Relative, false, false, Place::None, Place::Home},
        {"relative, file under HOME", Xdg::Relative, false, true, Place::Home, Place::Home},
        {"empty is ignored", Xdg::Empty, false, true, Place::Home, Place::Home},
        {"absolute, no file", Xdg::Absolute, false, false, Place::None, Place::Xdg},
        {"absolute, file at the new place", Xdg::Absolute, true, false, Place::Xdg, Place::Xdg},
        {"absolute, file only at the old place", Xdg::Absolute, false, true, Place::Home,
         Place::Home},
        {"absolute, files at both places", Xdg::Absolute, true, true, Place::Xdg, Place::Xdg},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two separate folders, so a file found in one cannot be mistaken for a file in the other.
        TempDir home, config_home;
        const auto in_home = settings_file(home);
        const auto in_xdg = config_home.path() / "vantrel" / "bookglass-tui.json";
        const std::map<Place, std::filesystem::path> file_at{{Place::Home, in_home},
                                                             {Place::Xdg, in_xdg}};
        std::optional<std::string> xdg;
        switch (c.xdg) {
            case Xdg::Unset:
                break;
            case Xdg::Relative:
                // Relative to the working directory of the test run; the last check of the loop
                // makes sure nothing was created there.
                xdg = "relative/config";
                break;
            case Xdg::Empty:
                xdg = "";
                break;
            case Xdg::Absolute:
                xdg = config_home.path().string();
                break;
        }
        ScopedEnv home_env{"HOME", home.path().string()};
        ScopedEnv xdg_env{"XDG_CONFIG_HOME", xdg};
        // Each place's file says where it is, by its depth.
        const std::map<Place, std::uint64_t> depth_of{{Place::Home, 11}, {Place::Xdg, 22}};
        // Both files are in place before load and config_path are called, because the answer
        // depends on which of them exist.
        if (c.file_in_home) {
            test::write_file(in_home, R"({"depth": 11})");
        }
        if (c.file_in_xdg) {
            test::write_file(in_xdg, R"({"depth": 22})");
        }

        const auto loaded = SavedSettings::load();
        if (c.read_from == Place::None) {
            EXPECT_EQ(loaded, SavedSettings{});
        } else {
            // The depth tells which file was read: 11 for HOME, 22 for XDG.
            EXPECT_EQ(loaded.depth, depth_of.at(c.read_from));
        }
        // config_path is the place to save to, not always where XDG points: with an absolute
        // folder and a file just at the old place, it stays under HOME.
        EXPECT_EQ(SavedSettings::config_path(), file_at.at(c.saved_to));

        // The form re-reads the file and writes it back: to the same place, keeping its depth.
        save_settings_edit(tui::SettingsEdit{.protocol = "ws", .port = 4002});
        const auto saved = SavedSettings::load();
        EXPECT_EQ(saved.protocol, "ws");
        // Compared as optionals, so where no file was read the depth must still be unset after the
        // edit.
        EXPECT_EQ(saved.depth, loaded.depth);
        // An existing file was made by write_file with ordinary rights, so saving has to narrow it
        // and not just create new files as 0600.
        EXPECT_EQ(test::mode_bits(file_at.at(c.saved_to)), 0600u);
        const auto other = c.saved_to == Place::Home ? Place::Xdg : Place::Home;
        // Only the place not saved to is checked below, and what to expect there depends on
        // whether this case put a file in it.
        const bool other_had_file = other == Place::Home ? c.file_in_home : c.file_in_xdg;
        if (other_had_file) {
            // The doubled braces print as single ones, giving {"depth": 11} or {"depth": 22}. An
            // exact match shows that the save left this file alone.
            EXPECT_EQ(test::read_file(file_at.at(other)),
                      fmt::format(R"({{"depth": {}}})", depth_of.at(other)));
        } else {
            EXPECT_FALSE(std::filesystem::exists(file_at.at(other)));
        }
        EXPECT_FALSE(std::filesystem::exists("relative"));
    }
}

TEST(SavedSettings, SaveWritesTheExactLayout) {
    SavedSettings some;
    some.host = "127.0.0.1";
    some.port = 4001;
    some.protocol = "direct";
    some.depth = 20;
    SavedSettings escapes;
    escapes.api_key = "a\"b\\c\nd\te\x01/\xc3\xa9";
    escapes.depth = 18446744073709551615u;
    // A port of 0 is written as 0, not as null: zero is a value, and only an empty field is null.
    escapes.port = 0;

    const struct {
        const char* name;
        SavedSettings settings;
        // The whole file, byte for byte: two blanks of indent, the keys in fixed order, null for
        // what is not set, and no newline after the closing brace.
        std::string expected;
    } cases[] = {
        {"all not set", SavedSettings{},
         "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
         "  \"remote\": null,\n  \"quic_url\": null,\n  \"depth\": null,\n"
         "  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null,\n  \"theme\": null\n}"},
        {"some set", some,
         "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 4001,\n  \"api_key\": null,\n"
         "  \"protocol\": \"direct\",\n  \"remote\": null,\n  \"quic_url\": null,\n"
         "  \"depth\": 20,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null,\n"
         "  \"theme\": null\n}"},
        {"escapes and extremes", escapes,
         "{\n  \"host\": null,\n  \"port\": 0,\n"
         "  \"api_key\": \"a\\\"b\\\\c\\nd\\te\\u0001/\xc3\xa9\",\n  \"protocol\": null,\n"
         "  \"remote\": null,\n  \"quic_url\": null,\n  \"depth\": 18446744073709551615,\n"
         "  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null,\n  \"theme\": null\n}"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env{"HOME", home.path().string()};
        ASSERT_TRUE(c.settings.save().ok());
        EXPECT_EQ(test::read_file(settings_file(home)), c.expected);
        // What was written reads back as the same record.
        EXPECT_EQ(SavedSettings::load(), c.settings);
    }
}

TEST(SavedSettings, SaveCreatesFoldersAndAPrivateFile) {
    TempDir home;
    // Neither of these two folders exists, so save has to create HOME itself as well as the
    // folders below it.
    ScopedEnv env{"HOME", (home.path() / "deeper" / "home").string()};
    // Fixes the umask so that the folder modes below do not depend on who runs the test. It is put
    // back before the assertion, which could leave the test early.
    const auto old_mask = ::umask(022);
    SavedSettings s;
    s.api_key = "secret";
    const auto saved = s.save();
    ::umask(old_mask);
    ASSERT_TRUE(saved.ok()) << saved.error().report();
    const auto file =
        home.path() / "deeper" / "home" / ".config" / "vantrel" / "bookglass-tui.json";
    // The file holds the API key, so it is private to its owner, while the folders keep ordinary
    // rights.
    EXPECT_EQ(test::mode_bits(file), 0600u);
    EXPECT_EQ(test::mode_bits(file.parent_path()), 0755u);  // 0777 less the umask
    EXPECT_EQ(test::mode_bits(file.parent_path().parent_path()), 0755u);
}

TEST(SavedSettings, SaveNarrowsAnExistingLooseFileAndTruncatesIt) {
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    const auto file = settings_file(home);
    // 4098 bytes, longer than what save writes, so any old tail left behind would show in the
    // comparison below.
    test::write_file(file, std::string(4096, ' ') + "{}");
    // The mode passed when opening a file applies only to one being created, so an existing 0644
    // file stays readable by others unless save changes it.
    std::filesystem::permissions(file, std::filesystem::perms{0644});
    SavedSettings s;
    s.api_key = "secret";
    ASSERT_TRUE(s.save().ok());
    EXPECT_EQ(test::mode_bits(file), 0600u);
    EXPECT_EQ(test::read_file(file), to_settings_json(s));
}

TEST(SavedSettings, SaveReportsWhereItFailed) {
    TempDir home;
    // A plain file where the .config folder should be: the folders cannot be made.
    test::write_file(home.path() / ".config", "not a folder");
    ScopedEnv env{"HOME", home.path().string()};
    const auto folder = SavedSettings{}.save();
    ASSERT_FALSE(folder.ok());
    // The error names the step that failed and carries the system's reason as its cause, so report
    // can give both.
    ASSERT_NE(folder.error().cause(), nullptr);
    EXPECT_NE(folder.error().report().find("Failed to create the settings folder"),
              std::string::npos);

    // A folder where the file should be: opening it for writing fails.
    TempDir home2;
    // Creates the settings path itself as a folder, so making the parent folders succeeds and the
    // failure comes one step later.
    std::filesystem::create_directories(settings_file(home2));
    // Set while `env` is still alive; it is undone first, so HOME passes back through the first
    // folder to its original value.
    ScopedEnv env2{"HOME", home2.path().string()};
    const auto file = SavedSettings{}.save();
    ASSERT_FALSE(file.ok());
    // Fatal, because the next line uses the pointer.
    ASSERT_NE(file.error().cause(), nullptr);
    // The system's own text for EISDIR.
    EXPECT_EQ(file.error().cause()->message(), "Is a directory");
}

TEST(SaveSettingsEdit, ReplacesTheFormFieldsAndKeepsTheRest) {
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    // Three of these fields are on the form and must change; depth and the two tunnel fields are
    // not, and must come through the edit as they were.
    SavedSettings before;
    before.host = "old-host";
    before.api_key = "old-key";
    before.remote = "wss://old/api/ws/l2";
    before.depth = 25;
    before.tunnel_quic_url = "quic://t:1";
    before.tunnel_ibkr_host = "gw:4001";
    ASSERT_TRUE(before.save().ok());

    // Blanks around a value are trimmed, and a field left with nothing clears the saved one: "   "
    // removes the old remote instead of keeping it. The blank inside "new key " stays. Named
    // fields must be given in the order the struct declares them.
    save_settings_edit(tui::SettingsEdit{.protocol = "  direct\t",
                                         .remote = "   ",
                                         .quic_url = " quic://new:4433 ",
                                         .host = "",
                                         .api_key = "new key ",
                                         .port = 4002});

    // Starting from a copy of the old record makes the final comparison cover the untouched fields
    // too.
    SavedSettings expected = before;
    expected.protocol = "direct";
    expected.remote = std::nullopt;
    expected.quic_url = "quic://new:4433";
    expected.host = std::nullopt;
    expected.api_key = "new key";
    expected.port = 4002;
    EXPECT_EQ(SavedSettings::load(), expected);
    EXPECT_EQ(test::mode_bits(settings_file(home)), 0600u);
}

TEST(SaveSettingsEdit, StartsFromDefaultsWhenTheFileIsInvalidAndIgnoresWriteFailure) {
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    // The repeated key makes the whole file invalid, so neither 5 nor 6 may survive the edit.
    test::write_file(settings_file(home), R"({"depth": 5, "depth": 6})");
    save_settings_edit(tui::SettingsEdit{.protocol = "ws", .port = 0});
    SavedSettings expected;
    expected.protocol = "ws";
    // The edit does not check ranges: a port of 0 is saved as it is.
    expected.port = 0;
    EXPECT_EQ(SavedSettings::load(), expected);

    TempDir blocked;
    // A plain file where the folder should be, so save fails before it gets to write any settings.
    test::write_file(blocked.path() / ".config", "not a folder");
    ScopedEnv env2{"HOME", blocked.path().string()};
    // Kept outside .config, which cannot hold anything in this setup.
    const auto log_path = blocked.path() / "run.log";
    auto sink = logging::open_log_file(log_path.string());
    ASSERT_TRUE(sink.ok());
    // The function answers info whatever name it is given, which lets the WARN line through.
    log::install(*sink, [](std::string_view) { return spdlog::level::info; });
    save_settings_edit(tui::SettingsEdit{.protocol = "ws", .port = 1});  // must not throw
    // Taken out before the log is read back, and so that later tests do not write to a sink in a
    // deleted folder.
    log::uninstall();
    // The file in the way is left as it was, neither replaced nor emptied.
    EXPECT_EQ(test::read_file(blocked.path() / ".config"), "not a folder");
    // The form shows nothing; the log keeps the reason on one line.
    const auto logged = test::lines_of(test::read_file(log_path));
    // Exactly one line: the nested reason must not bring a line break into the log. Fatal, because
    // the next check reads the first line.
    ASSERT_EQ(logged.size(), 1u);
    // The first 28 characters are skipped. Searching backwards from position 0 can match only
    // there, so this asks whether the rest starts with the text, and what follows it is left open.
    EXPECT_EQ(logged[0].substr(28).rfind(" WARN bookglass::config: Failed to save settings: Failed "
                                         "to create the settings folder ",
                                         0),
              0u)
        << logged[0];
}

}  // namespace
}  // namespace bookglass
