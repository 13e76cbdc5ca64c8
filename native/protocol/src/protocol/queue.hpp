// queue.hpp: one download queue of the daemon, with its limits, task defaults and schedule.
// Queues travel only as the daemon's whole list; the agent carries them and never edits one.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct QueueDto {
    std::string queue_id;
    std::string name;
    std::int64_t speed_limit_kbps = 0;
    std::int64_t upload_limit_kbps = 0;
    std::int32_t max_concurrent = 0;
    std::string default_save_dir;
    std::int32_t position = 0;
    std::int32_t default_segments = 0;
    std::string default_user_agent;
    bool is_running = true;
    bool schedule_enabled = false;
    std::string schedule_start;
    std::string schedule_stop;
    std::int32_t schedule_days = 127;  // one bit per day; 127 is every day

    bool operator==(const QueueDto&) const = default;
    QUORVALE_JSON_CODEC(QueueDto);

    static constexpr auto json_record() {
        using R = QueueDto;
        return record("QueueDto",
                      field("queueId", &R::queue_id),
                      field("name", &R::name),
                      field("speedLimitKbps", &R::speed_limit_kbps),
                      field("uploadLimitKbps", &R::upload_limit_kbps, or_default),
                      field("maxConcurrent", &R::max_concurrent),
                      field("defaultSaveDir", &R::default_save_dir),
                      field("position", &R::position),
                      field("defaultSegments", &R::default_segments),
                      field("defaultUserAgent", &R::default_user_agent),
                      field("isRunning", &R::is_running, or_default),
                      field("scheduleEnabled", &R::schedule_enabled, or_default),
                      field("scheduleStart", &R::schedule_start, or_default),
                      field("scheduleStop", &R::schedule_stop, or_default),
                      field("scheduleDays", &R::schedule_days, or_default));
    }
};

}  // namespace quorvale::protocol
