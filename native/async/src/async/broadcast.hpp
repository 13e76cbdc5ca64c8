// broadcast.hpp: a fixed-capacity ring that every receiver reads at its own pace.
// A receiver that falls more than `capacity` values behind loses the oldest ones and learns how
// many it missed; it then goes on from the oldest value still held. A value is released as soon
// as every receiver that was there when it was sent has read it (or is gone), so the ring keeps
// only what someone still has to read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/channel_error.hpp"
#include "async/wait_list.hpp"
#include "base/result.hpp"

namespace quorvale::async {

template <typename T>
class BroadcastReceiver;

namespace detail {
template <typename T>
struct BroadcastState {
    // A value and the number of receivers that have still to read it.
    struct Slot {
        std::optional<T> value;
        std::size_t unread = 0;
    };

    explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    WaitList waiters{mutex};
    std::vector<Slot> ring;
    std::uint64_t head = 0;  // values sent so far; the next one goes to ring[head % capacity]
    std::size_t sender_count = 1;
    std::size_t receiver_count = 0;

    // The oldest sequence number still in the ring.
    std::uint64_t oldest() const noexcept { return head > ring.size() ? head - ring.size() : 0; }
    // One receiver fewer has to read value `sequence`; the last one releases it.
    void mark_read(std::uint64_t sequence) {
        Slot& slot = ring[sequence % ring.size()];
        if (slot.unread > 0 && --slot.unread == 0) slot.value.reset();
    }
};
}  // namespace detail

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->sender_count;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->sender_count == 0) state_->waiters.wake_all();
    }

    // Stores `value` for every receiver; returns how many receivers there are (none is no error).
    std::size_t send(T value) {
        std::lock_guard lock(state_->mutex);
        store(std::move(value));
        state_->waiters.wake_all();
        return state_->receiver_count;
    }

    // As send for each value in order, under one hold of the lock and with one wake of the
    // waiting receivers: with many receivers, a wake each per value costs the sender more than
    // the values themselves.
    std::size_t send_all(std::vector<T> values) {
        std::lock_guard lock(state_->mutex);
        for (auto& value : values) store(std::move(value));
        if (!values.empty()) state_->waiters.wake_all();
        return state_->receiver_count;
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_count;
    }
    std::size_t capacity() const noexcept { return state_->ring.size(); }

private:
    // Called with the lock held.
    void store(T value) {
        auto& slot = state_->ring[state_->head % state_->ring.size()];
        // Without receivers nobody will ever read the value: it is not kept.
        if (state_->receiver_count == 0) {
            slot.value.reset();
            slot.unread = 0;
        } else {
            slot.value.emplace(std::move(value));
            slot.unread = state_->receiver_count;
        }
        ++state_->head;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
public:
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receiver_count;
        next_ = state_->head;
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value; "channel lagged by N" after falling behind; "channel closed" once every
    // sender is gone and everything sent has been read.
    net::awaitable<Result<T, RecvError>> recv() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (auto ready = take(*state)) co_return std::move(*ready);
            co_await state->waiters.wait(std::move(lock), state);
        }
    }

    // Waits until recv would answer at once, taking nothing: safe to race against a timer, where
    // a recv that lost the race could already have taken its value.
    net::awaitable<void> readable() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (state->head != next_ || state->sender_count == 0) co_return;
            co_await state->waiters.wait(std::move(lock), state);
        }
    }

    // readable() as a source of wait_any; the receiver must outlive the wait.
    WakeSource readable_source() {
        return WakeSource{.owner = state_,
                          .list = &state_->waiters,
                          .ready =
                              [](void* subject, std::int64_t) {
                                  auto* self = static_cast<BroadcastReceiver*>(subject);
                                  return self->state_->head != self->next_ || self->state_->sender_count == 0;
                              },
                          .take = nullptr,
                          .subject = this,
                          .tag = 0};
    }

    // As recv, but "channel empty" where recv would wait.
    Result<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (auto ready = take(*state_)) return std::move(*ready);
        return Err(RecvError{ChannelErrc::empty});
    }

    // As try_recv repeated up to `limit` times under one hold of the lock: appends the values to
    // `out` in order and stops at the first error, which it returns (after the values before it).
    // Nothing when it stopped at the limit; "channel empty" when it ran out of values.
    std::optional<RecvError> try_recv_some(std::vector<T>& out, std::size_t limit) {
        std::lock_guard lock(state_->mutex);
        for (std::size_t taken = 0; taken < limit; ++taken) {
            auto ready = take(*state_);
            if (!ready) return RecvError{ChannelErrc::empty};
            if (!ready->ok()) return ready->error();
            out.push_back(std::move(*ready).value());
        }
        return std::nullopt;
    }

    // A second receiver at the same position: it has the same values still to read.
    BroadcastReceiver resubscribe() const {
        BroadcastReceiver other(state_, next_);
        return other;
    }

    // Values sent and not yet read by this receiver (capped at the capacity).
    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::min<std::uint64_t>(state_->head - next_, state_->ring.size()));
    }

private:
    // Called with the lock held: a value or an error if one is ready, nullopt to wait.
    std::optional<Result<T, RecvError>> take(detail::BroadcastState<T>& state) {
        const std::uint64_t capacity = state.ring.size();
        if (state.head - next_ > capacity) {
            const std::uint64_t oldest = state.head - capacity;
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return Result<T, RecvError>(Err(RecvError{ChannelErrc::lagged, missed}));
        }
        if (next_ < state.head) {
            auto& slot = state.ring[next_ % capacity];
            ++next_;
            // The last reader takes the value out of the ring instead of copying it.
            if (slot.unread == 1) {
                T value = std::move(*slot.value);
                slot.value.reset();
                slot.unread = 0;
                return Result<T, RecvError>(std::move(value));
            }
            --slot.unread;
            return Result<T, RecvError>(T(*slot.value));
        }
        if (state.sender_count == 0) return Result<T, RecvError>(Err(RecvError{ChannelErrc::closed}));
        return std::nullopt;
    }

    // A receiver at `position` (at most the head), counted as a reader of every value from there on.
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t position)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receiver_count;
        next_ = position;
        for (std::uint64_t s = std::max(position, state_->oldest()); s < state_->head; ++s) {
            ++state_->ring[s % state_->ring.size()].unread;
        }
    }

    // The values this receiver had still to read are no longer waiting for it.
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        for (std::uint64_t s = std::max(next_, state_->oldest()); s < state_->head; ++s) state_->mark_read(s);
        --state_->receiver_count;
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

// A broadcast channel that holds the last `capacity` values (at least one).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    BroadcastSender<T> sender(state);
    BroadcastReceiver<T> receiver(state);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quorvale::async
