// runtime_stats.hpp: the daemon's summary of its own state (task counts, rates, disk space).
// Every member is written, free disk space as null when the daemon did not measure it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

struct DaemonRuntimeStatsDto {
    std::uint32_t active_tasks = 0;
    std::uint32_t pending_tasks = 0;
    std::int64_t total_download_bps = 0;
    std::int64_t total_upload_bps = 0;
    std::optional<std::uint64_t> disk_free_bytes;
    std::string save_dir;
    std::uint32_t retry_pending_tasks = 0;

    bool operator==(const DaemonRuntimeStatsDto&) const = default;
    QUORVALE_JSON_CODEC(DaemonRuntimeStatsDto);

    static constexpr auto json_record() {
        using R = DaemonRuntimeStatsDto;
        return record("DaemonRuntimeStatsDto",
                      field("activeTasks", &R::active_tasks),
                      field("pendingTasks", &R::pending_tasks),
                      field("totalDownloadBps", &R::total_download_bps),
                      field("totalUploadBps", &R::total_upload_bps),
                      // No default: a positional array must hold it, null for absent.
                      field("diskFreeBytes", &R::disk_free_bytes, null_if_absent),
                      field("saveDir", &R::save_dir),
                      field("retryPendingTasks", &R::retry_pending_tasks, or_default));
    }
};

}  // namespace quorvale::protocol
