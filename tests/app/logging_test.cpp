/*
 * Checks the logging code from level names and filter directives up to the bytes that land in a
 * log file. Most fixture tests open a sink on a path in a temporary folder, log through it and
 * compare the text read back; others check which paths are refused, or drive the formatter
 * directly. The limiter on repeated warnings is tested alone with made-up times, then inside the
 * real sink with a real flood. Log installation, the umask and environment variables are
 * process-wide, so the tests that change them also put them back.
 */
#include "app/logging.hpp"

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_test_support.hpp"
#include "core/log.hpp"

namespace bookglass::logging {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

// Names match in any mix of case, and the digits 0 to 5 run from off to trace, so a higher number
// logs more. A failure must repeat the rejected text in quotes and list what is accepted.
TEST(LogLevel, ParsesNamesInAnyCaseAndNumbers) {
    const struct {
        const char* text;
        level_enum level;
    } good[] = {
        {"off", lvl::off},     {"error", lvl::err},   {"warn", lvl::warn},   {"info", lvl::info},
        {"debug", lvl::debug}, {"trace", lvl::trace}, {"DEBUG", lvl::debug}, {"Info", lvl::info},
        {"wArN", lvl::warn},   {"0", lvl::off},       {"1", lvl::err},       {"2", lvl::warn},
        {"3", lvl::info},      {"4", lvl::debug},     {"5", lvl::trace},
    };

    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto level = parse_level(c.text);
        ASSERT_TRUE(level.ok());
        EXPECT_EQ(*level, c.level);
    }
    // These are near misses: "05" has the value of a valid number but not its spelling, "info "
    // has a trailing space, "6" and "-1" lie just outside the range, and "warning" and "critical"
    // are names spdlog itself knows. None may fall back to a default level.
    for (const char* bad : {"verbose", "", "6", "-1", "05", "warning", "info ", "critical"}) {
        SCOPED_TRACE(bad);
        const auto level = parse_level(bad);
        ASSERT_FALSE(level.ok());
        EXPECT_NE(level.error().message().find("\"" + std::string{bad} + "\""), std::string::npos);
        EXPECT_NE(level.error().message().find("\"off\", \"error\", \"warn\", \"info\", \"debug\", "
                                               "\"trace\", or a number 0 to 5"),
                  std::string::npos);
    }
}

// The chosen level acts like a directive for the prefix "bookglass", which covers bookglass_tui as
// well as bookglass::ws_client. Among matching directives the longer prefix decides: with
// "bookglass::ws_client=trace" and level warn, ws_client gets trace while quic_client stays at
// warn. A source that nothing matches is off, unless the variable holds a bare level, which then
// serves as the default.
TEST(LogFilter, LevelPerSource) {
    const struct {
        const char* name;
        // No value stands for a variable that is not set; the empty string is a separate case with
        // the same outcome.
        std::optional<std::string_view> env;
        const char* log_level;
        const char* source;
        level_enum expected;
    } cases[] = {
        {"entry module at the chosen level", std::nullopt, "info", "bookglass_tui", lvl::info},
        {"library module too", std::nullopt, "debug", "bookglass::ws_client", lvl::debug},
        {"other sources dropped", std::nullopt, "trace", "hyper", lvl::off},
        {"empty variable adds nothing", "", "info", "other", lvl::off},
        {"variable admits another source", "other=debug", "info", "other", lvl::debug},
        {"more specific variable directive wins", "bookglass::ws_client=trace", "warn",
         "bookglass::ws_client", lvl::trace},
        {"...but only for that source", "bookglass::ws_client=trace", "warn",
         "bookglass::quic_client", lvl::warn},
        {"same source: --log-level replaces the variable", "bookglass=trace", "error",
         "bookglass_tui", lvl::err},
        {"bare level is the default", "debug", "info", "other::thing", lvl::debug},
        {"bare level does not override bookglass", "trace", "warn", "bookglass_tui", lvl::warn},
        {"several directives with spaces", " a=warn , b::c=5 ,", "info", "b::c::d", lvl::trace},
        {"invalid entries are skipped", "a=loud,=info,b=info", "info", "b", lvl::info},
        {"prefix is by text", "bookglass::ws=debug", "info", "bookglass::ws_client", lvl::debug},
        {"off silences", std::nullopt, "off", "bookglass_tui", lvl::off},
        {"numeric level", std::nullopt, "4", "bookglass_tui", lvl::debug},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = build_filter(c.env, c.log_level);
        // The streamed report is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(built.ok()) << built.error().report();
        EXPECT_EQ(built->filter.level_for(c.source), c.expected);
    }
}

