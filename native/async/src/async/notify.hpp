// notify.hpp: wakes tasks without passing a value.
// notify_one leaves a permit when nobody waits, so a notification sent just before the wait is
// not lost; notify_waiters wakes only those already waiting. A wait that is cancelled ends as a
// notification does, so what was notified is read from the notifier's own state.
#pragma once

#include <memory>
#include <mutex>

#include "async/wait_list.hpp"

namespace quorvale::async {

class Notify {
public:
    Notify() : state_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() {
        std::lock_guard lock(state_->mutex);
        if (!state_->waiters.wake_one()) state_->permit = true;
    }
    void notify_waiters() {
        std::lock_guard lock(state_->mutex);
        state_->waiters.wake_all();
    }
    // How many wait now.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }
    // Completes at the next notification, or at once by consuming a stored permit. A cancelled wait
    // (a lost race, an abort) ends too, without an exception and without taking a notification, so
    // a waiter checks what it waits for when it resumes.
    net::awaitable<void> notified() {
        auto state = state_;
        std::unique_lock lock(state->mutex);
        if (state->permit) {
            state->permit = false;
            co_return;
        }
        co_await state->waiters.wait_quietly(std::move(lock), state);
    }
    // notified() as a source of wait_any: a stored permit is consumed only by the wait it ends.
    WakeSource notified_source() {
        return WakeSource{.owner = state_,
                          .list = &state_->waiters,
                          .ready = [](void* subject, std::int64_t) { return static_cast<State*>(subject)->permit; },
                          .take = [](void* subject) { static_cast<State*>(subject)->permit = false; },
                          .subject = state_.get(),
                          .tag = 0};
    }

private:
    struct State {
        std::mutex mutex;
        detail::WaitList waiters{mutex};
        bool permit = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvale::async
