// update_status.cpp: the self-update status record and its release notes.
// All routines come from the member tables.
#include "protocol/update_status.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(ReleaseNoteDto)
QUORVALE_JSON_CODEC_IMPL(UpdateStatusDto)
QUORVALE_JSON_CODEC_IMPL(UpdateCheckParams)

std::string_view wire_name(UpdatePhase phase) { return enum_name(phase); }
std::string_view wire_name(InstallKind kind) { return enum_name(kind); }
std::string_view wire_name(ManualUpdateReason reason) { return enum_name(reason); }
std::string_view wire_name(UpdateFailureKind kind) { return enum_name(kind); }

}  // namespace quorvale::protocol
