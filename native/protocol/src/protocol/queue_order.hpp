// queue_order.hpp: the daemon's queue order: table rows (task, order key) and task positions.
// Smaller keys come first; a position list from the daemon is kept exactly as it was received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// One row of the daemon's queue table.
struct QueueOrderEntryDto {
    std::string task_id;
    std::int64_t order = 0;

    bool operator==(const QueueOrderEntryDto&) const = default;
    QUORVALE_JSON_CODEC(QueueOrderEntryDto);
    // The member "added" of the engine message "queueOrderChanged".
    static void write_json_list_field(std::string& out, const std::vector<QueueOrderEntryDto>& list) {
        write_json_list_field(out, "added", list);
    }

    static constexpr auto json_record() {
        using R = QueueOrderEntryDto;
        return record("QueueOrderEntryDto", field("taskId", &R::task_id), field("order", &R::order));
    }
};

// A task's place in the queue order, counted from 1, and its order key.
struct QueuePositionDto {
    std::string task_id;
    std::int32_t position = 0;
    std::int64_t order = 0;

    bool operator==(const QueuePositionDto&) const = default;
    QUORVALE_JSON_CODEC(QueuePositionDto);

    static constexpr auto json_record() {
        using R = QueuePositionDto;
        return record("QueuePositionDto",
                      field("taskId", &R::task_id),
                      field("position", &R::position),
                      field("order", &R::order, or_default));
    }

    // Brings a mirrored position list up to date with one "queueOrderChanged": drops the removed
    // tasks and every task that `added` places anew, merges the added rows in by order key (the
    // last row for a task counts; an entry with an equal key stays ahead of the row), then
    // renumbers every entry 1, 2, 3, ... (never above the largest i32). Cannot fail.
    static void apply_order_change(std::vector<QueuePositionDto>& positions, const std::vector<std::string>& removed,
                                   const std::vector<QueueOrderEntryDto>& added);
};

}  // namespace quorvale::protocol
