// The asynchronous runtime: one worker thread per core, each running its own io_context, and the
// way to start detached tasks without losing their exceptions. Owned by the entry point (and by
// tests); everything else gets an executor.
//
// Why one io_context per worker instead of one shared by all: with a shared context every
// hand-off between coroutines may wake another thread (a futex and a context switch), and a feed
// hands each message over several times on its way from the socket to the cells. Measured with
// one message per packet, those wake-ups were most of the client's CPU. A feed therefore runs its
// whole data path (socket, decoding, dispatch, pumps) on the one worker whose executor it was
// given; other feeds may take other workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bookglass::net {

class Runtime {
public:
    // threads == 0 means one per processor core.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The next worker's executor, in turn. Everything that shares one socket or one feed's
    // channels must be started on the executor of one call, so that it stays on one thread.
    boost::asio::any_io_executor executor();

    // Worker `index` (modulo the number of workers).
    boost::asio::any_io_executor worker(std::size_t index);

    std::size_t size() const { return workers_.size(); }

    // Stops the workers and joins them; detached tasks still parked are destroyed.
    void stop();

    // Lets the tasks still running finish by themselves first: true once no worker has any work
    // left, false when some still had after `timeout` (stop() then ends them). A task parked in
    // a channel holds its worker's work until it is woken, and one parked when the workers stop
    // is never woken or destroyed: what tears down a set of tasks whose ends are already on
    // their way (tests of a feed, whose sockets and consumers are gone) drains first.
    bool drain(std::chrono::steady_clock::duration timeout);

private:
    // Shutting every context down while all of them still exist lets a parked task destroy
    // objects that belong to another worker's context.
    struct Context : boost::asio::io_context {
        Context() : io_context(1) {}

        using io_context::shutdown;
    };

    struct Worker {
        Context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            context.get_executor()};
        std::thread thread;
        std::atomic<bool> idle{false};  // its context ran out of work
    };

    std::mutex idle_mutex_;
    std::condition_variable idle_changed_;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

// Starts `task` detached. An exception escaping it is logged as an error naming `name`
// ("bookglass::runtime"), instead of vanishing as with a bare `detached`.
void spawn_logged(const boost::asio::any_io_executor& ex,
                  boost::asio::awaitable<void> task,
                  std::string name);

}  // namespace bookglass::net
