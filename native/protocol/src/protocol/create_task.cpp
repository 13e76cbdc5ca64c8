// create_task.cpp: the request that creates one download task, and its HTTP request body.
// All routines come from the member table and the union descriptor.
#include "protocol/create_task.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(RequestBody)
QUORVALE_JSON_CODEC_IMPL(CreateTaskRequest)

}  // namespace quorvale::protocol
