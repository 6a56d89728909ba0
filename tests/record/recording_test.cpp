/*
 * Round-trips recordings through real files: a Recorder writes sections and messages, a Reader
 * opens the same path, and the items are compared one by one. The other tests cover damaged,
 * foreign, cut-off, growing and abandoned files, and paths that refuse writing. Which frame an
 * item lands in depends on the writer's timed flush, so tests that need a frame border poll the
 * file for a known text or a frame count before going on.
 */
#include "record/recording.hpp"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/recording_files.hpp"
#include "version.hpp"

namespace bookglass::record {
namespace {

using test::messages_of;
using test::read_items;
using test::TempFolder;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen{seed};
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

// Throws where a test would use ASSERT_TRUE, because gtest's fatal assertions only compile in
// functions returning void. The exception carries the reader's error into the test's failure.
Reader open_ok(const std::filesystem::path& path) {
    auto reader = Reader::open(path);
    if (!reader) {
        throw std::runtime_error{reader.error().one_line()};
    }
    return std::move(*reader);
}

// A few small messages in a frame, then more than a frame's worth of random bytes (which do
// not compress), so the file ends up with several frames.
std::vector<Item> write_sample(const std::filesystem::path& path) {
    // The times stay zero because the recorder is given none. The first Tws payload holds "12",
    // "2" and "1" with a NUL after each, 3 + 2 + 2 = 7 bytes; without the length it would end
    // after "12". Its literal is split because \02 in one piece would be a single octal escape.
    std::vector<Item> wrote{
        Section{"AAPL", "quic", 0},
        Message{0, Source::RelayL2, 1, std::string{"\x84\xa3seq\x01", 6}},
        Message{0, Source::RelayLuld, 1, R"({"symbol":"AAPL","upper":190.5})"},
        Message{0, Source::RelayL2, 2, ""},
        Section{"MSFT", "direct", 0},
        Message{0, Source::Tws, 7,
                std::string{"12\0"
                            "2\0"
                            "1\0",
                            7}},
        Message{0, Source::Tws, 7, random_bytes(3 * 1024 * 1024, 1)},
        Message{0, Source::Tws, 8, random_bytes(3 * 1024 * 1024, 2)},
        Message{0, Source::Tws, 8, random_bytes(3 * 1024 * 1024, 3)},
        Message{0, Source::RelayL2, 4'000'000'000u, "last"},
    };
    auto recorder = Recorder::open(path);
    EXPECT_TRUE(recorder) << recorder.error().one_line();
    for (const auto& item : wrote) {
        if (const auto* section = std::get_if<Section>(&item)) {
            if (section->symbol == "MSFT") {
                // The first section in a frame of its own (the writer's once-a-second flush),
                // so the items read back come from more than one frame.
                EXPECT_TRUE(test::wait_for_text(path, "upper"));
            }
            (*recorder)->begin_section(section->symbol, section->transport);
        } else {
            const auto& message = std::get<Message>(item);
            (*recorder)->record(message.source, message.connection, message.bytes);
        }
    }
    (*recorder)->close();
    EXPECT_FALSE((*recorder)->failure());
    return wrote;
}

TEST(Recording, RoundTripKeepsSectionsSourcesConnectionsAndExactBytes) {
    TempFolder folder;
    const auto path = folder / "session.bgrec";
    // Taken before the recorder opens, so the header's start time should not be earlier. The upper
    // bound below leaves a slow run 60 seconds, written in nanoseconds.
    const auto before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const auto wrote = write_sample(path);
    EXPECT_GE(test::zstd_frames(test::file_bytes(path)).size(), 3u);

    auto reader = open_ok(path);
    EXPECT_EQ(reader.header().format, "bookglass-recording");
    EXPECT_EQ(reader.header().major, format_major);
    EXPECT_EQ(reader.header().minor, format_minor);
    EXPECT_EQ(reader.header().program_version, version_text);
    EXPECT_GE(reader.header().wall_start_ns, before_ns);
    EXPECT_LT(reader.header().wall_start_ns - before_ns, std::int64_t{60'000'000'000});

    const auto read = read_items(reader);
    ASSERT_EQ(read.size(), wrote.size());
    std::int64_t last_ns = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read[i].index(), wrote[i].index());
        const auto time_ns = std::visit(
            [](const auto& x) {
                if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Section>) {
                    return x.start_ns;
                } else {
                    return x.time_ns;
                }
            },
            read[i]);
        // Equal times pass, since two items may fall on the same clock reading; only a step
        // backwards fails. Starting from 0 also rules out a negative first time.
        EXPECT_GE(time_ns, last_ns);
        last_ns = time_ns;
        if (const auto* section = std::get_if<Section>(&read[i])) {
            EXPECT_EQ(section->symbol, std::get<Section>(wrote[i]).symbol);
            EXPECT_EQ(section->transport, std::get<Section>(wrote[i]).transport);
        } else {
            const auto& got = std::get<Message>(read[i]);
            const auto& want = std::get<Message>(wrote[i]);
            EXPECT_EQ(got.source, want.source);
            // The last sample's 4,000,000,000 exceeds the signed 32-bit maximum of 2,147,483,647,
            // so the number has to be kept unsigned or wider.
            EXPECT_EQ(got.connection, want.connection);
            EXPECT_EQ(got.bytes, want.bytes);
        }
    }
    EXPECT_FALSE(reader.warning());
    // The end of the data is a successful result holding nothing, which keeps it apart from a read
    // error.
    auto after_end = reader.next();
    ASSERT_TRUE(after_end);
    EXPECT_FALSE(*after_end);
}

// The header frame with its version replaced (the two bytes after the format's name).
std::string with_version(const std::string& file, char major, char minor) {
    // Patches the decompressed header and compresses it again, so the frame stays well formed and
    // the reader gets as far as the version. The other frames are appended unchanged.
    auto frames = test::zstd_frames(file);
    auto header = test::decompress_frame(frames.at(0));
    const auto at =
        header.find("bookglass-recording") + std::string_view{"bookglass-recording"}.size();
    header[at] = major;
    header[at + 1] = minor;
    std::string out = test::compress_frame(header);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        out += frames[i];
    }
    return out;
}

// Each refusal has to come from Reader::open itself, even for the corrupted third frame, so damage
// deep in a file is found before an item is handed out.
TEST(Recording, BadFilesAreRefusedNamingTheFileAndTheFault) {
    TempFolder folder;
    const auto good = folder / "good.bgrec";
    write_sample(good);
    const auto good_bytes = test::file_bytes(good);
    auto corrupted = good_bytes;
    const auto frames = test::zstd_frames(good_bytes);
    ASSERT_GE(frames.size(), 3u);
    // Inside the stored (incompressible) bytes of a whole frame: only its checksum can tell.
    corrupted[frames[0].size() + frames[1].size() + frames[2].size() / 2] ^= 0x5A;

    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string fault;
    };

