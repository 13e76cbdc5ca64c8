// rw_cell.hpp: a value shared between threads, read often and replaced rarely.
// The lock is never held across a suspension: readers get a copy or run a short function.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvale::async {

template <typename T>
class RwCell {
public:
    explicit RwCell(T value = T()) : value_(std::move(value)) {}
    RwCell(const RwCell&) = delete;
    RwCell& operator=(const RwCell&) = delete;

    T read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    template <typename F>
    auto with_read(F f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const T&>(value_));
    }
    template <typename F>
    auto with_write(F f) {
        std::unique_lock lock(mutex_);
        return f(value_);
    }
    // Stores `value` and returns the one it replaced.
    T replace(T value) {
        std::unique_lock lock(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

}  // namespace quorvale::async
