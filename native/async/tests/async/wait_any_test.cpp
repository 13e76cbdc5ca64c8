#include "async/wait_any.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/broadcast.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// Polls `condition` for up to ten seconds of real time.
bool wait_any_eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Everything one wait can be woken by: indexes 0..3 are the sources, 4 the deadline.
struct WaitAnyRig {
    ShutdownToken token;
    Notify notify;
    std::pair<BroadcastSender<int>, BroadcastReceiver<int>> hub = broadcast<int>(4);
    std::pair<Sender<int>, Receiver<int>> queue = channel<int>(4);
    ManualClock clock;
    Clock::time_point deadline = clock.now() + 10s;

    net::awaitable<std::size_t> wait() {
        return wait_any_until(clock, deadline, token.cancelled_source(), notify.notified_source(),
                              hub.second.readable_source(), queue.second.readable_source());
    }
    // Nothing of this wait is left on the lists that can be counted.
    bool lists_empty() const { return notify.waiting() == 0 && clock.sleepers() == 0; }
};

TEST(WaitAny, EachSourceEndsTheWaitWithItsIndexAndLeavesNoRegistration) {
    struct Case {
        const char* name;
        std::function<void(WaitAnyRig&)> fire;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {"token cancelled", [](WaitAnyRig& rig) { rig.token.cancel(); }, 0},
        {"notify_one", [](WaitAnyRig& rig) { rig.notify.notify_one(); }, 1},
        {"notify_waiters", [](WaitAnyRig& rig) { rig.notify.notify_waiters(); }, 1},
        {"broadcast value", [](WaitAnyRig& rig) { rig.hub.first.send(7); }, 2},
        {"channel value", [](WaitAnyRig& rig) { ASSERT_TRUE(rig.queue.first.try_send(7).ok()); }, 3},
        {"channel senders gone", [](WaitAnyRig& rig) { auto gone = std::move(rig.queue.first); }, 3},
        {"deadline", [](WaitAnyRig& rig) { rig.clock.advance(10s); }, 4},
    };
    auto runtime = make_runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitAnyRig rig;
        auto waiter = spawn(runtime->executor(), [&rig] { return rig.wait(); });
        ASSERT_TRUE(wait_any_eventually([&] { return rig.notify.waiting() == 1 && rig.clock.sleepers() == 1; }));
        c.fire(rig);
        auto joined = waiter.join_blocking();
        ASSERT_TRUE(joined.ok()) << joined.error().display();
        EXPECT_EQ(*joined, c.index);
        // The other registrations are gone by the time the task goes on.
        EXPECT_TRUE(rig.lists_empty());
    }
}

TEST(WaitAny, ASourceReadyBeforeTheWaitEndsItAtOnceAndTheFirstReadyWins) {
    auto runtime = make_runtime(1);
    WaitAnyRig rig;
    rig.notify.notify_one();  // a stored permit
    rig.hub.first.send(1);
    EXPECT_EQ(run(*runtime, rig.wait()), 1u);
    // The permit was taken by the wait it ended: the broadcast is what is ready now.
    EXPECT_EQ(run(*runtime, rig.wait()), 2u);
    EXPECT_TRUE(rig.lists_empty());

    rig.notify.notify_one();
    rig.token.cancel();
    EXPECT_EQ(run(*runtime, rig.wait()), 0u);
    // The token won: the permit is still there for whoever waits next.
    EXPECT_EQ(run(*runtime, wait_any(rig.notify.notified_source())), 0u);
    EXPECT_TRUE(rig.lists_empty());
}

