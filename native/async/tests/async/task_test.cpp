/*
 * Follows tasks from spawn to join and checks how each way of ending is reported, then tests the
 * pool for blocking jobs and the runtime's sizing and shutdown. A join has two layers: the outer
 * result says whether the task ran to its end, and a value inside it may itself be an error. Abort
 * tests park a task on a wait that nothing will complete, abort it and join. The pool tests drive
 * the pool directly, with a mutex and a condition variable to hold jobs at a known point.
 */
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "async/blocking.hpp"
#include "async/notify.hpp"
#include "base/error.hpp"
#include "test_support.hpp"

namespace quorvale::async {
namespace {

using testing::make_runtime;
using testing::run;
using namespace net::experimental::awaitable_operators;

net::awaitable<int> answer() { co_return 42; }

net::awaitable<Result<int, std::string>> failing() { co_return Err(std::string("refused")); }

// The sleep makes the coroutine suspend first, so the exception is thrown after a resume and not
// while the task is being started.
net::awaitable<int> throwing() {
    co_await system_clock().sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("state table corrupted");
}

// The Notify lives in the coroutine's own frame where nobody else can reach it, so only a
// cancellation ends the wait. That end may be quiet, in which case the function simply returns.
net::awaitable<void> forever() {
    Notify never;
    co_await never.notified();
}

TEST(Task, ReportsOkErrorCancelledAndPanicked) {
    auto runtime = make_runtime();
    auto ex = runtime->executor();

    auto ok = run(*runtime, spawn(ex, answer()).join());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 42);
    EXPECT_EQ(outcome_of(ok), TaskOutcome::ok);

    // The task itself ran to its end, so the join holds a value; the error is inside that value,
    // and outcome_of has to look there to answer error.
    auto error = run(*runtime, spawn(ex, failing()).join());
    EXPECT_EQ(outcome_of(error), TaskOutcome::error);
    EXPECT_EQ(error->error(), "refused");

    auto panicked = run(*runtime, spawn(ex, throwing()).join());
    ASSERT_FALSE(panicked.ok());
    EXPECT_TRUE(panicked.error().is_panic());
    EXPECT_EQ(panicked.error().panic_message(), "state table corrupted");
    EXPECT_EQ(panicked.error().display(), "task panicked: state table corrupted");
    EXPECT_EQ(outcome_of(panicked), TaskOutcome::panicked);