// The two inputs fail differently. A bad entry in the variable is put in the ignored list and the
// rest still applies, while a bad chosen level fails the whole build.
TEST(LogFilter, BadEnvironmentEntriesAreSetAsideAndBadLevelFails) {
    const auto built = build_filter("a=loud,info,=debug,,b=trace", "info");
    ASSERT_TRUE(built.ok());
    // The entries keep their order and their exact text. The empty entry between the two commas is
    // dropped without being listed, and the bare "info" and "b=trace" are valid.
    EXPECT_EQ(built->ignored, (std::vector<std::string>{"a=loud", "=debug"}));

    const auto bad = build_filter("a=debug", "verbose");
    ASSERT_FALSE(bad.ok());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // report begins with the text.
    EXPECT_EQ(bad.error().report().rfind("Error: Invalid log level \"verbose\"", 0), 0u);
}

// Writes through the real sink and formatter into a file, as start-up does.
class LogFile : public ::testing::Test {
protected:
    // Runs even when a test stops at a failed assertion, so an installed sink and filter do not
    // carry over into the next test.
    void TearDown() override { log::uninstall(); }

    // Installs a sink on a new file with a filter built from the level alone, runs the callback,
    // uninstalls and returns what the file holds. The variable is passed as not set, so the
    // environment of the test run has no influence on the filter.
    std::string log_through_file(const std::function<void()>& emit, const char* log_level) {
        const auto path = dir_.path() / "run.log";
        auto sink = open_log_file(path.string());
        // EXPECT is used here because the fatal ASSERT macros return without a value and so do not
        // compile in a function that returns a string.
        EXPECT_TRUE(sink.ok());
        const auto built = build_filter(std::nullopt, log_level);
        EXPECT_TRUE(built.ok());
        // The lambda holds its own copy of the filter, so it does not depend on the local result
        // it was built from.
        log::install(*sink, [f = built->filter](std::string_view s) { return f.level_for(s); });
        emit();
        log::uninstall();  // drops the sink, closing the file
        return test::read_file(path);
    }

    // gtest makes a new fixture object for each test, so tests that use the same file name do not
    // share a folder object.
    test::TempDir dir_;
};

// Five events go in and three lines come out: the debug event is below the info level, and "hyper"
// matches no directive, so even its error is dropped.
TEST_F(LogFile, LineFormat) {
    const auto text = log_through_file(
        [] {
            log::get("bookglass_tui")->info("QUIC relay mode: {}", "quic://h:4433");
            log::get("bookglass::ws_client")->warn("Lost connection: {}", "reset");
            log::get("bookglass::ws_client")->error("x");
            log::get("bookglass::ws_client")->debug("hidden at info");
            log::get("hyper")->error("not ours");
        },
        "info");
    const auto lines = test::lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    // The level is padded on the left to five characters, which keeps the source names in one
    // column; hence the space before INFO and WARN.
    const std::regex line{
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: .*$)"};
    for (const auto& l : lines) {
        SCOPED_TRACE(l);
        EXPECT_TRUE(std::regex_match(l, line));
    }
    // The time stamp takes 27 characters and the space after it one more, so position 28 is where
    // the padded level starts. Cutting there leaves text that does not change from run to run.
    EXPECT_EQ(lines[0].substr(28), " INFO bookglass_tui: QUIC relay mode: quic://h:4433");
    EXPECT_EQ(lines[1].substr(28), " WARN bookglass::ws_client: Lost connection: reset");
    EXPECT_EQ(lines[2].substr(28), "ERROR bookglass::ws_client: x");
    EXPECT_EQ(text.back(), '\n');
}

