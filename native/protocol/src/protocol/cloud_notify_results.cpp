// cloud_notify_results.cpp: the cloud's notification answers and the storing of a delivery page.
// The readers and writers come from the member tables.
#include "protocol/cloud_notify_results.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CloudNotifyCatalog)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyDeliveriesPage)
QUORVALE_JSON_CODEC_IMPL(NotifyReportResult)
QUORVALE_JSON_CODEC_IMPL(NotifyReportResponse)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyEmailCodeResult)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyTestResult)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyTelegramBindDto)
QUORVALE_JSON_CODEC_IMPL(CloudNotifyTelegramBindStatusDto)

json::value CloudNotifyDeliveriesPage::to_rpc_result() const { return to_value(); }

namespace cloud_notify {

namespace {

// Byte-wise: std::string_view compares as unsigned char, so a prefix counts as smaller.
bool newer(const CloudNotifyDeliveryDto& a, const CloudNotifyDeliveryDto& b) {
    const int by_time = std::string_view(a.created_at).compare(b.created_at);
    if (by_time != 0) return by_time > 0;
    return std::string_view(a.id).compare(b.id) > 0;
}

}  // namespace

void sort_deliveries(CloudNotifyStateDto& state, CloudNotifyDeliveriesPage page) {
    auto& items = page.items;
    std::stable_sort(items.begin(), items.end(), newer);
    if (items.size() > kRecentDeliveriesLimit) items.resize(kRecentDeliveriesLimit);
    state.recent_deliveries = std::move(items);
    state.recent_next_cursor = std::move(page.next_cursor);
}

}  // namespace cloud_notify

}  // namespace quorvale::protocol
