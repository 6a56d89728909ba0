// A fixed-capacity ring buffer: the sliding lists (trades, price history, metric windows) reserve
// their room once and never reallocate afterwards. Not thread-safe; cells guard it with a lock.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace bookglass {

template <typename T>
class RingBuffer {
public:
    explicit RingBuffer(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const { return size_; }

    std::size_t capacity() const { return slots_.size(); }

    bool empty() const { return size_ == 0; }

    // Appends at the back; when full, the oldest element is dropped first.
    void push_back(T value) {
        if (size_ == slots_.size()) {
            pop_front();
        }
        slots_[(head_ + size_) % slots_.size()] = std::move(value);
        ++size_;
    }

    void pop_front() {
        assert(size_ > 0);
        slots_[head_] = T{};
        head_ = (head_ + 1) % slots_.size();
        --size_;
    }

    // Oldest first: index 0 is the front.
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

    T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }

    const T& front() const { return (*this)[0]; }

    const T& back() const { return (*this)[size_ - 1]; }

    void clear() {
        while (size_ > 0) {
            pop_front();
        }
        head_ = 0;
    }

    template <typename F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < size_; ++i) {
            f((*this)[i]);
        }
    }

private:
    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace bookglass