// Formats a hand-made message so that the time is known. Comparing the whole line also shows that
// the result does not depend on the local time zone.
TEST_F(LogFile, TimeIsUtcWithMicroseconds) {
    spdlog::details::log_msg msg{"bookglass_tui", lvl::trace, "m"};
    // 2026-12-15T03:29:47.123456Z
    msg.time = spdlog::log_clock::time_point{std::chrono::microseconds{1797305387123456}};
    spdlog::memory_buf_t out;
    LineFormatter{}.format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()),
              "2026-12-15T03:29:47.123456Z TRACE bookglass_tui: m\n");

    // Seven microseconds after the epoch must print as .000007: the fraction is filled with zeros
    // to six digits, without which it would read as a much larger part of a second.
    msg.time = spdlog::log_clock::time_point{std::chrono::microseconds{7}};
    msg.level = lvl::debug;
    out.clear();
    LineFormatter{}.format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()),
              "1970-01-01T00:00:00.000007Z DEBUG bookglass_tui: m\n");
}

// Newline, carriage return and escape come out as visible backslash sequences, so one event cannot
// pass for two lines or colour the terminal. The tab and the two-byte UTF-8 letter pass through
// unchanged.
TEST_F(LogFile, EveryEventStaysOneLineWithoutEscapes) {
    const auto text = log_through_file(
        [] {
            log::get("bookglass_tui")->info("two\nlines\r and \x1b[31mred\x1b[0m\ttab \xc3\xa9");
        },
        "info");
    EXPECT_EQ(text.substr(28),
              " INFO bookglass_tui: two\\nlines\\r and \\x1b[31mred\\x1b[0m\ttab \xc3\xa9\n");
}

// What acts on a terminal beyond the C0 controls: C1 controls (U+009B is a CSI), bidi overrides
// (U+202E shows the rest reversed) and bytes that are no UTF-8 at all (a lone 0x9B is a CSI to
// an 8-bit terminal). Ordinary text beyond ASCII stays as it is.
TEST_F(LogFile, C1AndBidiControlsAndStrayBytesAreEscaped) {
    const auto text = log_through_file(
        [] {
            log::get("bookglass_tui")
                ->info(
                    "a\xc2\x9b"
                    "31mb c\xe2\x80\xae"
                    "d e\x9b"
                    "f \xe2\x81\xa6g \xc3\xa9\xe2\x82\xac"
                    "\xf0\x9f\x93\x88 \xe2\x80 \xc0\xaf");
        },
        "info");
    EXPECT_EQ(text.substr(28),
              " INFO bookglass_tui: a\\u009b31mb c\\u202ed e\\x9bf \\u2066g "
              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x88 \\xe2\\x80 \\xc0\\xaf\n");
}

// The upper-case level goes through the same parsing as a typed one. Debug passes and trace, one
// step more detailed, does not.
TEST_F(LogFile, DebugLevelLetsDebugThrough) {
    const auto text = log_through_file(
        [] {
            log::get("bookglass_tui")->debug("d");
            log::get("bookglass_tui")->trace("t");
        },
        "DEBUG");
    const auto lines = test::lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].substr(28), "DEBUG bookglass_tui: d");
}

TEST_F(LogFile, OpenTruncatesAndCreatesWithTheUmask) {
    const auto path = dir_.path() / "old.log";
    test::write_file(path, "previous run\n");
    // A mode narrower than a usual umask would give shows whether the old file is reused: one
    // deleted and made anew would normally end up with wider bits.
    std::filesystem::permissions(path, std::filesystem::perms{0600});
    {
        auto sink = open_log_file(path.string());
        ASSERT_TRUE(sink.ok());
    }
    EXPECT_EQ(test::read_file(path), "");
    EXPECT_EQ(test::mode_bits(path), 0600u);  // an existing file keeps its mode

    const auto fresh = dir_.path() / "fresh.log";
    // 027 clears the group's write bit and all bits for others, so 0666 becomes 0640. The umask
    // belongs to the whole process, so the old value is kept and set again.
    const auto old_mask = ::umask(027);
    {
        auto sink = open_log_file(fresh.string());
        ASSERT_TRUE(sink.ok());
    }
    ::umask(old_mask);
    EXPECT_EQ(test::mode_bits(fresh), 0640u);  // 0666 less the umask
}

