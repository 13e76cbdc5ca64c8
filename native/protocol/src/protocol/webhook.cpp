// webhook.cpp: one entry of the daemon's webhook delivery log.
// All routines come from the member table.
#include "protocol/webhook.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(WebhookDeliveryDto)

}  // namespace quorvale::protocol
