// task_event.hpp: what the host's task-event broadcast carries and the per-task speeds it keeps;
// the agent's task-event fan-out produces them and the API passes them on untouched.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvale::api {

// BtCompleted is never published by the agent; receivers map it all the same.
enum class TaskEventKind : std::uint8_t { Started, Paused, Removed, Completed, Failed, BtCompleted };

struct TaskEvent {
    std::string task_id;
    TaskEventKind kind = TaskEventKind::Started;
    bool operator==(const TaskEvent&) const = default;
};

// The last reported speeds of an active task, never negative.
struct TaskSpeeds {
    std::int64_t download = 0;
    std::int64_t upload = 0;
    bool operator==(const TaskSpeeds&) const = default;
};

using SpeedMap = std::unordered_map<std::string, TaskSpeeds>;

}  // namespace quorvale::api
