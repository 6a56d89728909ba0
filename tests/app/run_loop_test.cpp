/*
 * Drives the loop that starts one transport after another, with scripted runners in place of real
 * connections. A runner's outcome decides the next step: a new symbol or a settings reload leads
 * to another call, while quitting or an error ends the loop. The tests compare the recorded calls,
 * the log lines and the final result with what the script should cause. The fixture gives each
 * test its own HOME and log file, so saved settings come from the test alone. The last tests cover
 * the program's handling of SIGPIPE and the text that names the transport.
 */
#include "app/run_loop.hpp"

#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/logging.hpp"
#include "app_test_support.hpp"
#include "core/log.hpp"

namespace bookglass {
namespace {

using Kind = RunOutcome::Kind;

// Args is held by value because the loop changes the caller's Args between calls; a reference
// would show every call with the final state.
struct Call {
    std::string runner;
    std::string symbol;
    std::string url;
    Args args;
};

// Runners that record how they were called and answer from a script. An exhausted script
// fails the call, so a loop that does not stop when it should ends the test instead of hanging.
class ScriptedRunners {
public:
    explicit ScriptedRunners(std::deque<Result<RunOutcome>> script) : script_(std::move(script)) {}

    // The lambdas keep a pointer to this object, so it must stay in place and outlive the Runners
    // it hands out. The direct runner receives no address and is recorded with an empty one.
    Runners runners() {
        return Runners{
            .quic = [this](const Args& a, const std::string& s,
                           const std::string& url) { return next("quic", a, s, url); },
            .remote = [this](const Args& a, const std::string& s,
                             const std::string& url) { return next("remote", a, s, url); },
            .direct = [this](const Args& a,
                             const std::string& s) { return next("direct", a, s, ""); },
            .tunnel = [this](const Args& a, const std::string& s,
                             const std::string& url) { return next("tunnel", a, s, url); },
        };
    }

    const std::vector<Call>& calls() const { return calls_; }

private:
    // The call is recorded before the script is looked at, so one call too many still shows up in
    // calls() besides coming back as an error.
    Result<RunOutcome> next(const char* runner,
                            const Args& a,
                            const std::string& symbol,
                            const std::string& url) {
        calls_.push_back(Call{runner, symbol, url, a});
        if (script_.empty()) {
            return Error{"script exhausted"};
        }
        auto r = std::move(script_.front());
        script_.pop_front();
        return r;
    }

    std::deque<Result<RunOutcome>> script_;
    std::vector<Call> calls_;
};

// Captures what the loop logs, through the real sink and line format.
class RunLoop : public ::testing::Test {
protected:
    void SetUp() override {
        auto sink = logging::open_log_file(log_path().string());
        ASSERT_TRUE(sink.ok());
        // Sources are matched by prefix, so both bookglass_tui and bookglass::config pass at info
        // and above, while other sources are silenced and cannot disturb the exact comparisons of
        // log lines.
        log::install(*sink, [](std::string_view source) {
            return source.starts_with("bookglass") ? spdlog::level::info : spdlog::level::off;
        });
    }

    // The installed logger is global. It is removed while the folder holding its file still
    // exists, since TearDown runs before the fixture's members are destroyed.
    void TearDown() override { log::uninstall(); }

    std::filesystem::path log_path() const { return dir_.path() / "loop.log"; }

    // The log lines without their time stamps.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& l : test::lines_of(test::read_file(log_path()))) {
            // The time stamp takes 28 characters, and what is left starts with the space before
            // the level, as in " INFO bookglass_tui: ...". A shorter line would make substr throw.
            out.push_back(l.substr(28));
        }
        return out;
    }

    test::TempDir dir_;
    test::TempDir home_;
    // Must stay below home_: members are initialised in declaration order, and this one reads its
    // path. Destruction runs the other way, so the variable is given up before the folder.
    test::ScopedEnv env_{"HOME", home_.path().string()};
};

