#include "relay/sequencer.hpp"

#include <utility>

namespace bookglass::relay {

Sequencer::Verdict Sequencer::offer(L2Envelope& envelope, Clock::time_point now, bool on_stream) {
    const auto seq = envelope.seq;
    // The normal path: the next number, nothing waiting.
    if (has_reference_ && seq == last_ + 1 && seq != 0) {
        last_ = seq;
        return Verdict::Apply;
    }
    if (seq == 0) {
        // No number: nothing to order it by. What waits goes first, since it came first, and
        // the next number starts a new reference.
        has_reference_ = false;
        last_ = 0;
        assumed_start_.reset();
        if (held_.empty() && ready_.empty()) {
            return Verdict::Apply;
        }
        release_held();
        ready_.push_back(std::move(envelope));
        return Verdict::Taken;
    }
    if (!has_reference_ && seq == 1) {
        has_reference_ = true;
        last_ = seq;
        return Verdict::Apply;
    }
    if (has_reference_ && seq <= last_) {
        const bool near = on_stream || last_ - seq <= window_.renumber_distance;
        if (near && assumed_start_ && seq < *assumed_start_) {
            note_gap(1, seq - 1, *assumed_start_, false);
            return Verdict::Late;
        }
        if (near) {
            ++duplicates_;
            return Verdict::Duplicate;
        }
        // What waits belongs to the old numbering and came first.
        const auto before = last_;
        release_held();
        note_gap(0, before, seq, true);
        last_ = seq;
        assumed_start_.reset();
        ready_.push_back(std::move(envelope));
        return Verdict::Taken;
    }
    if (held_.contains(seq)) {
        ++duplicates_;
        return Verdict::Duplicate;
    }
    hold(envelope, now);
    return Verdict::Taken;
}

void Sequencer::hold(L2Envelope& envelope, Clock::time_point now) {
    const auto seq = envelope.seq;
    held_.emplace(seq, std::move(envelope));
    const bool starting = !has_reference_;
    if (!deadline_) {
        deadline_ = now + (starting ? window_.start_max_wait : window_.max_wait);
    }
    // The time is left to expire(), which the reader calls once nothing more is queued: after a
    // busy spell the missing envelope may well be waiting right behind this one.
    if (held_.size() >= (starting ? window_.start_max_held : window_.max_held)) {
        release_held();
    }
}

std::optional<L2Envelope> Sequencer::next_ready() {
    if (!ready_.empty()) {
        auto next = std::move(ready_.front());
        ready_.pop_front();
        return next;
    }
    if (held_.empty() || !has_reference_ || held_.begin()->first != last_ + 1) {
        return std::nullopt;
    }
    auto node = held_.extract(held_.begin());
    last_ = node.key();
    if (held_.empty()) {
        deadline_.reset();
    }
    return std::move(node.mapped());
}

void Sequencer::expire(Clock::time_point now) {
    if (deadline_ && now >= *deadline_) {
        release_held();
    }
}

void Sequencer::release_held() {
    if (held_.empty()) {
        return;
    }
    // Without a reference the lowest number held is where this connection's count began.
    if (!has_reference_) {
        assumed_start_ = held_.begin()->first;
    }
    auto expected = has_reference_ ? last_ + 1 : held_.begin()->first;
    std::uint64_t missed = 0;
    std::uint64_t hole_last = 0;
    std::uint64_t hole_got = 0;
    for (auto& [seq, envelope] : held_) {
        if (seq > expected) {
            if (missed == 0) {
                hole_last = expected - 1;
                hole_got = seq;
            }
            missed += seq - expected;
        }
        ready_.push_back(std::move(envelope));
        expected = seq + 1;
    }
    last_ = expected - 1;
    has_reference_ = true;
    held_.clear();
    deadline_.reset();
    if (missed > 0) {
        note_gap(missed, hole_last, hole_got, false);
    }
}

void Sequencer::note_gap(std::uint64_t missed,
                         std::uint64_t last,
                         std::uint64_t got,
                         bool renumbered) {
    if (!gap_) {
        gap_ = Gap{.missed = missed, .last = last, .got = got, .renumbered = renumbered};
        return;
    }
    gap_->missed += missed;
    gap_->renumbered = gap_->renumbered || renumbered;
}

std::optional<Sequencer::Gap> Sequencer::take_gap() {
    return std::exchange(gap_, std::nullopt);
}

}  // namespace bookglass::relay
