// mutex.hpp: a lock that tasks can hold across suspension points.
// Fair: on unlock the lock passes straight to the longest waiting task.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "async/wait_list.hpp"

namespace quorvale::async {

class AsyncMutex;

// AsyncLockGuard: ownership of an AsyncMutex; unlocks when destroyed.
class AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    ~AsyncLockGuard() { unlock(); }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    void unlock();

private:
    friend class AsyncMutex;
    explicit AsyncLockGuard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex() : state_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    net::awaitable<AsyncLockGuard> lock() {
        auto state = state_;
        std::unique_lock lock(state->mutex);
        if (!state->locked) {
            state->locked = true;
            co_return AsyncLockGuard(this);
        }
        // The unlocking side hands the lock over before waking us.
        co_await state->waiters.wait(std::move(lock), state);
        co_return AsyncLockGuard(this);
    }

    AsyncLockGuard try_lock() {
        std::lock_guard lock(state_->mutex);
        if (state_->locked) return AsyncLockGuard();
        state_->locked = true;
        return AsyncLockGuard(this);
    }

private:
    friend class AsyncLockGuard;
    void unlock() {
        std::lock_guard lock(state_->mutex);
        if (!state_->waiters.wake_one()) state_->locked = false;
    }

    struct State {
        std::mutex mutex;
        detail::WaitList waiters{mutex};
        bool locked = false;
    };
    std::shared_ptr<State> state_;
};

inline void AsyncLockGuard::unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

}  // namespace quorvale::async
