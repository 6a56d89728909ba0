// Holding wake-ups until the end of a gulp, then running them in place.
//
// Asio's scheduler polls its reactor (an epoll_wait) once for every round of handlers, and a
// handler posted from a handler runs in the next round. A gulp that hands its messages from the
// socket to the feed and from the feed to a pump, each by a post, therefore costs a reactor poll
// per hand-off. Inside a WakeBatch, a wake-up meant for a coroutine on this thread is held
// instead, and run directly (asio::dispatch) when the outermost batch on the thread ends: the
// whole gulp, socket to cells, then costs one round. Scopes nest; only the outermost runs what
// was held, in the order it was held, including what those wake-ups hold in turn.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace bookglass::net {

class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Whether a batch is open on this thread.
    static bool active();

    // Runs `fn` when the outermost batch ends. Only while active().
    template <typename Fn>
    static void hold(Fn&& fn) {
        push(std::make_unique<Held<std::decay_t<Fn>>>(std::forward<Fn>(fn)));
    }

private:
    struct HeldBase {
        virtual ~HeldBase() = default;
        virtual void run() = 0;
    };

    template <typename Fn>
    struct Held final : HeldBase {
        Fn fn;

        explicit Held(Fn f) : fn(std::move(f)) {}

        void run() override { std::move(fn)(); }
    };

    static void push(std::unique_ptr<HeldBase> held);
    static std::vector<std::unique_ptr<HeldBase>>& held();
};

}  // namespace bookglass::net