// The words are matched exactly, including case: "QUIC" and the empty word fall through to the
// WebSocket runner just as "xyz" does. The direct flag is stronger than any word, so "quic-tunnel"
// with it runs direct.
TEST_F(RunLoop, EachTransportWordPicksItsRunnerAndAddress) {
    const struct {
        const char* protocol;
        bool direct;
        const char* runner;
        const char* url;
    } cases[] = {
        {"quic", false, "quic", "quic://q:1"},
        {"direct", false, "direct", ""},
        {"quic-tunnel", false, "tunnel", "quic://t:2"},
        {"ws", false, "remote", "wss://w/api/ws/l2"},
        {"xyz", false, "remote", "wss://w/api/ws/l2"},
        {"", false, "remote", "wss://w/api/ws/l2"},
        {"QUIC", false, "remote", "wss://w/api/ws/l2"},
        {"quic", true, "direct", ""},
        {"quic-tunnel", true, "direct", ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.protocol} + (c.direct ? " with --direct" : ""));
        // One answer is enough for a loop that stops on Quit; a second call would find the script
        // empty and turn the result into an error.
        ScriptedRunners script{{RunOutcome{Kind::Quit, ""}}};
        Args args;
        args.protocol = c.protocol;
        args.direct = c.direct;
        // All three addresses are set and differ, so a runner given another transport's address
        // fails the comparison.
        args.quic_url = "quic://q:1";
        args.tunnel_quic_url = "quic://t:2";
        args.remote = "wss://w/api/ws/l2";
        const auto r = run_loop(args, "ABAT", script.runners());
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(script.calls().size(), 1u);
        EXPECT_EQ(script.calls()[0].runner, c.runner);
        EXPECT_EQ(script.calls()[0].url, c.url);
        EXPECT_EQ(script.calls()[0].symbol, "ABAT");
    }
}

TEST_F(RunLoop, SymbolSwitchKeepsTransportAndOptions) {
    // The text of a SwitchSymbol outcome becomes the symbol of the following call, so three
    // outcomes give the calls ABAT, TSLA and BRK.B.
    ScriptedRunners script{{RunOutcome{Kind::SwitchSymbol, "TSLA"},
                            RunOutcome{Kind::SwitchSymbol, "BRK.B"}, RunOutcome{Kind::Quit, ""}}};
    Args args;
    args.protocol = "ws";
    args.depth = 7;
    const auto r = run_loop(args, "ABAT", script.runners());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(script.calls().size(), 3u);
    const char* symbols[] = {"ABAT", "TSLA", "BRK.B"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(script.calls()[i].runner, "remote");
        EXPECT_EQ(script.calls()[i].symbol, symbols[i]);
        EXPECT_EQ(script.calls()[i].args.depth, 7u);
    }
    // The whole list is compared, so this also shows that the final Quit adds no line of its own.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            " INFO bookglass_tui: Switching symbol: ABAT -> TSLA",
                            " INFO bookglass_tui: Switching symbol: TSLA -> BRK.B",
                        }));
}

// A reload lays the file over the current Args: keys it has replace the values, and keys it lacks
// leave them alone. The transport is then picked again, here going from quic to direct, while the
// symbol stays.
TEST_F(RunLoop, ReloadMergesTheFileAgainAndMayChangeTransport) {
    Args args;
    args.depth = 5;
    args.api_key = "cli-key";
    args.remote = "wss://w/api/ws/l2?api_key=cli-key";
    // The second reload reads the same file again, which must give the same settings and the same
    // log line as the first.
    ScriptedRunners script{{RunOutcome{Kind::ReloadSettings, ""},
                            RunOutcome{Kind::ReloadSettings, ""}, RunOutcome{Kind::Quit, ""}}};
    // The form saves between the first call's end and the reload; simulate that with the file
    // being written before the loop runs, which the loop only reads on ReloadSettings.
    test::write_file(home_.path() / ".config" / "vantrel" / "bookglass-tui.json",
                     R"({"protocol": "direct", "host": "10.1.1.1", "port": 4002,
                         "remote": "wss://saved/api/ws/l2?api_key=s3cret&x=1"})");
    // The first call runs with the Args as given, before any reload.
    const auto r = run_loop(args, "ABAT", script.runners());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(script.calls().size(), 3u);
    // The file already says "direct" at this point, so a quic call shows that the loop did not
    // read it before the first runner.
    EXPECT_EQ(script.calls()[0].runner, "quic");
    EXPECT_EQ(script.calls()[1].runner, "direct");
    EXPECT_EQ(script.calls()[1].symbol, "ABAT");
    EXPECT_EQ(script.calls()[1].args.host, "10.1.1.1");
    EXPECT_EQ(script.calls()[1].args.port, 4002);
    EXPECT_EQ(script.calls()[1].args.depth, 5u);  // absent from the file: kept
    EXPECT_EQ(script.calls()[1].args.api_key, "cli-key");
    EXPECT_EQ(args.host, "10.1.1.1");  // the caller's Args carry the merge
    // The saved remote address loses its api_key parameter in the log but keeps x=1. Both quic
    // addresses are absent from the file, so they are expected with the values Args started with.
    const std::string reloaded =
        " INFO bookglass_tui: Settings reloaded (protocol=direct, "
        "remote=wss://saved/api/ws/l2?x=1, "
        "quic="
        + args.quic_url + ", tunnel_quic=" + args.tunnel_quic_url + ")";
    EXPECT_EQ(logged(), (std::vector<std::string>{reloaded, reloaded}));
    for (const auto& line : logged()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos);
    }
}

