// task_list.cpp: the account's remote task list: copies of it and of this device's id, and the
// refresh from the cloud that reconciles the list with the bindings of this device's downloads.
//
// A task that vanishes from the cloud's answer stays listed for two more refreshes, bound or not:
// the cloud's list can briefly miss a task, and dropping a bound one at once would delete a
// download that is still wanted. At the third miss in a row it goes, and a bound one takes its
// local download with it.
#include <algorithm>
#include <set>
#include <utility>

#include "remote/log_target.hpp"
#include "remote/task_steps.hpp"

namespace quorvale::agent::remote {

namespace {

using protocol::RemoteTaskDto;
using protocol::RemoteTaskStatus;

bool listed_terminal(RemoteTaskStatus status) {
    return status == RemoteTaskStatus::completed || status == RemoteTaskStatus::failed ||
           status == RemoteTaskStatus::canceled;
}

// A refresh counts a task as missed this many times in a row before it drops it.
constexpr std::uint8_t kListMissesBeforeDrop = 3;

// Whether the binding of `id` was made after `start`: a task bound while this refresh ran may be
// newer than the answer, so the answer's silence about it says nothing.
bool listed_bound_since(const RemoteSessionRecord& record, const std::string& id, async::Clock::time_point start) {
    const auto found = record.binding_timestamps.find(id);
    return found != record.binding_timestamps.end() && found->second >= start;
}

struct ListCarryOver {
    std::vector<RemoteTaskDto> tasks;
    std::vector<std::string> dropped_bound;  // dropped at their third miss while bound
};

}  // namespace

net::awaitable<std::vector<RemoteTaskDto>> snapshot_remote_tasks(ContextPtr context) {
    auto state = co_await context->store.lock();
    co_return state->remote_tasks;
}

net::awaitable<std::string> own_device_id(ContextPtr context) {
    auto state = co_await context->store.lock();
    co_return state->device_id;
}

void drop_remote_task(std::vector<RemoteTaskDto>& tasks, std::string_view id) {
    std::erase_if(tasks, [id](const RemoteTaskDto& task) { return task.id == id; });
}

std::vector<RemoteTaskDto> bound_remote_tasks(std::vector<RemoteTaskDto>& tasks, const state::AgentState& state) {
    const auto bytes_of = [](const RemoteTaskDto& task) {
        return task.id.size() + task.from_device.size() + task.to_device.size() + task.url.size() +
               task.save_dir.value_or(std::string()).size() + task.file_name.value.size() +
               task.error.value_or(std::string()).size() + task.created_at.size() + task.updated_at.size();
    };
    std::size_t total = 0;
    for (const auto& task : tasks) total += bytes_of(task);
    if (tasks.size() <= kKeptRemoteTasks && total <= kKeptRemoteTaskBytes) return {};

    // A dispatch to this device that is still under way is never cut: acceptance reads the list.
    const auto rank = [&](const RemoteTaskDto& task) {
        if (state.remote_bindings.contains(task.id)) return 0;
        if (state.device_id.empty()) return 3;
        if (task.to_device == state.device_id && !listed_terminal(task.status)) return 1;
        return task.to_device == state.device_id || task.from_device == state.device_id ? 2 : 3;
    };
    std::vector<bool> kept(tasks.size(), false);
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (int wanted = 0; wanted <= 3; ++wanted) {
        for (std::size_t i = 0; i < tasks.size() && count < kKeptRemoteTasks; ++i) {
            if (rank(tasks[i]) != wanted) continue;
            const std::size_t size = bytes_of(tasks[i]);
            if (bytes + size > kKeptRemoteTaskBytes) continue;
            kept[i] = true;
            ++count;
            bytes += size;
        }
    }
    std::vector<RemoteTaskDto> bounded;
    std::vector<RemoteTaskDto> refused;
    bounded.reserve(count);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (kept[i]) {
            bounded.push_back(std::move(tasks[i]));
        } else if (rank(tasks[i]) == 1 && tasks[i].status == RemoteTaskStatus::pending) {
            refused.push_back(std::move(tasks[i]));
        }
    }
    kLog.debug("remote task list bounded", {{"listed", std::to_string(tasks.size())}, {"kept", std::to_string(count)}});
    tasks = std::move(bounded);
    return refused;
}

RemoteResult<std::vector<RemoteTaskDto>> read_task_list(const json::value& answer) {
    const json::value* list = nullptr;
    if (const auto* object = answer.if_object()) {
        if (const auto* tasks = object->if_contains("tasks")) {
            list = tasks;
        } else if (const auto* value = object->if_contains("value")) {
            list = value;
        }
    }
    if (list == nullptr || !list->is_array()) {
        return Err(response_failure("the remote task list answer holds no array of tasks"));
    }
    std::vector<RemoteTaskDto> fresh;
    fresh.reserve(list->as_array().size());
    for (const auto& element : list->as_array()) {
        auto task = RemoteTaskDto::from_value(element);
        if (!task.ok()) {
            kLog.warn("skipping malformed remote task", {{"error", task.error().display()}, {"item", "remote task"}});
            continue;
        }
        fresh.push_back(std::move(task).value());
    }
    return fresh;
}

