// engine_tasks.cpp: creating, pausing, resuming and deleting tasks and groups, and the queue order.
#include "vezazazoz/engine.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "vezazazoz/engine_support.hpp"
#include "vezazazoz/task_files.hpp"

namespace quorvale::vezazazoz {

using protocol::RpcErrorCode;
namespace status = protocol::task_status;

Engine::Task* Engine::find_task(std::string_view task_id) {
    const auto it = task_numbers_.find(task_id);
    if (it == task_numbers_.end()) return nullptr;
    return &tasks_.at(it->second);
}

Engine::Task& Engine::add_task(const Lock&, const NewTask& request) {
    Task task;
    task.dto.task_id = Uuid::new_v4().hyphenated();
    task.dto.url = request.url;
    const bool demo = !options_.demo_url.empty() && request.url == options_.demo_url;
    task.dto.file_name = !request.file_name.empty() ? request.file_name
                         : !request.name_hint.empty() ? request.name_hint
                         : demo                       ? std::string(kDemoFileName)
                                                      : name_from_url(request.url);
    if (task.dto.file_name.empty()) task.dto.file_name = "download";
    if (!request.save_dir.empty()) {
        task.dto.save_dir = request.save_dir;
    } else {
        const auto configured = config_values_.find("default_save_dir");
        task.dto.save_dir = configured != config_values_.end() && !configured->second.empty()
                                ? configured->second
                                : options_.save_dir.string();
    }
    task.dto.status = request.start_paused ? status::kPaused : status::kPending;
    task.dto.total_bytes = request.size_hint > 0 ? request.size_hint : demo ? kDemoFileSize : 0;
    task.dto.created_at = timestamp();
    task.dto.proxy_url = request.proxy_url;
    task.dto.queue_id = request.queue_id.empty() ? std::string(kDefaultQueueId) : request.queue_id;
    task.dto.checksum = request.checksum;
    task.dto.ignore_tls_errors = request.ignore_tls_errors;
    task.dto.referrer = request.referrer;
    task.dto.group_id = request.group_id;
    task.order = next_order_++;
    task.dto.queue_order = static_cast<std::int32_t>(std::min<std::int64_t>(task.order, INT32_MAX));
    task.host = host_of(request.url);

    const auto number = next_task_number_++;
    task.number = number;
    task_numbers_.emplace(task.dto.task_id, number);
    Task& added = tasks_.emplace(number, std::move(task)).first->second;
    tables_changed();
    if (is_moving(added.dto.status)) moving_.insert(number);
    enqueue(added);
    return added;
}

void Engine::enqueue(Task& task) {
    task.in_queue = true;
    queue_index_.emplace(task.order, task.dto.task_id);
}

void Engine::dequeue(Task& task) {
    task.in_queue = false;
    queue_index_.erase(std::make_pair(task.order, task.dto.task_id));
}

CallResult Engine::create_task(const NewTask& request) {
    if (!request.queue_id.empty() && request.queue_id != kDefaultQueueId) {
        return Err(domain_error(RpcErrorCode::not_found, "no queue " + request.queue_id, "queueId"));
    }
    Lock lock(mutex_);
    const Task& task = add_task(lock, request);
    emit_task_changed(lock, task);
    emit_queue_change(lock, {}, {&task});
    json::object result;
    result.emplace("taskId", task.dto.task_id);
    return json::value(std::move(result));
}

CallResult Engine::get_task(std::string_view task_id) {
    std::lock_guard lock(mutex_);
    const Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    return task->dto.to_value();
}

json::value Engine::list_tasks(std::optional<std::string_view> cursor, std::optional<std::size_t> limit) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.begin();
    if (cursor) {
        const auto named = task_numbers_.find(*cursor);
        if (named == task_numbers_.end()) return json::array();
        it = tasks_.upper_bound(named->second);
    }
    json::array list;
    for (; it != tasks_.end() && (!limit || list.size() < *limit); ++it) list.push_back(it->second.dto.to_value());
    return list;
}

void Engine::set_status(Task& task, std::int32_t value) {
    task.dto.status = value;
    if (is_moving(value)) {
        moving_.insert(task.number);
    } else {
        moving_.erase(task.number);
    }
    tables_changed();
}

void Engine::set_paused(const Lock& held, Task& task) {
    set_status(task, status::kPaused);
    task.downloading_since.reset();
    emit_task_changed(held, task);
}

CallResult Engine::pause_task(std::string_view task_id) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    if (task->dto.status == status::kCompleted || task->dto.status == status::kError) {
        return Err(domain_error(RpcErrorCode::conflict, "only a queued or running task can be paused"));
    }
    if (task->dto.status != status::kPaused) set_paused(lock, *task);
    return empty_object();
}

CallResult Engine::resume(const Lock& held, Task& task) {
    if (task.dto.status == status::kCompleted) {
        return Err(domain_error(RpcErrorCode::conflict, "the task is already completed"));
    }
    if (task.dto.status != status::kPaused && task.dto.status != status::kError) return empty_object();
    set_status(task, status::kPending);
    task.dto.error_message.clear();
    emit_task_changed(held, task);
    if (!task.in_queue) {
        enqueue(task);
        emit_queue_change(held, {}, {&task});
    }
    return empty_object();
}

