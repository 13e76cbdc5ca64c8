// runtime.cpp: the multi-threaded runtime and its blocking pool.
// Shutdown gives aborted tasks a short grace to unwind (their frames own sockets and tokens);
// what is still queued after that is dropped with the context.
#include "async/runtime.hpp"

#include <sched.h>

#include <chrono>
#include <system_error>

#include "async/blocking.hpp"
#include "async/dedicated.hpp"

namespace quorvale::async {

namespace detail {

BlockingPool& blocking_pool_of(net::execution_context& context) {
    return net::use_service<BlockingPool>(context);
}

}  // namespace detail

namespace {
constexpr auto kUnwindGrace = std::chrono::seconds(2);
}

std::size_t usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // A mask wider than cpu_set_t holds (more than 1,024 processors), or no answer at all.
    return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(Options options)
    : context_(static_cast<int>(options.worker_threads)), work_(net::make_work_guard(context_)) {
    net::make_service<detail::BlockingPool>(context_, options.blocking_threads);
}

Result<std::unique_ptr<Runtime>, Error> Runtime::create(Options options) {
    if (options.worker_threads == 0) options.worker_threads = usable_processors();
    if (options.blocking_threads == 0) options.blocking_threads = 1;
    std::unique_ptr<Runtime> runtime(new Runtime(options));
    if (auto started = runtime->start_workers(options.worker_threads); !started.ok()) {
        return Err(std::move(started).error());
    }
    return runtime;
}

Result<void, Error> Runtime::start_workers(std::size_t count) {
    try {
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this] {
                context_.run();
                std::lock_guard lock(exit_mutex_);
                ++exited_;
                exit_cv_.notify_all();
            });
        }
    } catch (const std::system_error& e) {
        shutdown();
        return Err(Error::system(e.code()).context("could not start the runtime's worker threads"));
    }
    return {};
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    net::use_service<detail::TaskRegistry>(context_).abort_all();
    // The dedicated thread's tasks go first: they may wait on the pool's, never the other way.
    if (net::has_service<DedicatedThread>(context_)) net::use_service<DedicatedThread>(context_).stop(kUnwindGrace);
    // Its reads end with the sockets the dedicated thread's tasks closed as they unwound.
    if (net::has_service<ReaderThread>(context_)) net::use_service<ReaderThread>(context_).stop(kUnwindGrace);
    // What either left queued goes now, while both contexts exist: a read queued on the reader
    // holds the dedicated thread's executor, and the runtime's context destroys its services in
    // the reverse order of their making, whichever that was.
    if (net::has_service<DedicatedThread>(context_)) net::use_service<DedicatedThread>(context_).discard_queued();
    if (net::has_service<ReaderThread>(context_)) net::use_service<ReaderThread>(context_).discard_queued();
    work_.reset();
    {
        // Workers return once every unwinding task is done; tasks that keep work alive past the
        // grace period are cut off by stopping the context.
        std::unique_lock lock(exit_mutex_);
        if (!exit_cv_.wait_for(lock, kUnwindGrace, [this] { return exited_ == workers_.size(); })) context_.stop();
    }
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    net::use_service<detail::BlockingPool>(context_).join();
}

}  // namespace quorvale::async
