// bindings.cpp: which local download carries each remote task addressed to this device, the
// rebuild that finds lost pairs again, and the daemon calls made on a bound download.
// The table lives in the persisted agent state; the instants bindings were made live only in the
// session record, so a refresh can tell a binding it did not know of when it began.
#include <set>
#include <utility>

#include <boost/json/object.hpp>

#include "daemon_client/engine_calls.hpp"
#include "remote/bindings.hpp"
#include "remote/log_target.hpp"
#include "remote/operations.hpp"

namespace quorvale::agent::remote {

std::function<void(std::string_view)> step_seam::reached;

namespace {

bool rebuild_may_bind(protocol::RemoteTaskStatus status) {
    using S = protocol::RemoteTaskStatus;
    return status == S::accepted || status == S::downloading || status == S::paused;
}

// The daemon task the remote task should take: the highest score, the later one among equals.
const protocol::TaskDto* best_rebuild_candidate(const protocol::RemoteTaskDto& remote, const std::vector<protocol::TaskDto>& view,
                                        const std::set<std::string>& bound) {
    const protocol::TaskDto* best = nullptr;
    int best_score = 0;
    for (const auto& local : view) {
        if (bound.contains(local.task_id)) continue;
        const int score = match_score(remote, local);
        if (score == 0) continue;
        if (score >= best_score) {
            best = &local;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

int match_score(const protocol::RemoteTaskDto& remote, const protocol::TaskDto& local) {
    // An empty origin means the task has none: it names no address to compare with.
    const bool same_origin = !local.origin_url.empty() && remote.url == local.origin_url;
    if (remote.url != local.url && !same_origin) return 0;
    int score = 10;
    const std::string& file_name = remote.file_name;
    if (!file_name.empty() && file_name == local.file_name) score = 14;
    if (remote.save_dir && *remote.save_dir == local.save_dir) score += 2;
    // The address alone is shared by every download of the same file: never enough.
    return score == 10 ? 0 : score;
}

std::optional<std::vector<protocol::TaskDto>> daemon_tasks(const event_hub::EventHub& hub) {
    auto guard = hub.lock();
    const auto& view = guard.tables().view();
    if (!view.daemon_connected) return std::nullopt;
    return view.daemon.tasks;
}

net::awaitable<RemoteResult<std::optional<std::string>>> bound_local_task(ContextPtr context, std::uint64_t generation,
                                                                          std::string remote_id) {
    auto guarded = context->client.session_guard(generation);
    auto checked = co_await std::move(guarded);
    if (!checked.ok()) co_return Err(cloud_failure(std::move(checked).error()));
    const auto& bindings = checked.value()->remote_bindings;
    const auto found = bindings.find(remote_id);
    if (found == bindings.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(found->second);
}

net::awaitable<void> rebuild_bindings(ContextPtr context, std::uint64_t generation) {
    auto own_id = own_device_id(context);
    const std::string device_id = co_await std::move(own_id);
    const auto view = daemon_tasks(context->hub);
    if (!view) co_return;
    auto snapshot = snapshot_remote_tasks(context);
    const std::vector<protocol::RemoteTaskDto> remote_tasks = co_await std::move(snapshot);

    std::vector<std::string> newly_bound;
    {
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) {
            kLog.debug("discarding stale binding rebuild", {{"error", checked.error().display()}});
            co_return;
        }
        auto& bindings = checked.value()->remote_bindings;
        std::set<std::string> bound;
        for (const auto& [remote_id, local_id] : bindings) bound.insert(local_id);
        for (const auto& remote : remote_tasks) {
            if (remote.to_device != device_id || !rebuild_may_bind(remote.status) || bindings.contains(remote.id)) continue;
            const protocol::TaskDto* candidate = best_rebuild_candidate(remote, *view, bound);
            if (candidate == nullptr) continue;
            bindings[remote.id] = candidate->task_id;
            bound.insert(candidate->task_id);
            newly_bound.push_back(remote.id);
        }
    }
    if (newly_bound.empty()) co_return;
    step_seam::reach("binding timestamps");

    {
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) {
            kLog.debug("discarding stale binding timestamps", {{"error", checked.error().display()}});
            co_return;
        }
        const auto now = context->clock->now();
        auto locking = context->record->lock();
        auto record = co_await std::move(locking);
        for (const auto& remote_id : newly_bound) record->binding_timestamps[remote_id] = now;
    }

    auto persisting = context->store.persist();
    auto saved = co_await std::move(persisting);
    if (!saved.ok()) kLog.warn("persisting rebuilt remote task bindings failed", {{"error", saved.error().display()}});
}

net::awaitable<void> remove_binding(ContextPtr context, std::uint64_t generation, std::string remote_id) {
    bool removed = false;
    {
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) {
            kLog.debug("discarding stale binding removal", {{"error", checked.error().display()}});
            co_return;
        }
        removed = checked.value()->remote_bindings.erase(remote_id) > 0;
        // A timestamp can outlive its binding (the list refresh drops bindings by itself).
        auto locking = context->record->lock();
        auto record = co_await std::move(locking);
        record->binding_timestamps.erase(remote_id);
    }
    if (!removed) co_return;
    auto persisting = context->store.persist();
    auto saved = co_await std::move(persisting);
    if (!saved.ok()) kLog.warn("persisting remote task binding removal failed", {{"error", saved.error().display()}});
}

net::awaitable<Result<json::value, protocol::RpcErrorData>> run_daemon_command(ContextPtr context,
                                                                               std::uint64_t generation,
                                                                               std::string method,
                                                                               std::string local_id, bool delete_files) {
    {
        auto guarded = context->client.session_guard(generation);
        auto checked = co_await std::move(guarded);
        if (!checked.ok()) {
            kLog.debug("discarding stale daemon command", {{"error", checked.error().display()}});
            co_return Err(protocol::RpcErrorData{.code = protocol::RpcErrorCode::unavailable, .retryable = false});
        }
    }
    json::object params;
    params["taskId"] = local_id;
    // Only a deletion has files to keep or remove; pause and resume take the id alone.
    if (method == "daemon.task.delete") params["deleteFiles"] = delete_files;
    json::value sent(std::move(params));
    auto calling = daemon_client::call_reduced<json::value>(*context->daemon, std::move(method), std::move(sent));
    co_return co_await std::move(calling);
}

}  // namespace quorvale::agent::remote