// With every source and the deadline ready at once, the checks begin at the place given and go
// round: the place checked first wins, each of them in turn.
TEST(WaitAny, WithSeveralReadyTheFirstPlaceCheckedWins) {
    auto runtime = make_runtime(1);
    struct Row {
        std::size_t first;
        std::size_t ready_mask;  // bit i: source i ready (0 token, 1 notify, 2 hub); the deadline always
        std::size_t index;
    };
    const Row rows[] = {
        {0, 0b111, 0}, {1, 0b111, 1}, {2, 0b111, 2}, {3, 0b111, 3},
        {1, 0b101, 2},  // the notify is not ready: the hub comes next
        {3, 0b000, 3},  // only the deadline
        {3, 0b010, 3},  // the deadline's place comes before the notify's going round
        {4, 0b111, 0},  // past the last place: round again from the token
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "first " << row.first << " ready " << row.ready_mask);
        ShutdownToken token;
        Notify notify;
        auto hub = broadcast<int>(4);
        ManualClock clock;
        if (row.ready_mask & 0b001) token.cancel();
        if (row.ready_mask & 0b010) notify.notify_one();
        if (row.ready_mask & 0b100) hub.first.send(1);
        EXPECT_EQ(run(*runtime, wait_any_until_from(row.first, clock, clock.now(), token.cancelled_source(),
                                                    notify.notified_source(), hub.second.readable_source())),
                  row.index);
        EXPECT_EQ(notify.waiting(), 0u);
        EXPECT_EQ(clock.sleepers(), 0u);
    }
    // Without a deadline the places are the sources alone.
    ShutdownToken token;
    token.cancel();
    Notify notify;
    notify.notify_one();
    EXPECT_EQ(run(*runtime, wait_any_from(1, token.cancelled_source(), notify.notified_source())), 1u);
    EXPECT_EQ(run(*runtime, wait_any_from(2, token.cancelled_source(), notify.notified_source())), 0u);
}

TEST(WaitAny, ARandomFirstPlaceReachesEveryPlace) {
    std::vector<int> drawn(3, 0);
    for (int i = 0; i < 300; ++i) {
        const std::size_t place = random_first(3);
        ASSERT_LT(place, 3u);
        ++drawn[place];
    }
    for (const int count : drawn) EXPECT_GT(count, 0);
    EXPECT_EQ(random_first(1), 0u);
}

// A watch wakes a wait for a change it has not seen, or for its sender leaving; the change stays
// unseen until the waiter reads it, so a value it has seen does not wake the next wait.
TEST(WaitAny, AWatchWakesForAChangeItHasNotSeenAndForItsSenderLeaving) {
    auto runtime = make_runtime(1);
    ManualClock clock;
    auto [sender, receiver] = watch<int>(0);
    EXPECT_EQ(run(*runtime, wait_any_until(clock, clock.now(), receiver.changed_source())), 1u);

    auto waiting = spawn(runtime->executor(), wait_any_until(clock, clock.now() + 10s, receiver.changed_source()));
    ASSERT_TRUE(wait_any_eventually([&] { return clock.sleepers() == 1; }));
    sender.send(7);
    EXPECT_EQ(waiting.join_blocking().value(), 0u);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow_and_update(), 7);
    EXPECT_EQ(run(*runtime, wait_any_until(clock, clock.now(), receiver.changed_source())), 1u);

    { auto gone = std::move(sender); }
    EXPECT_EQ(run(*runtime, wait_any(receiver.changed_source())), 0u);
    EXPECT_FALSE(receiver.has_changed());
}

