// dedicated.cpp: the one-thread contexts beside a runtime's worker pool.
#include "async/dedicated.hpp"

#include <algorithm>
#include <condition_variable>

#include "async/blocking.hpp"

namespace quorvale::async {

OneThreadContext::~OneThreadContext() { stop(std::chrono::milliseconds(0)); }

Executor OneThreadContext::executor() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() && !stopped_) {
        work_.emplace(net::make_work_guard(context_));
        thread_ = std::thread([this] { context_.run(); });
    }
    return context_.get_executor();
}

void OneThreadContext::stop(std::chrono::milliseconds grace) {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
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

void OneThreadContext::discard_queued() {
    stop(std::chrono::milliseconds(0));
    context_.shutdown();
}

DedicatedThreadBase::DedicatedThreadBase(net::execution_context& owner) : net::execution_context::service(owner) {}

ServingThreads::ServingThreads(net::execution_context& owner) : net::execution_context::service(owner) {}

std::vector<Executor> ServingThreads::executors(std::size_t count) {
    std::lock_guard lock(mutex_);
    while (contexts_.size() < std::max<std::size_t>(count, 1)) contexts_.push_back(std::make_unique<OneThreadContext>());
    std::vector<Executor> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) out.push_back(contexts_[i]->executor());
    return out;
}

// A context that a call adds after the stop began is stopped by the next call, or when the service
// goes: the contexts themselves are kept until then.
void ServingThreads::stop(std::chrono::milliseconds grace) {
    for (OneThreadContext* context : snapshot()) context->stop(grace);
}

void ServingThreads::discard_queued() {
    for (OneThreadContext* context : snapshot()) context->discard_queued();
}

std::vector<OneThreadContext*> ServingThreads::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<OneThreadContext*> out;
    for (const auto& context : contexts_) out.push_back(context.get());
    return out;
}

Executor dedicated_executor(const Executor& executor) {
    return net::use_service<DedicatedThread>(net::query(executor, net::execution::context)).executor();
}

Executor reader_executor(const Executor& executor) {
    return net::use_service<ReaderThread>(net::query(executor, net::execution::context)).executor();
}

std::vector<Executor> serving_executors(const Executor& executor, std::size_t count) {
    return net::use_service<ServingThreads>(net::query(executor, net::execution::context)).executors(count);
}

}  // namespace quorvale::async
