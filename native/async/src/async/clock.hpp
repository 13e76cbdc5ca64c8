// clock.hpp: the seam between the agent's timing rules and real time.
// Code that sleeps or keeps deadlines takes a Clock&; tests pass a ManualClock and move time
// forward by hand, so a 30-second deadline takes no real time at all.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wait_list.hpp"

namespace quorvale::async {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic time, for deadlines and back-off.
    virtual time_point now() const = 0;
    // Wall-clock time, for timestamps written to files and peers.
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    // Completes at `deadline` (at once when it has passed); cancellable like any wait.
    virtual net::awaitable<void> sleep_until(time_point deadline) = 0;

    net::awaitable<void> sleep_for(duration delay) { return sleep_until(now() + delay); }

    // As sleep_until, but a sleep cancelled before its deadline ends with false rather than an
    // exception; true when the deadline came. Only for a timer that is a whole branch of a race
    // (with_timeout's), where nothing of the task runs after it: an operation that finishes in time
    // then costs no unwinding. A clock without a cheaper way sleeps as sleep_until does.
    virtual net::awaitable<bool> sleep_until_unless_cancelled(time_point deadline) {
        co_await sleep_until(deadline);
        co_return true;
    }

    // `deadline` as one source of a wait_any, when the clock keeps its sleepers in a wait list;
    // nothing for real time, where the wait arms a timer of its own.
    virtual std::optional<WakeSource> deadline_source(time_point deadline) {
        (void)deadline;
        return std::nullopt;
    }

    // Milliseconds since the Unix epoch of system_now().
    std::int64_t unix_millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
    }
};

// SystemClock: real time, sleeping on an Asio timer of the awaiting task's executor.
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    net::awaitable<void> sleep_until(time_point deadline) override;
    net::awaitable<bool> sleep_until_unless_cancelled(time_point deadline) override;
};

// The process's real clock.
Clock& system_clock();

// ManualClock: time moves only when a test calls advance() or set_system_time().
class ManualClock final : public Clock {
public:
    ManualClock();

    time_point now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    net::awaitable<void> sleep_until(time_point deadline) override;
    std::optional<WakeSource> deadline_source(time_point deadline) override;

    // Moves both clocks forward and wakes every sleeper whose deadline has come.
    void advance(duration delta);
    void set_system_time(std::chrono::system_clock::time_point time);
    // Tasks currently asleep on this clock.
    std::size_t sleepers() const;
    // The earliest deadline of a sleeper, if any.
    std::optional<time_point> next_deadline() const;

private:
    struct State {
        std::mutex mutex;
        detail::WaitList sleepers{mutex};
        time_point now;
        std::chrono::system_clock::time_point system_now;
    };
    std::shared_ptr<State> state_;
};

namespace detail {
// Ends a wait that was cancelled as Asio's own operations do: with operation_aborted.
[[noreturn]] void throw_cancelled();

// Runs `operation` and keeps its value in `out`, for a race that only needs to know who won.
template <typename T>
net::awaitable<void> keep_value(net::awaitable<T> operation, std::optional<T>& out) {
    out.emplace(co_await std::move(operation));
}
}  // namespace detail

// Runs `operation` with a deadline: true when it finished in time, false when `limit` passed
// first (the operation is then cancelled). The race is compiled once, here: each valued form
// below reuses it rather than instantiating Asio's parallel group for its own type.
net::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, net::awaitable<void> operation);

// The same for an operation with a value: the value, or nullopt when `limit` passed first.
template <typename T>
net::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, net::awaitable<T> operation) {
    // The race waits for the losing branch to end, so the value is never written after it returns.
    std::optional<T> value;
    const bool in_time = co_await with_timeout(clock, limit, detail::keep_value(std::move(operation), value));
    if (!in_time) co_return std::nullopt;
    co_return std::move(value);
}

}  // namespace quorvale::async
