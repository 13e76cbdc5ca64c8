// bridge_capture.cpp: the bridge's capture payloads; all routines come from the member tables.
#include "protocol/bridge_capture.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(BatchDownloadPayload)
QUORVALE_JSON_CODEC_IMPL(CaptureStatusPayload)

}  // namespace quorvale::protocol
