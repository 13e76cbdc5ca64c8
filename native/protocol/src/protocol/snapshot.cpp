// snapshot.cpp: the snapshot a service hands a new peer, and the frame of every later event.
// All routines come from the member tables and union descriptors.
#include "protocol/snapshot.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(ServiceEvent)
QUORVALE_JSON_CODEC_IMPL(EventFrame)
QUORVALE_JSON_CODEC_IMPL(SnapshotBody)
QUORVALE_JSON_CODEC_IMPL(Snapshot)

}  // namespace quorvale::protocol
