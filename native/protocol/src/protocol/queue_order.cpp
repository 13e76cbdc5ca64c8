// queue_order.cpp: one row of the daemon's queue table, a task and its order key.
// All routines come from the record's member table.
#include "protocol/queue_order.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(QueueOrderEntryDto)

}  // namespace quorvale::protocol
