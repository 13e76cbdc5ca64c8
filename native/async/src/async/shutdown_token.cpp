// shutdown_token.cpp: the cancellation token handed to every task of the agent.
// Children are held weakly so short-lived child tokens do not pile up in a long-lived parent.
#include "async/shutdown_token.hpp"

#include <algorithm>

namespace quorvale::async {

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
    cancel_state(state_);
}

// Marks one state, then walks down to its children by recursion. The flag is set before the
// children are taken, so a child requested later starts out cancelled.
void ShutdownToken::cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard lock(state->mutex);
        // Under the mutex relaxed order is enough; a second cancel stops here, so waiters and
        // children are handled once.
        if (state->cancelled.load(std::memory_order_relaxed)) return;
        state->cancelled.store(true, std::memory_order_release);
        state->waiters.wake_all();
        // Taken out so that the recursion runs with this mutex released and locks one state at a
        // time.
        children.swap(state->children);
    }
    for (auto& weak : children) {
        if (auto child = weak.lock()) cancel_state(child);
    }
}

bool ShutdownToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

net::awaitable<void> ShutdownToken::cancelled() const {
    // The wait keeps only a weak reference, so this copy holds the mutex and list alive while
    // suspended.
    auto state = state_;
    std::unique_lock lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) co_return;
    co_await state->waiters.wait_quietly(std::move(lock), state);
}

WakeSource ShutdownToken::cancelled_source() const {
    // Nothing to take: a cancellation stays true for every waiter.
    return WakeSource{.owner = state_,
                      .list = &state_->waiters,
                      .ready =
                          [](void* subject, std::int64_t) {
                              return static_cast<State*>(subject)->cancelled.load(std::memory_order_acquire);
                          },
                      .take = nullptr,
                      .subject = state_.get(),
                      .tag = 0};
}

ShutdownToken ShutdownToken::child() const {
    auto child = std::make_shared<State>();
    {
        std::lock_guard lock(state_->mutex);
        // Checked under the mutex that cancel_state holds: either it finds the child in the list,
        // or the child sees the flag here.
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            auto& list = state_->children;
            // With three entries of which two expired, the list ends at two, the new child
            // included.
            list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
            list.push_back(child);
            return ShutdownToken(std::move(child));
        }
    }
    child->cancelled.store(true, std::memory_order_relaxed);
    return ShutdownToken(std::move(child));
}

}  // namespace quorvale::async