    auto handle = spawn(ex, forever());
    // The abort comes right after the spawn, so the task may not have reached its wait, or even
    // started. It must read as cancelled in either case.
    handle.abort();
    auto cancelled = run(*runtime, handle.join());
    EXPECT_EQ(outcome_of(cancelled), TaskOutcome::cancelled);
    EXPECT_EQ(cancelled.error().display(), "task was cancelled");
}

// When the wait ends quietly on an abort, this goes on and returns 1, so a race built from it can
// produce a value although its task was aborted.
net::awaitable<int> forever_value() {
    co_await forever();
    co_return 1;
}

net::awaitable<void> throwing_void() {
    co_await system_clock().sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("queue broken");
}

// Each way of awaiting several things at once that the agent's tasks use.
struct AwaitShape {
    const char* name;
    // Each shape is kept as a function, not as an awaitable, because an awaitable can be awaited
    // once and should start only when its case runs.
    net::awaitable<void> (*make)();
};

net::awaitable<void> either() { co_await (forever() || forever()); }
net::awaitable<void> both() { co_await (forever() && forever()); }
// Nesting matters because each level of operators can wrap the cancellation in another
// multiple_exceptions, which has to be seen through.
net::awaitable<void> either_of_either() { co_await ((forever() || forever()) || forever()); }
net::awaitable<void> either_of_both() { co_await (forever() || (forever() && forever())); }
net::awaitable<void> either_value() { (void)co_await (forever_value() || forever_value()); }
net::awaitable<void> both_values() { (void)co_await (forever_value() && forever_value()); }
// The hour never runs out during the test, so the abort and not the timeout has to end the wait.
net::awaitable<void> timed() { (void)co_await with_timeout(system_clock(), std::chrono::hours(1), forever()); }
net::awaitable<void> timed_race() {
    (void)co_await with_timeout(system_clock(), std::chrono::hours(1), forever_value() || forever_value());
}

TEST(Task, AnAbortReadsAsCancelledWhateverTheTaskAwaits) {
    auto runtime = make_runtime();
    const AwaitShape shapes[] = {
        {"a || b", &either},           {"a && b", &both},          {"(a || b) || c", &either_of_either},
        {"a || (b && c)", &either_of_both}, {"values a || b", &either_value}, {"values a && b", &both_values},
        {"with_timeout", &timed},      {"with_timeout of a || b", &timed_race},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto handle = spawn(runtime->executor(), shape.make());
        // Let the task reach its wait, as a task stopped at shutdown has.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handle.abort();
        auto joined = run(*runtime, handle.join());
        ASSERT_FALSE(joined.ok());
        EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().display();
        // Checked besides is_cancelled() because outcome_of is a separate path from the join's
        // error to the outcome.
        EXPECT_EQ(outcome_of(joined), TaskOutcome::cancelled);
    }
}

// Whether a task is waiting on `notify` within ten seconds of real time.
bool eventually_waiting(const Notify& notify) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling the waiter count tells the caller that the task is really registered, which a fixed
    // sleep could only make likely.
    while (notify.waiting() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A wait that an abort cancels may end without an exception; the task still ends at its next wait,
// where Asio refuses to start an operation of a cancelled coroutine, and reads as cancelled.
TEST(Task, AnAbortedTaskThatResumesQuietlyEndsAtItsNextWait) {
    auto runtime = make_runtime();
    // The flags are atomic because a worker sets them while the test thread owns the object.
    // Progress is declared before the task is spawned and outlives it, since the task holds a
    // reference and is joined inside the loop body.
    struct Progress {
        Notify first;
        Notify second;
        std::atomic<bool> past_first{false};
        std::atomic<bool> past_second{false};
    };
    // The second wait is tried both as a timer and as a notify, since the task must stop at either
    // kind.
    for (const bool second_is_a_timer : {false, true}) {
        SCOPED_TRACE(second_is_a_timer ? "then a timer" : "then a notify");
        Progress progress;
        auto handle = spawn(runtime->executor(), [&progress, second_is_a_timer]() -> net::awaitable<void> {
            co_await progress.first.notified();
            // This line is reached only if the cancelled wait returned without an exception.
            progress.past_first = true;
            if (second_is_a_timer) {
                co_await system_clock().sleep_for(std::chrono::hours(1));
            } else {
                co_await progress.second.notified();
            }
            progress.past_second = true;
        });
        ASSERT_TRUE(eventually_waiting(progress.first));
        handle.abort();
        auto joined = run(*runtime, handle.join());
        ASSERT_FALSE(joined.ok());
        EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().display();
        EXPECT_TRUE(progress.past_first.load()) << "the first wait ended by an exception";
        EXPECT_FALSE(progress.past_second.load()) << "the aborted task went on past its next wait";
        // The second notify must have no waiter left, whether its wait was refused or never
        // reached.
        EXPECT_EQ(progress.second.waiting(), 0u);
    }
}

// A task whose quiet wait was its last still reads as aborted, whatever it returns.
TEST(Task, AnAbortedTaskThatRunsToItsEndReadsAsCancelled) {
    auto runtime = make_runtime();
    Notify never;
    auto handle = spawn(runtime->executor(), [&never]() -> net::awaitable<int> {
        co_await never.notified();
        // The quiet end of the wait lets the task get here and return 7, with no later wait to
        // stop it. The abort must still win over that value.
        co_return 7;
    });
    ASSERT_TRUE(eventually_waiting(never));
    handle.abort();
    auto joined = run(*runtime, handle.join());
    ASSERT_FALSE(joined.ok()) << "the aborted task's value was reported";
    EXPECT_TRUE(joined.error().is_cancelled());
}

TEST(Task, AnExceptionOnBothSidesOfARaceIsStillAPanic) {
    auto runtime = make_runtime();
    // One side failing does not end the race, because || waits for a success. With both sides
    // failing it throws multiple_exceptions, and since that holds a runtime_error the task reads
    // as panicked.
    auto raced = [&]() -> net::awaitable<void> { co_await (throwing_void() || throwing_void()); };
    auto joined = run(*runtime, spawn(runtime->executor(), raced()).join());
    ASSERT_FALSE(joined.ok());
    EXPECT_TRUE(joined.error().is_panic());
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted))));
    // The abort is wrapped twice here, so looking one level down is not enough. The check after it
    // wraps a runtime_error once, which shows that the wrapper alone does not count as a
    // cancellation.
    EXPECT_TRUE(is_cancellation(std::make_exception_ptr(net::multiple_exceptions(
        std::make_exception_ptr(net::multiple_exceptions(
            std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted))))))));
    EXPECT_FALSE(is_cancellation(std::make_exception_ptr(
        net::multiple_exceptions(std::make_exception_ptr(std::runtime_error("x"))))));
}

