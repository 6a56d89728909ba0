// Bounded multi-producer, single-consumer channel for coroutines on Asio executors.
// Copying a Sender adds a producer; when the last one is destroyed the channel closes and the
// receiver drains what is buffered, then gets nothing. When the Receiver is destroyed, send()
// yields false. A full channel makes send() wait: nothing is dropped silently.
// Any thread may use either end; waits support Asio per-operation cancellation, so a pending
// send() or recv() can sit on one side of an awaitable `||`.
//
// g++ 12 pitfall, the one rule the code base follows for it: inside a coroutine, a temporary
// with a destructor that lives in the co_await expression itself (a braced `Record{...}` or
// `std::string{}` argument, a lambda argument, the operands of `||` or of a race of awaitables)
// may be relocated bitwise or destroyed twice, so a short string in it is freed through a
// dangling pointer. Build such values in named locals first (`auto op = f(Record{...});
// co_await std::move(op);`). A plain `co_await f(a, b)` over named values needs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ring.hpp"
#include "net/wake_batch.hpp"

namespace bookglass::net {

namespace detail {

// A parked coroutine, type-erased. complete() hands the result to the handler's own executor.
template <typename R>
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(R result) = 0;
};

template <typename R, typename Handler>
struct WaiterImpl final : Waiter<R> {
    Handler handler;
    decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                 boost::asio::execution::outstanding_work.tracked)) work;

    explicit WaiterImpl(Handler&& h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    void complete(R result) override {
        auto ex = boost::asio::get_associated_executor(handler);
        if (WakeBatch::active()) {
            // Held to the end of the gulp, then run in place when the waiter lives on this
            // thread: the consumer drains the whole gulp in the round that read it.
            WakeBatch::hold(
                [ex, h = std::move(handler), r = std::move(result), w = std::move(work)]() mutable {
                    boost::asio::dispatch(
                        ex, [h = std::move(h), r = std::move(r), w = std::move(w)]() mutable {
                            boost::asio::get_associated_cancellation_slot(h).clear();
                            std::move(h)(std::move(r));
                        });
                });
            return;
        }
        // defer, not post: on a worker thread the waiter runs after the current handler on the
        // same thread instead of waking another one. Under a burst that turns one cross-thread
        // wake-up per record into one per burst; the waiter then drains the queue in one go.
        boost::asio::defer(
            ex, [h = std::move(handler), r = std::move(result), w = std::move(work)]() mutable {
                // Runs where the waiter's own cancellation signals are emitted, so clearing the
                // slot here cannot race with an emit.
                boost::asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(r));
            });
    }
};

template <typename T>
struct ChannelState {
    std::mutex mutex;
    RingBuffer<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::unique_ptr<Waiter<std::optional<T>>> recv_waiter;
    std::uint64_t recv_id = 0;  // tells a stale cancellation from one aimed at the current wait

    // Parked senders in arrival order, each with the value it wants to deliver.
    struct PendingSend {
        std::uint64_t id;
        T value;
        std::unique_ptr<Waiter<bool>> waiter;
    };

    std::vector<PendingSend> pending_sends;  // small: one per blocked producer
    std::uint64_t next_send_id = 1;

    // Producers waiting for the receiver to go (Sender::closed).
    struct CloseWait {
        std::uint64_t id;
        std::unique_ptr<Waiter<bool>> waiter;
    };

    std::vector<CloseWait> close_waiters;

    explicit ChannelState(std::size_t capacity) : queue(capacity) {}

    bool closed_for_receiver() const {
        return !receiver_alive || (senders == 0 && queue.empty() && pending_sends.empty());
    }

    // The receiving side is gone: what is queued is dropped, parked producers learn it, and a
    // receive still parked (closed through a ReceiverCloser) gets nothing.
    void close_from_receiver() {
        std::vector<std::unique_ptr<Waiter<bool>>> refused;
        std::vector<std::unique_ptr<Waiter<bool>>> closing;
        std::unique_ptr<Waiter<std::optional<T>>> receiving;
        {
            std::lock_guard lock{mutex};
            receiver_alive = false;
            queue.clear();
            for (auto& p : pending_sends) {
                refused.push_back(std::move(p.waiter));
            }
            pending_sends.clear();
            for (auto& c : close_waiters) {
                closing.push_back(std::move(c.waiter));
            }
            close_waiters.clear();
            receiving = std::move(recv_waiter);
        }
        for (auto& w : refused) {
            w->complete(false);
        }
        for (auto& w : closing) {
            w->complete(true);
        }
        if (receiving) {
            receiving->complete(std::nullopt);
        }
    }

