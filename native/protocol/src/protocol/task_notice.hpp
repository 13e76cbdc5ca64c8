// task_notice.hpp: notices of what happened to tasks and queues, and entries of a task's activity log.
// Carried from the daemon unchanged; five notice events also raise a sound (see notice_sound).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// The task a notice concerns.
struct TaskNoticeTaskDto {
    std::string id;
    std::string file_name;
    std::string url;
    std::string save_dir;
    std::int64_t total_bytes = 0;
    std::int32_t status = 0;  // the values of TaskDto::status
    std::string error_message;

    bool operator==(const TaskNoticeTaskDto&) const = default;
    QUORVALE_JSON_CODEC(TaskNoticeTaskDto);

    static constexpr auto json_record() {
        using R = TaskNoticeTaskDto;
        return record("TaskNoticeTaskDto",
                      field("id", &R::id),
                      field("fileName", &R::file_name),
                      field("url", &R::url),
                      field("saveDir", &R::save_dir),
                      field("totalBytes", &R::total_bytes),
                      field("status", &R::status),
                      field("errorMessage", &R::error_message));
    }
};

struct TaskNoticeDto {
    std::string delivery_id;
    std::string event;  // "task.started", "queue.drained", ...; other values are carried as they are
    std::int64_t timestamp_ms = 0;
    std::string queue_id;
    std::string queue_name;
    std::optional<TaskNoticeTaskDto> task;

    bool operator==(const TaskNoticeDto&) const = default;
    QUORVALE_JSON_CODEC(TaskNoticeDto);

    static constexpr auto json_record() {
        using R = TaskNoticeDto;
        return record("TaskNoticeDto",
                      field("deliveryId", &R::delivery_id),
                      field("event", &R::event),
                      field("timestampMs", &R::timestamp_ms),
                      field("queueId", &R::queue_id),
                      field("queueName", &R::queue_name),
                      field("task", &R::task, or_default | null_if_absent));
    }
};

// The sound events that notices raise, in the order of the notice events that raise them.
enum class NoticeSound { task_started, task_completed, task_failed, queue_started, queue_finished };

// The sound a notice event raises; none for any other event. Compared byte for byte.
std::optional<NoticeSound> notice_sound(std::string_view event);

struct TaskActivityDto {
    std::int64_t id = 0;
    std::string task_id;
    std::int64_t timestamp_ms = 0;
    std::string kind;
    std::string message;
    std::optional<std::int32_t> status;

    bool operator==(const TaskActivityDto&) const = default;
    QUORVALE_JSON_CODEC(TaskActivityDto);

    static constexpr auto json_record() {
        using R = TaskActivityDto;
        return record("TaskActivityDto",
                      field("id", &R::id),
                      field("taskId", &R::task_id),
                      field("timestampMs", &R::timestamp_ms),
                      field("kind", &R::kind),
                      field("message", &R::message),
                      // No default: a positional array must hold it, null for absent.
                      field("status", &R::status, null_if_absent));
    }
};

}  // namespace quorvale::protocol
