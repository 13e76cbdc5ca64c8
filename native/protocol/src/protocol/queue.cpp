// queue.cpp: one download queue of the daemon.
// All routines come from the record's member table.
#include "protocol/queue.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(QueueDto)

}  // namespace quorvale::protocol
