// semaphore.hpp: a counting semaphore for tasks, fair and closable.
// Waiters get permits in the order they asked: a released permit passes straight to the longest
// waiting task. After close() every waiting and later acquire fails.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::async {

struct SemaphoreClosed {
    static constexpr const char* text = "semaphore closed";
};

class Semaphore;

// SemaphorePermit: one held permit; given back when destroyed.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept : owner_(std::move(other.owner_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }
    bool holds() const noexcept { return owner_ != nullptr; }
    inline void release();

private:
    friend class Semaphore;
    struct State;
    explicit SemaphorePermit(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<State> owner_;
};

struct SemaphorePermit::State {
    std::mutex mutex;
    detail::WaitList waiters{mutex};
    std::size_t available = 0;
    bool closed = false;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<SemaphorePermit::State>()) {
        state_->available = permits;
    }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // A permit, waiting in line when none is free.
    net::awaitable<Result<SemaphorePermit, SemaphoreClosed>> acquire() {
        auto state = state_;
        std::unique_lock lock(state->mutex);
        if (state->closed) co_return Err(SemaphoreClosed{});
        if (state->available > 0 && state->waiters.empty()) {
            --state->available;
            co_return SemaphorePermit(state);
        }
        // A release hands its permit over before waking us; close() wakes us without one.
        co_await state->waiters.wait(std::move(lock), state);
        std::lock_guard relock(state->mutex);
        if (state->closed) co_return Err(SemaphoreClosed{});
        co_return SemaphorePermit(state);
    }

    // Wakes every waiter with the failure; permits held stay valid until given back.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

    std::size_t available() const {
        std::lock_guard lock(state_->mutex);
        return state_->available;
    }
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    std::shared_ptr<SemaphorePermit::State> state_;
};

inline void SemaphorePermit::release() {
    auto owner = std::exchange(owner_, nullptr);
    if (!owner) return;
    std::lock_guard lock(owner->mutex);
    if (owner->closed || !owner->waiters.wake_one()) ++owner->available;
}

}  // namespace quorvale::async