CallResult Engine::resume_task(std::string_view task_id) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    return resume(lock, *task);
}

void Engine::remove_task(const Lock&, const std::string& task_id) {
    const auto it = task_numbers_.find(task_id);
    if (it == task_numbers_.end()) return;
    const auto task = tasks_.find(it->second);
    if (task->second.in_queue) dequeue(task->second);
    moving_.erase(task->first);
    tables_changed();
    tasks_.erase(task);
    task_numbers_.erase(it);
}

CallResult Engine::delete_task(std::string_view task_id, bool delete_files) {
    Lock lock(mutex_);
    Task* task = find_task(task_id);
    if (!task) return Err(task_not_found(task_id));
    if (delete_files && task->dto.status == status::kCompleted && task_files::plain_file_name(task->dto.file_name)) {
        std::error_code ignored;  // a file the user already removed is no failure
        std::filesystem::remove(std::filesystem::path(task->dto.save_dir) / task->dto.file_name, ignored);
    }
    const std::string id = task->dto.task_id;
    const bool was_queued = task->in_queue;
    remove_task(lock, id);
    json::object data;
    data.emplace("taskId", id);
    emit(lock, daemon_event("taskDeleted", std::move(data)));
    if (was_queued) emit_queue_change(lock, {id}, {});
    return empty_object();
}

json::value Engine::pause_all() {
    Lock lock(mutex_);
    for (auto& [number, task] : tasks_) {
        if (task.dto.status == status::kPending || is_active(task.dto.status)) set_paused(lock, task);
    }
    return empty_object();
}

json::value Engine::resume_all() {
    Lock lock(mutex_);
    for (auto& [number, task] : tasks_) {
        if (task.dto.status == status::kPaused) (void)resume(lock, task);
    }
    return empty_object();
}

CallResult Engine::create_group(const NewGroup& request) {
    if (request.items.empty()) {
        return Err(domain_error(RpcErrorCode::invalid_argument, "a group needs at least one item", "items"));
    }
    if (!request.queue_id.empty() && request.queue_id != kDefaultQueueId) {
        return Err(domain_error(RpcErrorCode::not_found, "no queue " + request.queue_id, "queueId"));
    }
    Lock lock(mutex_);
    Group group;
    group.group_id = Uuid::new_v4().hyphenated();
    group.name = !request.name.empty() ? request.name : host_of(request.source_url);
    group.source_url = request.source_url;
    group.save_dir = !request.save_dir.empty() ? request.save_dir : options_.save_dir.string();
    group.created_at = timestamp();
    groups_.push_back(group);
    emit_groups(lock);

    std::vector<const Task*> added;
    for (const auto& item : request.items) {
        NewTask task;
        task.url = request.source_url;
        task.file_name = item.file_name;
        const auto sub_dir = std::filesystem::path(item.rel_path).parent_path();
        task.save_dir = (std::filesystem::path(group.save_dir) / sub_dir).lexically_normal().string();
        if (!task.save_dir.empty() && task.save_dir.back() == '/' && task.save_dir.size() > 1) task.save_dir.pop_back();
        task.queue_id = request.queue_id;
        task.group_id = group.group_id;
        task.start_paused = request.start_paused;
        task.size_hint = item.size;
        const Task& created = add_task(lock, task);
        emit_task_changed(lock, created);
        added.push_back(&created);
    }
    emit_queue_change(lock, {}, std::move(added));
    json::object result;
    result.emplace("groupId", group.group_id);
    return json::value(std::move(result));
}

CallResult Engine::pause_group(std::string_view group_id) {
    Lock lock(mutex_);
    if (std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; })) {
        return Err(group_not_found(group_id));
    }
    for (auto& [number, task] : tasks_) {
        if (task.dto.group_id == group_id && (task.dto.status == status::kPending || is_active(task.dto.status))) {
            set_paused(lock, task);
        }
    }
    return empty_object();
}

CallResult Engine::resume_group(std::string_view group_id) {
    Lock lock(mutex_);
    if (std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; })) {
        return Err(group_not_found(group_id));
    }
    for (auto& [number, task] : tasks_) {
        if (task.dto.group_id == group_id && task.dto.status == status::kPaused) (void)resume(lock, task);
    }
    return empty_object();
}

CallResult Engine::delete_group(std::string_view group_id, bool) {
    Lock lock(mutex_);
    const auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.group_id == group_id; });
    if (group == groups_.end()) return Err(group_not_found(group_id));
    std::vector<std::string> deleted;
    std::vector<std::string> dequeued;
    for (const auto& [number, task] : tasks_) {
        if (task.dto.group_id != group_id) continue;
        deleted.push_back(task.dto.task_id);
        if (task.in_queue) dequeued.push_back(task.dto.task_id);
    }
    for (const auto& id : deleted) remove_task(lock, id);
    groups_.erase(group);
    if (!deleted.empty()) {
        json::array ids;
        for (const auto& id : deleted) ids.emplace_back(id);
        json::object data;
        data.emplace("taskIds", std::move(ids));
        emit(lock, daemon_event("tasksDeleted", std::move(data)));
    }
    if (!dequeued.empty()) emit_queue_change(lock, std::move(dequeued), {});
    emit_groups(lock);
    return empty_object();
}

}  // namespace quorvale::vezazazoz