// The report must name the path as given and then the cause. The first two causes are the system's
// own error texts; the symbolic link has a wording of its own, and its target must keep its
// content.
TEST_F(LogFile, OpenFailureNamesThePathAndTheReason) {
    const auto target = dir_.path() / "target";
    test::write_file(target, "keep me\n");
    const auto link = dir_.path() / "link.log";
    std::filesystem::create_symlink(target, link);

    const struct {
        const char* name;
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {"missing folder", dir_.path() / "no-such-dir" / "x.log", "No such file or directory"},
        {"a folder", dir_.path(), "Is a directory"},
        {"a symbolic link", link, "it is a symbolic link"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_log_file(c.path.string());
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().report(), "Error: Failed to open the log file " + c.path.string()
                                               + "\n\nCaused by:\n    " + c.reason);
    }
    EXPECT_EQ(test::read_file(target), "keep me\n");  // nothing truncated through the link
}

// The null device is written to whoever owns it; a regular file only when it is ours. A file of
// another user is refused without truncating it (only root can make one here, so the refusal
// itself is seen only when the tests run as root).
TEST_F(LogFile, TheNullDeviceIsAcceptedAndOtherUsersFilesRefused) {
    EXPECT_TRUE(open_log_file("/dev/null").ok());
    // The null device check above runs for any user; what follows needs chown to give a file away,
    // which an ordinary user may not do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a file of another user needs root";
    }
    const auto theirs = dir_.path() / "theirs.log";
    test::write_file(theirs, "their lines\n");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const auto opened = open_log_file(theirs.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().report(), "Error: Failed to open the log file " + theirs.string()
                                           + "\n\nCaused by:\n    it belongs to another user");
    EXPECT_EQ(test::read_file(theirs), "their lines\n");
}

// Nothing but a regular file (or the null device) takes the log, and a FIFO nobody reads fails
// the open at once instead of holding the start. Should the open block all the same, the test
// opens the reading end after a while, which releases it, and fails.
TEST_F(LogFile, NothingButARegularFileIsTakenAndAFifoNeverBlocks) {
    const struct {
        const char* name;
        // Puts the odd file at the given path. It returns -1 when there is nothing to keep open;
        // otherwise the descriptor must stay open until the attempt to open the log is over.
        std::function<int(const std::filesystem::path&)> make;  // a descriptor to close after
    } cases[] = {
        {"a FIFO nobody reads",
         [](const std::filesystem::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return -1;
         }},
        {"a FIFO with a reader",
         [](const std::filesystem::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             // With a reader present, opening a FIFO for writing succeeds at once, so this case is
             // refused only if the file's type is looked at. The reader itself needs O_NONBLOCK,
             // or it would wait here for a writer.
             return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         }},
        {"a socket",
         [](const std::filesystem::path& at) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Binding is what creates the socket file at the path. The copy is limited to the
             // fixed size of sun_path and ends in a null byte.
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             return fd;
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path() / "odd.log";
        // All cases use the same name, and both mkfifo and bind fail if the path exists. On the
        // first pass there is nothing to remove, which is not an error.
        std::filesystem::remove(path);
        const int keep = c.make(path);
        // The async policy forces a separate thread. A deferred call would not start until someone
        // asked for the result, and the timed wait below would never report it ready.
        auto opening = std::async(std::launch::async, [&] { return open_log_file(path.string()); });
        if (opening.wait_for(std::chrono::seconds{10}) != std::future_status::ready) {
            ADD_FAILURE() << "the open blocked";
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // The reader stays open until the blocked open has returned. Without this release the
            // test would hang, since fetching the result, or destroying the future, waits for the
            // thread.
            opening.wait();
            ::close(reader);
        }
        const auto opened = opening.get();
        // Closed only now, so that the FIFO had its reader during the open, and before the
        // assertions, so that a failure does not leak the descriptor.
        if (keep >= 0) {
            ::close(keep);
        }
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().report(), "Error: Failed to open the log file " + path.string()
                                               + "\n\nCaused by:\n    it is not a regular file");
    }
    // A device other than the null device: /dev/zero takes writes from anyone.
    const auto zero = open_log_file("/dev/zero");
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().report(),
              "Error: Failed to open the log file /dev/zero\n\nCaused by:\n    it is not a "
              "regular file");
}