TEST(WaitAny, DeadlineOfEitherClock) {
    auto runtime = make_runtime(2);
    {
        WaitAnyRig rig;
        auto waiter = spawn(runtime->executor(), [&rig] { return rig.wait(); });
        ASSERT_TRUE(wait_any_eventually([&] { return rig.clock.sleepers() == 1; }));
        EXPECT_EQ(rig.clock.next_deadline(), rig.deadline);
        rig.clock.advance(9s);
        EXPECT_EQ(rig.clock.sleepers(), 1u);
        rig.clock.advance(1s);
        auto joined = waiter.join_blocking();
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(*joined, 4u);
    }
    {
        // A deadline already passed ends the wait without registering, but a ready source still wins.
        WaitAnyRig rig;
        rig.deadline = rig.clock.now();
        EXPECT_EQ(run(*runtime, rig.wait()), 4u);
        rig.hub.first.send(1);
        EXPECT_EQ(run(*runtime, rig.wait()), 2u);
        EXPECT_TRUE(rig.lists_empty());
    }
    {
        Notify notify;
        const auto start = std::chrono::steady_clock::now();
        auto index = run(*runtime, wait_any_until(system_clock(), system_clock().now() + 30ms, notify.notified_source()));
        EXPECT_EQ(index, 1u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        EXPECT_EQ(notify.waiting(), 0u);
        // A real-time deadline that a source beats leaves no timer behind to fire later.
        notify.notify_one();
        EXPECT_EQ(run(*runtime, wait_any_until(system_clock(), system_clock().now() + 20ms, notify.notified_source())), 0u);
        EXPECT_EQ(run(*runtime, wait_any_until(system_clock(), system_clock().now() - 1ms, notify.notified_source())), 1u);
    }
}

TEST(WaitAny, CancellingTheAwaitingOperationEndsItWithOperationAborted) {
    auto runtime = make_runtime(2);
    {
        // An outer race: the wait loses to a timer.
        WaitAnyRig rig;
        auto raced = run(*runtime, [](WaitAnyRig& r) -> net::awaitable<std::size_t> {
            using namespace net::experimental::awaitable_operators;
            auto outcome = co_await (r.wait() || system_clock().sleep_for(10ms));
            co_return outcome.index();
        }(rig));
        EXPECT_EQ(raced, 1u);
        EXPECT_TRUE(rig.lists_empty());
        // The permit of a later notification is not swallowed by the cancelled wait.
        rig.notify.notify_one();
        EXPECT_EQ(run(*runtime, rig.wait()), 1u);
    }
    {
        // A task abort: the exception is operation_aborted and the task is reported cancelled.
        WaitAnyRig rig;
        std::atomic<bool> aborted_seen{false};
        auto waiter = spawn(runtime->executor(), [&rig, &aborted_seen]() -> net::awaitable<void> {
            try {
                co_await rig.wait();
            } catch (const boost::system::system_error& error) {
                aborted_seen = error.code() == net::error::operation_aborted;
                throw;
            }
        });
        ASSERT_TRUE(wait_any_eventually([&] { return rig.notify.waiting() == 1; }));
        waiter.abort();
        auto joined = waiter.join_blocking();
        ASSERT_FALSE(joined.ok());
        EXPECT_TRUE(joined.error().is_cancelled());
        EXPECT_TRUE(aborted_seen.load());
        EXPECT_TRUE(rig.lists_empty());
    }
}

// The wake_one of a Notify reaching a wait that another source has already ended, before that
// wait has taken its other registrations out: the wake must go to the next waiter, or stay as a
// permit when there is none.
TEST(WaitAny, AWakeOneReachingAnEndedWaitPassesOn) {
    for (const bool second_waiter : {true, false}) {
        SCOPED_TRACE(second_waiter ? "second waiter" : "no second waiter");
        // One worker: the firing task runs to its end before the ended wait can unlink anything.
        auto runtime = make_runtime(1);
        WaitAnyRig rig;
        auto first = spawn(runtime->executor(), [&rig] { return rig.wait(); });
        ASSERT_TRUE(wait_any_eventually([&] { return rig.notify.waiting() == 1; }));
        std::optional<JoinHandle<void>> second;
        if (second_waiter) {
            second = spawn(runtime->executor(), [&rig] { return rig.notify.notified(); });
            ASSERT_TRUE(wait_any_eventually([&] { return rig.notify.waiting() == 2; }));
        }
        auto fire = spawn(runtime->executor(), [&rig]() -> net::awaitable<void> {
            rig.token.cancel();
            rig.notify.notify_one();
            co_return;
        });
        ASSERT_TRUE(fire.join_blocking().ok());
        auto joined = first.join_blocking();
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(*joined, 0u);
        if (second) {
            ASSERT_TRUE(wait_any_eventually([&] { return second->is_finished(); })) << "the notification was lost";
            EXPECT_TRUE(second->join_blocking().ok());
        } else {
            auto permit = run(*runtime, wait_any_until(rig.clock, rig.clock.now(), rig.notify.notified_source()));
            EXPECT_EQ(permit, 0u) << "the notification was lost";
        }
        EXPECT_TRUE(rig.lists_empty());
    }
}

// Sources fired from several threads at once: one resume, and a notification that did not end
// the wait is still there afterwards.
TEST(WaitAny, SeveralSourcesFiringAtOnceResumeOnceAndLoseNoNotification) {
    auto runtime = make_runtime(4);
    for (int round = 0; round < 200; ++round) {
        WaitAnyRig rig;
        std::atomic<int> resumes{0};
        auto waiter = spawn(runtime->executor(), [&rig, &resumes]() -> net::awaitable<std::size_t> {
            const std::size_t index = co_await rig.wait();
            ++resumes;
            co_return index;
        });
        ASSERT_TRUE(wait_any_eventually([&] { return rig.notify.waiting() == 1; }));
        std::atomic<bool> go{false};
        std::vector<std::thread> firing;
        firing.emplace_back([&] { while (!go) {} rig.token.cancel(); });
        firing.emplace_back([&] { while (!go) {} rig.notify.notify_one(); });
        firing.emplace_back([&] { while (!go) {} rig.hub.first.send(1); });
        firing.emplace_back([&] { while (!go) {} rig.clock.advance(10s); });
        go = true;
        for (auto& t : firing) t.join();
        auto joined = waiter.join_blocking();
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(resumes.load(), 1);
        ASSERT_TRUE(*joined == 0 || *joined == 1 || *joined == 2 || *joined == 4) << *joined;
        EXPECT_TRUE(rig.lists_empty());
        // Every source that fired is still seen, except a consumed notification.
        auto again = run(*runtime, wait_any(rig.notify.notified_source(), rig.token.cancelled_source()));
        EXPECT_EQ(again, *joined == 1 ? 1u : 0u) << "round " << round << " ended by " << *joined;
    }
}

// A ping-pong of many waits, each ended by a registered or an already ready source: the lists
// hold nothing of a wait once it has returned, so nothing piles up.
TEST(WaitAny, ManyWaitsLeaveTheListsEmpty) {
    auto runtime = make_runtime(4);
    WaitAnyRig rig;
    Notify pong;
    constexpr int kRounds = 5000;
    auto producer = spawn(runtime->executor(), [&rig, &pong]() -> net::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 2 == 0) {
                rig.notify.notify_one();
            } else {
                rig.hub.first.send(i);
            }
            co_await pong.notified();
        }
    });
    auto waiter = spawn(runtime->executor(), [&rig, &pong]() -> net::awaitable<int> {
        int clean = 0;
        for (int i = 0; i < kRounds; ++i) {
            // The sources made inside the awaited expression, as the agent's loops write it.
            const std::size_t index =
                co_await wait_any_until(rig.clock, rig.deadline, rig.token.cancelled_source(), rig.notify.notified_source(),
                                        rig.hub.second.readable_source(), rig.queue.second.readable_source());
            if (index == 2) (void)rig.hub.second.try_recv();
            if (index == (i % 2 == 0 ? 1u : 2u) && rig.lists_empty()) ++clean;
            pong.notify_one();
        }
        co_return clean;
    });
    auto joined = waiter.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, kRounds);
    ASSERT_TRUE(producer.join_blocking().ok());
    EXPECT_TRUE(rig.lists_empty());
}

}  // namespace
}  // namespace quorvale::async
