// component_status.cpp: the daemon's status of the outside tools it manages (ffmpeg, ytdlp).
// All routines come from the member tables and the union descriptor.
#include "protocol/component_status.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(ComponentStatusDto)

}  // namespace quorvale::protocol
