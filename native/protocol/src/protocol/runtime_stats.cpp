// runtime_stats.cpp: the daemon's summary of its own state.
// All routines come from the record's member table.
#include "protocol/runtime_stats.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(DaemonRuntimeStatsDto)

}  // namespace quorvale::protocol
