// The simulated relay's market side, with no transport in it: each connection's subscriptions
// and their seeded markets, the pace of depth updates, the faults that damage or cut a stream,
// and the book of everything handed out, which tests compare a client's book against. A
// transport (the WebSocket server; QUIC, TWS and tunnel endpoints beside it) owns one Feed per
// connection, asks it for what is due and frames and writes each message as its protocol does.
// A Feed is used from its connection's strand only; a Publisher may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/records.hpp"
#include "record/recording.hpp"
#include "sim/market.hpp"
#include "sim/replay.hpp"

namespace bookglass::sim {

using Clock = std::chrono::steady_clock;

struct PublishOptions {
    std::uint64_t seed = 1;  // a symbol's market is deterministic from (seed, symbol)
    double rate = 50.0;      // depth updates per second per subscription
    // Market steps past the snapshot after which a subscription falls silent (0 = never).
    std::uint64_t update_limit = 0;
    // Faults, counted in data messages (envelopes, damaged ones included, and band texts).
    std::uint64_t drop_after = 0;          // no more messages after N; the transport hangs up
    std::uint64_t skip_seq_every = 0;      // every Nth envelope skips one sequence number
    std::uint64_t bad_envelope_every = 0;  // every Nth message is undecodable bytes
    std::chrono::milliseconds luld_interval{1000};  // between band texts
    // Rows per side of the snapshot (0 = all): a thin book, as a relay that restarts may have.
    // Only the snapshot is cut, not the market behind it, so it is meant for a rate low enough
    // that no update follows.
    std::size_t snapshot_rows = 0;
};

// One data message as a Feed hands it to a transport. The views last for the call only.
struct Outgoing {
    enum class Kind {
        Envelope,     // an L2 envelope in MessagePack: a binary message
        Undecodable,  // the bad-envelope fault: bytes a client must refuse, sent as binary
        BandText,     // the LULD endpoint's JSON text
        // Replay only: a recorded text message of the L2 stream (a status line): a text frame
        // on the WebSocket, nothing on QUIC, whose texts go on the control stream.
        Text,
        Recorded,  // replay only: a recorded TWS payload, without its length
    };
    Kind kind = Kind::Envelope;
    std::string_view symbol;
    const MarketMessage* record = nullptr;  // what the bytes say; null for Undecodable
    std::uint64_t seq = 0;                  // Envelope only
    std::string_view bytes;                 // the encoded message
};

// What every connection has published, per symbol.
class Publisher {
public:
    // With `replay`, every Feed serves the recording instead of the synthetic market.
    explicit Publisher(PublishOptions options, std::shared_ptr<Replay> replay = nullptr)
        : options_(options), skip_seq_every_(options.skip_seq_every), replay_(std::move(replay)) {}

    const PublishOptions& options() const { return options_; }

    Replay* replay() const { return replay_.get(); }

    // The skip fault as it is now: a test turns it off once it has seen what it needed.
    std::uint64_t skip_seq_every() const { return skip_seq_every_.load(std::memory_order_relaxed); }

    void set_skip_seq_every(std::uint64_t every) {
        skip_seq_every_.store(every, std::memory_order_relaxed);
    }

    // Every depth row handed out for the symbol (snapshot rows included), applied in order, each
    // snapshot starting the book afresh: the book of a client that received them all. Empty for
    // an unknown symbol.
    L2Book book(std::string_view symbol) const;
    std::uint64_t updates_sent(std::string_view symbol) const;  // depth rows, as in book()
    std::uint64_t envelopes_sent(std::string_view symbol) const;

    // Adds what a Feed handed out; takes the rows out of `rows`.
    void record(std::string_view symbol, std::vector<DepthUpdate>& rows, std::uint64_t envelopes);

private:
    struct Published {
        L2Book book;
        std::uint64_t updates = 0;
        std::uint64_t envelopes = 0;
    };

    const PublishOptions options_;
    std::atomic<std::uint64_t> skip_seq_every_;
    const std::shared_ptr<Replay> replay_;
    mutable std::mutex mutex_;
    std::map<std::string, Published, std::less<>> published_;
};

// The market side of one connection.
class Feed {
public:
    class Sink {
    public:
        virtual void send(const Outgoing& message) = 0;

        // Replay: false while the connection cannot take `message` yet (a TWS answer whose
        // request the client has not made); the feed holds it, and what follows, until the
        // transport wakes its writer.
        virtual bool accepts(const Outgoing& /*message*/) { return true; }