// A second name of a file is not a file of its own: the log would overwrite what the other name
// shows (a planted link to a file of ours elsewhere).
TEST_F(LogFile, AFileWithAnotherNameIsRefusedAndLeftAlone) {
    const auto target = dir_.path() / "notes.txt";
    test::write_file(target, "keep me\n");
    const auto link = dir_.path() / "run.log";
    // Both names now refer to one file with a link count of 2, the number the error quotes. Unlike
    // a symbolic link, neither name can be told from the other as the original.
    std::filesystem::create_hard_link(target, link);
    const auto opened = open_log_file(link.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().report(),
              "Error: Failed to open the log file " + link.string()
                  + "\n\nCaused by:\n    it has 2 hard links, so another name shares its content");
    EXPECT_EQ(test::read_file(target), "keep me\n");
}

// Only an absolute XDG_STATE_HOME is used. A relative, empty or missing one gives way to
// .local/state under HOME. The test compares paths and opens no file.
TEST(DefaultLogPath, IsInAFolderOfThisUser) {
    const struct {
        const char* name;
        std::optional<std::string> state;
        std::string expected;
    } cases[] = {
        {"absolute XDG_STATE_HOME", "/srv/ann/state", "/srv/ann/state/vantrel/bookglass-tui.log"},
        {"relative XDG_STATE_HOME", "state", "/home/ann/.local/state/vantrel/bookglass-tui.log"},
        {"empty XDG_STATE_HOME", "", "/home/ann/.local/state/vantrel/bookglass-tui.log"},
        {"no XDG_STATE_HOME", std::nullopt, "/home/ann/.local/state/vantrel/bookglass-tui.log"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv home{"HOME", std::string{"/home/ann"}};
        test::ScopedEnv state{"XDG_STATE_HOME", c.state};
        const auto path = default_log_path();
        ASSERT_TRUE(path.ok()) << path.error().report();
        EXPECT_EQ(*path, std::filesystem::path{c.expected});
    }
}

TEST_F(LogFile, TheDefaultFileIsMadePrivateWithItsFolders) {
    const auto home = dir_.path() / "home";
    test::ScopedEnv home_env{"HOME", home.string()};
    test::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
    // Under 022 plain creation would give 0644 files and 0755 folders, so the 0600 and 0700
    // expected below must come from the code itself. The old mask is set again before the
    // assertion, which could leave the test early.
    const auto old_mask = ::umask(022);
    {
        auto sink = open_default_log_file();
        ::umask(old_mask);
        ASSERT_TRUE(sink.ok()) << sink.error().report();
        spdlog::logger{"bookglass_tui", *sink}.error("written");
    }
    const auto file = home / ".local" / "state" / "vantrel" / "bookglass-tui.log";
    EXPECT_EQ(test::read_file(file).substr(28), "ERROR bookglass_tui: written\n");
    EXPECT_EQ(test::mode_bits(file), 0600u);
    // Walks up from vantrel through state and .local to home, and stops before the temporary
    // folder, which existed already. Each of the four was missing at the start.
    for (auto folder = file.parent_path(); folder != dir_.path(); folder = folder.parent_path()) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(test::mode_bits(folder), 0700u);
    }
}