    // The fifo has no writer, and a plain blocking open for reading would wait for one, so this
    // case also shows that the reader returns.
    const std::vector<Case> cases{
        {"missing", [](const auto&) {}, "No such file or directory"},
        {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "is a directory"},
        {"empty", [](const auto& p) { test::write_file(p, ""); }, "it is empty"},
        {"text", [](const auto& p) { test::write_file(p, "seq,price,size\n1,2,3\n"); },
         "not zstd-compressed"},
        {"other-zstd",
         [](const auto& p) { test::write_file(p, test::compress_frame("just some text\n")); },
         "not a bookglass recording"},
        {"newer", [&](const auto& p) { test::write_file(p, with_version(good_bytes, 2, 0)); },
         "recording format 2.0, newer than this program reads (1.x)"},
        {"corrupted", [&](const auto& p) { test::write_file(p, corrupted); }, "it is corrupted"},
        {"fifo", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        c.make(path);
        auto reader = Reader::open(path);
        ASSERT_FALSE(reader);
        const auto report = reader.error().report();
        EXPECT_NE(report.find(path.string()), std::string::npos) << report;
        EXPECT_NE(report.find(c.fault), std::string::npos) << report;
    }
    // The same major with a later minor is read: a minor version only adds what can be skipped.
    const auto newer_minor = folder / "newer-minor";
    // This case follows format_major, while the "newer" row above has 2.0 and "1.x" written out
    // and must be edited when the major version goes up.
    test::write_file(newer_minor, with_version(good_bytes, static_cast<char>(format_major), 9));
    auto reader = Reader::open(newer_minor);
    ASSERT_TRUE(reader) << reader.error().one_line();
    EXPECT_EQ(reader->header().minor, 9u);
}

TEST(Recording, TruncatedLastFrameIsSkippedWithAWarningAndTheRestIsRead) {
    TempFolder folder;
    const auto path = folder / "cut.bgrec";
    {
        auto recorder = Recorder::open(path);
        ASSERT_TRUE(recorder);
        (*recorder)->begin_section("AAPL", "ws");
        (*recorder)->record(Source::RelayL2, 1, std::string_view{"first"});
        // Puts "first" in a frame that is complete before "second" is recorded. In one shared
        // frame, the cut below would lose both.
        ASSERT_TRUE(test::wait_for_text(path, "first"));
        (*recorder)->record(Source::RelayL2, 1, std::string_view{"second"});
    }
    const auto bytes = test::file_bytes(path);
    const auto frames = test::zstd_frames(bytes);
    ASSERT_GE(frames.size(), 3u);
    test::write_file(path, bytes.substr(0, bytes.size() - 3));

    auto reader = open_ok(path);
    ASSERT_TRUE(reader.warning());
    EXPECT_NE(reader.warning()->find(path.string()), std::string::npos);
    EXPECT_NE(reader.warning()->find("truncated"), std::string::npos);
    // The count is what remains of the cut frame, not what was lost: a last frame of 40 bytes
    // would be reported as 37.
    EXPECT_NE(reader.warning()->find(std::to_string(frames.back().size() - 3) + " bytes"),
              std::string::npos)
        << *reader.warning();
    const auto messages = messages_of(read_items(reader));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, "first");
}

