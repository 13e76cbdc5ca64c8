// task_status.hpp: what the background effects remember of the task table (each task's last
// status and how many are active) and the completions waiting for their shared notification.
// Plain values, owned by the one background-effects task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/clock.hpp"
#include "protocol/task.hpp"

namespace quorvale::agent::background_effects {

// Completions this close together share one notification...
inline constexpr std::chrono::milliseconds kCompletionQuiet{800};
// ...but none waits longer than this after the first of its batch.
inline constexpr std::chrono::seconds kCompletionMaxWait{3};

// Downloading and preparing count as active for keep-awake.
constexpr bool is_active_status(std::int32_t status) noexcept {
    return status == protocol::task_status::kDownloading || status == protocol::task_status::kPreparing;
}

struct CompletedDownload {
    std::string name;
    // The file's absolute path: only for an absolute save folder and a file name that is one
    // plain component, so a notification action can never point outside the download's folder.
    std::optional<std::string> path;

    static CompletedDownload of(const protocol::TaskDto& task);
    bool operator==(const CompletedDownload&) const = default;
};

class TaskStatusMap {
public:
    // Brings one id in line with its row (null: the task is gone). A known task reaching the
    // completed status adds a completion when `notify` is on; a task seen for the first time adds none.
    void update(const std::string& task_id, const protocol::TaskDto* task, bool notify,
                std::vector<CompletedDownload>& completions);
    // Replaces the map by the whole table; completions as for update, in table order, and none
    // when the old map was empty.
    void rebuild(const std::vector<protocol::TaskDto>& tasks, bool notify, std::vector<CompletedDownload>& completions);

    std::optional<std::int32_t> status_of(std::string_view task_id) const;
    bool empty() const noexcept { return statuses_.empty(); }
    std::uint64_t active() const noexcept { return active_; }

private:
    std::unordered_map<std::string, std::int32_t> statuses_;
    std::uint64_t active_ = 0;
};

struct CompletionBatch {
    std::vector<std::string> names;
    std::optional<std::string> path;    // of the completion added last
    std::optional<std::string> locale;  // the locale preference read with the last completions
    std::optional<async::Clock::time_point> first_at;
    std::optional<async::Clock::time_point> flush_at;

    // Adds one iteration's completions at `now` and moves the flush time: 800 ms after now, but
    // never past 3 s after the batch's first completion.
    void add(std::vector<CompletedDownload> completions, std::optional<std::string> locale, async::Clock::time_point now);
    bool empty() const noexcept { return names.empty(); }
};

}  // namespace quorvale::agent::background_effects
