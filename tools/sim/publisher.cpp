/*
 * Turns a connection's subscriptions into encoded messages and keeps a per-symbol tally that other
 * threads can read. A subscribe call only sets up state; produce() then steps the markets, passes
 * each message through the fault checks to the sink, and hands the depth rows sent to
 * Publisher::record(). next_due() reads the same credit and pending flags to tell the transport
 * when to call again. Once dropping_ is set, synthetic production stops for good. With a
 * recording, replay cursors take the place of the markets and bypass both the faults and the
 * tally.
 */
#include "sim/publisher.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "sim/envelope.hpp"

namespace bookglass::sim {

namespace {

// A subscription never owes more than this much time's worth of updates: a slow client gets a
// lower rate, not an ever-growing burst.
constexpr double max_backlog_seconds = 0.1;

}  // namespace

// ---- Publisher ----

L2Book Publisher::book(std::string_view symbol) const {
    // Returned by value, so the caller can compare the book after the lock is released while feeds
    // go on recording.
    std::lock_guard lock{mutex_};
    const auto it = published_.find(symbol);
    return it == published_.end() ? L2Book{std::string{symbol}} : it->second.book;
}

std::uint64_t Publisher::updates_sent(std::string_view symbol) const {
    std::lock_guard lock{mutex_};
    const auto it = published_.find(symbol);
    return it == published_.end() ? 0 : it->second.updates;
}

std::uint64_t Publisher::envelopes_sent(std::string_view symbol) const {
    std::lock_guard lock{mutex_};
    const auto it = published_.find(symbol);
    return it == published_.end() ? 0 : it->second.envelopes;
}

void Publisher::record(std::string_view symbol,
                       std::vector<DepthUpdate>& rows,
                       std::uint64_t envelopes) {
    // One lock covers the whole batch, so a reader sees the book and its counts either before or
    // after a feed's turn for the symbol, not halfway through a snapshot.
    std::lock_guard lock{mutex_};
    auto it = published_.find(symbol);
    if (it == published_.end()) {
        it = published_.emplace(std::string{symbol}, Published{L2Book{std::string{symbol}}}).first;
    }
    for (auto& row : rows) {
        // A Reset only marks where a new book starts, so it is applied but not counted. The
        // operation is read before the row is moved from.
        if (row.operation != DepthOperation::Reset) {
            ++it->second.updates;
        }
        it->second.book.apply_update(std::move(row));
    }
    it->second.envelopes += envelopes;
    // The caller passes the same vector every time: clearing it keeps the rows from being recorded
    // twice and leaves its capacity for the next batch.
    rows.clear();
}

// ---- Feed: subscriptions ----

Feed::DepthSubscription& Feed::depth_subscription(std::string_view symbol) {
    for (auto& sub : depth_) {
        if (sub.symbol == symbol) {
            return sub;
        }
    }
    // Growing the vector may move the subscriptions, so a returned reference holds only until the
    // next new symbol.
    depth_.push_back(
        DepthSubscription{std::string{symbol}, Market{publisher_->options().seed, symbol}});
    return depth_.back();
}

void Feed::subscribe_depth(std::string_view symbol) {
    if (publisher_->replay() != nullptr) {
        subscribe_recorded(record::Source::RelayL2, symbol);
        return;
    }
    depth_subscription(symbol).wants_depth = true;
}

void Feed::subscribe_luld(std::string_view symbol) {
    if (publisher_->replay() != nullptr) {
        return;  // the recorded envelopes carry the bands the client received
    }
    auto& sub = depth_subscription(symbol);
    // Only the first request sets the pending flag, so a repeated one does not send the bands
    // again.
    if (!sub.wants_luld) {
        sub.wants_luld = true;
        sub.luld_pending = true;
    }
}

void Feed::subscribe_bands(std::string_view symbol) {
    if (publisher_->replay() != nullptr) {
        subscribe_recorded(record::Source::RelayLuld, symbol);
        return;
    }
    bands_.push_back(BandSubscription{
        std::string{symbol}, LuldWalk{publisher_->options().seed, symbol}, false, {}});
}

void Feed::subscribe_recorded(record::Source source, std::string_view symbol) {
    auto* replay = publisher_->replay();
    if (replay == nullptr) {
        return;
    }
    for (const auto& sub : recorded_) {
        if (sub.cursor.source() == source && sub.cursor.symbol() == symbol) {
            return;
        }
    }
    recorded_.push_back(RecordedSubscription{ReplayCursor{*replay, source, std::string{symbol}}});
}

void Feed::resend_snapshot(std::string_view symbol) {
    auto& sub = depth_subscription(symbol);
    sub.wants_depth = true;
    // The market, credit and step count stay as they are: only the opening messages are repeated,
    // taken from the book as it stands now.
    sub.depth_started = false;
}

bool Feed::under_limit(const DepthSubscription& sub) const {
    const auto limit = publisher_->options().update_limit;
    return limit == 0 || sub.steps < limit;
}

Clock::time_point Feed::next_due() const {
    if (dropping_) {
        return Clock::time_point::max();
    }
    auto due = Clock::time_point::max();
    for (const auto& sub : recorded_) {
        // A held message waits for the transport's wake-up, not for the clock.
        if (!sub.held) {
            due = std::min(due, sub.cursor.next_due());
        }
    }
    const double rate = publisher_->options().rate;
    for (const auto& sub : depth_) {
        if ((sub.wants_depth && !sub.depth_started) || sub.luld_pending) {
            return Clock::time_point::min();
        }
        // A subscription with bands only, or one past its limit, takes no steps, so it must not
        // wake the writer.
        if (!sub.depth_started || !under_limit(sub)) {
            continue;
        }
        if (sub.credit >= 1.0) {
            return Clock::time_point::min();
        }
        // Bounded, so that a rate of one a century still gives a time point that fits.
        const std::chrono::duration<double> wait{std::min((1.0 - sub.credit) / rate, 3600.0)};
        // Rounded up, so that the writer does not wake just before the step is owed. With a rate
        // of 50 and a credit of 0.25, the wait is 0.75 / 50 = 15 ms after the last turn.
        due = std::min(due, sub.last + std::chrono::ceil<Clock::duration>(wait));
    }
    for (const auto& sub : bands_) {
        due = std::min(due, sub.started ? sub.next_due : Clock::time_point::min());
    }
    return due;
}

// ---- Feed: producing ----

const std::string& Feed::trade_time() {
    const std::time_t now = std::time(nullptr);
    // Formatted again only when the second changes, since a single turn can produce many trades.
    if (now != trade_time_at_ || trade_time_.empty()) {
        trade_time_at_ = now;
        std::tm parts{};
        localtime_r(&now, &parts);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &parts);
        trade_time_ = text;
    }
    return trade_time_;
}

