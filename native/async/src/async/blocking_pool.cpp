// blocking_pool.cpp: the blocking pool's threads, started on demand and ended when idle.
// A thread that leaves its loop is joined by the next post() or by join(), whichever comes first.
#include <system_error>
#include <thread>

#include "async/blocking.hpp"

namespace quorvale::async::detail {

BlockingPool::BlockingPool(net::execution_context& context, std::size_t threads, std::chrono::milliseconds keep_alive)
    : net::execution_context::service(context), max_threads_(threads == 0 ? 1 : threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    join_ended();
    jobs_.push_back(std::move(job));
    // Every idle thread takes one queued job; a thread starts only for a job none of them will take.
    if (jobs_.size() > idle_ && running_ < max_threads_) {
        try {
            // The new thread needs the lock before it does anything, so it is listed before it can end.
            std::thread thread([this] { work(); });
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
            ++running_;
        } catch (const std::system_error&) {
            // With a thread still running the job waits for it; with none it would never run.
            if (running_ == 0) {
                jobs_.pop_back();
                throw;
            }
        }
    }
    wake_.notify_one();
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // the job's captures go before the pool is told the job is done
            lock.lock();
            continue;
        }
        if (joining_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || joining_; });
        --idle_;
        if (!woken) break;
    }
    ended_ids_.push_back(std::this_thread::get_id());
    if (--running_ == 0) ended_.notify_all();
}

void BlockingPool::join_ended() {
    // An ended thread no longer needs the lock: joining it here only waits for its exit.
    for (const auto id : ended_ids_) {
        auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        found->second.join();
        threads_.erase(found);
    }
    ended_ids_.clear();
}

void BlockingPool::join() {
    std::unique_lock lock(mutex_);
    joining_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return running_ == 0; });
    join_ended();
    // A job posted after the join starts a thread of its own, which the next join waits for.
    joining_ = false;
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace quorvale::async::detail
