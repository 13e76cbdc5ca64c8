// shutdown_order.cpp: the ordered shutdown.
// A readiness error that cannot become the result is logged instead; cancellations never count.
#include "runtime/shutdown_order.hpp"

#include "async/notify.hpp"
#include "base/log.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

namespace {

// Reduces a join error to its display text. The branches that call it have already ruled out
// cancellation, so a cancelled task never becomes the run's result through here.
Error join_failure(const async::JoinError& error) { return Error::message(error.display()); }

}  // namespace

// The Notify lives in this coroutine's own frame, so no other code can signal it and only
// cancellation ends the wait.
net::awaitable<void> pending_forever() {
    async::Notify never;
    co_await never.notified();
}

net::awaitable<Result<void, Error>> ordered_shutdown(Result<void, Error> serving, ShutdownTasks tasks) {
    std::optional<Error> result;
    // A serving error claims the result first, and later failures fill it only while it is empty.
    // If serving succeeds, readiness returns an error and "sound" then panics, the readiness error
    // is returned and the panic is only logged.
    if (!serving.ok()) result = std::move(serving).error();

    if (tasks.readiness.valid()) {
        auto joined = co_await tasks.readiness.join();
        if (joined.ok()) {
            if (!joined.value().ok()) {
                Error error = std::move(joined.value()).error();
                if (!result) {
                    result = std::move(error);
                } else {
                    kLog.error("daemon readiness failed during shutdown", {{"error", error}});
                }
            }
        } else if (joined.error().is_cancelled()) {
            kLog.debug("daemon readiness task cancelled during shutdown");
        } else {
            kLog.error("daemon readiness task panicked", {{"error", joined.error().display()}});
            if (!result) result = join_failure(joined.error());
        }
    }

    // The outer loop sets the order, and the inner scan joins entries sharing a name in the order
    // they were added. An entry whose name is not in the table is never awaited, so a new task
    // needs its name there too.
    for (std::string_view name : kBackgroundTaskOrder) {
        for (auto& [task_name, handle] : tasks.background) {
            if (task_name != name || !handle.valid()) continue;
            auto joined = co_await handle.join();
            if (joined.ok()) continue;
            if (joined.error().is_cancelled()) {
                kLog.debug("agent background task cancelled during shutdown", {{"task", task_name}});
            } else {
                kLog.error("agent background task panicked", {{"task", task_name}, {"error", joined.error().display()}});
                if (!result) result = join_failure(joined.error());
            }
        }
    }

    if (tasks.bridge.valid()) {
        // The abort has to come before the join, which would otherwise wait forever on a
        // placeholder such as pending_forever.
        if (tasks.abort_bridge) tasks.bridge.abort();
        auto joined = co_await tasks.bridge.join();
        if (!joined.ok()) {
            if (joined.error().is_cancelled()) {
                kLog.debug("NMH task cancelled during shutdown");
            } else {
                kLog.error("NMH task panicked", {{"error", joined.error().display()}});
                if (!result) result = join_failure(joined.error());
            }
        }
    }

    if (result) co_return Err(std::move(*result));
    co_return Result<void, Error>{};
}

}  // namespace quorvale::agent::runtime
