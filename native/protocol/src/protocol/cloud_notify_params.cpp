// cloud_notify_params.cpp: the params records of the cloud-notification gateway methods.
// All routines come from the member tables.
#include "protocol/cloud_notify_params.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CloudNotifyReportingParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyPrivacyParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyChannelCreateParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyChannelUpdateParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyChannelIdParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyEmailCodeParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyEmailVerifyParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyTelegramBindStatusParams)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyDeliveriesParams)

}  // namespace quorvale::protocol
