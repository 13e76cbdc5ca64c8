// task.hpp: the daemon's task record, carried unchanged between the daemon and the agent's clients.
// A member holding its default is not written, so a written record reads back equal.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// Bytes a task fetched by each route.
struct TaskSourceBytesDto {
    // The three counts carry no omit_default, so each is written even at zero. A value with
    // cdn_bytes = 5 alone goes out as cdnBytes 5, proxyBytes 0 and nicBytes 0.
    std::int64_t cdn_bytes = 0;
    std::int64_t proxy_bytes = 0;
    std::int64_t nic_bytes = 0;

    // TaskDto's own defaulted comparison relies on this one; without it that operator would be
    // deleted, since source_bytes could not be compared.
    bool operator==(const TaskSourceBytesDto&) const = default;
    // Declares the JSON routines, whose bodies come from the matching QUORVALE_JSON_CODEC_IMPL
    // line in task.cpp. A new record needs both lines as well as a json_record table.
    QUORVALE_JSON_CODEC(TaskSourceBytesDto);

    static constexpr auto json_record() {
        using R = TaskSourceBytesDto;
        // With or_default, a count missing from the input reads as zero, not as an error.
        return record("TaskSourceBytesDto",
                      field("cdnBytes", &R::cdn_bytes, or_default),
                      field("proxyBytes", &R::proxy_bytes, or_default),
                      field("nicBytes", &R::nic_bytes, or_default));
    }
};

// Values of TaskDto::status that parts of the agent act on; the daemon may send others.
namespace task_status {
// These numbers travel in the JSON as they stand, so changing one changes what both ends
// understand. Zero is also the status of a freshly made TaskDto.
inline constexpr std::int32_t kPending = 0;
inline constexpr std::int32_t kDownloading = 1;
inline constexpr std::int32_t kPaused = 2;
inline constexpr std::int32_t kCompleted = 3;
inline constexpr std::int32_t kError = 4;
inline constexpr std::int32_t kPreparing = 5;
}  // namespace task_status

// A seeding limit that is not set on the task; never written.
inline constexpr std::int64_t kSeedLimitUnset = -2;

// The member initializers are part of the wire format: for members marked kOptional in the table
// below, the initial value is what a missing member means. Changing one changes how shorter
// records are read and which values are left out.
struct TaskDto {
    std::string task_id;
    std::string url;
    std::string file_name;
    std::string save_dir;
    // A plain integer and not an enum, so a status outside task_status, say 9, is held and written
    // back unchanged.
    std::int32_t status = task_status::kPending;
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;
    std::string error_message;
    std::string created_at;
    std::string proxy_url;
    std::string queue_id;
    std::string checksum;
    bool ignore_tls_errors = false;
    bool file_missing = false;
    std::string completed_at;
    std::string referrer;
    std::string group_id;
    std::string rss_source_id;
    std::string origin_url;
    std::string auto_route;
    // Left out as a whole when all three counts are zero; one nonzero count brings back the entire
    // object.
    TaskSourceBytesDto source_bytes;
    std::int32_t queue_order = 0;
    std::int64_t uploaded_bytes = 0;
    std::int64_t uploaded_at_completion = 0;
    std::int32_t seeding_status = 0;
    std::string seeding_message;
    std::int64_t seeding_time_secs = 0;
    // Zero differs from unset here: 0 is written and reads back as 0, while -2 is omitted and
    // comes back as -2 through the default.
    std::int64_t seed_ratio_limit_milli = kSeedLimitUnset;
    std::int64_t seed_post_ratio_limit_milli = kSeedLimitUnset;
    std::int64_t seed_time_limit_minutes = kSeedLimitUnset;
    std::int64_t seed_inactive_time_limit_minutes = kSeedLimitUnset;
    // Unlike the four limits above, this one starts at 0, so it is a zero that goes unwritten.
    std::int64_t seed_upload_limit_bps = 0;

    bool operator==(const TaskDto&) const = default;
    QUORVALE_JSON_CODEC(TaskDto);

    static constexpr auto json_record() {
        using R = TaskDto;
        // The two rules belong together: omit_default drops a member that holds its default, and
        // or_default restores that value on reading. With omit_default alone, a record could fail
        // to read back after being written.
        constexpr Rule kOptional = or_default | omit_default;
        // Entries without kOptional, such as taskId, status and totalBytes, must be present when
        // read and are written even when empty or zero. A member added to the struct but not
        // listed here would still count in operator==, yet be lost in JSON.
        return record("TaskDto",
                      field("taskId", &R::task_id),
                      field("url", &R::url),
                      field("fileName", &R::file_name),
                      field("saveDir", &R::save_dir),
                      field("status", &R::status),
                      field("downloadedBytes", &R::downloaded_bytes),
                      field("totalBytes", &R::total_bytes),
                      field("errorMessage", &R::error_message, kOptional),
                      field("createdAt", &R::created_at),
                      field("proxyUrl", &R::proxy_url, kOptional),
                      field("queueId", &R::queue_id, kOptional),
                      field("checksum", &R::checksum, kOptional),
                      field("ignoreTlsErrors", &R::ignore_tls_errors, kOptional),
                      field("fileMissing", &R::file_missing, kOptional),
                      field("completedAt", &R::completed_at, kOptional),
                      field("referrer", &R::referrer, kOptional),
                      field("groupId", &R::group_id, kOptional),
                      field("rssSourceId", &R::rss_source_id, kOptional),
                      field("originUrl", &R::origin_url, kOptional),
                      field("autoRoute", &R::auto_route, kOptional),
                      field("sourceBytes", &R::source_bytes, kOptional),
                      field("queueOrder", &R::queue_order, kOptional),
                      field("uploadedBytes", &R::uploaded_bytes, kOptional),
                      field("uploadedAtCompletion", &R::uploaded_at_completion, kOptional),
                      field("seedingStatus", &R::seeding_status, kOptional),
                      field("seedingMessage", &R::seeding_message, kOptional),
                      field("seedingTimeSecs", &R::seeding_time_secs, kOptional),
                      field("seedRatioLimitMilli", &R::seed_ratio_limit_milli, kOptional),
                      field("seedPostRatioLimitMilli", &R::seed_post_ratio_limit_milli, kOptional),
                      field("seedTimeLimitMinutes", &R::seed_time_limit_minutes, kOptional),
                      field("seedInactiveTimeLimitMinutes", &R::seed_inactive_time_limit_minutes, kOptional),
                      field("seedUploadLimitBps", &R::seed_upload_limit_bps, kOptional));
    }
};

}  // namespace quorvale::protocol
