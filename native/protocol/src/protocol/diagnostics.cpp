// diagnostics.cpp: the daemon's answers to the doctor's probes and the further directories it is asked about.
// All routines come from the member tables.
#include "protocol/diagnostics.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(StorageProbeDto)
QUORVALE_JSON_CODEC_IMPL(ComponentProbeDto)
QUORVALE_JSON_CODEC_IMPL(DiagnosticsProbeResult)
QUORVALE_JSON_CODEC_IMPL(ExtraDirDto)

std::string_view wire_name(DirectoryRole role) { return enum_name(role); }
std::string_view wire_name(StorageProblem problem) { return enum_name(problem); }

}  // namespace quorvale::protocol