// Times are passed in, so a window can end without any waiting. Lines count as the same kind when
// source and level agree and the texts differ only in their numbers.
TEST(RepeatLimiter, LinesThatDifferOnlyInNumbersPassTenTimesASecondThenAreCounted) {
    using namespace std::chrono_literals;
    RepeatLimiter limiter{10, 1s};
    const auto t0 = RepeatLimiter::Clock::now();
    std::vector<RepeatLimiter::LeftOut> ended;
    const auto gap = [](int n) {
        return "L2 seq gap: expected " + std::to_string(n);
    };

    int written = 0;
    for (int i = 0; i < 50; ++i) {
        // Each admitted line adds one. All 50 carry the same time, so the first ten pass and the
        // other 40 are counted; the window is still open, so nothing is reported yet.
        written += limiter.admit("bookglass::ws_client", spdlog::level::warn, gap(i), t0, ended);
    }
    EXPECT_EQ(written, 10);
    EXPECT_TRUE(ended.empty());

    // Other kinds, other sources and quieter levels are not held back meanwhile.
    EXPECT_TRUE(limiter.admit("bookglass::ws_client", spdlog::level::warn, "other", t0, ended));
    EXPECT_TRUE(limiter.admit("bookglass::luld", spdlog::level::warn, gap(1), t0, ended));
    EXPECT_TRUE(limiter.admit("bookglass::ws_client", spdlog::level::err, gap(1), t0, ended));
    // Twenty identical info lines are twice the limit, yet all pass.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(limiter.admit("bookglass::ws_client", spdlog::level::info, "x", t0, ended));
    }
    EXPECT_TRUE(ended.empty());

    // The next line after the window reports what was left out, whatever its kind.
    EXPECT_TRUE(limiter.admit("bookglass_tui", spdlog::level::info, "later", t0 + 1s, ended));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].source, "bookglass::ws_client");
    EXPECT_EQ(ended[0].level, spdlog::level::warn);
    EXPECT_EQ(ended[0].count, 40u);
    // The sample is the first line held back: numbers 0 to 9 were written, so it shows 10.
    EXPECT_EQ(left_out_line(ended[0]), "Left out 40 more lines like: L2 seq gap: expected 10");

    // A new window starts afresh.
    ended.clear();
    EXPECT_TRUE(
        limiter.admit("bookglass::ws_client", spdlog::level::warn, gap(99), t0 + 1s, ended));
    EXPECT_TRUE(ended.empty());
}

// Logs straight through the sink, without the installed filter, to show that the sink itself
// applies the limit and writes the counts into the file.
TEST_F(LogFile, AFloodOfWarningsIsCutAndEveryLineIsAccountedFor) {
    const auto path = dir_.path() / "flood.log";
    {
        auto sink = open_log_file(path.string());
        ASSERT_TRUE(sink.ok());
        spdlog::logger logger{"bookglass::ws_client", *sink};
        logger.set_level(spdlog::level::trace);
        for (int i = 0; i < 1000; ++i) {
            logger.warn("L2 seq gap: expected {}, got {}", i, i + 2);
        }
        // Outlasts the one-second window, so the info line that follows brings out the count still
        // pending. Without that line, the last held-back warnings would be missing from the sum.
        std::this_thread::sleep_for(std::chrono::milliseconds{1100});
        logger.info("the flood is over");
    }
    std::size_t written = 0;
    std::size_t left_out = 0;
    for (const auto& line : test::lines_of(test::read_file(path))) {
        // Summaries quote a sample line, so they contain this text too and get past the check; the
        // closing info line does not.
        if (line.find("L2 seq gap") == std::string::npos) {
            continue;
        }
        if (const auto at = line.find("Left out "); at != std::string::npos) {
            // "Left out " is nine characters long, and stoul stops at the first character after
            // the digits. Counts are added up because a slow run may spread over several windows;
            // within a single one it would be 10 written and 990 left out.
            left_out += std::stoul(line.substr(at + 9));
        } else {
            ++written;
        }
    }
    EXPECT_LE(written, 100u);  // ten per second, and the loop takes far less than ten seconds
    EXPECT_GT(left_out, 0u);
    EXPECT_EQ(written + left_out, 1000u);
}

}  // namespace
}  // namespace bookglass::logging
