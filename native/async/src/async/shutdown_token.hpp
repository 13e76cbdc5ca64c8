// shutdown_token.hpp: the cancellation token handed to every task of the agent.
// Copies share one state: cancelling any copy cancels all of them, once; dropping a copy never cancels.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "async/wait_list.hpp"

namespace quorvale::async {

class ShutdownToken {
public:
    // A new, live root token.
    ShutdownToken();

    // Cancels this token, every copy of it and every child; later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once when it already is), or when the wait itself
    // is cancelled (a lost race, an abort): that ends it too, without an exception, and
    // is_cancelled() tells the two apart.
    net::awaitable<void> cancelled() const;
    // cancelled() as a source of wait_any.
    WakeSource cancelled_source() const;
    // A token cancelled together with this one; cancelling it leaves this one alone.
    ShutdownToken child() const;

    friend bool operator==(const ShutdownToken& a, const ShutdownToken& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::mutex mutex;
        detail::WaitList waiters{mutex};
        // Written under `mutex`; read without it by is_cancelled, which every request of every
        // connection asks several times: a lock there would pass its line between the threads.
        std::atomic<bool> cancelled{false};
        std::vector<std::weak_ptr<State>> children;
    };
    explicit ShutdownToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void cancel_state(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace quorvale::async
