// link_records.cpp: the linked device, pairing request and found device records.
// All routines come from the member tables.
#include "protocol/link_records.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(LinkDeviceInfo)
QUORVALE_JSON_CODEC_IMPL(LinkPairingRequestDto)
QUORVALE_JSON_CODEC_IMPL(LinkDiscoveredPeer)

}  // namespace quorvale::protocol
