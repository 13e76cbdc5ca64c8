// group.cpp: a task group of the daemon.
// All routines come from the record's member table.
#include "protocol/group.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(GroupDto)

}  // namespace quorvale::protocol
