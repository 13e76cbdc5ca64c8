/*
 * Covers the primitives that tasks use to hand over values, wake each other and exclude each
 * other. Most tests park a coroutine on a primitive, act on it from the test thread and then join
 * the task to see what the wait returned. The quiet wait tests run one scenario over a table of
 * waits, because a cancelled wait has to behave the same in all of them. Where a lost wake could
 * hang a test, the wait is bounded by a timeout that turns it into a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async/rw_cell.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/wake_signal.hpp"
#include "async/watch.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;
using testing::run;

TEST(Oneshot, DeliversOneValue) {
    auto runtime = make_runtime(2);
    auto [tx, rx] = oneshot<std::string>();
    auto reader = spawn(runtime->executor(), [rx = std::move(rx)]() mutable -> net::awaitable<std::string> {
        auto value = co_await rx.receive();
        co_return value.ok() ? *value : std::string("closed");
    });
    // The pause makes it likely that the reader is already suspended when the value is sent. The
    // result must be the same if it is not.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(tx.send("reply").ok());
    EXPECT_EQ(*reader.join_blocking(), "reply");
}

TEST(Oneshot, DroppedSenderClosesAndDroppedReceiverRefuses) {
    auto runtime = make_runtime(1);
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    // Nothing was sent before the sender went away, so receive() has to report closed instead of
    // waiting for a value that cannot come.
    auto result = run(*runtime, rx.receive());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ChannelErrc::closed);

    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    auto refused = tx2.send(5);
    ASSERT_FALSE(refused.ok());
    // A refused send hands the value back inside the error, so the caller does not lose it.
    EXPECT_EQ(refused.error().value, 5);
}

TEST(Watch, ChangedSeesTheLatestValueOnce) {
    auto runtime = make_runtime(2);
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    // The second send overwrites the first before the receiver looks. One changed() therefore
    // covers both, and the receiver reads 2 and never sees 1.
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    auto seen = run(*runtime, [](WatchReceiver<int>& receiver) -> net::awaitable<int> {
        auto changed = co_await receiver.changed();
        EXPECT_TRUE(changed.ok());
        co_return receiver.borrow();
    }(rx));
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(rx.has_changed());

    // The callback's result says whether the value was modified. The value is 2 here, so v == 3 is
    // false and the receiver must not be told of a change.
    EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 3; }));
    EXPECT_FALSE(rx.has_changed());
    { auto gone = std::move(tx); }
    // No unseen value is left and the sender is gone, so changed() must fail, not wait.
    auto closed = run(*runtime, rx.changed());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), ChannelErrc::closed);
}

TEST(Watch, WaitingReceiverWakesOnSend) {
    auto runtime = make_runtime(2);
    auto [tx, rx] = watch<bool>(false);
    auto waiter = spawn(runtime->executor(), [rx = std::move(rx)]() mutable -> net::awaitable<bool> {
        // The value is checked before the wait, so a send that comes before this task first runs
        // is not missed. Marking it as seen in the same call makes changed() wait only for
        // something newer.
        while (!rx.borrow_and_update()) {
            const auto fired = co_await rx.changed();
            if (!fired.ok()) co_return false;
        }
        co_return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.send(true);
    EXPECT_TRUE(*waiter.join_blocking());
}

// A notification sent while nobody waits completes the next wait at once, and only that one.
// Each wait is bounded, so a lost permit fails the test instead of hanging it.
TEST(Notify, PermitIsKeptWhenNobodyWaits) {
    auto runtime = make_runtime(1);
    Notify notify;
    notify.notify_one();
    const auto [first, second] = run(*runtime, [](Notify& n) -> net::awaitable<std::pair<bool, bool>> {
        // Five seconds is only a bound, since the stored permit should end this wait at once. The
        // next wait is expected to run out, so its limit is short.
        const auto kept = co_await with_timeout(system_clock(), std::chrono::seconds(5), n.notified());
        const auto again = co_await with_timeout(system_clock(), std::chrono::milliseconds(50), n.notified());
        co_return std::pair<bool, bool>{kept, again};
    }(notify));
    EXPECT_TRUE(first) << "the stored permit did not complete the wait";
    EXPECT_FALSE(second) << "one notification completed two waits";
}

TEST(Notify, NotifyWaitersWakesAllCurrentWaiters) {
    auto runtime = make_runtime(2);
    Notify notify;
    std::atomic<int> woken{0};
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(spawn(runtime->executor(), [&]() -> net::awaitable<void> {
            co_await notify.notified();
            ++woken;
        }));
    }
    // Only those already waiting are woken: all five must wait first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notify.waiting() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(notify.waiting(), 5u);
    notify.notify_waiters();
    // The count is already zero here, although the tasks may not have run yet: notify_waiters()
    // takes the waiters out of line itself.
    EXPECT_EQ(notify.waiting(), 0u);
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.join_blocking().ok());
    EXPECT_EQ(woken.load(), 5);
}

// The waits that end quietly when they are cancelled, each with what would show a wake it took.
struct QuietWaits {
    ShutdownToken token;
    Notify notify;
    WakeSignal signal;
};

// One row of the table. The members are plain function pointers, which works because the lambdas
// in the table capture nothing and get their state through the argument.
struct QuietWaitCase {
    const char* name;
    net::awaitable<void> (*wait)(QuietWaits&);
    // Whether the wait is still registered, or what it waits for holds, after it was cancelled.
    bool (*left)(QuietWaits&);
};

// What counts as left behind differs by row: a waiter count for Notify, but the token's and the
// signal's own state for the other two.
const QuietWaitCase kQuietWaits[] = {
    {"ShutdownToken::cancelled", [](QuietWaits& w) { return w.token.cancelled(); },
     [](QuietWaits& w) { return w.token.is_cancelled(); }},
    {"Notify::notified", [](QuietWaits& w) { return w.notify.notified(); },
     [](QuietWaits& w) { return w.notify.waiting() != 0; }},
    {"WakeSignal::rung", [](QuietWaits& w) { return w.signal.rung(); },
     [](QuietWaits& w) { return w.signal.pending(); }},
};

// The value stays pending if the observed coroutine reaches neither of its two ends, so a wait
// that is dropped without resuming also fails the check.
enum class WaitEnd { pending, quietly, by_exception };

// A wait that loses a race is cancelled; it ends without an exception, leaves nothing behind and
// does not win: the race answers the side that did.
TEST(QuietWait, ALostRaceEndsTheWaitWithoutAnExceptionAndTheWinnerDecides) {
    auto runtime = make_runtime(2);
    for (const auto& quiet : kQuietWaits) {
        SCOPED_TRACE(quiet.name);
        // Each case gets fresh primitives, because the end of the loop body sets off all three.
        QuietWaits waits;
        std::atomic<WaitEnd> end{WaitEnd::pending};
        const auto winner = run(*runtime, [](const QuietWaitCase& c, QuietWaits& w,
                                             std::atomic<WaitEnd>& ended) -> net::awaitable<std::size_t> {
            using namespace net::experimental::awaitable_operators;
            auto observed = [](const QuietWaitCase& c, QuietWaits& w, std::atomic<WaitEnd>& ended) -> net::awaitable<void> {
                try {
                    // The wrapper records how the wait ended, which the race would hide: the
                    // result of || tells only which side won. It awaits nothing after the wait, so
                    // the cancelled coroutine can still store its result.
                    co_await c.wait(w);
                    ended = WaitEnd::quietly;
                } catch (const boost::system::system_error&) {
                    ended = WaitEnd::by_exception;
                }
            };
            // The timer fires long after the wait has registered, as a wake that comes later does.
            auto raced = co_await (observed(c, w, ended) || system_clock().sleep_for(std::chrono::milliseconds(20)));
            // The index is 0 for the wait on the left and 1 for the timer on the right.
            co_return raced.index();
        }(quiet, waits, end));
        EXPECT_EQ(winner, 1u) << "the cancelled wait won the race";
        EXPECT_EQ(end.load(), WaitEnd::quietly);
        EXPECT_FALSE(quiet.left(waits)) << "the cancelled wait is still registered or took a wake";
        // Nothing was spent on the cancelled wait: a later wake still reaches the next waiter.
        waits.token.cancel();
        // All three are set off so that the loop needs no branch per case; the row's own wait uses
        // just one of them. Nobody is waiting yet, so the wake has to be kept until the wait below
        // starts.
        waits.notify.notify_one();
        waits.signal.raise();
        EXPECT_TRUE(run(*runtime, with_timeout(system_clock(), std::chrono::seconds(5), quiet.wait(waits))));
    }
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossSuspensions) {
    auto runtime = make_runtime(4);
    AsyncMutex mutex;
    // These counters are plain integers although four workers touch them; the mutex under test is
    // all that keeps the accesses apart.
    int inside = 0;
    int max_inside = 0;
    int total = 0;
    std::vector<JoinHandle<void>> workers;
    for (int i = 0; i < 16; ++i) {
        workers.push_back(spawn(runtime->executor(), [&]() -> net::awaitable<void> {
            for (int round = 0; round < 20; ++round) {
                auto guard = co_await mutex.lock();
                max_inside = std::max(max_inside, ++inside);
                // Sleeping with the guard held suspends the coroutine, so other workers get to try
                // the lock while this task is inside.
                co_await system_clock().sleep_for(std::chrono::microseconds(50));
                ++total;
                --inside;
            }
        }));
    }
    for (auto& worker : workers) EXPECT_TRUE(worker.join_blocking().ok());
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 16 * 20);
    // All guards are gone once the workers are joined, so the lock must be free again.
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.owns_lock());
    // The failed attempt must return an empty guard, and destroying that guard must not release
    // the lock that held still owns.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    held.unlock();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(RwCell, ReplaceReturnsThePreviousValue) {
    RwCell<std::string> token(std::string("old"));
    EXPECT_EQ(token.replace("new"), "old");
    EXPECT_EQ(token.read(), "new");
    EXPECT_EQ(token.with_read([](const std::string& t) { return t.size(); }), 3u);
    // The callback changes the stored string in place, so "new" becomes "newer" without a replace.
    token.with_write([](std::string& t) { t += "er"; });
    EXPECT_EQ(token.read(), "newer");
}

}  // namespace
}  // namespace quorvale::async
