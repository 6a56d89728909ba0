/*
 * Loads a recording into tracks, one per source and symbol, and plays them back against the clock.
 * A track is cut into segments wherever the recorded connection changes, and a cursor plays one
 * segment: due() offers the current message, advance() steps past it. At a segment's end the
 * cursor tells the Replay, which keeps, under a mutex, the segment where the next cursor on that
 * track starts. The functions at the end find and replace the NUL-terminated fields of TWS
 * payloads.
 */
#include "sim/replay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "broker/tws_protocol.hpp"

namespace bookglass::sim {

namespace {

// A TWS message's first field as a number, if it is one.
std::optional<int> int_field(std::string_view payload, std::size_t index) {
    const auto field = tws_field(payload, index);
    int value = 0;
    // An empty field, text that does not start with a number and a value too large for int all
    // give nullopt.
    if (!field || field->empty()
        || std::from_chars(field->data(), field->data() + field->size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// The answer to the API hello, "<version>\0<time>\0", is the first payload a TWS connection
// reads; no message id is that large.
std::optional<int> hello_version(std::string_view payload) {
    const auto version = int_field(payload, 0);
    // Both conditions count: an ordinary message with a small id fails the first, a lone number
    // without a second field fails the second.
    if (version && *version >= tws::min_server_version && tws_field(payload, 1)) {
        return version;
    }
    return std::nullopt;
}

}  // namespace

// ---- Recording ----

Result<std::shared_ptr<const Recording>> Recording::load(const std::filesystem::path& file) {
    auto reader = record::Reader::open(file);
    if (!reader) {
        return std::move(reader).error();
    }
    auto recording = std::make_shared<Recording>();
    recording->header_ = reader->header();
    std::string symbol;
    for (;;) {
        auto item = reader->next();
        if (!item) {
            // A read error gives up the whole load; what was read so far is discarded.
            return std::move(item).error();
        }
        if (!*item) {
            break;
        }
        if (auto* section = std::get_if<record::Section>(&**item)) {
            // Copied before the section is moved away; it files every message that follows until
            // the next section.
            symbol = section->symbol;
            recording->sections_.push_back(std::move(*section));
            continue;
        }
        auto& message = std::get<record::Message>(**item);
        // The first hello found wins; later ones leave the version alone.
        if (message.source == record::Source::Tws && !recording->tws_server_version_) {
            recording->tws_server_version_ = hello_version(message.bytes);
        }
        auto& track = recording->tracks_[Key{message.source, symbol}];
        // Connections 1, 1, 2, 1 on one track make three segments, since only the last one is
        // compared. A segment is created just before its first message is added, so none is ever
        // empty, which ReplayCursor relies on when it indexes messages.
        if (track.empty() || track.back().connection != message.connection) {
            track.push_back(ReplaySegment{message.connection, {}});
        }
        track.back().messages.push_back(std::move(message));
        ++recording->message_count_;
    }
    recording->warning_ = reader->warning();
    return std::shared_ptr<const Recording>{std::move(recording)};
}

const std::vector<ReplaySegment>& Recording::track(record::Source source,
                                                   std::string_view symbol) const {
    // Static, so the reference returned for an unknown track stays valid after the call.
    static const std::vector<ReplaySegment> none;
    const auto it = tracks_.find(Key{source, std::string{symbol}});
    return it == tracks_.end() ? none : it->second;
}

// ---- Replay ----

std::size_t Replay::resume_point(const std::vector<ReplaySegment>& track) const {
    std::lock_guard lock{mutex_};
    const auto it = resume_.find(&track);
    return it == resume_.end() ? 0 : it->second;
}

// Returns the segment to play after `index`, or nullopt at the end of the track. With three
// segments, finishing 2 gives 0 when looping; otherwise it gives nullopt and the resume point
// stays at 2, so a later cursor plays the last segment again.
std::optional<std::size_t> Replay::finished(const std::vector<ReplaySegment>& track,
                                            std::size_t index) {
    std::optional<std::size_t> next;
    if (index + 1 < track.size()) {
        next = index + 1;
    } else if (options_.loop) {
        next = 0;
    }
    std::lock_guard lock{mutex_};
    // Several live connections may serve a track at once: the point only ever moves on from
    // the segment finished last, so the one that finishes late does not take it back.
    resume_[&track] = next.value_or(index);
    return next;
}

// ---- ReplayCursor ----

ReplayCursor::ReplayCursor(Replay& replay, record::Source source, std::string symbol)
    : replay_(replay),
      source_(source),
      symbol_(std::move(symbol)),
      track_(replay.recording().track(source, symbol_)),
      segment_(replay.resume_point(track_)),
      over_(segment_ >= track_.size()) {}

// Returns the same message on every call until advance() moves on.
const record::Message* ReplayCursor::due(Clock::time_point now) {
    if (over_) {
        return nullptr;
    }
    const auto& messages = track_[segment_].messages;
    const auto& message = messages[next_];
    if (!started_) {
        started_ = true;
        // The first call ties the recorded clock to the live one. Later messages are timed from
        // this origin rather than from the one before, so a late turn does not push back the rest.
        origin_ = now;
        origin_ns_ = message.time_ns;
    }
    return now >= next_due() ? &message : nullptr;
}

// Call it only while a message is current: there is no check here, and after the last message
// next_ lies past the end.
void ReplayCursor::advance() {
    replay_.served(track_[segment_].messages[next_].time_ns);
    if (++next_ == track_[segment_].messages.size()) {
        finish_segment();
    }
}

void ReplayCursor::finish_segment() {
    over_ = true;
    // True only when another segment follows, the first one again when looping; a track that is
    // simply finished leaves it false.
    connection_over_ = replay_.finished(track_, segment_).has_value();
}

ReplayCursor::Clock::time_point ReplayCursor::next_due() const {
    if (over_) {
        // Never due, so a caller taking the earliest of several times is not woken for it.
        return Clock::time_point::max();
    }
    const double speed = replay_.options().speed;
    // Due at once: before the first due() there is no origin to count from, and a speed of zero or
    // less means no pacing.
    if (!started_ || speed <= 0.0) {
        return Clock::time_point::min();
    }
    const auto recorded = track_[segment_].messages[next_].time_ns - origin_ns_;
    // At speed 4, a message recorded 2 s after the first is due 500 ms after the origin.
    const double scaled = static_cast<double>(recorded) / speed;
    // Bounded, so that a very slow speed still gives a time point that fits.
    const auto wait = std::chrono::nanoseconds{
        static_cast<std::int64_t>(std::min(scaled, 3600.0 * 24 * 365 * 1e9))};
    return origin_ + std::chrono::duration_cast<Clock::duration>(wait);
}

// ---- TWS payloads ----

std::optional<std::string_view> tws_field(std::string_view payload, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        const auto end = payload.find('\0', start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
    const auto end = payload.find('\0', start);
    // The NUL ends a field rather than separating two, so trailing bytes without one are not a
    // field.
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // A view into `payload`, valid as long as its bytes are; tws_with_field() takes the field's
    // offset from its pointer.
    return payload.substr(start, end - start);
}

std::string tws_with_field(std::string_view payload, std::size_t index, std::string_view value) {
    const auto old = tws_field(payload, index);
    if (!old) {
        // Without such a field the payload comes back unchanged.
        return std::string{payload};
    }
    const auto start = static_cast<std::size_t>(old->data() - payload.data());
    std::string out{payload.substr(0, start)};
    out += value;
    // The rest begins with the old field's NUL, so the new value may have any length: fields 9, 1,
    // 5 with "77" at index 1 become 9, 77, 5.
    out += payload.substr(start + old->size());
    return out;
}

int tws_message_id(std::string_view payload) {
    return int_field(payload, 0).value_or(-1);
}

// Tells which field holds the request id, counting the message id as field 0, and what kind of
// request it belongs to.
TwsRequestField tws_request_field(std::string_view payload, int server_version) {
    using tws::InMsg;
    using Kind = TwsRequestKind;
    switch (static_cast<InMsg>(tws_message_id(payload))) {
        case InMsg::MarketDepth:
        case InMsg::MarketDepthL2:
            return {2, Kind::Depth};
        case InMsg::RerouteMktDepthReq:
            // Index 1: the request id directly follows the message id, with no version between
            // them.
            return {1, Kind::Depth};
        case InMsg::TickByTick:
            return {1, Kind::TickByTick};
        case InMsg::TickPrice:
        case InMsg::TickSize:
        case InMsg::TickGeneric:
        case InMsg::TickString:
        case InMsg::MarketDataType:
            return {2, Kind::MarketData};
        case InMsg::TickReqParams:
            return {1, Kind::MarketData};
        case InMsg::ContractData:
            // From 164 the version field is gone.
            return {server_version < tws::server_version::size_rules ? 2U : 1U,
                    Kind::ContractDetails};
        case InMsg::ContractDataEnd:
            return {2, Kind::ContractDetails};
        case InMsg::ErrMsg:
            // [4, version, id, code, text...]: the id names a request of any kind, or -1.
            return {2, Kind::None};
        default:
            return {};
    }
}

}  // namespace bookglass::sim
