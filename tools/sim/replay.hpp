// Replay: the simulator serving a recording (record/recording.hpp) instead of its synthetic
// market. The recording is loaded whole at start, so a damaged file is refused before anything
// listens, and split into tracks: one per source and symbol (relay L2 envelopes, LULD endpoint
// texts, TWS payloads), each track a list of segments, one per recorded connection in recording
// order. A live subscription to a symbol gets a cursor on its source's track (ReplayCursor),
// which hands out the segment's messages paced by their recorded times divided by the speed.
//
// Why a segment is a recorded connection, and why its end ends the live connection: what a
// connection carries only makes sense within it. A relay connection's envelopes are numbered
// from that connection's start and open with its snapshot; a TWS connection's messages answer
// that connection's requests. Serving the next recorded connection's messages on the same live
// connection would look to the client like numbers going backwards or answers to requests it
// never made, so the live connection ends instead (as the recorded one did), the client connects
// again as it did when recording, and its new subscription resumes at the next segment. The
// track's resume point is shared by every live connection of the simulator, so a client that
// reconnects goes on where it left off; with --loop the point returns to the first segment.
//
// Sections (one per symbol shown while recording) need no boundary of their own: a section's
// messages are in its symbol's tracks, and a client sees them by subscribing to that symbol, as
// the recording client did after its switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "record/recording.hpp"

namespace bookglass::sim {

// The messages of one recorded connection on one track, in receive order.
struct ReplaySegment {
    std::uint32_t connection = 0;
    std::vector<record::Message> messages;
};

// A recording as the simulator serves it. Immutable once loaded; shared by every endpoint.
class Recording {
public:
    // Reads the whole file; the error names it and what is wrong (the reader's text). A
    // truncated last frame is not an error: warning() says what was skipped.
    static Result<std::shared_ptr<const Recording>> load(const std::filesystem::path& file);

    const record::FileHeader& header() const { return header_; }

    const std::vector<record::Section>& sections() const { return sections_; }

    // The segments of a source's messages for a symbol; empty when none were recorded.
    const std::vector<ReplaySegment>& track(record::Source source, std::string_view symbol) const;

    std::size_t message_count() const { return message_count_; }

    // The TWS API version the recorded TWS answered the hello with, when the recording holds
    // that answer.
    std::optional<int> tws_server_version() const { return tws_server_version_; }

    const std::optional<std::string>& warning() const { return warning_; }

private:
    using Key = std::pair<record::Source, std::string>;

    record::FileHeader header_;
    std::vector<record::Section> sections_;
    std::map<Key, std::vector<ReplaySegment>> tracks_;
    std::size_t message_count_ = 0;
    std::optional<int> tws_server_version_;
    std::optional<std::string> warning_;
};

struct ReplayOptions {
    std::shared_ptr<const Recording> recording;
    double speed = 1.0;  // recorded times are divided by this; 0: as fast as possible
    bool loop = false;   // after a track's last segment, its first again
};

// What every cursor of one simulator shares: the recording, the pace, each track's resume
// point, and what was served last. Any thread.
class Replay {
public:
    explicit Replay(ReplayOptions options) : options_(std::move(options)) {}

    const Recording& recording() const { return *options_.recording; }

    const ReplayOptions& options() const { return options_; }

    // The segment a new subscription to `track` starts at.
    std::size_t resume_point(const std::vector<ReplaySegment>& track) const;

    // A cursor finished segment `index` of `track`: the segment a later subscription starts at,
    // or nothing when the track is over (its last segment, without --loop).
    std::optional<std::size_t> finished(const std::vector<ReplaySegment>& track, std::size_t index);

    // A message went out.
    void served(std::int64_t time_ns) {
        last_served_ns_.store(time_ns, std::memory_order_relaxed);
        served_.fetch_add(1, std::memory_order_relaxed);
    }

    // The recorded time (since the recording began) of the message served last; -1 before any.
    std::int64_t last_served_ns() const { return last_served_ns_.load(std::memory_order_relaxed); }

    std::uint64_t served_count() const { return served_.load(std::memory_order_relaxed); }

private:
    const ReplayOptions options_;
    mutable std::mutex mutex_;
    std::map<const std::vector<ReplaySegment>*, std::size_t> resume_;
    std::atomic<std::int64_t> last_served_ns_{-1};
    std::atomic<std::uint64_t> served_{0};
};

// One live subscription's place in its track: the segment it serves and the next message.
class ReplayCursor {
public:
    using Clock = std::chrono::steady_clock;

    ReplayCursor(Replay& replay, record::Source source, std::string symbol);

    record::Source source() const { return source_; }

    const std::string& symbol() const { return symbol_; }

    // The next message if it is due at `now`; null when none is (yet). The first call starts
    // the segment's clock.
    const record::Message* due(Clock::time_point now);

    // The message due() gave went out.
    void advance();

    // When the next message is due: min() when it is now, max() when none will come.
    Clock::time_point next_due() const;

    // The segment is over and another follows (the next recorded connection, or the first again
    // when looping): the live connection ends so that the client connects again.
    bool connection_over() const { return connection_over_; }

private:
    void finish_segment();

    Replay& replay_;
    record::Source source_;
    std::string symbol_;
    const std::vector<ReplaySegment>& track_;
    std::size_t segment_ = 0;
    std::size_t next_ = 0;
    bool started_ = false;
    bool over_ = false;  // nothing more on this live connection
    bool connection_over_ = false;
    Clock::time_point origin_;  // when the segment's first message went out
    std::int64_t origin_ns_ = 0;
};

// ---- TWS payloads ----

// The request a TWS message answers, by kind: the live request of the same kind takes the
// recorded one's place, as a client numbers its requests in the order its tasks happen to run.
enum class TwsRequestKind { None, Depth, TickByTick, MarketData, ContractDetails };

// Where a TWS message's request id is, and which kind of request it answers (None for the
// connection's own messages; ErrMsg gives None, its id naming any kind).
struct TwsRequestField {
    std::size_t index = 0;  // field position of the id, 0 = no id
    TwsRequestKind kind = TwsRequestKind::None;
};

// The message id (first field) of a payload; -1 when it has none.
int tws_message_id(std::string_view payload);

TwsRequestField tws_request_field(std::string_view payload, int server_version);

// Field `index` of a NUL-terminated payload; nothing when it has fewer fields.
std::optional<std::string_view> tws_field(std::string_view payload, std::size_t index);

// The payload with field `index` replaced by `value`.
std::string tws_with_field(std::string_view payload, std::size_t index, std::string_view value);

}  // namespace bookglass::sim
