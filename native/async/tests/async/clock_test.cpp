/*
 * Checks sleeping and with_timeout on a clock moved by hand and on the system clock. With
 * ManualClock, a test spawns its sleepers, waits in real time until they are registered, then
 * advances the clock and joins them. That order matters, because advancing before a sleep has
 * started would race with its deadline. With the system clock, elapsed time is checked from below
 * only, since a busy machine may wake a sleeper late.
 */
#include "async/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

// Waits in real time until `ready` holds; the manual clock's wake-ups are posted to the workers.
template <typename F>
bool eventually(F ready) {
    // Up to 2000 pauses of 1 ms, so at least two seconds pass before it gives up.
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlineComes) {
    auto runtime = make_runtime(2);
    ManualClock clock;
    const auto start = clock.now();
    auto short_sleep = spawn(runtime->executor(), clock.sleep_for(30s));
    auto long_sleep = spawn(runtime->executor(), clock.sleep_for(90s));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
    EXPECT_EQ(clock.next_deadline(), start + 30s);

    // At 29 s both still sleep. One more second reaches the 30 s deadline exactly, which is enough
    // to wake the first.
    clock.advance(29s);
    EXPECT_EQ(clock.sleepers(), 2u);
    clock.advance(1s);
    EXPECT_TRUE(short_sleep.join_blocking().ok());
    EXPECT_FALSE(long_sleep.is_finished());
    EXPECT_EQ(clock.sleepers(), 1u);

    // 30 s have passed already, so 60 more reach the second deadline of 90 s.
    clock.advance(60s);
    EXPECT_TRUE(long_sleep.join_blocking().ok());
    EXPECT_EQ(clock.now() - start, 90s);
}

TEST(ManualClock, WithTimeoutCancelsTheSlowerSide) {
    auto runtime = make_runtime(2);
    ManualClock clock;
    auto timed = spawn(runtime->executor(), [&clock]() -> net::awaitable<std::optional<int>> {
        co_return co_await with_timeout(clock, 30s, [&clock]() -> net::awaitable<int> {
            co_await clock.sleep_for(1h);
            co_return 1;
        }());
    });
    // Two sleepers: the operation's own hour and the 30 s limit.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
    clock.advance(30s);
    auto result = timed.join_blocking();
    ASSERT_TRUE(result.ok());
    // The outer result says the task itself ran through; the empty optional inside it is the
    // timeout.
    EXPECT_FALSE(result->has_value());
    // The losing sleep was cancelled, not left behind.
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

TEST(ManualClock, WithTimeoutKeepsAValueThatCameInTime) {
    auto runtime = make_runtime(2);
    ManualClock clock;
    auto timed = spawn(runtime->executor(), [&clock]() -> net::awaitable<bool> {
        // An operation without a value yields a bool instead of an optional: true when it ended in
        // time.
        co_return co_await with_timeout(clock, 30s, clock.sleep_for(5s));
    });
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
    clock.advance(5s);
    auto result = timed.join_blocking();
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(*result);
}

// Finishes without ever suspending, so it wins against any timer still running.
template <typename T>
net::awaitable<T> ready_value(T value) {
    co_return value;
}

// Wraps the value in one more optional: the outer one tells whether it came in time, the inner
// one, if T is optional, is the value's own. The tests never advance the clock here, so the limit
// cannot pass and an empty outer optional would be a mistake in the wrapping.
template <typename T>
net::awaitable<std::optional<T>> in_time(ManualClock& clock, T value) {
    auto operation = ready_value(std::move(value));
    co_return co_await with_timeout(clock, 30s, std::move(operation));
}

// The awaitable operators flatten variants: a value of any alternative must come back whole, and
// an optional value that is empty must not read as a timeout.
TEST(ManualClock, WithTimeoutKeepsVariantAndOptionalValuesWhole) {
    using Choice = std::variant<int, std::string, double>;
    auto runtime = make_runtime(1);
    ManualClock clock;
    // One value for each alternative of the variant, so that none is taken for another.
    for (const Choice& value : {Choice(7), Choice(std::string("second")), Choice(2.5)}) {
        SCOPED_TRACE(value.index());
        auto timed = runtime->block_on(in_time(clock, value));
        ASSERT_TRUE(timed.ok());
        EXPECT_EQ(timed.value(), std::optional<Choice>(value));
    }
    auto empty = runtime->block_on(in_time(clock, std::optional<int>()));
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty.value().has_value()) << "an empty value came in time";
    EXPECT_FALSE(empty.value()->has_value());
}

