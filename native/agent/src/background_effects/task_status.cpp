// task_status.cpp: the status map's bookkeeping and the batch's timing.
#include "background_effects/task_status.hpp"

#include <algorithm>

#include "platform/opener.hpp"

namespace quorvale::agent::background_effects {

// Remembers each task's last status and finds the moment a known task turns completed. update
// handles one id and adjusts the active count as it goes, while rebuild compares a whole table
// with the old map and counts afresh. Both append to the caller's list, which CompletionBatch::add
// then gathers until its flush time. A completion whose folder or file name does not qualify keeps
// its name but gets no path.
CompletedDownload CompletedDownload::of(const protocol::TaskDto& task) {
    CompletedDownload out{task.file_name, std::nullopt};
    if (!task.save_dir.empty() && task.save_dir.front() == '/' && platform::is_plain_file_name(task.file_name)) {
        std::string path = task.save_dir;
        // Avoids a doubled slash: "/" and "a.zip" give "/a.zip".
        if (path.back() != '/') path += '/';
        path += task.file_name;
        out.path = std::move(path);
    }
    return out;
}

void TaskStatusMap::update(const std::string& task_id, const protocol::TaskDto* task, bool notify,
                           std::vector<CompletedDownload>& completions) {
    auto found = statuses_.find(task_id);
    if (task == nullptr) {
        if (found == statuses_.end()) return;
        if (is_active_status(found->second) && active_ > 0) --active_;
        statuses_.erase(found);
        return;
    }
    if (found == statuses_.end()) {
        statuses_.emplace(task_id, task->status);
        if (is_active_status(task->status)) ++active_;
        return;
    }
    const std::int32_t old_status = found->second;
    // The old status must differ, so a repeated row for a completed task is not announced twice.
    if (notify && task->status == protocol::task_status::kCompleted && old_status != protocol::task_status::kCompleted) {
        completions.push_back(CompletedDownload::of(*task));
    }
    // Only a change between active and inactive moves the count; from preparing to downloading it
    // stays.
    if (is_active_status(old_status) && !is_active_status(task->status)) {
        if (active_ > 0) --active_;
    } else if (!is_active_status(old_status) && is_active_status(task->status)) {
        ++active_;
    }
    found->second = task->status;
}

void TaskStatusMap::rebuild(const std::vector<protocol::TaskDto>& tasks, bool notify,
                            std::vector<CompletedDownload>& completions) {
    std::unordered_map<std::string, std::int32_t> rebuilt;
    rebuilt.reserve(tasks.size());
    for (const auto& task : tasks) {
        if (notify && !statuses_.empty() && task.status == protocol::task_status::kCompleted) {
            // Needs the old statuses, so the map is replaced only after the loop.
            auto old = statuses_.find(task.task_id);
            if (old != statuses_.end() && old->second != protocol::task_status::kCompleted) {
                completions.push_back(CompletedDownload::of(task));
            }
        }
        rebuilt.insert_or_assign(task.task_id, task.status);
    }
    // Counted over the map, so a table naming one id twice counts the row that stays.
    const auto active = static_cast<std::uint64_t>(
        std::count_if(rebuilt.begin(), rebuilt.end(), [](const auto& entry) { return is_active_status(entry.second); }));
    statuses_ = std::move(rebuilt);
    active_ = active;
}

std::optional<std::int32_t> TaskStatusMap::status_of(std::string_view task_id) const {
    auto found = statuses_.find(std::string(task_id));
    if (found == statuses_.end()) return std::nullopt;
    return found->second;
}

void CompletionBatch::add(std::vector<CompletedDownload> completions, std::optional<std::string> preference,
                          async::Clock::time_point now) {
    if (completions.empty()) return;
    for (auto& completion : completions) names.push_back(std::move(completion.name));
    // Taken even when empty, so the path never belongs to another file than the last name.
    path = std::move(completions.back().path);
    locale = std::move(preference);
    if (!first_at) first_at = now;
    // With the first completion at 0 s, one at 0.5 s sets the flush to 1.3 s; one added at 2.6 s
    // would give 3.4 s and is held to 3 s.
    flush_at = std::min(now + kCompletionQuiet, *first_at + std::chrono::duration_cast<async::Clock::duration>(kCompletionMaxWait));
}

}  // namespace quorvale::agent::background_effects