TEST_F(RunLoop, TheDisplayTheUserChoseCarriesOverSwitchesAndReloads) {
    // A saved depth is a start value like the option: it does not undo a later choice.
    test::write_file(home_.path() / ".config" / "vantrel" / "bookglass-tui.json",
                     R"({"depth": 20})");
    Args args;
    args.protocol = "ws";
    args.depth = 7;
    using tui::DisplayChoices;
    // A runner hands back the display as the user left it, together with its outcome. The third
    // outcome carries none, which must leave the earlier choices standing rather than reset them.
    ScriptedRunners script{{
        RunOutcome{Kind::SwitchSymbol, "TSLA", DisplayChoices{3, true, true, true, true}},
        RunOutcome{Kind::ReloadSettings, "", DisplayChoices{4, false, true, true, false}},
        RunOutcome{Kind::SwitchSymbol, "MSFT", std::nullopt},
        RunOutcome{Kind::Quit, ""},
    }};
    ASSERT_TRUE(run_loop(args, "ABAT", script.runners()).ok());
    ASSERT_EQ(script.calls().size(), 4u);
    // The depth goes 7, 3, 4, 4. The first is the option, the next two come from the outcomes
    // before them, and the last is kept because its outcome had no choices. The file's 20 must not
    // appear after the reload.
    const DisplayChoices expected[] = {{7, false, false, false, false},
                                       {3, true, true, true, true},
                                       {4, false, true, true, false},
                                       {4, false, true, true, false}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Args& a = script.calls()[i].args;
        EXPECT_EQ((DisplayChoices{a.depth, a.luld_enabled, a.chart, a.changes, a.map}),
                  expected[i]);
    }
}

// HOME is an empty folder here, so the reload finds nothing to merge and the tunnel is started
// again.
TEST_F(RunLoop, ReloadWithoutAFileKeepsEverything) {
    Args args;
    args.protocol = "quic-tunnel";
    ScriptedRunners script{{RunOutcome{Kind::ReloadSettings, ""}, RunOutcome{Kind::Quit, ""}}};
    ASSERT_TRUE(run_loop(args, "ABAT", script.runners()).ok());
    ASSERT_EQ(script.calls().size(), 2u);
    EXPECT_EQ(script.calls()[1].runner, "tunnel");
}

