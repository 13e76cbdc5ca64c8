// queue_order.hpp: one row of the daemon's queue table, a task and its order key.
// Rows travel as lists (table pages, queue order changes); smaller keys come first.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct QueueOrderEntryDto {
    std::string task_id;
    std::int64_t order = 0;

    bool operator==(const QueueOrderEntryDto&) const = default;
    QUORVALE_JSON_CODEC(QueueOrderEntryDto);

    static constexpr auto json_record() {
        using R = QueueOrderEntryDto;
        return record("QueueOrderEntryDto", field("taskId", &R::task_id), field("order", &R::order));
    }
};

}  // namespace quorvale::protocol