    // Moves parked sends into freed room, oldest first. Caller holds the mutex.
    void admit_pending() {
        while (!pending_sends.empty() && queue.size() < queue.capacity()) {
            auto p = std::move(pending_sends.front());
            pending_sends.erase(pending_sends.begin());
            queue.push_back(std::move(p.value));
            p.waiter->complete(true);
        }
    }
};

// The cancellation handler of a producer parked in `list` under `id`: takes it off the list, when
// it is still there, and wakes it with false.
template <typename T, typename Entry>
auto cancel_parked(std::weak_ptr<ChannelState<T>> weak,
                   std::vector<Entry> ChannelState<T>::*list,
                   std::uint64_t id) {
    return [weak = std::move(weak), list, id](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) {
            return;
        }
        std::unique_ptr<Waiter<bool>> w;
        {
            std::lock_guard l{s->mutex};
            auto& entries = (*s).*list;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it->id == id) {
                    w = std::move(it->waiter);
                    entries.erase(it);
                    break;
                }
            }
        }
        if (w) {
            w->complete(false);
        }
    };
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class ReceiverCloser;

template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock{state_->mutex};
            ++state_->senders;
        }
    }

    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }

    ~Sender() { release(); }

    enum class TrySend { Sent, Full, Closed };

    // Never waits. On Full the value is left in place for a later attempt.
    TrySend try_send(T& value) {
        std::unique_ptr<detail::Waiter<std::optional<T>>> wake;
        {
            std::lock_guard lock{state_->mutex};
            if (!state_->receiver_alive) {
                return TrySend::Closed;
            }
            if (state_->queue.size() >= state_->queue.capacity()
                || !state_->pending_sends.empty()) {
                return TrySend::Full;
            }
            if (state_->recv_waiter) {
                wake = std::move(state_->recv_waiter);
            } else {
                state_->queue.push_back(std::move(value));
                return TrySend::Sent;
            }
        }
        wake->complete(std::optional<T>{std::move(value)});
        return TrySend::Sent;
    }

    // Waits for room. Yields false when the receiver is gone (the value is then dropped) or
    // when the wait was cancelled.
    boost::asio::awaitable<bool> send(T value) {
        switch (try_send(value)) {
            case TrySend::Sent:
                co_return true;
            case TrySend::Closed:
                co_return false;
            case TrySend::Full:
                break;
        }
        co_return co_await async_send(std::move(value), boost::asio::use_awaitable);
    }

    // True once the receiver is gone.
    bool is_closed() const {
        std::lock_guard lock{state_->mutex};
        return !state_->receiver_alive;
    }

    // Waits until the receiver is gone: true then, false when the wait was cancelled. A producer
    // that waits for its own input puts this on the other side of an awaitable `||`, so a
    // consumer that leaves ends it even while no input arrives.
    boost::asio::awaitable<bool> closed() {
        if (is_closed()) {
            co_return true;
        }
        co_return co_await async_wait_closed(boost::asio::use_awaitable);
    }

