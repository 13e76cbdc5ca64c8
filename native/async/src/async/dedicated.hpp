// dedicated.hpp: a context with one thread of its own beside a runtime's worker pool, for the few
// tasks that must keep their pace whatever load the pool carries (the engine link's reader, say):
// on the pool they would wait their turn behind every other ready task at each wake.
// It belongs to the runtime's context: made at its first use, its tasks are aborted and its
// thread joined when the runtime shuts down.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/task.hpp"

namespace quorvale::async {

class DedicatedThread final : public net::execution_context::service {
public:
    using key_type = DedicatedThread;
    static inline net::execution_context::id id;

    explicit DedicatedThread(net::execution_context& owner);
    ~DedicatedThread() override;

    // The executor of the dedicated context; its thread starts at the first call.
    Executor executor();
    // Aborts its tasks, gives them `grace` to unwind, and joins the thread and its blocking jobs.
    void stop(std::chrono::milliseconds grace);

private:
    void shutdown() override;

    std::mutex mutex_;
    net::io_context context_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::thread thread_;
    bool stopped_ = false;
};

// The dedicated context of the runtime that `executor` belongs to.
Executor dedicated_executor(const Executor& executor);

}  // namespace quorvale::async
