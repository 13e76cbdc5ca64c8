// local_removal.cpp: when a remote task this device carries out is canceled or deleted elsewhere,
// its local download goes too, keeping whatever files it wrote; a finished download stays.
// While the daemon cannot be reached the binding is kept, so the next refresh or event retries.
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

namespace {

bool finished_in_daemon_view(const event_hub::EventHub& hub, const std::string& local_id) {
    const auto view = daemon_tasks(hub);
    if (!view) return false;
    for (const auto& task : *view) {
        if (task.task_id == local_id) return task.status == protocol::task_status::kCompleted;
    }
    return false;
}

}  // namespace

net::awaitable<void> remove_local_task(ContextPtr context, std::uint64_t generation, std::string remote_id) {
    std::string local_id;
    {
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) {
            kLog.debug("discarding stale local-task removal", {{"error", checked.error().display()}});
            co_return;
        }
        const auto& bindings = checked.value()->remote_bindings;
        const auto found = bindings.find(remote_id);
        if (found == bindings.end()) co_return;
        local_id = found->second;
    }

    if (!finished_in_daemon_view(context->hub, local_id)) {
        kLog.info("remote task was canceled or deleted in VodaVuroz; removing the local task",
                  {{"task", remote_id}, {"local", local_id}});
        // The files stay whatever the cloud's command said: deleting them is the command path's call.
        auto deleting = run_daemon_command(context, generation, "daemon.task.delete", local_id, false);
        auto deleted = co_await std::move(deleting);
        if (!deleted.ok()) {
            if (deleted.error().code == protocol::RpcErrorCode::unavailable) {
                kLog.warn("daemon is unavailable; will retry removing the local task", {{"task", remote_id}});
                co_return;
            }
            kLog.warn("removing the local task of a canceled remote task failed",
                      {{"task", remote_id}, {"error", deleted.error().debug_text()}});
        }
    }

    auto removing = remove_binding(context, generation, remote_id);
    co_await std::move(removing);
}

}  // namespace quorvale::agent::remote
