// daemon_snapshot.cpp: the daemon's whole observable state.
// All routines come from the member table; each member is read by its own record's rules.
#include "protocol/daemon_snapshot.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(DaemonSnapshot)

}  // namespace quorvale::protocol
