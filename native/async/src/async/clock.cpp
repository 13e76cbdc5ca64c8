// clock.cpp: the seam between the agent's timing rules and real time.
// ManualClock keys its sleepers by deadline ticks so one advance wakes exactly those that are due.
#include "async/clock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvale::async {

// Provides a real clock that sleeps on Asio timers and a hand-driven one whose sleepers sit in a
// wait list under one mutex, plus a timeout that works over either. In the manual clock,
// sleep_until parks a task under its deadline's tick count, and advance moves the time and wakes
// the entries it has reached. with_timeout races an operation against a sleep that reports
// cancellation as false, which lets it tell a passed limit from a cancelled wait.
net::awaitable<void> SystemClock::sleep_until(time_point deadline) {
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<bool> SystemClock::sleep_until_unless_cancelled(time_point deadline) {
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    // as_tuple hands back the error code instead of throwing it: a cancelled timer leaves it set
    // and gives false, an expired one leaves it clear and gives true.
    auto [ended] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    co_return !ended;
}

Clock& system_clock() {
    // Never destroyed, like the log facade: a thread that outlives main may still be waiting on it.
    static SystemClock* const clock = new SystemClock;
    return *clock;
}

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
    // A fixed, recognisable start keeps test output reproducible.
    state_->now = time_point(std::chrono::hours(1));
    state_->system_now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->system_now;
}

net::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    // The coroutine's own reference keeps the mutex and the list alive while the task sleeps, even
    // if the clock object goes first.
    auto state = state_;
    std::unique_lock lock(state->mutex);
    // Tested under the mutex that advance() takes, and the lock is passed on to wait() still held,
    // so time cannot move between this test and that call.
    if (deadline <= state->now) co_return;
    co_await state->sleepers.wait(std::move(lock), state, deadline.time_since_epoch().count());
}

std::optional<WakeSource> ManualClock::deadline_source(time_point deadline) {
    // Keyed by deadline ticks like sleep_until, so advance() and next_deadline() see it as a sleeper.
    return WakeSource{.owner = state_,
                      .list = &state_->sleepers,
                      .ready = [](void* subject, std::int64_t tag) {
                          // A deadline equal to the current time counts as reached, as in
                          // sleep_until and advance().
                          return static_cast<State*>(subject)->now.time_since_epoch().count() >= tag;
                      },
                      .take = nullptr,
                      .subject = state_.get(),
                      .tag = deadline.time_since_epoch().count()};
}

void ManualClock::advance(duration delta) {
    std::lock_guard lock(state_->mutex);
    state_->now += delta;
    state_->system_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(delta);
    const auto now_ticks = state_->now.time_since_epoch().count();
    // With the clock at 60 min, advancing by 5 min wakes deadlines up to and including 65 min and
    // leaves one at 66 min asleep.
    state_->sleepers.wake_if([now_ticks](std::int64_t deadline) { return deadline <= now_ticks; });
}

// Moves the wall clock alone, forwards or back; sleepers are keyed to monotonic time, so none
// wakes.
void ManualClock::set_system_time(std::chrono::system_clock::time_point time) {
    std::lock_guard lock(state_->mutex);
    state_->system_now = time;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    std::optional<time_point> earliest;
    state_->sleepers.for_each_tag([&](std::int64_t tag) {
        const time_point deadline{duration(tag)};
        if (!earliest || deadline < *earliest) earliest = deadline;
    });
    return earliest;
}

void detail::throw_cancelled() { throw boost::system::system_error(net::error::operation_aborted); }

net::awaitable<bool> with_timeout(Clock& clock, Clock::duration limit, net::awaitable<void> operation) {
    using namespace net::experimental::awaitable_operators;
    auto raced = co_await (std::move(operation) || clock.sleep_until_unless_cancelled(clock.now() + limit));
    // The sleep wins with false only when it was itself cancelled, since an operation that
    // finishes first gives index 0. Throwing here keeps a cancelled caller from reading that as a
    // timeout.
    if (raced.index() == 1 && !std::get<1>(raced)) detail::throw_cancelled();
    co_return raced.index() == 0;
}

}  // namespace quorvale::async
