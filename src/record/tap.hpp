// How a feed hands what it receives to a recording without knowing who records: the runner
// gives the feed a FeedTap when --record is on (none otherwise); each connection the feed opens
// takes the next number from it and copies every message it receives through its
// ConnectionTap, at the one place that message is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "record/recording.hpp"

namespace bookglass::record {

// One connection's part: a default one records nothing, so the receive step costs one test.
struct ConnectionTap {
    Recorder* recorder = nullptr;
    Source source = Source::RelayL2;
    std::uint32_t connection = 0;

    void received(std::span<const std::uint8_t> bytes) const {
        if (recorder != nullptr) {
            recorder->record(source, connection, std::as_bytes(bytes));
        }
    }

    void received(std::string_view bytes) const {
        if (recorder != nullptr) {
            recorder->record(source, connection, bytes);
        }
    }
};

// One feed's part: its source and its connection count (1 for the first connection). It keeps
// the recorder alive, so a feed task still winding down after its runner has gone never
// records into a destroyed one (a closed recorder drops what comes).
class FeedTap {
public:
    FeedTap(std::shared_ptr<Recorder> recorder, Source source)
        : recorder_(std::move(recorder)), source_(source) {}

    ConnectionTap next_connection() {
        return ConnectionTap{recorder_.get(), source_, connections_.fetch_add(1) + 1};
    }

private:
    std::shared_ptr<Recorder> recorder_;
    Source source_;
    std::atomic<std::uint32_t> connections_{0};
};

using FeedTapPtr = std::shared_ptr<FeedTap>;

inline FeedTapPtr make_feed_tap(const std::shared_ptr<Recorder>& recorder, Source source) {
    return recorder ? std::make_shared<FeedTap>(recorder, source) : nullptr;
}

// The tap of a feed's new connection; one that records nothing when the feed has no tap.
inline ConnectionTap next_connection(const FeedTapPtr& feed) {
    return feed ? feed->next_connection() : ConnectionTap{};
}

}  // namespace bookglass::record
