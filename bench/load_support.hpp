// Helpers of the end-to-end load runs: CPU clocks of the process, of a runtime's thread and of
// the calling thread, and the comparison of a client's book with the simulator's.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <vector>

#include <boost/asio/post.hpp>
#include <time.h>

#include "core/book.hpp"
#include "net/runtime.hpp"

namespace bookglass::bench {

using Clock = std::chrono::steady_clock;

inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the single thread that runs `rt`.
inline double runtime_thread_cpu(net::Runtime& rt) {
    std::promise<double> p;
    auto f = p.get_future();
    boost::asio::post(rt.executor(), [&p] { p.set_value(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)); });
    return f.get();
}

inline bool same_ladders(const L2Book& a, const L2Book& b) {
    const auto all = std::numeric_limits<std::size_t>::max();
    const auto la = aggregate(a.bids, all, true);
    const auto lb = aggregate(b.bids, all, true);
    const auto aa = aggregate(a.asks, all, false);
    const auto ab = aggregate(b.asks, all, false);
    auto same = [](const std::vector<AggregatedLevel>& x, const std::vector<AggregatedLevel>& y) {
        if (x.size() != y.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (price_key(x[i].price) != price_key(y[i].price)
                || x[i].total_size != y[i].total_size) {
                return false;
            }
        }
        return true;
    };
    return same(la, lb) && same(aa, ab);
}

inline unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace bookglass::bench
