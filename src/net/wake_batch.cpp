#include "net/wake_batch.hpp"

#include <cassert>
#include <cstddef>

namespace bookglass::net {

namespace {

thread_local int depth = 0;

}  // namespace

std::vector<std::unique_ptr<WakeBatch::HeldBase>>& WakeBatch::held() {
    thread_local std::vector<std::unique_ptr<HeldBase>> list;
    return list;
}

WakeBatch::WakeBatch() {
    ++depth;
}

WakeBatch::~WakeBatch() {
    if (depth == 1) {
        // Still open while the held wake-ups run: what they hold joins the list and runs in turn.
        auto& list = held();
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto next = std::move(list[i]);
            next->run();
        }
        list.clear();
    }
    --depth;
}

bool WakeBatch::active() {
    return depth > 0;
}

void WakeBatch::push(std::unique_ptr<HeldBase> held_one) {
    assert(active());
    held().push_back(std::move(held_one));
}

}  // namespace bookglass::net
