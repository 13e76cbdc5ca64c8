// oneshot.hpp: a channel for exactly one value, such as the reply to one request.
// A sender dropped without sending closes the channel, so the receiver never waits forever.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_error.hpp"
#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::async {

namespace detail {
// Carries one value between two move-only handles that share a mutex-guarded state. The sender
// stores the value, or just marks itself gone when dropped, and wakes the receiver in both cases.
// The receiver looks for the value before it looks at the sender's mark, because a successful send
// sets both.
template <typename T>
struct OneshotState {
    std::mutex mutex;
    WaitList waiters{mutex};
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers `value`; fails with the value when the receiver is gone.
    Result<void, SendError<T>> send(T value) {
        // Taking the state out makes the sender single-use: a second send finds null and returns
        // its value as closed. Declared before the lock, this reference also outlives it, so the
        // mutex is released first.
        auto state = std::move(state_);
        if (!state) return Err(SendError<T>{ChannelErrc::closed, std::move(value)});
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone) return Err(SendError<T>{ChannelErrc::closed, std::move(value)});
        state->value.emplace(std::move(value));
        state->waiters.wake_all();
        return {};
    }

    // True also after send(), which empties state_. A false answer may be outdated at once, so the
    // result of send() is what decides.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->waiters.wake_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or "channel closed" when the sender went away without sending.
    net::awaitable<Result<T, ChannelErrc>> receive() {
        // Keeps the state alive across the suspension, whatever happens to the receiver object
        // meanwhile.
        auto state = state_;
        std::unique_lock lock(state->mutex);
        if (!state->value && !state->sender_gone) {
            co_await state->waiters.wait(std::move(lock), state);
            // The first lock was given away to wait(), so the mutex must be taken again before the
            // value is read.
            lock = std::unique_lock(state->mutex);
        }
        // Woken without a value means the sender was dropped or replaced before sending.
        if (!state->value) co_return Err(ChannelErrc::closed);
        T value = std::move(*state->value);
        // A moved-from optional still counts as holding a value, so without the reset a second
        // receive would return the emptied one instead of "closed".
        state->value.reset();
        co_return value;
    }

    // Does not wait: `empty` means a value may still come, `closed` that none will, which is also
    // the answer once the value was taken. The receiver must not have been moved from.
    Result<T, ChannelErrc> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            return value;
        }
        return Err(state_->sender_gone ? ChannelErrc::closed : ChannelErrc::empty);
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Both handles share one state, which lives until the last reference to it goes.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvale::async