TEST(Task, AbortAfterFinishKeepsTheValue) {
    auto runtime = make_runtime(1);
    auto handle = spawn(runtime->executor(), answer());
    auto joined = handle.join_blocking();
    // The task has already finished, so this abort has nothing to stop and must do no harm.
    handle.abort();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, 42);
    EXPECT_TRUE(handle.is_finished());
}

TEST(Task, CapturesOfTheCallableFormLiveAsLongAsTheTask) {
    auto runtime = make_runtime(2);
    auto text = std::make_shared<std::string>("kept");
    auto handle = spawn(runtime->executor(), [text]() -> net::awaitable<std::string> {
        co_await system_clock().sleep_for(std::chrono::milliseconds(5));
        co_return *text + " alive";
    });
    // With the test's own pointer gone, the string lives only through the task's capture. The
    // lambda passed to spawn was a temporary, so the task must hold its own copy to read the text
    // after the sleep.
    text.reset();
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, "kept alive");
}

// Nothing holds a detached task: it must run to its end by itself, and one that never ends must
// still be let go (with what it holds) when its runtime shuts down.
TEST(Task, ADetachedTaskRunsToItsEndOrUntilItsRuntimeShutsDown) {
    auto runtime = make_runtime(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    spawn_detached(runtime->executor(), [&]() -> net::awaitable<void> {
        co_await system_clock().sleep_for(std::chrono::milliseconds(1));
        // The notify is sent with the lock held, so the test cannot see finished and move on while
        // this task is still using the condition variable.
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
    }

    auto held = std::make_shared<int>(7);
    // The pointer is moved into the task below, so this weak one shows whether the task still
    // holds its captures.
    std::weak_ptr<int> watch = held;
    spawn_detached(runtime->executor(), [held = std::move(held)]() -> net::awaitable<void> { co_await forever(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(watch.expired());
    runtime->shutdown();
    // Nothing waits in between: the task's captures must be gone by the time shutdown returns.
    EXPECT_TRUE(watch.expired());
}

TEST(Blocking, RunsOffTheWorkersAndReturnsValuesAndExceptions) {
    auto runtime = make_runtime(1);
    auto value = run(*runtime, []() -> net::awaitable<std::string> {
        co_return co_await run_blocking([] { return std::string("from the pool"); });
    }());
    EXPECT_EQ(value, "from the pool");

    auto joined = runtime->block_on([]() -> net::awaitable<void> {
        // The exception is thrown on a pool thread, carried back to the awaiting coroutine and
        // ends that task, so it shows up as the panic message of the join.
        co_await run_blocking([] { throw std::runtime_error("disk gone"); });
    }());
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().panic_message(), "disk gone");
}

TEST(Blocking, AbortingTheWaiterDoesNotWaitForTheJob) {
    auto runtime = make_runtime(2);
    std::atomic<bool> release{false};
    std::atomic<bool> job_done{false};
    auto handle = spawn(runtime->executor(), [&]() -> net::awaitable<void> {
        co_await run_blocking([&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            job_done = true;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handle.abort();
    EXPECT_EQ(outcome_of(handle.join_blocking()), TaskOutcome::cancelled);
    // The job cannot finish before release is set, so a false flag here proves that the join did
    // not wait for it.
    EXPECT_FALSE(job_done.load());
    // This must come before the shutdown, which waits for the running job and would otherwise
    // never return. The job uses the two flags by reference, so it has to end before they go out
    // of scope.
    release = true;
    runtime->shutdown();  // waits for the running job
    EXPECT_TRUE(job_done.load());
}

// Jobs that each wait for all of them to start: they finish only if the pool runs them at once.
TEST(BlockingPool, StartsThreadsOnlyForJobsAndEndsThemWhenIdle) {
    net::io_context context;
    // The pool is a service owned by the context, hence the reference. It gets at most three
    // threads and a short keep-alive, so that the idle exit can be seen. The context is never run,
    // as the jobs need only the pool's own threads.
    auto& pool = net::make_service<detail::BlockingPool>(context, 3, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.thread_count(), 0u);

    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            // Waiting frees the mutex, which lets the other jobs in to raise started. With fewer
            // than three threads the count would never reach 3 and the bounded wait below would
            // fail.
            changed.wait(lock, [&] { return started == 3; });
            ++finished;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 3; }));
    }
    // Only an upper bound holds here, because idle threads may already have begun to end.
    EXPECT_LE(pool.thread_count(), 3u);

    // Idle threads end after the keep-alive; a later job starts one again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pool.thread_count(), 0u);
    std::atomic<bool> ran{false};
    // The pool is back at zero threads, so this job runs only if posting starts a new one.
    pool.post([&] { ran = true; });
    pool.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, JobsBeyondTheLimitWaitForAFreeThread) {
    net::io_context context;
    // The keep-alive is long on purpose: the join at the end has to stop idle threads itself, not
    // wait for them to time out.
    auto& pool = net::make_service<detail::BlockingPool>(context, 2, std::chrono::seconds(10));
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int done = 0;
    bool release = false;
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            // The running count is raised and compared under the mutex, so most holds the true
            // peak.
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --running;
            ++done;
        });
    }
    {
        std::unique_lock lock(mutex);
        // Two jobs hold both threads while three stay queued. Once release is set, the queued jobs
        // find it true and pass straight through.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
        release = true;
        changed.notify_all();
    }
    // The join waits for the queued jobs too, not only the running ones, and ends the kept-alive threads.
    pool.join();
    EXPECT_EQ(done, 5);
    // Exactly 2 means that the limit was reached and never passed.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(pool.thread_count(), 0u);
}

// A library's per-thread state (a random generator, say) is freed as its thread exits; the join
// must not return before that, or the exit that follows finds the state neither freed nor held.
struct PoolThreadState {
    std::atomic<int>* freed = nullptr;
    // The counter is raised as the thread exits. Threads that ran no job here, such as the test's
    // own, keep a null pointer and count nothing.
    ~PoolThreadState() {
        if (freed != nullptr) freed->fetch_add(1);
    }
};
thread_local PoolThreadState pool_thread_state;

TEST(BlockingPool, JoinReturnsOnlyOnceItsThreadsHaveExited) {
    net::io_context context;
    auto& pool = net::make_service<detail::BlockingPool>(context, 4, std::chrono::seconds(10));
    std::atomic<int> freed{0};
    std::atomic<int> threads_used{0};
    for (int i = 0; i < 4; ++i) {
        pool.post([&] {
            // The pointer is null only for a thread's first job, so a thread that runs several
            // jobs is counted once.
            if (pool_thread_state.freed == nullptr) ++threads_used;
            pool_thread_state.freed = &freed;
            // The sleep keeps threads busy so that the pool is likely to start more than one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    }
    pool.join();
    EXPECT_GE(threads_used.load(), 1);
    // The numbers match only if each thread that ran a job has already destroyed its state. A
    // thread exiting later would also write to freed after it left scope.
    EXPECT_EQ(freed.load(), threads_used.load());
}

TEST(Runtime, StartsOneWorkerPerProcessorItMayRunOn) {
    // The thread that creates the runtime is narrowed to one processor, as taskset or a CPU set
    // narrows a process; its workers inherit the mask and a runtime of its own sizing has one.
    std::size_t usable = 0;
    std::size_t workers = 0;
    // The narrowing is done on a thread of its own, so the test's main thread keeps its full mask.
    std::thread narrowed([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // An assertion in this lambda leaves only the lambda. The two counts then stay 0, and the
        // checks after the join fail as well.
        ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        // The first processor in the current mask is taken, because processor 0 may not be in it:
        // with 2 and 3 allowed, this picks 2.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
        usable = usable_processors();
        // Zero worker threads asks the runtime to choose the number itself, which is the sizing
        // under test.
        auto runtime = Runtime::create({.worker_threads = 0, .blocking_threads = 1}).value();
        workers = runtime->worker_count();
        runtime->shutdown();
    });
    narrowed.join();
    EXPECT_EQ(usable, 1u);
    EXPECT_EQ(workers, 1u);
    EXPECT_GE(usable_processors(), 1u);
}

TEST(Runtime, ShutdownAbortsPendingTasks) {
    auto runtime = make_runtime(2);
    auto pending = spawn(runtime->executor(), forever());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime->shutdown();
    EXPECT_TRUE(pending.is_finished());
    // A join made after the shutdown must still return the stored outcome and not hang on the
    // stopped runtime.
    EXPECT_EQ(outcome_of(pending.join_blocking()), TaskOutcome::cancelled);
}

TEST(Runtime, BlockOnReturnsTheTasksErrorAfterShutdown) {
    auto runtime = make_runtime(2);
    auto joined = runtime->block_on([]() -> net::awaitable<Result<void, Error>> {
        co_return Err(Error::message("gateway bind failed"));
    }());
    runtime->shutdown();
    // The outer result is ok because the task ran to its end; the error it returned is one layer
    // further in. Both are read after the shutdown, so the result must not depend on the runtime.
    ASSERT_TRUE(joined.ok());
    ASSERT_FALSE(joined->ok());
    EXPECT_EQ(joined->error().display(), "gateway bind failed");
}

}  // namespace
}  // namespace quorvale::async
