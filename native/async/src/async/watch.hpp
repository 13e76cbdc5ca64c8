// watch.hpp: a single value that receivers can read at any time and wait to see change.
// Receivers see the latest value only: several changes between two reads count as one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "async/channel_error.hpp"
#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::async {

template <typename T>
class WatchReceiver;

namespace detail {
template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    WaitList waiters{mutex};
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
};
}  // namespace detail

template <typename T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    // Changes the value in place; receivers are told only when `modify` returns true.
    template <typename F>
    bool send_if_modified(F modify) {
        std::lock_guard lock(state_->mutex);
        if (!modify(state_->value)) return false;
        ++state_->version;
        state_->waiters.wake_all();
        return true;
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->waiters.wake_all();
        state_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
public:
    // A receiver that has seen the current value.
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    // The current value, without marking it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until the value differs from the one last seen and marks it seen; "channel closed"
    // when the sender is gone and nothing new is left to see.
    net::awaitable<Result<void, ChannelErrc>> changed() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (state->version != seen_) {
                seen_ = state->version;
                co_return Result<void, ChannelErrc>{};
            }
            if (state->sender_gone) co_return Err(ChannelErrc::closed);
            co_await state->waiters.wait(std::move(lock), state);
        }
    }

    // Waiting until changed() would answer at once, marking nothing seen, as a source of wait_any:
    // the waiter then reads the value with borrow_and_update(), or finds the sender gone.
    WakeSource changed_source() const {
        return WakeSource{.owner = state_,
                          .list = &state_->waiters,
                          .ready =
                              [](void* subject, std::int64_t seen) {
                                  auto* state = static_cast<detail::WatchState<T>*>(subject);
                                  return state->version != static_cast<std::uint64_t>(seen) || state->sender_gone;
                              },
                          .take = nullptr,
                          .subject = state_.get(),
                          .tag = static_cast<std::int64_t>(seen_)};
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchSender<T> sender(state);
    WatchReceiver<T> receiver(state);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quorvale::async
