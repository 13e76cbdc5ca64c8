// dedicated.hpp: contexts with one thread each beside a runtime's worker pool, for the few tasks
// that must keep their pace whatever load the pool carries (the engine link and its projection):
// on the pool they would wait their turn behind every other ready task at each wake. A second
// one, the reader thread, only reads sockets whose peer must never wait for their consumer.
// Each belongs to the runtime's context: made at its first use, its tasks are aborted and its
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

class DedicatedThreadBase : public net::execution_context::service {
public:
    explicit DedicatedThreadBase(net::execution_context& owner);
    ~DedicatedThreadBase() override;

    // The executor of the dedicated context; its thread starts at the first call.
    Executor executor();
    // Aborts its tasks, gives them `grace` to unwind, and joins the thread and its blocking jobs.
    void stop(std::chrono::milliseconds grace);
    // Destroys what is still queued on the context without running it. The runtime calls it on each
    // such context once every one of them is stopped and before any is destroyed: a queued handler
    // may hold the executor of another, which must still exist when the handler goes.
    void discard_queued();

private:
    void shutdown() override;

    // An io_context whose services can be shut down (its queue destroyed) before the context itself.
    struct Context : net::io_context {
        using net::io_context::io_context;
        using net::execution_context::shutdown;
    };

    std::mutex mutex_;
    Context context_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::thread thread_;
    bool stopped_ = false;
};

class DedicatedThread final : public DedicatedThreadBase {
public:
    using key_type = DedicatedThread;
    static inline net::execution_context::id id;
    using DedicatedThreadBase::DedicatedThreadBase;
};

class ReaderThread final : public DedicatedThreadBase {
public:
    using key_type = ReaderThread;
    static inline net::execution_context::id id;
    using DedicatedThreadBase::DedicatedThreadBase;
};

// The dedicated context of the runtime that `executor` belongs to.
Executor dedicated_executor(const Executor& executor);
// The reader context of that runtime: a socket read there keeps up with its peer however long its
// consumer on the dedicated thread takes over what was read.
Executor reader_executor(const Executor& executor);

}  // namespace quorvale::async
