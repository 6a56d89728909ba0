#include "net/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <pthread.h>

#include "core/log.hpp"

namespace bookglass::net {

namespace {

// Named so that `top -H` and profiles tell the workers from the screen's thread; numbered over
// the process, as a program with two runtimes (a benchmark's simulator and client) has.
void name_this_worker() {
    static std::atomic<unsigned> next{0};
    const std::string name = "worker-" + std::to_string(next.fetch_add(1));
    (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

Runtime::Runtime(unsigned threads) {
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>());
    }
    for (auto& w : workers_) {
        w->thread = std::thread{[this, worker = w.get()] {
            name_this_worker();
            worker->context.run();
            {
                std::lock_guard lock{idle_mutex_};
                worker->idle = true;
            }
            idle_changed_.notify_all();
        }};
    }
}

Runtime::~Runtime() {
    stop();
}

boost::asio::any_io_executor Runtime::executor() {
    return worker(next_.fetch_add(1, std::memory_order_relaxed));
}

boost::asio::any_io_executor Runtime::worker(std::size_t index) {
    return workers_[index % workers_.size()]->context.get_executor();
}

bool Runtime::drain(std::chrono::steady_clock::duration timeout) {
    for (auto& w : workers_) {
        w->work.reset();
    }
    std::unique_lock lock{idle_mutex_};
    return idle_changed_.wait_for(lock, timeout, [this] {
        return std::all_of(workers_.begin(), workers_.end(),
                           [](const auto& w) { return w->idle.load(); });
    });
}

void Runtime::stop() {
    for (auto& w : workers_) {
        w->work.reset();
        w->context.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
    }
    // Parked tasks are destroyed here, while every context still exists: a task may own an
    // object of another worker's context, or wake a waiter there as it goes. Asio destroys a
    // coroutine by posting that to its own context, so the contexts are polled until quiet.
    for (auto& w : workers_) {
        w->context.shutdown();
    }
    for (bool busy = true; busy;) {
        busy = false;
        for (auto& w : workers_) {
            w->context.restart();
            busy = w->context.poll() > 0 || busy;
        }
    }
}

void spawn_logged(const boost::asio::any_io_executor& ex,
                  boost::asio::awaitable<void> task,
                  std::string name) {
    boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (!e) {
            return;
        }
        static const auto logger = log::get("bookglass::runtime");
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logger->error("Task {} failed: {}", name, ex.what());
        } catch (...) {
            logger->error("Task {} failed with an unknown exception", name);
        }
    });
}

}  // namespace bookglass::net
