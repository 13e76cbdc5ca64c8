// channel.hpp: a bounded multi-producer, single-consumer channel.
// `send` waits for room, `try_send` fails at once with "no available capacity" or "channel closed".
// Closing keeps what is buffered: the receiver still gets every value sent before the close.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_error.hpp"
#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::async {

namespace detail {
template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    WaitList senders{mutex};
    WaitList receivers{mutex};
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t sender_count = 1;
    bool receiver_closed = false;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->sender_count;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->sender_count == 0) state_->receivers.wake_all();
    }

    // Waits for room, then queues `value`.
    net::awaitable<Result<void, SendError<T>>> send(T value) {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (state->receiver_closed) co_return Err(SendError<T>{ChannelErrc::closed, std::move(value)});
            if (state->queue.size() < state->capacity) {
                state->queue.push_back(std::move(value));
                state->receivers.wake_one();
                co_return Result<void, SendError<T>>{};
            }
            co_await state->senders.wait(std::move(lock), state);
        }
    }

    Result<void, SendError<T>> try_send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed) return Err(SendError<T>{ChannelErrc::closed, std::move(value)});
        if (state_->queue.size() >= state_->capacity) return Err(SendError<T>{ChannelErrc::full, std::move(value)});
        state_->queue.push_back(std::move(value));
        state_->receivers.wake_one();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        close();
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->queue.clear();
        }
    }

    // The next value; nullopt once the channel is closed or every sender is gone and nothing is left.
    net::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (!state->queue.empty()) co_return pop(*state);
            if (state->receiver_closed || state->sender_count == 0) co_return std::nullopt;
            co_await state->receivers.wait(std::move(lock), state);
        }
    }

    // Waiting until recv would answer at once, taking nothing, as a source of wait_any.
    WakeSource readable_source() {
        return WakeSource{.owner = state_,
                          .list = &state_->receivers,
                          .ready =
                              [](void* subject, std::int64_t) {
                                  auto* state = static_cast<detail::ChannelState<T>*>(subject);
                                  return !state->queue.empty() || state->receiver_closed || state->sender_count == 0;
                              },
                          .take = nullptr,
                          .subject = state_.get(),
                          .tag = 0};
    }

    // The next value if one is queued: else "channel empty", or "channel closed" when no more can come.
    Result<T, ChannelErrc> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) return pop(*state_);
        if (state_->receiver_closed || state_->sender_count == 0) return Err(ChannelErrc::closed);
        return Err(ChannelErrc::empty);
    }

    // Refuses further sends; values already queued can still be received.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->senders.wake_all();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // Whether a sender waits for room in the full queue.
    bool sender_waiting() const {
        std::lock_guard lock(state_->mutex);
        return !state_->senders.empty();
    }

private:
    static T pop(detail::ChannelState<T>& state) {
        T value = std::move(state.queue.front());
        state.queue.pop_front();
        state.senders.wake_one();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvale::async