private:
    friend class Receiver<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <typename Token>
    auto async_send(T value, Token&& token) {
        return boost::asio::async_initiate<Token, void(bool)>(
            [state = state_](auto handler, T v) {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock{state->mutex};
                if (!state->receiver_alive) {
                    lock.unlock();
                    detail::WaiterImpl<bool, Handler>{std::move(handler)}.complete(false);
                    return;
                }
                if (state->pending_sends.empty() && state->queue.size() < state->queue.capacity()) {
                    // Room appeared between try_send and here.
                    auto wake = std::move(state->recv_waiter);
                    if (wake) {
                        lock.unlock();
                        wake->complete(std::optional<T>{std::move(v)});
                    } else {
                        state->queue.push_back(std::move(v));
                        lock.unlock();
                    }
                    detail::WaiterImpl<bool, Handler>{std::move(handler)}.complete(true);
                    return;
                }
                const auto id = state->next_send_id++;
                if (slot.is_connected()) {
                    slot.assign(detail::cancel_parked(std::weak_ptr(state),
                                                      &detail::ChannelState<T>::pending_sends, id));
                }
                state->pending_sends.push_back(
                    {id, std::move(v),
                     std::make_unique<detail::WaiterImpl<bool, Handler>>(std::move(handler))});
            },
            token, std::move(value));
    }

    template <typename Token>
    auto async_wait_closed(Token&& token) {
        return boost::asio::async_initiate<Token, void(bool)>(
            [state = state_](auto handler) {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock{state->mutex};
                if (!state->receiver_alive) {
                    lock.unlock();
                    detail::WaiterImpl<bool, Handler>{std::move(handler)}.complete(true);
                    return;
                }
                const auto id = state->next_send_id++;
                if (slot.is_connected()) {
                    slot.assign(detail::cancel_parked(std::weak_ptr(state),
                                                      &detail::ChannelState<T>::close_waiters, id));
                }
                state->close_waiters.push_back(
                    {id, std::make_unique<detail::WaiterImpl<bool, Handler>>(std::move(handler))});
            },
            token);
    }

    void release() {
        if (!state_) {
            return;
        }
        std::unique_ptr<detail::Waiter<std::optional<T>>> wake;
        {
            std::lock_guard lock{state_->mutex};
            if (--state_->senders == 0 && state_->queue.empty()) {
                wake = std::move(state_->recv_waiter);
            }
        }
        if (wake) {
            wake->complete(std::nullopt);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;

    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    ~Receiver() { release(); }

    // Never waits: the next buffered value, if any.
    std::optional<T> try_recv() {
        std::lock_guard lock{state_->mutex};
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> v{std::move(state_->queue[0])};
        state_->queue.pop_front();
        state_->admit_pending();
        return v;
    }

    // The next value, or nothing once every sender is gone and the buffer is drained (also
    // nothing when the wait is cancelled).
    boost::asio::awaitable<std::optional<T>> recv() {
        if (auto v = try_recv()) {
            co_return v;
        }
        co_return co_await async_recv(boost::asio::use_awaitable);
    }

    // True when no value can ever arrive again.
    bool is_finished() const {
        std::lock_guard lock{state_->mutex};
        return state_->closed_for_receiver();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    friend class ReceiverCloser<T>;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <typename Token>
    auto async_recv(Token&& token) {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(
            [state = state_](auto handler) {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock{state->mutex};
                if (!state->queue.empty() || state->senders == 0 || !state->receiver_alive) {
                    std::optional<T> v;
                    if (!state->queue.empty()) {
                        v.emplace(std::move(state->queue[0]));
                        state->queue.pop_front();
                        state->admit_pending();
                    }
                    lock.unlock();
                    detail::WaiterImpl<std::optional<T>, Handler>{std::move(handler)}.complete(
                        std::move(v));
                    return;
                }
                const auto id = ++state->recv_id;
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) {
                            return;
                        }
                        std::unique_ptr<detail::Waiter<std::optional<T>>> w;
                        {
                            std::lock_guard l{s->mutex};
                            if (s->recv_id == id) {
                                w = std::move(s->recv_waiter);
                            }
                        }
                        if (w) {
                            w->complete(std::nullopt);
                        }
                    });
                }
                state->recv_waiter =
                    std::make_unique<detail::WaiterImpl<std::optional<T>, Handler>>(
                        std::move(handler));
            },
            token);
    }

    void release() {
        if (!state_) {
            return;
        }
        state_->close_from_receiver();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Closes a channel from the receiving side while its Receiver is out of reach, e.g. held by a
// consumer parked in recv() that only ends when the producers do, and producers that only end
// when the consumer does. Producers then see the receiver gone, and the receiver gets nothing
// more (what was queued is dropped). Any thread; harmless once the channel is gone.
template <typename T>
class ReceiverCloser {
public:
    explicit ReceiverCloser(const Receiver<T>& receiver) : state_(receiver.state_) {}

    void close() const {
        if (auto state = state_.lock()) {
            state->close_from_receiver();
        }
    }

private:
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>{state}, Receiver<T>{state}};
}

}  // namespace bookglass::net