bool Feed::drop_due() const {
    const auto after = publisher_->options().drop_after;
    return after != 0 && messages_ >= after;
}

// Hands over one data message unless the drop fault is due first; false when it was not sent.
bool Feed::deliver(const Outgoing& message, Sink& sink) {
    if (drop_due()) {
        dropping_ = true;
        return false;
    }
    sink.send(message);
    ++messages_;
    // Checked again after the send so that the flag is up at once: with drop_after at 3, the third
    // message goes out and dropping() is already true, without waiting for a fourth.
    if (drop_due()) {
        dropping_ = true;
    }
    return true;
}

// One envelope with the faults that apply to it; false when the connection is being dropped
// before it.
bool Feed::send_envelope(std::string_view symbol, const MarketMessage& message, Sink& sink) {
    const auto& o = publisher_->options();
    // The damaged message goes out ahead of the real one and uses no sequence number. With every =
    // 5 and four messages sent, the fifth is damaged and the envelope follows as the sixth.
    if (o.bad_envelope_every != 0 && (messages_ + 1) % o.bad_envelope_every == 0) {
        const auto damaged = undecodable_envelope(messages_ / o.bad_envelope_every);
        if (!deliver(Outgoing{Outgoing::Kind::Undecodable, symbol, nullptr, 0, damaged}, sink)) {
            return false;
        }
    }
    // The damaged message may have been the last one allowed. Checking before the counters move
    // means that the deliver() below cannot refuse, so what is tallied was really sent.
    if (drop_due()) {
        dropping_ = true;
        return false;
    }
    ++envelopes_;
    // Read once: another thread may set it to zero between the test and the modulo. With a value
    // of 3, the first envelopes are numbered 1, 2, 4.
    const auto skip_every = publisher_->skip_seq_every();
    seq_ += skip_every != 0 && envelopes_ % skip_every == 0 ? 2 : 1;
    scratch_.clear();
    append_envelope(scratch_, seq_, symbol, message);
    deliver(Outgoing{Outgoing::Kind::Envelope, symbol, &message, seq_, scratch_}, sink);
    ++sent_envelopes_;
    if (const auto* depth = std::get_if<DepthUpdate>(&message)) {
        sent_depth_.push_back(*depth);
    } else if (const auto* snapshot = std::get_if<SnapshotRows>(&message)) {
        // A client starts a new book at each connection's snapshot; the published book does
        // the same, so it stays what a correct client holds across reconnects.
        sent_depth_.push_back(DepthUpdate{.operation = DepthOperation::Reset});
        sent_depth_.insert(sent_depth_.end(), snapshot->bids.begin(), snapshot->bids.end());
        sent_depth_.insert(sent_depth_.end(), snapshot->asks.begin(), snapshot->asks.end());
    }
    return true;
}

