// cloud_notify_results.hpp: the cloud's answers about notifications (catalog, delivery pages, report
// results, channel tests and bindings) and how a delivery page becomes the state's recent deliveries.
// Texts are the cloud's, passed on unchanged; absent optional members are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "protocol/cloud_notify_state.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// The catalog answer: the channel kinds the account may use. No `kinds` is an empty catalog.
struct CloudNotifyCatalog {
    std::vector<CloudNotifyKindDto> kinds;

    bool operator==(const CloudNotifyCatalog&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyCatalog);

    static constexpr auto json_record() {
        return record("Catalog", field("kinds", &CloudNotifyCatalog::kinds, or_default));
    }
};

// One page of the delivery history, in the order the cloud sent it; no cursor on the last page.
struct CloudNotifyDeliveriesPage {
    std::vector<CloudNotifyDeliveryDto> items;
    std::optional<std::string> next_cursor;

    bool operator==(const CloudNotifyDeliveriesPage&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyDeliveriesPage);

    // The answer of "agent.cloudNotify.deliveries": {items, nextCursor}.
    [[nodiscard]] boost::json::value to_rpc_result() const;

    static constexpr auto json_record() {
        using R = CloudNotifyDeliveriesPage;
        return record("CloudNotifyDeliveriesPage",
                      field("items", &R::items),
                      field("nextCursor", &R::next_cursor, or_default | null_if_absent));
    }
};

// The outcome of one reported task notice; the report task acts on `outcome`.
struct NotifyReportResult {
    std::string delivery_id;
    std::string outcome;

    bool operator==(const NotifyReportResult&) const = default;
    QUORVALE_JSON_CODEC(NotifyReportResult);

    static constexpr auto json_record() {
        using R = NotifyReportResult;
        // Read from the answer's text, yet an over-long array is worded as its reading rules give it.
        return record("NotifyReportResult", field("deliveryId", &R::delivery_id), field("outcome", &R::outcome))
            .with_long_arrays_as_values();
    }
};

// The cloud's answer to a batch of reported notices, with the usage counters when it sends them.
struct NotifyReportResponse {
    std::vector<NotifyReportResult> results;
    std::optional<CloudNotifyUsageDto> usage;

    bool operator==(const NotifyReportResponse&) const = default;
    QUORVALE_JSON_CODEC(NotifyReportResponse);

    static constexpr auto json_record() {
        using R = NotifyReportResponse;
        return record("NotifyReportResponse",
                      field("results", &R::results, or_default),
                      field("usage", &R::usage, or_default | null_if_absent))
            .with_long_arrays_as_values();
    }
};

// "agent.cloudNotify.sendEmailCode"
struct CloudNotifyEmailCodeResult {
    std::uint32_t resend_after_secs = 0;
    std::uint32_t expires_in_secs = 0;

    bool operator==(const CloudNotifyEmailCodeResult&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyEmailCodeResult);

    static constexpr auto json_record() {
        using R = CloudNotifyEmailCodeResult;
        return record("CloudNotifyEmailCodeResult",
                      field("resendAfterSecs", &R::resend_after_secs),
                      field("expiresInSecs", &R::expires_in_secs));
    }
};

// "agent.cloudNotify.testChannel"
struct CloudNotifyTestResult {
    bool success = false;
    std::optional<std::string> error;
    std::uint64_t latency_ms = 0;

    bool operator==(const CloudNotifyTestResult&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyTestResult);

    static constexpr auto json_record() {
        using R = CloudNotifyTestResult;
        return record("CloudNotifyTestResult",
                      field("success", &R::success),
                      field("error", &R::error, or_default | null_if_absent),
                      field("latencyMs", &R::latency_ms));
    }
};

// "agent.cloudNotify.telegramBindStart"
struct CloudNotifyTelegramBindDto {
    std::string code;
    std::string deep_link;
    std::string expires_at;

    bool operator==(const CloudNotifyTelegramBindDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyTelegramBindDto);

    static constexpr auto json_record() {
        using R = CloudNotifyTelegramBindDto;
        return record("CloudNotifyTelegramBindDto",
                      field("code", &R::code),
                      field("deepLink", &R::deep_link),
                      field("expiresAt", &R::expires_at));
    }
};

// "agent.cloudNotify.telegramBindStatus": the channel once the binding is done.
struct CloudNotifyTelegramBindStatusDto {
    std::string status;
    std::optional<CloudNotifyChannelDto> channel;

    bool operator==(const CloudNotifyTelegramBindStatusDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyTelegramBindStatusDto);

    static constexpr auto json_record() {
        using R = CloudNotifyTelegramBindStatusDto;
        return record("CloudNotifyTelegramBindStatusDto",
                      field("status", &R::status),
                      field("channel", &R::channel, or_default | null_if_absent));
    }
};

namespace cloud_notify {

// How many deliveries the state keeps.
inline constexpr std::size_t kRecentDeliveriesLimit = 50;

// Stores a fetched page as the state's recent deliveries: newest first (by `createdAt`, then `id`,
// both descending byte by byte; equal items keep their order), at most kRecentDeliveriesLimit, and
// the page's cursor as the cloud sent it even when items were cut. Nothing else of the state changes.
void sort_deliveries(CloudNotifyStateDto& state, CloudNotifyDeliveriesPage page);

}  // namespace cloud_notify

}  // namespace quorvale::protocol
