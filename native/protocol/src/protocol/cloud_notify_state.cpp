// cloud_notify_state.cpp: the cloud-notification state and its nested records.
// All routines come from the member tables.
#include "protocol/cloud_notify_state.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Each record that declares QUORVALE_JSON_CODEC in the header has its counterpart here; a new
// record needs both lines.
QUORVALE_JSON_CODEC_IMPL(CloudNotifyKindDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyUsageDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyChannelDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyDeliveryDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyOverviewDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyStateDto)

void CloudNotifyStateDto::write_json_overview(std::string& out, const std::optional<CloudNotifyOverviewDto>& overview) {
    // The key is spelled a second time here and must stay equal to the one in json_record(), or
    // the piecewise writer and the whole-record writer would produce different objects.
    protocol::write_json_field(out, "overview", overview);
}

void CloudNotifyStateDto::write_json_recent_deliveries(std::string& out,
                                                       const std::vector<CloudNotifyDeliveryDto>& deliveries) {
    protocol::write_json_field(out, "recentDeliveries", deliveries);
}

}  // namespace quorvale::protocol