TEST_F(RunLoop, AnErrorOfATransportChosenBySavedSettingsNamesTheFile) {
    const auto file = home_.path() / ".config" / "vantrel" / "bookglass-tui.json";
    test::write_file(file, R"({"protocol": "direct"})");
    Args args;
    args.protocol = "ws";
    // Done by the test because the loop does not load the file at its start. The saved "direct"
    // replaces "ws" here, so the scripted error comes from the direct runner.
    SavedSettings::load().apply_to(args);
    ScriptedRunners script{{Error{"Connection refused"}.context("Failed to connect to TWS")}};
    const auto r = run_loop(args, "ABAT", script.runners());
    ASSERT_FALSE(r.ok());
    // The note about the file becomes the outermost message and pushes the original error down
    // into the causes. With two causes the report numbers them from 0; a single cause is printed
    // without a number.
    EXPECT_EQ(r.error().report(),
              "Error: The transport \"direct\" was chosen by the saved settings in " +
                  file.string() +
                  " (they win over the command line)\n\nCaused by:\n    0: Failed to connect to "
                  "TWS\n    1: Connection refused");

    // A file that leaves the transport alone is not named.
    test::write_file(file, R"({"depth": 20})");
    ScriptedRunners again{{Error{"Connection refused"}}};
    Args plain;
    // The transport now comes from the flag and the file has just a depth, so the error must come
    // back unwrapped.
    plain.direct = true;
    const auto r2 = run_loop(plain, "ABAT", again.runners());
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().report(), "Error: Connection refused");
}

// The default action is put back first, so that an ignore left by earlier code in this process
// cannot satisfy the check. Asking for the version lets the program return without starting a
// transport, yet the signal must already be ignored by then.
TEST(RunProgram, IgnoresBrokenPipes) {
    ::signal(SIGPIPE, SIG_DFL);
    const char* argv[] = {"bookglass-tui", "--version"};
    EXPECT_EQ(run_program(2, argv), 0);

    struct sigaction now {};

    // With a null new action sigaction changes nothing and reports the current one.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(RunLoop, AnErrorEndsTheLoopWithThatError) {
    // The Quit after the error is a trap: a loop that carried on would take it and end with
    // success.
    ScriptedRunners script{{RunOutcome{Kind::SwitchSymbol, "TSLA"},
                            Error{"Connection refused"}.context("Failed to connect to TWS"),
                            RunOutcome{Kind::Quit, ""}}};
    Args args;
    const auto r = run_loop(args, "ABAT", script.runners());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().report(),
              "Error: Failed to connect to TWS\n\nCaused by:\n    Connection refused");
    EXPECT_EQ(script.calls().size(), 2u);  // nothing runs after the error
}

TEST(ModeLine, NamesTheTransportAndItsAddress) {
    // Returns a changed copy of the defaults, so each row of the table can build its Args in
    // place.
    const auto args_with = [](auto change) {
        Args a;
        change(a);
        return a;
    };

    const struct {
        const char* name;
        Args args;
        std::string line;
    } cases[] = {
        {"quic default", Args{}, "QUIC relay mode: " + default_quic_url()},
        {"ws", args_with([](Args& a) { a.protocol = "ws"; }),
         "WebSocket relay mode: " + default_remote_url()},
        {"any other word", args_with([](Args& a) {
             a.protocol = "xyz";
             // The key is cut out of the middle of the query, and the remaining parameter must
             // still follow the question mark, giving "?a=b".
             a.remote = "ws://h:1/api/ws/l2?api_key=k&a=b";
         }),
         "WebSocket relay mode: ws://h:1/api/ws/l2?a=b"},
        {"direct defaults", args_with([](Args& a) { a.direct = true; }),
         "Direct IBKR mode: 127.0.0.1:4001 (client_id=1100)"},
        {"direct set", args_with([](Args& a) {
             a.protocol = "direct";
             a.host = "gw";
             a.port = 7497;
             // A negative id is printed as it stands.
             a.client_id = -3;
         }),
         "Direct IBKR mode: gw:7497 (client_id=-3)"},
        {"tunnel not set", args_with([](Args& a) { a.protocol = "quic-tunnel"; }),
         "QUIC tunnel mode: " + default_quic_url() + " -> (not set)"},
        {"tunnel set", args_with([](Args& a) {
             a.protocol = "quic-tunnel";
             a.tunnel_quic_url = "quic://t:9?api_key=k";
             a.tunnel_ibkr_host = "gw:4001";
         }),
         "QUIC tunnel mode: quic://t:9 -> gw:4001"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mode_line(c.args), c.line);
    }
}

}  // namespace
}  // namespace bookglass
