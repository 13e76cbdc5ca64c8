/*
 * Exercises a cancellation state that copies share and that passes from parent to child but not
 * back. The waiting tests park tasks on copies of a token, then cancel the token or abort the
 * task, and join to see how the wait ended. The parent and child tests need no runtime, because
 * cancelling shows in is_cancelled() as soon as cancel() returns.
 */
#include "async/shutdown_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;
using testing::run;

TEST(ShutdownToken, CancellingOneCopyWakesEveryWaiterOnEveryCopy) {
    auto runtime = make_runtime();
    ShutdownToken root;
    std::vector<ShutdownToken> copies(8, root);
    std::atomic<int> woken{0};
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 64; ++i) {
        // With 8 copies and 64 tasks, i % 8 puts eight waiters on each copy, so the cancel through
        // copy 3 must also reach the 56 waiting on the others.
        waiters.push_back(spawn(runtime->executor(), [token = copies[i % copies.size()], &woken]() -> net::awaitable<void> {
            co_await token.cancelled();
            ++woken;
        }));
    }
    const bool all_woken = run(*runtime, [](std::vector<ShutdownToken> tokens, std::vector<JoinHandle<void>> handles,
                                            std::atomic<int>& count) -> net::awaitable<bool> {
        // Let every waiter reach its wait, then cancel through one copy.
        co_await system_clock().sleep_for(std::chrono::milliseconds(20));
        // A count of zero shows that the waits really suspend and do not return on a token that is
        // still live.
        EXPECT_EQ(count.load(), 0);
        tokens[3].cancel();
        for (auto& handle : handles) {
            auto joined = co_await handle.join();
            if (!joined.ok()) co_return false;
        }
        co_return true;
    }(copies, std::move(waiters), woken));
    EXPECT_TRUE(all_woken);
    EXPECT_EQ(woken.load(), 64);
    EXPECT_TRUE(root.is_cancelled());
}

TEST(ShutdownToken, CancelIsIdempotentAndLateWaitersReturnAtOnce) {
    auto runtime = make_runtime(1);
    ShutdownToken token;
    // The token is cancelled before anyone waits, so no wake is still to come: the wait below has
    // to see the state itself or it would hang.
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    run(*runtime, [](ShutdownToken t) -> net::awaitable<int> {
        co_await t.cancelled();
        co_return 0;
    }(token));
}

TEST(ShutdownToken, ChildFollowsParentButNotTheOtherWay) {
    ShutdownToken parent;
    ShutdownToken child = parent.child();
    ShutdownToken grandchild = child.child();
    ShutdownToken sibling = parent.child();

    // Cancelling one child must reach neither its parent nor the parent's other child.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    // The grandchild hangs off the child, so this shows that the cancel travels more than one
    // level down.
    EXPECT_TRUE(grandchild.is_cancelled());

    // A child of a cancelled token starts cancelled.
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(ShutdownToken, DroppingACopyNeverCancels) {
    ShutdownToken root;
    { ShutdownToken copy = root; }
    { ShutdownToken child = root.child(); }
    EXPECT_FALSE(root.is_cancelled());
}

TEST(ShutdownToken, AbortedWaiterLeavesTheTokenUsable) {
    auto runtime = make_runtime(2);
    ShutdownToken token;
    auto waiter = spawn(runtime->executor(), [token]() -> net::awaitable<void> { co_await token.cancelled(); });
    auto outcome = run(*runtime, [](JoinHandle<void> handle) -> net::awaitable<TaskOutcome> {
        co_await system_clock().sleep_for(std::chrono::milliseconds(10));
        // The abort ends this task's wait only; the token it shares with the test must stay
        // uncancelled.
        handle.abort();
        co_return outcome_of(co_await handle.join());
    }(waiter));
    EXPECT_EQ(outcome, TaskOutcome::cancelled);
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace quorvale::async