void Feed::publish(std::string_view symbol) {
    if (sent_depth_.empty() && sent_envelopes_ == 0) {
        return;
    }
    publisher_->record(symbol, sent_depth_, sent_envelopes_);
    sent_envelopes_ = 0;
}

void Feed::produce_depth(DepthSubscription& sub,
                         Clock::time_point now,
                         std::size_t step_limit,
                         Sink& sink) {
    const auto& o = publisher_->options();
    if (sub.wants_depth && !sub.depth_started) {
        sub.depth_started = true;
        // The pacing clock starts at the snapshot, so the time before it earns no credit.
        sub.last = now;
        const MarketMessage info{sub.market.company_info()};
        auto rows = sub.market.snapshot();
        if (o.snapshot_rows != 0) {
            // The min keeps resize() from padding a shorter side with default rows.
            rows.bids.resize(std::min(rows.bids.size(), o.snapshot_rows));
            rows.asks.resize(std::min(rows.asks.size(), o.snapshot_rows));
        }
        const MarketMessage snapshot{std::move(rows)};
        const MarketMessage volume{sub.market.volume()};
        (void)(send_envelope(sub.symbol, info, sink) && send_envelope(sub.symbol, snapshot, sink)
               && send_envelope(sub.symbol, volume, sink));
    }
    // Comes after the snapshot, so when both are pending the bands follow the opening messages.
    if (sub.luld_pending && !dropping_) {
        sub.luld_pending = false;
        const MarketMessage bands{sub.market.luld()};
        send_envelope(sub.symbol, bands, sink);
    }
    if (!sub.depth_started) {
        return;
    }
    const std::chrono::duration<double> elapsed = now - sub.last;
    sub.last = now;
    // Credit grows by rate x elapsed time, and its fraction carries over to the next turn. At a
    // rate of 50 the cap is 50 x 0.1 + 1 = 6 steps. The extra 1 matters at low rates: at 5 a
    // second the cap would otherwise be 0.5, and no step would ever come due.
    sub.credit =
        std::min(sub.credit + o.rate * elapsed.count(), o.rate * max_backlog_seconds + 1.0);
    for (std::size_t taken = 0;
         taken < step_limit && sub.credit >= 1.0 && !dropping_ && under_limit(sub); ++taken) {
        sub.credit -= 1.0;
        step_messages_.clear();
        sub.market.step(step_messages_);
        ++sub.steps;
        for (auto& m : step_messages_) {
            // Dropped before send_envelope(), so unwanted bands leave no gap in the sequence
            // numbers.
            if (std::holds_alternative<LuldUpdate>(m) && !sub.wants_luld) {
                continue;
            }
            if (auto* trade = std::get_if<TradeUpdate>(&m)) {
                trade->time = trade_time();
            }
            // This leaves only the inner loop; dropping_, set by the failed send, ends the outer
            // one.
            if (!send_envelope(sub.symbol, m, sink)) {
                break;
            }
        }
    }
}

