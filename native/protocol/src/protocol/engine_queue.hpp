// engine_queue.hpp: the engine's queue messages and its three selection requests, and "pong".
// Every member is required and always written; no member is checked against another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/queue.hpp"
#include "protocol/queue_order.hpp"
#include "protocol/record.hpp"
#include "protocol/selection.hpp"

namespace quorvale::protocol {

// Whether a task's file is missing; travels only in the list "updates" of "fileMissingChanged".
struct FileMissingUpdateDto {
    std::string task_id;
    bool missing = false;

    bool operator==(const FileMissingUpdateDto&) const = default;
    QUORVALE_JSON_CODEC(FileMissingUpdateDto);

    static constexpr auto json_record() {
        using R = FileMissingUpdateDto;
        return record("FileMissingUpdateDto", field("taskId", &R::task_id), field("missing", &R::missing));
    }
};

}  // namespace quorvale::protocol

// Variants of WsServerMsg (see engine_transfer.hpp for why they stand outside it).
namespace quorvale::protocol::ws_server_msg {

// The engine's whole current queue list.
struct QueuesChanged {
    std::vector<QueueDto> queues;

    bool operator==(const QueuesChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::QueuesChanged", field("queues", &QueuesChanged::queues));
    }
};

struct TaskQueueChanged {
    std::string task_id;
    std::string queue_id;

    bool operator==(const TaskQueueChanged&) const = default;

    static constexpr auto json_record() {
        using R = TaskQueueChanged;
        return record("variant WsServerMsg::TaskQueueChanged", field("taskId", &R::task_id),
                      field("queueId", &R::queue_id));
    }
};

// `route` is an opaque text of the engine.
struct TaskRouteChanged {
    std::string task_id;
    std::string route;

    bool operator==(const TaskRouteChanged&) const = default;

    static constexpr auto json_record() {
        using R = TaskRouteChanged;
        return record("variant WsServerMsg::TaskRouteChanged", field("taskId", &R::task_id), field("route", &R::route));
    }
};

// The whole current list of queue positions; the daemon client also builds one after a reload.
struct QueuePositionsChanged {
    std::vector<QueuePositionDto> positions;

    bool operator==(const QueuePositionsChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::QueuePositionsChanged",
                      field("positions", &QueuePositionsChanged::positions));
    }
};

struct QueueOrderChanged {
    std::vector<std::string> removed;        // task ids whose entries leave the order
    std::vector<QueueOrderEntryDto> added;   // entries that enter it

    bool operator==(const QueueOrderChanged&) const = default;

    static constexpr auto json_record() {
        using R = QueueOrderChanged;
        return record("variant WsServerMsg::QueueOrderChanged", field("removed", &R::removed),
                      field("added", &R::added));
    }
};

struct FileMissingChanged {
    std::vector<FileMissingUpdateDto> updates;

    bool operator==(const FileMissingChanged&) const = default;

    static constexpr auto json_record() {
        return record("variant WsServerMsg::FileMissingChanged", field("updates", &FileMissingChanged::updates));
    }
};

struct PriorityTaskChanged {
    std::string priority_task_id;  // empty: no task has priority
    std::int32_t auto_paused_count = 0;

    bool operator==(const PriorityTaskChanged&) const = default;

    static constexpr auto json_record() {
        using R = PriorityTaskChanged;
        return record("variant WsServerMsg::PriorityTaskChanged", field("priorityTaskId", &R::priority_task_id),
                      field("autoPausedCount", &R::auto_paused_count));
    }
};

struct HlsSelectionRequest {
    std::string task_id;
    std::vector<HlsQualityOptionDto> options;

    bool operator==(const HlsSelectionRequest&) const = default;

    static constexpr auto json_record() {
        using R = HlsSelectionRequest;
        return record("variant WsServerMsg::HlsSelectionRequest", field("taskId", &R::task_id),
                      field("options", &R::options));
    }
};

struct BtSelectionRequest {
    std::string task_id;
    std::vector<BtFileDto> files;

    bool operator==(const BtSelectionRequest&) const = default;

    static constexpr auto json_record() {
        using R = BtSelectionRequest;
        return record("variant WsServerMsg::BtSelectionRequest", field("taskId", &R::task_id),
                      field("files", &R::files));
    }
};

// `default_index` is the engine's proposal and may lie outside `options`.
struct ResolveVariantRequest {
    std::string task_id;
    std::int32_t default_index = 0;
    std::vector<ResolveVariantOptionDto> options;

    bool operator==(const ResolveVariantRequest&) const = default;

    static constexpr auto json_record() {
        using R = ResolveVariantRequest;
        return record("variant WsServerMsg::ResolveVariantRequest", field("taskId", &R::task_id),
                      field("defaultIndex", &R::default_index), field("options", &R::options));
    }
};

// The engine's answer to a ping.
struct Pong {
    static constexpr bool json_unit = true;
    bool operator==(const Pong&) const = default;
};

}  // namespace quorvale::protocol::ws_server_msg
