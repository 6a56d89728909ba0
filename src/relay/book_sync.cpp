#include "relay/book_sync.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "core/format.hpp"

namespace bookglass::relay {

BookSync::BookSync(Cell<Staleness> stale,
                   net::ResyncRequests requests,
                   spdlog::logger& logger,
                   std::string gap_label,
                   std::string label,
                   std::string symbol,
                   Sequencer::Window window)
    : stale_(std::move(stale)),
      requests_(std::move(requests)),
      logger_(&logger),
      gap_label_(std::move(gap_label)),
      label_(std::move(label)),
      symbol_(std::move(symbol)),
      window_(window),
      sequencer_(window) {}

void BookSync::begin_connection() {
    // A new connection brings a fresh book: nothing owed from before it.
    limit_.owed = false;
    sequencer_ = Sequencer{window_};
    book_started_ = false;
    warned_this_connection_ = false;
}

bool BookSync::begins_book(const L2Message& message) {
    if (!starts_book(message, book_started_)) {
        return false;
    }
    // Counted before it is queued, so a stale mark made from here on waits for the next book,
    // never for this one.
    note_reset_sent(*stale_);
    return true;
}

Sequencer::Verdict BookSync::offer(L2Envelope& envelope, Clock::time_point now, bool on_stream) {
    const auto verdict = sequencer_.offer(envelope, now, on_stream);
    if (verdict == Sequencer::Verdict::Duplicate) {
        // Applying it again would count a trade twice in the volume, VWAP and the tape.
        logger_->debug("{}: dropped a repeated envelope (seq={})", label_, envelope.seq);
    } else if (verdict == Sequencer::Verdict::Late) {
        logger_->debug("{}: dropped envelope seq={}, which came after the book went on without it",
                       label_, envelope.seq);
    }
    return verdict;
}

bool BookSync::is_foreign(const L2Message& message, Clock::time_point now) {
    const std::string& named =
        std::visit([](const auto& m) -> const std::string& { return m.symbol; }, message);
    const auto same_letter = [](unsigned char a, unsigned char b) {
        return std::toupper(a) == std::toupper(b);
    };
    // A relay that leaves the symbol out says nothing against it. The exact match is the one
    // met on every envelope; letter case is looked at only when it fails.
    if (named.empty() || named == symbol_
        || std::equal(named.begin(), named.end(), symbol_.begin(), symbol_.end(), same_letter)) {
        return false;
    }
    ++foreign_;
    constexpr auto quiet = std::chrono::seconds{10};
    if (!foreign_warned_ || now - *foreign_warned_ >= quiet) {
        foreign_warned_ = now;
        logger_->warn("{}: dropped data for {} on the {} feed ({} so far)", label_, named, symbol_,
                      foreign_);
    }
    return true;
}

boost::asio::awaitable<bool> BookSync::apply_released(RelayFeedSenders& senders) {
    while (auto next = sequencer_.next_ready()) {
        if (is_foreign(next->message, Clock::now())) {
            continue;
        }
        if (begins_book(next->message)) {
            co_await reset_book(senders);
        }
        if (co_await dispatch_l2_message(std::move(next->message), senders)) {
            co_return true;
        }
    }
    co_return false;
}

bool BookSync::gap_wants_resync(Clock::time_point now, StaleReason reason) {
    const auto gap = sequencer_.take_gap();
    if (!gap) {
        return false;
    }
    if (gap->renumbered) {
        reason = StaleReason::Renumbered;
    }
    const bool was_stale = stale_->lock()->is_stale();
    mark_stale(*stale_, reason, gap->missed, now);
    // One warning when the book turns stale on a connection; further holes before the resync
    // only add to the count.
    if (!warned_this_connection_ || !was_stale) {
        warned_this_connection_ = true;
        if (gap->renumbered) {
            logger_->warn("{} seq went back from {} to {}: the relay renumbered", gap_label_,
                          gap->last, gap->got);
        } else {
            logger_->warn("{} seq gap: {} messages missed (last={}, got={})", gap_label_,
                          gap->missed, gap->last, gap->got);
        }
    } else {
        logger_->debug("{} seq gap: {} more messages missed (last={}, got={})", gap_label_,
                       gap->missed, gap->last, gap->got);
    }
    if (limit_.allows(now)) {
        return true;
    }
    // The connection's watch makes it once the interval is over.
    limit_.owed = true;
    requests_.request();
    return false;
}

void BookSync::resyncing(Clock::time_point now, bool on_request) {
    limit_.made(now);
    const auto missed = stale_->lock()->missed;
    if (on_request && missed == 0) {
        logger_->info("{}: resyncing {} on request", label_, symbol_);
        return;
    }
    logger_->info("{}: resyncing {} after a sequence gap ({} missed)", label_, symbol_, missed);
}

ResyncWatch BookSync::resync_watch() {
    return ResyncWatch{.requests = requests_.subscribe(), .limit = &limit_};
}

}  // namespace bookglass::relay
