// clock.hpp: the seam between the agent's timing rules and real time.
// Code that sleeps or keeps deadlines takes a Clock&; tests pass a ManualClock and move time
// forward by hand, so a 30-second deadline takes no real time at all.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

// The operation's value inside an optional: the awaitable operators flatten a variant result into
// the race's own variant, which would shift the alternatives of a variant T.
template <typename T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> operation) {
    co_return co_await std::move(operation);
}
}  // namespace detail

// Runs `operation` with a deadline: its value, or nullopt when `limit` passed first (the
// operation is then cancelled).
template <typename T>
net::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, net::awaitable<T> operation) {
    using namespace net::experimental::awaitable_operators;
    auto valued = detail::as_optional(std::move(operation));
    auto race = std::move(valued) || clock.sleep_until_unless_cancelled(clock.now() + limit);
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    // The timer ended first without its deadline: the whole wait was cancelled from outside.
    if (!std::get<1>(raced)) detail::throw_cancelled();
    co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
net::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, net::awaitable<void> operation);

}  // namespace quorvale::async
