// semaphore_test.cpp: permits are shared out fairly, never beyond the count, and closing fails
// every waiter.
#include "async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;

// Spins until another thread makes the condition true, for ten seconds at most. A timeout returns
// false, so the caller's assertion fails instead of the test hanging.
bool permits_wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Semaphore, WaitersGetPermitsInTheOrderTheyAsked) {
    auto runtime = make_runtime(4);
    auto semaphore = std::make_shared<Semaphore>(1);
    // Taking the only permit here forces all four tasks below to queue.
    auto first = testing::run(*runtime, semaphore->acquire());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(semaphore->available(), 0u);

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(spawn(runtime->executor(), [&, i]() -> net::awaitable<void> {
            auto permit = co_await semaphore->acquire();
            EXPECT_TRUE(permit.ok());
            // The lock is declared after the permit and so is destroyed before it: the entry is
            // written and the mutex free before the next waiter can get the permit.
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
        // The next waiter asks only once this one is in line.
        ASSERT_TRUE(permits_wait_until([&] { return semaphore->waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // This starts a chain: each task gives its permit back as it ends, which lets the next one in.
    first.value().release();
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.join_blocking().ok());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(semaphore->available(), 1u);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
    auto runtime = make_runtime(4);
    Semaphore semaphore(2);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::vector<JoinHandle<void>> workers;
    for (int i = 0; i < 12; ++i) {
        workers.push_back(spawn(runtime->executor(), [&]() -> net::awaitable<void> {
            for (int round = 0; round < 10; ++round) {
                auto permit = co_await semaphore.acquire();
                const int now = ++inside;
                int seen = max_inside.load();
                // A failed exchange reloads seen, so the loop ends once the stored maximum is at
                // least now. With now 2 and seen 1 it stores 2; if another task stored 2 first, it
                // stops without writing.
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                co_await system_clock().sleep_for(std::chrono::microseconds(50));
                // The count drops before the permit is destroyed at the end of the round; the
                // other way round, the next holder could be counted together with this one.
                --inside;
            }
        }));
    }
    for (auto& worker : workers) EXPECT_TRUE(worker.join_blocking().ok());
    // Equality checks both sides: a third holder would give 3, and permits handed out one at a
    // time would give 1.
    EXPECT_EQ(max_inside.load(), 2);
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
    auto runtime = make_runtime(2);
    Semaphore semaphore(1);
    auto held = testing::run(*runtime, semaphore.acquire());
    ASSERT_TRUE(held.ok());
    auto waiter = spawn(runtime->executor(), [&]() -> net::awaitable<bool> {
        auto permit = co_await semaphore.acquire();
        co_return permit.ok();
    });
    ASSERT_TRUE(permits_wait_until([&] { return semaphore.waiting() == 1; }));
    // The held permit is not released, so closing is the only thing that can end the wait.
    semaphore.close();
    auto joined = waiter.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_FALSE(joined.value());
    EXPECT_FALSE(testing::run(*runtime, semaphore.acquire()).ok());
}

}  // namespace
}  // namespace quorvale::async
