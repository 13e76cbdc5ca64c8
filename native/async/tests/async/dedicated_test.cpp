/*
 * Asks tasks for their own thread id to see where each executor runs them, then checks what a
 * runtime's shutdown does to a task parked off the pool. The pool has one worker in both tests, so
 * a single probe is enough to identify it.
 */
#include "async/dedicated.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

// The thread a task spawned on `executor` runs on.
std::thread::id thread_of(const Executor& executor) {
    auto task = spawn(executor, []() -> net::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    auto joined = task.join_blocking();
    EXPECT_TRUE(joined.ok());
    // A failed join yields the default id, which stands for no thread, so two failed probes would
    // compare equal.
    return joined.ok() ? *joined : std::thread::id();
}

TEST(DedicatedThreads, TheDedicatedAndTheReaderThreadAreEachOneThreadApartFromThePool) {
    auto runtime = testing::make_runtime(1);
    const auto pool = thread_of(runtime->executor());
    const auto dedicated = thread_of(dedicated_executor(runtime->executor()));
    const auto reader = thread_of(reader_executor(runtime->executor()));
    EXPECT_NE(dedicated, pool);
    EXPECT_NE(reader, pool);
    EXPECT_NE(reader, dedicated) << "a read there must never wait behind the dedicated thread's work";
    EXPECT_EQ(thread_of(reader_executor(runtime->executor())), reader) << "one reader thread per runtime";
    EXPECT_EQ(thread_of(dedicated_executor(runtime->executor())), dedicated);
}

TEST(DedicatedThreads, ShutdownEndsATaskWaitingOnTheReaderThread) {
    auto runtime = testing::make_runtime(1);
    auto [sender, receiver] = channel<int>(1);
    // The sender stays alive in this scope and sends nothing, so shutdown is what has to end this
    // task.
    auto waiting = spawn(reader_executor(runtime->executor()),
                         [receiver = std::move(receiver)]() mutable -> net::awaitable<void> {
                             (void)co_await receiver.recv();
                         });
    runtime->shutdown();
    // Nothing joins first: the task must have ended by the time shutdown returns.
    EXPECT_TRUE(waiting.is_finished());
}

}  // namespace
}  // namespace quorvale::async
