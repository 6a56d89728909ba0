// A recording of what the feeds received: one file of zstd frames holding a header, then
// sections (one per symbol) and messages (the exact bytes a feed read, with their receive time,
// source and connection number). The byte layout is described in README.md ("Recording format").
//
// The feed's part of recording is an append under a short lock; compression and the file writes
// happen on the recorder's own thread, which ends a frame at least once a second, so a killed
// program loses at most its last second and a reader can follow a file while it grows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/error.hpp"

namespace bookglass::record {

inline constexpr std::string_view format_name = "bookglass-recording";
// A reader refuses a file whose major version is above its own; a minor version only adds what
// an older reader of the same major skips (header fields at its end, items with tags >= 0x80).
inline constexpr std::uint32_t format_major = 1;
inline constexpr std::uint32_t format_minor = 0;

enum class Source : std::uint8_t { RelayL2 = 1, RelayLuld = 2, Tws = 3 };

// "relay L2", "relay LULD", "TWS": for messages and logs.
std::string_view source_name(Source source);

// What opens a section: one per symbol; a symbol switch ends one section and starts the next.
struct Section {
    std::string symbol;
    std::string transport;      // the --protocol word: "quic", "ws", "direct", "quic-tunnel"
    std::int64_t start_ns = 0;  // since the recording began (the clock of Message::time_ns)

    bool operator==(const Section&) const = default;
};

struct Message {
    std::int64_t time_ns = 0;  // receive time, nanoseconds since the recording began (steady)
    Source source = Source::RelayL2;
    std::uint32_t connection = 0;  // 1 for the feed's first connection, +1 per reconnect
    std::string bytes;  // as received: envelope bytes, LULD text, TWS payload without its length

    bool operator==(const Message&) const = default;
};

struct FileHeader {
    std::string format;  // format_name
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string program_version;     // the recording program's version_text
    std::int64_t wall_start_ns = 0;  // Unix epoch nanoseconds when the recording began
};

using Item = std::variant<Section, Message>;

// Thread-safe: record() is called from the feed workers, several feeds at once.
class Recorder {
public:
    // Creates (or truncates) the file and writes its header. The error names the file; on
    // failure nothing is left behind at the path.
    static Result<std::unique_ptr<Recorder>> open(const std::filesystem::path& file);

    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void begin_section(std::string symbol, std::string transport);
    void record(Source source, std::uint32_t connection, std::span<const std::byte> bytes);

    void record(Source source, std::uint32_t connection, std::string_view bytes) {
        record(source, connection, std::as_bytes(std::span{bytes.data(), bytes.size()}));
    }

    // Writes what is buffered and closes the file; later records are dropped. Also done by the
    // destructor.
    void close();

    // The first write failure (a full disk, say), if any: the recording stopped there.
    std::optional<Error> failure() const;

    const std::filesystem::path& path() const { return path_; }

private:
    Recorder(std::filesystem::path path, int fd);
    void append_item(std::uint8_t tag, std::string_view head, std::span<const std::byte> body);
    void run_writer();

    std::filesystem::path path_;
    int fd_;
    std::chrono::steady_clock::time_point start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string filling_;       // items appended by record(), not yet taken by the writer
    std::int64_t last_ns_ = 0;  // the time of the last item appended (times are deltas)
    bool full_signalled_ = false;
    bool closing_ = false;
    std::optional<Error> failure_;
    std::thread writer_;
};

class Reader {
public:
    // Validates the header and walks the whole file, so a damaged file is refused here; the
    // errors name the file and what is wrong. A truncated last frame is not an error: it sets
    // warning(), and the items before it are read.
    static Result<Reader> open(const std::filesystem::path& file);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    const FileHeader& header() const { return header_; }

    // The next item, nullopt at the end of the complete frames. A file that has grown since
    // carries on at the next call.
    Result<std::optional<Item>> next();

    // E.g. "<file>: the last frame is truncated; skipped its 123 bytes".
    const std::optional<std::string>& warning() const { return warning_; }

    const std::filesystem::path& path() const;

private:
    struct Stream;
    explicit Reader(std::unique_ptr<Stream> stream);

    std::unique_ptr<Stream> stream_;
    FileHeader header_;
    std::optional<std::string> warning_;
};

}  // namespace bookglass::record
