#include "net/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "core/log.hpp"

namespace bookglass::net {

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
    workers_.clear();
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
