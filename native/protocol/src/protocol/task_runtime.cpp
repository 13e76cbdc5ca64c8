// task_runtime.cpp: the daemon's live sample of one task and the engine's progress records.
// All routines come from the member tables; the map readers read the snapshot's "taskRuntime".
#include "protocol/task_runtime.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TaskSegmentDto)
QUORVALE_JSON_CODEC_IMPL(TaskRuntimeDto)
QUORVALE_JSON_CODEC_IMPL(SegmentDetailDto)
QUORVALE_JSON_CODEC_IMPL(CdnNodeDto)

Result<TaskRuntimeDto::Map, ReadError> TaskRuntimeDto::map_from_value(const json::value& value) {
    return protocol::from_value<Map>(value);
}

Result<TaskRuntimeDto::Map, ReadError> TaskRuntimeDto::map_from_content(const Content& content) {
    return protocol::from_content<Map>(content);
}

}  // namespace quorvale::protocol
