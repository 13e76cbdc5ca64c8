// decision_notify.hpp: wakes every pairing confirmation that waits for the user's decision.
// A waiter takes the generation before it looks at its session and then waits for a change of
// it, so a decision made between the look-up and the wait is never missed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/wait_list.hpp"

namespace quorvale::link {

class DecisionNotify {
public:
    DecisionNotify() : state_(std::make_shared<State>()) {}

    std::uint64_t generation() const {
        std::lock_guard lock(state_->mutex);
        return state_->generation;
    }
    // Completes at once when a notification came after `seen` was taken.
    boost::asio::awaitable<void> changed_since(std::uint64_t seen) {
        auto state = state_;
        std::unique_lock lock(state->mutex);
        if (state->generation != seen) co_return;
        co_await state->waiters.wait(std::move(lock), state);
    }
    void notify_all() {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->waiters.wake_all();
    }
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    struct State {
        std::mutex mutex;
        async::detail::WaitList waiters{mutex};
        std::uint64_t generation = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvale::link