// One Reader stays open across both reads. Reaching the end the first time must not be final: the
// second read goes on from there and returns just "two", without repeating "one".
TEST(Recording, AFileIsReadWhileItGrows) {
    TempFolder folder;
    const auto path = folder / "growing.bgrec";
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    (*recorder)->begin_section("AAPL", "quic");
    (*recorder)->record(Source::RelayL2, 1, std::string_view{"one"});
    ASSERT_TRUE(test::wait_for_text(path, "one"));

    auto reader = open_ok(path);
    auto first = messages_of(read_items(reader));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bytes, "one");

    (*recorder)->record(Source::RelayLuld, 1, std::string_view{"two"});
    // Neither sleeps nor counts on timing beyond the writer's own once-a-second flush.
    ASSERT_TRUE(test::wait_for_text(path, "two"));
    auto later = messages_of(read_items(reader));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].bytes, "two");
    EXPECT_EQ(later[0].source, Source::RelayLuld);
    // Data still being added must not be mistaken for a truncated file.
    EXPECT_FALSE(reader.warning());
}

TEST(Recording, AKilledRecorderLeavesAFileReadableUpToItsLastFlush) {
    TempFolder folder;
    const auto path = folder / "killed.bgrec";
    // The recorder is opened after the fork, in the child, because a forked process gets a copy of
    // the calling thread only.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends through _exit or the signal, so it does not return into gtest or run the exit
    // handlers inherited from the parent.
    if (child == 0) {
        auto recorder = Recorder::open(path);
        if (!recorder) {
            ::_exit(3);
        }
        (*recorder)->begin_section("AAPL", "quic");
        for (int i = 0;; ++i) {
            (*recorder)->record(Source::RelayL2, 1, "message " + std::to_string(i));
            ::usleep(200);
        }
    }
    // Three frames are the header and two flushes of data. The result is asserted only after the
    // child is killed and reaped, because a fatal assertion here would leave it running.
    const bool flushed_twice = test::wait_for_frames(path, 3);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(flushed_twice);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto reader = open_ok(path);
    const auto items = read_items(reader);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(std::get<Section>(items[0]).symbol, "AAPL");
    const auto messages = messages_of(items);
    ASSERT_GT(messages.size(), 1u);
    // Each number has to match its index, so messages may be missing only at the end, after the
    // last flush, and not in between.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].bytes, "message " + std::to_string(i));
    }
}

TEST(Recording, APathThatCannotBeWrittenIsRefusedAndLeavesNothing) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "dir");
    ::mkfifo((folder / "fifo").c_str(), 0600);
    // The fifo has no reader, and a blocking open for writing would wait for one. The text
    // expected here is that of ENXIO, which a non-blocking open gives.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {folder / "no-such-folder" / "x.bgrec", "No such file or directory"},
        {folder / "dir", "Is a directory"},
        {folder / "fifo", "No such device or address"},
    };
    for (const auto& [path, fault] : cases) {
        SCOPED_TRACE(path);
        auto recorder = Recorder::open(path);
        ASSERT_FALSE(recorder);
        const auto report = recorder.error().report();
        EXPECT_NE(report.find("Cannot record to " + path.string()), std::string::npos) << report;
        EXPECT_NE(report.find(fault), std::string::npos) << report;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder"));
}

}  // namespace
}  // namespace bookglass::record
