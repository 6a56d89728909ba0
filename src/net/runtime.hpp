// The asynchronous runtime: one io_context run by one worker thread per core, and the way to
// start detached tasks without losing their exceptions. Owned by the entry point (and by tests);
// everything else gets its executor.
#pragma once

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

    boost::asio::io_context& context() { return context_; }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Stops the workers and joins them; detached tasks still parked are destroyed.
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

// Starts `task` detached. An exception escaping it is logged as an error naming `name`
// ("bookglass::runtime"), instead of vanishing as with a bare `detached`.
void spawn_logged(const boost::asio::any_io_executor& ex,
                  boost::asio::awaitable<void> task,
                  std::string name);

}  // namespace bookglass::net