TEST(ManualClock, SystemTimeMovesWithAdvance) {
    ManualClock clock;
    const auto before = clock.unix_millis();
    clock.advance(1500ms);
    EXPECT_EQ(clock.unix_millis() - before, 1500);
    // Sets the wall time outright, where advance() moves it by a step.
    clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(42)));
    EXPECT_EQ(clock.unix_millis(), 42);
}

TEST(SystemClock, SleepsInRealTime) {
    auto runtime = make_runtime(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runtime->block_on(system_clock().sleep_for(20ms)).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// The timer side of with_timeout: a cancelled sleep ends quietly with false, so an operation that
// finishes in time costs no exception; a sleep that reaches its deadline says so.
TEST(SystemClock, ASleepUnlessCancelledTellsTheDeadlineFromACancellation) {
    auto runtime = make_runtime(1);
    auto reached = runtime->block_on(system_clock().sleep_until_unless_cancelled(system_clock().now() + 5ms));
    ASSERT_TRUE(reached.ok());
    EXPECT_TRUE(reached.value());

    auto raced = runtime->block_on([]() -> net::awaitable<bool> {
        using namespace net::experimental::awaitable_operators;
        // The awaitable does nothing until it is awaited, so the sleep starts inside the race.
        auto sleeping = system_clock().sleep_until_unless_cancelled(system_clock().now() + 1h);
        // The loser's own value, kept where the race would drop it.
        auto watched = [](net::awaitable<bool> sleep, bool& ended_quietly) -> net::awaitable<void> {
            const bool reached = co_await std::move(sleep);
            ended_quietly = !reached;
        };
        // Starts as false, so it turns true only if the sleep returned false. A sleep that threw
        // or reached its deadline would leave it false.
        bool ended_quietly = false;
        (void)co_await (ready_value(1) || watched(std::move(sleeping), ended_quietly));
        // The || operator completes after both sides have ended, the cancelled one included, so
        // the flag is already written here.
        co_return ended_quietly;
    }());
    ASSERT_TRUE(raced.ok()) << raced.error().display();
    EXPECT_TRUE(raced.value());
}

TEST(SystemClock, WithTimeoutInRealTime) {
    auto runtime = make_runtime(2);
    // The limit of an hour must be cancelled as soon as the value is there, or block_on would keep
    // the test waiting for it.
    auto in_time = runtime->block_on(with_timeout(system_clock(), 1h, ready_value(std::string("done"))));
    ASSERT_TRUE(in_time.ok());
    EXPECT_EQ(in_time.value(), std::optional<std::string>("done"));

    const auto start = std::chrono::steady_clock::now();
    auto late = runtime->block_on(with_timeout(system_clock(), 20ms, []() -> net::awaitable<int> {
        co_await system_clock().sleep_for(1h);
        co_return 1;
    }()));
    ASSERT_TRUE(late.ok());
    EXPECT_FALSE(late.value().has_value());
    // The lower bound shows that the limit was really waited for and the operation not given up
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // The same timeout for an operation without a value: the task succeeds and its bool is false.
    auto void_late = runtime->block_on(with_timeout(system_clock(), 20ms, system_clock().sleep_for(1h)));
    ASSERT_TRUE(void_late.ok());
    EXPECT_FALSE(void_late.value());
}

}  // namespace
}  // namespace quorvale::async
