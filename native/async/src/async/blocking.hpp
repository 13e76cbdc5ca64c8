// blocking.hpp: running blocking work (files, child processes) off the worker threads.
// The job runs on the blocking pool of the awaiting task's context; aborting the awaiting task
// stops the wait at once, but a job that has started always runs to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wait_list.hpp"

namespace quorvale::async {

namespace detail {

// BlockingPool: the threads of one execution context for blocking jobs. Threads start when a job
// finds none idle, up to the pool's limit, and end after sitting idle for the keep-alive time, so
// an agent with nothing to do holds no blocking threads beyond the last few it used. Every thread
// is joined, so its thread-local state (a library's per-thread buffers) is gone when join() ends.
class BlockingPool final : public net::execution_context::service {
public:
    using key_type = BlockingPool;
    static inline net::execution_context::id id;
    static constexpr std::size_t kDefaultThreads = 16;
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

    explicit BlockingPool(net::execution_context& context, std::size_t threads = kDefaultThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
    ~BlockingPool() override;

    // Queues `job`; throws std::system_error when no thread runs and none can be started.
    void post(std::function<void()> job);
    // Waits until every job that was posted has finished and every thread has ended.
    void join();
    // Threads alive now, busy or idle.
    std::size_t thread_count() const;

private:
    void shutdown() override { join(); }
    void work();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    // Joins the threads that have ended since the last call.
    void join_ended();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    // Every thread not joined yet, and those of them that have left their loop.
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> ended_ids_;
    std::size_t running_ = 0;  // threads still in their loop
    std::size_t idle_ = 0;
    bool joining_ = false;
};

BlockingPool& blocking_pool_of(net::execution_context& context);

template <typename R>
struct BlockingJob {
    std::mutex mutex;
    WaitList waiters{mutex};
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
    bool done = false;
};

}  // namespace detail

// Runs `job` on the blocking pool and returns its value; an exception of the job is rethrown here.
template <typename F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
    using R = std::invoke_result_t<F&>;
    auto executor = co_await net::this_coro::executor;
    auto& pool = detail::blocking_pool_of(net::query(executor, net::execution::context));
    auto state = std::make_shared<detail::BlockingJob<R>>();
    std::unique_lock lock(state->mutex);
    pool.post([state, job = std::move(job)]() mutable {
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                value.emplace(true);
            } else {
                value.emplace(job());
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard done_lock(state->mutex);
        state->value = std::move(value);
        state->error = error;
        state->done = true;
        state->waiters.wake_all();
    });
    co_await state->waiters.wait(std::move(lock), state);
    std::lock_guard done_lock(state->mutex);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

}  // namespace quorvale::async