net::awaitable<RemoteResult<std::vector<RemoteTaskDto>>> refresh_remote_tasks(ContextPtr context,
                                                                             std::uint64_t generation) {
    return refresh_remote_tasks_with(real_task_steps(), std::move(context), generation);
}

net::awaitable<RemoteResult<std::vector<RemoteTaskDto>>> refresh_remote_tasks_with(TaskSteps steps,
                                                                                  ContextPtr context,
                                                                                  std::uint64_t generation) {
    const auto start = context->clock->now();
    const auto client = context->client.clone(generation);

    auto fetching = client.request("GET", "/api/v1/tasks/remote");
    auto answer = co_await std::move(fetching);
    if (!answer.ok()) co_return Err(cloud_failure(std::move(answer).error()));
    {
        auto guard = co_await client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
    }
    auto read = read_task_list(answer.value());
    if (!read.ok()) co_return Err(std::move(read).error());
    std::vector<RemoteTaskDto> fresh = std::move(read).value();
    std::set<std::string> fresh_ids;
    for (const auto& task : fresh) fresh_ids.insert(task.id);

    // Bound tasks the cloud reports canceled give up their local download now.
    std::vector<std::string> to_remove;
    {
        auto guard = co_await client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        for (const auto& binding : guard.value()->remote_bindings) {
            const auto found = std::find_if(fresh.begin(), fresh.end(),
                                            [&](const RemoteTaskDto& task) { return task.id == binding.first; });
            if (found != fresh.end() && found->status == RemoteTaskStatus::canceled) to_remove.push_back(binding.first);
        }
    }
    for (const auto& id : to_remove) {
        auto removal = steps.remove_local_task(context, generation, id);
        co_await std::move(removal);
    }

    ListCarryOver carried;
    carried.tasks = fresh;
    {
        auto guard = co_await client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        const auto& bindings = guard.value()->remote_bindings;
        const std::vector<RemoteTaskDto> old = guard.value()->remote_tasks;
        auto record = co_await context->record->lock();
        for (const auto& task : old) {
            if (fresh_ids.contains(task.id) || listed_terminal(task.status)) {
                record->absence_counts.erase(task.id);
                continue;
            }
            if (listed_bound_since(*record, task.id, start)) {
                carried.tasks.push_back(task);
                continue;
            }
            auto& count = record->absence_counts[task.id];
            if (count < 255) ++count;
            if (count < kListMissesBeforeDrop) {
                carried.tasks.push_back(task);
                continue;
            }
            record->absence_counts.erase(task.id);
            if (bindings.contains(task.id)) carried.dropped_bound.push_back(task.id);
        }
    }
    // Removing the local download needs the binding, so the binding goes after it (at the store).
    for (const auto& id : carried.dropped_bound) {
        auto removal = steps.remove_local_task(context, generation, id);
        co_await std::move(removal);
    }

    std::set<std::string> binding_keys;
    std::vector<RemoteTaskDto> past_bound;
    {
        auto guard = co_await client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        auto& state = *guard.value();
        // Tasks past the bound are neither listed nor counted missing: the cloud still has them.
        past_bound = bound_remote_tasks(carried.tasks, state);
        state.remote_tasks = carried.tasks;
        std::set<std::string> keep(to_remove.begin(), to_remove.end());
        for (const auto& task : carried.tasks) {
            if (!listed_terminal(task.status)) keep.insert(task.id);
        }
        {
            auto record = co_await context->record->lock();
            for (const auto& binding : state.remote_bindings) {
                if (listed_bound_since(*record, binding.first, start)) keep.insert(binding.first);
            }
        }
        std::erase_if(state.remote_bindings, [&](const auto& entry) { return !keep.contains(entry.first); });
        for (const auto& binding : state.remote_bindings) binding_keys.insert(binding.first);
    }
    {
        auto guard = co_await client.session_guard(generation);
        if (!guard.ok()) co_return Err(cloud_failure(std::move(guard).error()));
        {
            auto record = co_await context->record->lock();
            std::erase_if(record->binding_timestamps,
                          [&](const auto& entry) { return !binding_keys.contains(entry.first); });
        }
        context->hub.publish(protocol::AgentEvent::remote_tasks_changed(carried.tasks));
    }
    auto saved = co_await context->store.persist();
    if (!saved.ok()) co_return Err(state_failure(saved.error()));
    auto refusing = refuse_dispatches_past_bound(context, generation, std::move(past_bound));
    co_await std::move(refusing);
    co_return std::move(carried.tasks);
}

}  // namespace quorvale::agent::remote
