// The order a relay connection's envelopes are applied in: what waits, what is dropped, when a
// hole becomes a gap.
#include "relay/sequencer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bookglass::relay {
namespace {

using namespace std::chrono_literals;
using Clock = Sequencer::Clock;

// One step: an envelope arriving `at` ms after the start, or (seq 0 with `expire`) the window's
// timer firing then.
struct Step {
    std::uint64_t seq = 0;
    int at = 0;
    bool expire = false;
    // Tells offer() that the envelope came over a stream, not as a datagram, which matters when
    // its number is far behind the last one.
    bool on_stream = false;
};

Step arrive(std::uint64_t seq, int at = 0) {
    return Step{.seq = seq, .at = at};
}

Step on_stream(std::uint64_t seq, int at = 0) {
    return Step{.seq = seq, .at = at, .on_stream = true};
}

// seq stays 0 here but is never offered, as run() tests expire first; arrive(0) sends a real
// envelope numbered 0.
Step timer(int at) {
    return Step{.at = at, .expire = true};
}

// What one run() adds up over its steps. A gap of "2/1/3" reads as two numbers missed, 1 applied
// last and 3 the first to follow.
struct Outcome {
    std::vector<std::uint64_t> applied;
    std::vector<std::string> gaps;  // "missed/last/got", "renumbered last->got"
    std::uint64_t duplicates = 0;
    bool waiting = false;  // something still held at the end
};

// Plays the steps through a fresh Sequencer, so calls share no state. After each step, arrival or
// timer, it drains next_ready() and then collects the gap. Steps run in list order, so their times
// should not go backwards.
Outcome run(const std::vector<Step>& steps, Sequencer::Window window = {}) {
    Sequencer sequencer{window};
    const auto start = Clock::time_point{} + 1h;
    Outcome out;
    for (const auto& step : steps) {
        const auto now = start + std::chrono::milliseconds{step.at};
        if (step.expire) {
            sequencer.expire(now);
        } else {
            L2Envelope envelope{.seq = step.seq, .message = relay::TradeMessage{}};
            // The payload travels with the number: a released envelope is the one offered.
            std::get<relay::TradeMessage>(envelope.message).size =
                static_cast<std::int64_t>(step.seq);
            // Apply means the envelope is due now. Any other verdict records nothing here: it was
            // held, to come out of next_ready(), or dropped.
            if (sequencer.offer(envelope, now, step.on_stream) == Sequencer::Verdict::Apply) {
                out.applied.push_back(envelope.seq);
            }
        }
        // One step can release several envelopes: when the timer gives up on 2 with 3 and 4 held,
        // both come out here, in order.
        while (auto next = sequencer.next_ready()) {
            EXPECT_EQ(std::get<relay::TradeMessage>(next->message).size,
                      static_cast<std::int64_t>(next->seq));
            out.applied.push_back(next->seq);
        }
        // Asked once per step, so a step adds at most one entry, however many holes it confirmed.
        if (const auto gap = sequencer.take_gap()) {
            out.gaps.push_back(gap->renumbered
                                   ? "renumbered " + std::to_string(gap->last) + "->"
                                         + std::to_string(gap->got)
                                   : std::to_string(gap->missed) + "/" + std::to_string(gap->last)
                                         + "/" + std::to_string(gap->got));
        }
    }
    out.duplicates = sequencer.duplicates();
    out.waiting = sequencer.deadline().has_value();
    return out;
}

// Covers first to first + count - 1, all at the same time: (3, 63) gives 3 to 65.
std::vector<Step> in_order_from(std::uint64_t first, std::uint64_t count, int at = 0) {
    std::vector<Step> steps;
    for (std::uint64_t i = 0; i < count; ++i) {
        steps.push_back(arrive(first + i, at));
    }
    return steps;
}

// The cases use the default window, where a hole is given up once the earliest held envelope has
// waited 20 ms: with 4 held from 1 ms and 3 from 2 ms, the timer at 21 ms releases both.
TEST(Sequencer, AppliesInTheRelaysOrder) {
    using Seqs = std::vector<std::uint64_t>;
    using Gaps = std::vector<std::string>;

    // A first number above 1 is only an assumed start, so a lower one that turns up later becomes
    // a gap: 5 is applied, then 4 at 125 ms gives "1/3/5". That 4 is neither applied nor counted
    // as a duplicate; the second 5 is.
    const struct {
        const char* name;
        std::vector<Step> steps;
        Seqs applied;
        Gaps gaps;
        // Counts late copies as well as plain repeats. After 100, a 36 is 64 behind and counts
        // here; after 101, a datagram numbered 1 is 100 behind and restarts the count instead.
        std::uint64_t duplicates;
        bool waiting;
    } cases[] = {
        {"in order, at once", {arrive(1), arrive(2), arrive(3)}, {1, 2, 3}, {}, 0, false},
        {"a swap waits and is put right",
         {arrive(1), arrive(3, 1), arrive(2, 2), arrive(4, 3)},
         {1, 2, 3, 4},
         {},
         0,
         false},
        {"a late one within the window fills the hole",
         {arrive(1), arrive(4, 1), arrive(3, 5), arrive(2, 19)},
         {1, 2, 3, 4},
         {},
         0,
         false},
        {"the window's time runs out: a gap, what waited goes in order",
         {arrive(1), arrive(4, 1), arrive(3, 2), timer(21)},
         {1, 3, 4},
         {"1/1/3"},
         0,
         false},
        {"the timer may fire early: nothing given up before 20 ms",
         {arrive(1), arrive(3, 0), timer(19)},
         {1},
         {},
         0,
         true},
        {"an envelope found after the deadline still fills its hole",
         {arrive(1), arrive(3, 0), arrive(2, 30)},
         {1, 2, 3},
         {},
         0,
         false},
        {"an arrival after the deadline still waits for the reader's timer: the missing one "
         "may be queued right behind it",
         {arrive(1), arrive(3, 0), arrive(5, 30)},
         {1},
         {},
         0,
         true},
        {"then the timer confirms every hole in the window",
         {arrive(1), arrive(3, 0), arrive(5, 30), timer(30)},
         {1, 3, 5},
         {"2/1/3"},
         0,
         false},
        {"a repeat of an applied number is dropped",
         {arrive(1), arrive(2), arrive(2), arrive(1), arrive(3)},
         {1, 2, 3},
         {},
         2,
         false},
        {"a repeat of a waiting number is dropped",
         {arrive(1), arrive(3), arrive(3), arrive(2)},
         {1, 2, 3},
         {},
         1,
         false},
        {"far below the last one: renumbered, applied as the new reference",
         {arrive(100), timer(100), arrive(101), arrive(1), arrive(2)},
         {100, 101, 1, 2},
         {"renumbered 101->1"},
         0,
         false},
        {"a stream's copy far behind its datagram is a copy, not a renumbering",
         {arrive(1), arrive(2), on_stream(2, 1), timer(2), arrive(100), timer(30),
          on_stream(2, 31)},
         {1, 2, 100},
         {"97/2/100"},
         2,
         false},
        {"64 behind is still a late copy",
         {arrive(1), arrive(100, 1), timer(21), arrive(36, 22)},
         {1, 100},
         {"98/1/100"},
         1,
         false},
        {"seq 0 goes at once and the next number is taken as it comes",
         {arrive(1), arrive(2), arrive(0), arrive(0), arrive(9)},
         {1, 2, 0, 0},
         {},
         0,
         true},
        {"the first envelope above 1 waits for a lower one overtaken on the way",
         {arrive(3), arrive(2, 5)},
         {},
         {},
         0,
         true},
        {"and starts the count when nothing lower comes, with no gap",
         {arrive(7), arrive(8, 1), timer(100), arrive(9, 101)},
         {7, 8, 9},
         {},
         0,
         false},
        {"a first 1 needs no wait", {arrive(1)}, {1}, {}, 0, false},
        {"before anything is applied the wait is longer: a snapshot on a slow stream goes first",
         {arrive(2), arrive(3, 1), timer(20), on_stream(1, 30), arrive(4, 31)},
         {1, 2, 3, 4},
         {},
         0,
         false},
        {"a snapshot slower than that is late: a gap, never applied",
         {arrive(2), arrive(3, 1), timer(100), on_stream(1, 110), arrive(4, 111)},
         {2, 3, 4},
         {"1/0/2"},
         0,
         false},
        {"as is a datagram from before the count's assumed start",
         {arrive(5), timer(100), arrive(4, 125), arrive(5, 126)},
         {5},
         {"1/3/5"},
         1,
         false},
    };

    for (const auto& c : cases) {
        // Names the failing row, since a failed EXPECT lets the loop go on.
        SCOPED_TRACE(c.name);
        const auto out = run(c.steps);
        EXPECT_EQ(out.applied, c.applied);
        EXPECT_EQ(out.gaps, c.gaps);
        EXPECT_EQ(out.duplicates, c.duplicates);
        EXPECT_EQ(out.waiting, c.waiting);
    }
}

TEST(Sequencer, TheWindowHoldsAtMost64Envelopes) {
    // 1, then 3..66: the 64th held confirms the hole without waiting for the time.
    auto steps = in_order_from(3, 63);
    // The steps are now 1 and 3 to 65, which leaves 63 envelopes held behind the missing 2, one
    // short of the limit.
    steps.insert(steps.begin(), arrive(1));
    auto out = run(steps);
    EXPECT_EQ(out.applied, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(out.waiting);

    steps.push_back(arrive(66));
    out = run(steps);
    // The 1 plus the 64 held ones. ASSERT ends the test on a mismatch, because back() on an empty
    // vector is undefined.
    ASSERT_EQ(out.applied.size(), 65u);
    EXPECT_EQ(out.applied.back(), 66u);
    EXPECT_EQ(out.gaps, std::vector<std::string>{"1/1/3"});
    EXPECT_FALSE(out.waiting);
}

// The third held envelope ends the wait for a lower first number without a timer. 5 then starts
// the count with no gap, and the hole at 6 is confirmed in the same step.
TEST(Sequencer, BeforeTheCountStartsTheWindowHoldsUpToItsStartCount) {
    const Sequencer::Window small_start{.start_max_held = 3};
    auto out = run({arrive(5), arrive(7), arrive(8)}, small_start);
    EXPECT_EQ(out.applied, (std::vector<std::uint64_t>{5, 7, 8}));
    EXPECT_EQ(out.gaps, std::vector<std::string>{"1/5/7"});
    EXPECT_FALSE(out.waiting);
    // Once counting, the ordinary limit holds again.
    out = run({arrive(5), arrive(6), arrive(7), arrive(9)}, small_start);
    // 7 is the third held and starts the count; 9 then waits for 8, as one held envelope is far
    // below the default max_held.
    EXPECT_EQ(out.applied, (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_TRUE(out.waiting);
}

// 2 is missing before 3, and 4 and 5 before 6: three in all. The last and got values describe just
// the first hole.
TEST(Sequencer, SeveralHolesInOneWindowAreOneGapWithTheirSum) {
    const auto out = run({arrive(1), arrive(3), arrive(6), arrive(7), timer(25)});
    EXPECT_EQ(out.applied, (std::vector<std::uint64_t>{1, 3, 6, 7}));
    EXPECT_EQ(out.gaps, std::vector<std::string>{"3/1/3"});
}

TEST(Sequencer, AWindowOfZeroConfirmsEveryHoleAtOnce) {
    // The start limits need zeroing too: with their defaults, the 5 would be held in case a lower
    // number followed.
    const Sequencer::Window tcp{
        .max_held = 0, .max_wait = {}, .start_max_held = 0, .start_max_wait = {}};
    const auto out = run({arrive(5), arrive(6), arrive(9), arrive(9), arrive(10)}, tcp);
    // The first number still starts the count without a gap: nothing says where it began.
    EXPECT_EQ(out.applied, (std::vector<std::uint64_t>{5, 6, 9, 10}));
    // No timer step is needed: the arrival of 9 after 6 gives up 7 and 8 by itself.
    EXPECT_EQ(out.gaps, std::vector<std::string>{"2/6/9"});
    EXPECT_EQ(out.duplicates, 1u);
    EXPECT_FALSE(out.waiting);
}

}  // namespace
}  // namespace bookglass::relay
