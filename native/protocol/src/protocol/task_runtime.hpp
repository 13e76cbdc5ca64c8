// task_runtime.hpp: the daemon's live sample of one task, and the engine's segment and CDN node records.
// Every member of a sample is written, an absent count as null, so a written sample reads back equal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"
#include "protocol/task.hpp"

namespace quorvale::protocol {

struct TaskSegmentDto {
    std::int32_t index = 0;
    std::int64_t start_byte = 0;
    std::int64_t end_byte = 0;
    std::int64_t downloaded_bytes = 0;
    std::optional<bool> active;

    bool operator==(const TaskSegmentDto&) const = default;
    QUORVALE_JSON_CODEC(TaskSegmentDto);
    // The member "segments" of a sample.
    static void write_json_list_field(std::string& out, const std::vector<TaskSegmentDto>& list) {
        write_json_list_field(out, "segments", list);
    }

    static constexpr auto json_record() {
        using R = TaskSegmentDto;
        return record("TaskSegmentDto",
                      field("index", &R::index),
                      field("startByte", &R::start_byte),
                      field("endByte", &R::end_byte),
                      field("downloadedBytes", &R::downloaded_bytes),
                      field("active", &R::active, null_if_absent));
    }
};

struct TaskRuntimeDto {
    std::string task_id;
    std::int64_t sampled_at_ms = 0;
    std::uint64_t sample_sequence = 0;
    std::optional<std::uint32_t> active_transfers;
    std::optional<std::uint32_t> connected_peers;
    std::optional<std::uint32_t> parallelism_limit;
    std::int64_t total_bytes = 0;
    std::vector<TaskSegmentDto> segments;
    std::optional<TaskSourceBytesDto> source_bytes;

    bool operator==(const TaskRuntimeDto&) const = default;
    QUORVALE_JSON_CODEC(TaskRuntimeDto);

    // The snapshot's samples by task id, in ascending byte order of the ids. The key is taken as
    // given and not compared with the sample's own task id.
    using Map = std::map<std::string, TaskRuntimeDto>;
    [[nodiscard]] static Result<Map, ReadError> map_from_value(const json::value& value);
    [[nodiscard]] static Result<Map, ReadError> map_from_content(const Content& content);

    static constexpr auto json_record() {
        using R = TaskRuntimeDto;
        return record("TaskRuntimeDto",
                      field("taskId", &R::task_id),
                      field("sampledAtMs", &R::sampled_at_ms),
                      field("sampleSequence", &R::sample_sequence, or_default),
                      // No default: a positional array must hold these, null for absent.
                      field("activeTransfers", &R::active_transfers, null_if_absent),
                      field("connectedPeers", &R::connected_peers, null_if_absent),
                      field("parallelismLimit", &R::parallelism_limit, null_if_absent),
                      field("totalBytes", &R::total_bytes),
                      field("segments", &R::segments),
                      field("sourceBytes", &R::source_bytes, or_default | null_if_absent));
    }
};

// One segment's progress in the engine message "segmentProgress".
struct SegmentDetailDto {
    std::int32_t index = 0;
    std::int64_t start_byte = 0;
    std::int64_t end_byte = 0;
    std::int64_t downloaded_bytes = 0;

    bool operator==(const SegmentDetailDto&) const = default;
    QUORVALE_JSON_CODEC(SegmentDetailDto);
    static void write_json_list_field(std::string& out, const std::vector<SegmentDetailDto>& list) {
        write_json_list_field(out, "segments", list);
    }

    static constexpr auto json_record() {
        using R = SegmentDetailDto;
        return record("SegmentDetailDto",
                      field("index", &R::index),
                      field("startByte", &R::start_byte),
                      field("endByte", &R::end_byte),
                      field("downloadedBytes", &R::downloaded_bytes));
    }
};

// One CDN node serving a task, in the engine message "taskCdnEvent".
struct CdnNodeDto {
    std::string ip;
    std::string origin;
    std::int64_t bytes = 0;
    std::int64_t ewma_bps = 0;
    std::int32_t active = 0;  // the engine's activity figure, a number and not a flag

    bool operator==(const CdnNodeDto&) const = default;
    QUORVALE_JSON_CODEC(CdnNodeDto);
    static void write_json_list_field(std::string& out, const std::vector<CdnNodeDto>& list) {
        write_json_list_field(out, "nodes", list);
    }

    static constexpr auto json_record() {
        using R = CdnNodeDto;
        return record("CdnNodeDto",
                      field("ip", &R::ip),
                      field("origin", &R::origin),
                      field("bytes", &R::bytes),
                      field("ewmaBps", &R::ewma_bps),
                      field("active", &R::active));
    }
};

}  // namespace quorvale::protocol
