// dedicated.hpp: contexts with one thread each beside a runtime's worker pool, for the few tasks
// that must keep their pace whatever load the pool carries (the engine link and its projection):
// on the pool they would wait their turn behind every other ready task at each wake. A second
// one, the reader thread, only reads sockets whose peer must never wait for their consumer.
// Each belongs to the runtime's context: made at its first use, its tasks are aborted and its
// thread joined when the runtime shuts down. The serving threads, a set of such contexts, carry the
// listener's HTTP connections: each connection stays on one of them from its first read to its last
// write, so a request wakes no other thread, as it would on the pool (whose threads hand the
// reactor to each other at every turn).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/task.hpp"

namespace quorvale::async {

// OneThreadContext: an io_context run by a thread of its own, started at the first executor().
class OneThreadContext {
public:
    OneThreadContext() = default;
    ~OneThreadContext();
    OneThreadContext(const OneThreadContext&) = delete;
    OneThreadContext& operator=(const OneThreadContext&) = delete;

    // The executor of the context; its thread starts at the first call.
    Executor executor();
    // Aborts its tasks, gives them `grace` to unwind, and joins the thread and its blocking jobs.
    void stop(std::chrono::milliseconds grace);
    // Destroys what is still queued on the context without running it. The runtime calls it on each
    // such context once every one of them is stopped and before any is destroyed: a queued handler
    // may hold the executor of another, which must still exist when the handler goes.
    void discard_queued();

private:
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

class DedicatedThreadBase : public net::execution_context::service {
public:
    explicit DedicatedThreadBase(net::execution_context& owner);

    Executor executor() { return context_.executor(); }
    void stop(std::chrono::milliseconds grace) { context_.stop(grace); }
    void discard_queued() { context_.discard_queued(); }

private:
    void shutdown() override { context_.stop(std::chrono::milliseconds(0)); }

    OneThreadContext context_;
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

// ServingThreads: the runtime's contexts for the listener's connections, one thread each.
class ServingThreads final : public net::execution_context::service {
public:
    using key_type = ServingThreads;
    static inline net::execution_context::id id;
    explicit ServingThreads(net::execution_context& owner);

    // The executors of `count` serving contexts (at least one), their threads started; a later call
    // asking for more adds contexts, one asking for fewer gets the first of them.
    std::vector<Executor> executors(std::size_t count);
    void stop(std::chrono::milliseconds grace);
    void discard_queued();

private:
    void shutdown() override { stop(std::chrono::milliseconds(0)); }
    std::vector<OneThreadContext*> snapshot();

    std::mutex mutex_;
    std::vector<std::unique_ptr<OneThreadContext>> contexts_;
};

// The dedicated context of the runtime that `executor` belongs to.
Executor dedicated_executor(const Executor& executor);
// The reader context of that runtime: a socket read there keeps up with its peer however long its
// consumer on the dedicated thread takes over what was read.
Executor reader_executor(const Executor& executor);
// `count` serving contexts of that runtime.
std::vector<Executor> serving_executors(const Executor& executor, std::size_t count);

}  // namespace quorvale::async
