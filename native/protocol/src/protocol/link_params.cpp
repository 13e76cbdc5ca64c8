// link_params.cpp: the params records of the device-link gateway methods.
// All routines come from the member tables.
#include "protocol/link_params.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(LinkDiscoveryParams)
QUORVALE_JSON_CODEC_IMPL(LinkAddressParams)
QUORVALE_JSON_CODEC_IMPL(LinkPairBeginParams)
QUORVALE_JSON_CODEC_IMPL(LinkPairFinishParams)
QUORVALE_JSON_CODEC_IMPL(LinkApproveParams)
QUORVALE_JSON_CODEC_IMPL(LinkDeviceParams)
QUORVALE_JSON_CODEC_IMPL(LinkRenameParams)
QUORVALE_JSON_CODEC_IMPL(LinkDispatchParams)
QUORVALE_JSON_CODEC_IMPL(LinkStopPairingParams)

}  // namespace quorvale::protocol
