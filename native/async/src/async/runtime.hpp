// runtime.hpp: the multi-threaded runtime: an io_context run by a pool of worker threads,
// with a separate pool for blocking jobs. Shutting down aborts every task still pending and
// waits for running blocking jobs; a runtime is never restarted.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::async {

// The processors the calling thread may run on: its affinity mask, which a CPU set, taskset or
// a container narrows, where the machine's processor count does not. At least 1.
std::size_t usable_processors();

class Runtime {
public:
    struct Options {
        // 0 means one per processor the process may run on (`usable_processors`).
        std::size_t worker_threads = 0;
        std::size_t blocking_threads = 16;
    };

    static Result<std::unique_ptr<Runtime>, Error> create(Options options);
    static Result<std::unique_ptr<Runtime>, Error> create() { return create(Options{}); }
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return context_.get_executor(); }
    net::io_context& context() noexcept { return context_; }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // Runs `task` on the runtime and blocks the calling thread until it has ended.
    template <typename T>
    JoinResult<T> block_on(net::awaitable<T> task) {
        return spawn(executor(), std::move(task)).join_blocking();
    }

    // Aborts the pending tasks, lets them unwind, stops the workers and waits for blocking jobs.
    void shutdown();

private:
    explicit Runtime(Options options);
    Result<void, Error> start_workers(std::size_t count);

    net::io_context context_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    std::size_t exited_ = 0;
    bool shut_down_ = false;
};

}  // namespace quorvale::async