void Feed::produce_bands(Clock::time_point now, Sink& sink) {
    for (auto& sub : bands_) {
        // The first text goes out at once, with the walk's current bands; next_due means nothing
        // until then.
        if (sub.started && now < sub.next_due) {
            continue;
        }
        if (drop_due()) {
            dropping_ = true;
            return;
        }
        const MarketMessage bands{sub.started ? sub.walk.next() : sub.walk.current()};
        sub.started = true;
        // Counted from this turn, not from the missed due time, so a late writer does not send a
        // burst to catch up. With a 1000 ms interval, a text due at 5.0 s but sent at 5.3 s is
        // followed by one at 6.3 s.
        sub.next_due = now + publisher_->options().luld_interval;
        scratch_.clear();
        append_band_text(scratch_, std::get<LuldUpdate>(bands));
        deliver(Outgoing{Outgoing::Kind::BandText, sub.symbol, &bands, 0, scratch_}, sink);
    }
}

namespace {

// A recorded relay message that is text (JSON, where an envelope opens with a MessagePack map)
// goes as text.
Outgoing::Kind recorded_kind(record::Source source, std::string_view bytes) {
    switch (source) {
        case record::Source::RelayL2:
            // The two cannot be confused: in MessagePack the byte '{' (0x7B) is a small integer,
            // not the start of a map.
            return !bytes.empty() && bytes.front() == '{' ? Outgoing::Kind::Text
                                                          : Outgoing::Kind::Envelope;
        case record::Source::RelayLuld:
            return Outgoing::Kind::BandText;
        case record::Source::Tws:
            break;
    }
    return Outgoing::Kind::Recorded;
}

}  // namespace

void Feed::produce_recorded(Clock::time_point now, std::size_t step_limit, Sink& sink) {
    for (auto& sub : recorded_) {
        // Cleared on every turn, so a held message is offered to the sink again.
        sub.held = false;
        for (std::size_t taken = 0; taken < step_limit; ++taken) {
            const auto* message = sub.cursor.due(now);
            if (message == nullptr) {
                break;
            }
            const Outgoing out{recorded_kind(sub.cursor.source(), message->bytes),
                               sub.cursor.symbol(), nullptr, 0, message->bytes};
            if (!sink.accepts(out)) {
                // The cursor is not advanced, so the same message comes up next time and the order
                // is kept. next_due() skips a held subscription, which would otherwise look due at
                // once and keep the writer spinning.
                sub.held = true;
                break;
            }
            sink.send(out);
            sub.cursor.advance();
        }
        if (sub.cursor.connection_over()) {
            dropping_ = true;
        }
    }
}

void Feed::produce(Clock::time_point now, std::size_t step_limit, Sink& sink) {
    if (!recorded_.empty()) {
        produce_recorded(now, step_limit, sink);
        return;
    }
    for (auto& sub : depth_) {
        if (dropping_) {
            break;
        }
        produce_depth(sub, now, step_limit, sink);
        // Runs even when the drop fault fired during the call above, so rows sent before the cut
        // still reach the published book. It also empties sent_depth_ before the next symbol's
        // rows go in.
        publish(sub.symbol);
    }
    if (!dropping_) {
        produce_bands(now, sink);
    }
}

// ---- requests ----

RelayRequest parse_relay_request(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return {};
    }
    const auto text_of = [&json](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string{};
    };
    const auto action = text_of("action");
    // Tested before the symbol, which a pong does not need.
    if (action == "pong") {
        return RelayRequest{RelayRequest::Action::Pong, {}};
    }
    auto symbol = text_of("symbol");
    if (symbol.empty()) {
        return {};
    }
    if (action == "subscribe") {
        return RelayRequest{RelayRequest::Action::Subscribe, std::move(symbol)};
    }
    if (action == "subscribe_luld") {
        return RelayRequest{RelayRequest::Action::SubscribeLuld, std::move(symbol)};
    }
    return {};
}

}  // namespace bookglass::sim
