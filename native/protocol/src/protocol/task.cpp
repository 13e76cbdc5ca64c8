// task.cpp: the daemon's task record, carried unchanged between the daemon and the agent's clients.
// All routines come from the record's member table.
#include "protocol/task.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TaskSourceBytesDto)
QUORVALE_JSON_CODEC_IMPL(TaskDto)

}  // namespace quorvale::protocol
