// engine_transfer.hpp: the engine's transfer messages (progress, task lists, segments, CDN, probes).
// Every member is required and always written; the engine's values are carried, never compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.hpp"
#include "protocol/task.hpp"
#include "protocol/task_runtime.hpp"

// The variants stand outside WsServerMsg only because a nested struct's member initialisers are
// unusable until the enclosing struct is complete; the union names them WsServerMsg::TaskProgress
// and so on. Their record names are the texts the reader's errors give.
namespace quorvale::protocol::ws_server_msg {

// A progress sample of one task.
struct TaskProgress {
    std::string task_id;
    std::int32_t status = 0;  // the values of TaskDto::status
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;
    std::int64_t speed = 0;
    std::int64_t upload_speed = 0;
    std::string file_name;
    std::string save_dir;
    std::string url;
    std::string error_message;
    std::int64_t uploaded_bytes = 0;
    std::int32_t seeding_status = 0;
    std::string seeding_message;
    std::int64_t seeding_time_secs = 0;

    bool operator==(const TaskProgress&) const = default;

    static constexpr auto json_record() {
        using R = TaskProgress;
        return record("variant WsServerMsg::TaskProgress",
                      field("taskId", &R::task_id),
                      field("status", &R::status),
                      field("downloadedBytes", &R::downloaded_bytes),
                      field("totalBytes", &R::total_bytes),
                      field("speed", &R::speed),
                      field("uploadSpeed", &R::upload_speed),
                      field("fileName", &R::file_name),
                      field("saveDir", &R::save_dir),
                      field("url", &R::url),
                      field("errorMessage", &R::error_message),
                      field("uploadedBytes", &R::uploaded_bytes),
                      field("seedingStatus", &R::seeding_status),
                      field("seedingMessage", &R::seeding_message),
                      field("seedingTimeSecs", &R::seeding_time_secs));
    }
};

// A task list as a whole; the daemon client also builds one from a reloaded task table.
struct TasksSnapshot {
    std::vector<TaskDto> tasks;

    bool operator==(const TasksSnapshot&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::TasksSnapshot", field("tasks", &TasksSnapshot::tasks));
    }
};

// The byte progress of every transfer segment of one task. `segment_count` is the engine's and
// need not match the length of `segments`.
struct SegmentProgress {
    std::string task_id;
    std::int64_t total_bytes = 0;
    std::int32_t segment_count = 0;
    std::vector<SegmentDetailDto> segments;

    bool operator==(const SegmentProgress&) const = default;

    static constexpr auto json_record() {
        using R = SegmentProgress;
        return record("variant WsServerMsg::SegmentProgress",
                      field("taskId", &R::task_id),
                      field("totalBytes", &R::total_bytes),
                      field("segmentCount", &R::segment_count),
                      field("segments", &R::segments));
    }
};

// Segment `parent_index` now ends at `parent_new_end`; the new segment `child_index` spans the rest.
struct SegmentSplit {
    std::string task_id;
    std::int32_t parent_index = 0;
    std::int64_t parent_new_end = 0;
    std::int32_t child_index = 0;
    std::int64_t child_start = 0;
    std::int64_t child_end = 0;
    bool is_proactive = false;
    std::int32_t total_segments = 0;

    bool operator==(const SegmentSplit&) const = default;

    static constexpr auto json_record() {
        using R = SegmentSplit;
        return record("variant WsServerMsg::SegmentSplit",
                      field("taskId", &R::task_id),
                      field("parentIndex", &R::parent_index),
                      field("parentNewEnd", &R::parent_new_end),
                      field("childIndex", &R::child_index),
                      field("childStart", &R::child_start),
                      field("childEnd", &R::child_end),
                      field("isProactive", &R::is_proactive),
                      field("totalSegments", &R::total_segments));
    }
};

// A CDN event of one task. "ip" and "reason" are texts in every message, empty when unused.
struct TaskCdnEvent {
    std::string task_id;
    std::string kind;
    std::string host;
    std::vector<CdnNodeDto> nodes;
    std::string ip;
    std::string reason;
    std::int32_t candidates = 0;
    std::int32_t alive = 0;
    std::int32_t cap = 0;
    bool auto_cap = false;

    bool operator==(const TaskCdnEvent&) const = default;

    static constexpr auto json_record() {
        using R = TaskCdnEvent;
        return record("variant WsServerMsg::TaskCdnEvent",
                      field("taskId", &R::task_id),
                      field("kind", &R::kind),
                      field("host", &R::host),
                      field("nodes", &R::nodes),
                      field("ip", &R::ip),
                      field("reason", &R::reason),
                      field("candidates", &R::candidates),
                      field("alive", &R::alive),
                      field("cap", &R::cap),
                      field("autoCap", &R::auto_cap));
    }
};

// The file name and total size of a task became known.
struct TaskMetaProbed {
    std::string task_id;
    std::string file_name;
    std::int64_t total_bytes = 0;

    bool operator==(const TaskMetaProbed&) const = default;

    static constexpr auto json_record() {
        using R = TaskMetaProbed;
        return record("variant WsServerMsg::TaskMetaProbed",
                      field("taskId", &R::task_id),
                      field("fileName", &R::file_name),
                      field("totalBytes", &R::total_bytes));
    }
};

}  // namespace quorvale::protocol::ws_server_msg
