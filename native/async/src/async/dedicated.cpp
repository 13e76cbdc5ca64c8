// dedicated.cpp: the one-thread contexts beside a runtime's worker pool.
#include "async/dedicated.hpp"

#include <condition_variable>

#include "async/blocking.hpp"

namespace quorvale::async {

// Runs a private io_context on one thread that starts lazily and is stopped once for good.
// executor() starts the thread under the mutex, stop() aborts the tasks and joins it, and
// discard_queued() then destroys the handlers left over. The two free functions find the matching
// service through the context behind an executor, making it at first use.
DedicatedThreadBase::DedicatedThreadBase(net::execution_context& owner) : net::execution_context::service(owner) {}

DedicatedThreadBase::~DedicatedThreadBase() { stop(std::chrono::milliseconds(0)); }

Executor DedicatedThreadBase::executor() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() && !stopped_) {
        // The work guard comes before the thread, as run() would return at once on an empty queue.
        work_.emplace(net::make_work_guard(context_));
        thread_ = std::thread([this] { context_.run(); });
    }
    return context_.get_executor();
}

void DedicatedThreadBase::stop(std::chrono::milliseconds grace) {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // Taking the thread out under the lock lets the join below run without mutex_, so a task
        // that calls executor() while unwinding does not block against it.
        thread = std::move(thread_);
        work_.reset();
    }
    net::use_service<detail::TaskRegistry>(context_).abort_all();
    if (thread.joinable()) {
        // The thread returns once the aborted tasks have unwound; past the grace, what is still
        // queued is cut off by stopping the context.
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::thread watcher([&] {
            std::unique_lock lock(done_mutex);
            // With a grace of 2 s, tasks that unwind in 50 ms set `done` and the context is not
            // stopped; with 0, the wait ends at once.
            if (!done_cv.wait_for(lock, grace, [&] { return done; })) context_.stop();
        });
        thread.join();
        {
            std::lock_guard lock(done_mutex);
            done = true;
        }
        done_cv.notify_all();
        watcher.join();
    }
    if (net::has_service<detail::BlockingPool>(context_)) net::use_service<detail::BlockingPool>(context_).join();
}

void DedicatedThreadBase::discard_queued() {
    stop(std::chrono::milliseconds(0));
    context_.shutdown();
}

void DedicatedThreadBase::shutdown() { stop(std::chrono::milliseconds(0)); }

Executor dedicated_executor(const Executor& executor) {
    return net::use_service<DedicatedThread>(net::query(executor, net::execution::context)).executor();
}

Executor reader_executor(const Executor& executor) {
    return net::use_service<ReaderThread>(net::query(executor, net::execution::context)).executor();
}

}  // namespace quorvale::async