    protected:
        ~Sink() = default;
    };

    explicit Feed(std::shared_ptr<Publisher> publisher) : publisher_(std::move(publisher)) {}

    // Company data, a snapshot and the day's totals at the next produce(), then depth updates
    // (with trades and totals) at the publisher's rate. Again for a known symbol: no change.
    void subscribe_depth(std::string_view symbol);
    // The symbol's LULD bands once, then band changes, as envelopes within the depth stream.
    void subscribe_luld(std::string_view symbol);
    // The LULD endpoint's band texts: the current bands, then a change every luld_interval.
    void subscribe_bands(std::string_view symbol);
    // Replay: the recorded messages of `source` for the symbol (once per source and symbol).
    // subscribe_depth and subscribe_bands come here in replay, for the relay's two sources.
    void subscribe_recorded(record::Source source, std::string_view symbol);

    // subscribe_depth, and when the depth already started, a fresh snapshot of the current book
    // (with company data and totals) at the next produce(): the TWS endpoint answers a renewed
    // depth request, or announces a depth reset, with the whole book again.
    void resend_snapshot(std::string_view symbol);

    // Hands `sink` every message due at `now`, in send order, taking at most `step_limit` market
    // steps per subscription; steps owed beyond it stay owed (up to a tenth of a second's worth,
    // so a slow reader gets a lower rate rather than an ever-growing burst).
    void produce(Clock::time_point now, std::size_t step_limit, Sink& sink);

    // When produce() next has something to hand out: time_point::min() when it has now, max()
    // when it never will.
    Clock::time_point next_due() const;

    // The drop fault fired: nothing more will come. The transport ends the connection without
    // a closing handshake once what it was handed is written.
    bool dropping() const { return dropping_; }

private:
    struct DepthSubscription {
        std::string symbol;
        Market market;
        bool wants_depth = false;
        bool depth_started = false;
        bool wants_luld = false;
        bool luld_pending = false;
        double credit = 0.0;  // market steps owed
        Clock::time_point last;
        std::uint64_t steps = 0;
    };

    struct BandSubscription {
        std::string symbol;
        LuldWalk walk;
        bool started = false;
        Clock::time_point next_due;
    };

    struct RecordedSubscription {
        ReplayCursor cursor;
        bool held = false;  // the sink does not accept its next message yet
    };

    DepthSubscription& depth_subscription(std::string_view symbol);
    void produce_recorded(Clock::time_point now, std::size_t step_limit, Sink& sink);
    bool under_limit(const DepthSubscription& sub) const;
    void produce_depth(DepthSubscription& sub,
                       Clock::time_point now,
                       std::size_t step_limit,
                       Sink& sink);
    void produce_bands(Clock::time_point now, Sink& sink);
    bool drop_due() const;
    bool deliver(const Outgoing& message, Sink& sink);
    bool send_envelope(std::string_view symbol, const MarketMessage& message, Sink& sink);
    void publish(std::string_view symbol);
    const std::string& trade_time();

    std::shared_ptr<Publisher> publisher_;
    std::vector<DepthSubscription> depth_;
    std::vector<BandSubscription> bands_;
    std::vector<RecordedSubscription> recorded_;
    bool dropping_ = false;
    std::uint64_t seq_ = 0;
    std::uint64_t envelopes_ = 0;  // envelopes with a sequence number, for skip_seq_every
    std::uint64_t messages_ = 0;   // data messages, damaged ones included
    std::string trade_time_;       // the wall clock's "HH:MM:SS" at trade_time_at_
    std::time_t trade_time_at_ = 0;
    std::string scratch_;
    std::vector<MarketMessage> step_messages_;
    std::vector<DepthUpdate> sent_depth_;  // rows not yet recorded with the publisher
    std::uint64_t sent_envelopes_ = 0;     // envelopes not yet recorded with the publisher
};

// A request from a relay client, as the relay's transports carry it:
// {"action":"subscribe","symbol":"X"}, "subscribe_luld" likewise, {"action":"pong"}.
struct RelayRequest {
    enum class Action { Ignored, Subscribe, SubscribeLuld, Pong };
    Action action = Action::Ignored;
    std::string symbol;  // never empty for the two subscriptions
};

// Anything else, malformed JSON included, is Ignored.
RelayRequest parse_relay_request(std::string_view text);

}  // namespace bookglass::sim
