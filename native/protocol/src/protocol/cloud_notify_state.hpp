// cloud_notify_state.hpp: the cloud-notification state as the agent's clients see it: channels,
// usage, recent deliveries. Kinds, statuses and times are the cloud's free texts, carried unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"

namespace quorvale::protocol {

// A notification channel kind the account may use.
struct CloudNotifyKindDto {
    std::string kind;
    // A kind can be listed and still be unavailable, so finding it in the catalog is not enough to
    // offer it.
    bool available = false;

    bool operator==(const CloudNotifyKindDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyKindDto);

    static constexpr auto json_record() {
        using R = CloudNotifyKindDto;
        return record("CloudNotifyKindDto", field("kind", &R::kind), field("available", &R::available));
    }
};

// Counters and limits as the cloud reports them; nothing here checks one against the other. They
// are unsigned, so compare before subtracting: with daily_used 12 and daily_limit 10, limit minus
// used wraps to 4294967294 instead of giving -2.
struct CloudNotifyUsageDto {
    std::uint32_t daily_used = 0;
    std::uint32_t daily_limit = 0;
    std::uint32_t monthly_used = 0;
    std::uint32_t monthly_limit = 0;
    // Both reset times stay text. This record neither parses them nor sets the counters back when
    // they pass; new counts come with the next usage record.
    std::string daily_reset_at;
    std::string monthly_reset_at;

    bool operator==(const CloudNotifyUsageDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyUsageDto);

    static constexpr auto json_record() {
        using R = CloudNotifyUsageDto;
        return record("CloudNotifyUsageDto",
                      field("dailyUsed", &R::daily_used),
                      field("dailyLimit", &R::daily_limit),
                      field("monthlyUsed", &R::monthly_used),
                      field("monthlyLimit", &R::monthly_limit),
                      field("dailyResetAt", &R::daily_reset_at),
                      field("monthlyResetAt", &R::monthly_reset_at));
    }
};

// One configured channel. Apart from `addresses` and the two nullable members, no field has a
// fallback rule, so a new member that some senders may leave out needs or_default in
// json_record().
struct CloudNotifyChannelDto {
    std::string id;
    std::string kind;
    std::string name;
    bool enabled = false;
    std::vector<std::string> events;
    std::string target;
    // May be left out by the sender and then reads as an empty list, which is written back as a
    // list and not as null.
    std::vector<std::string> addresses;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<std::string> last_delivered_at;
    std::string created_at;

    bool operator==(const CloudNotifyChannelDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyChannelDto);

    static constexpr auto json_record() {
        using R = CloudNotifyChannelDto;
        // The two halves serve opposite directions: or_default accepts a missing key when reading,
        // and null_if_absent writes an explicit null for an empty optional, so readers of the
        // output find the key either way.
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("CloudNotifyChannelDto",
                      field("id", &R::id),
                      field("kind", &R::kind),
                      field("name", &R::name),
                      field("enabled", &R::enabled),
                      field("events", &R::events),
                      field("target", &R::target),
                      field("addresses", &R::addresses, or_default),
                      field("status", &R::status),
                      field("lastError", &R::last_error, kNullable),
                      field("lastDeliveredAt", &R::last_delivered_at, kNullable),
                      field("createdAt", &R::created_at));
    }
};

// One notice sent through one channel. It carries the channel's kind and name beside its id, so it
// can be shown without looking the channel up in the overview.
struct CloudNotifyDeliveryDto {
    std::string id;
    std::string event;
    std::string title;
    std::string channel_id;
    std::string channel_kind;
    std::string channel_name;
    std::string device_name;
    std::string status;
    // Counts attempts against max_attempts, but the record does not enforce that the first stays
    // within the second.
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 0;
    std::optional<std::string> error;
    // The first sort key for recent deliveries, compared as text and not as a time, so the order
    // is right only while the texts share one format. On a tie the id decides, also as text: "9"
    // counts as newer than "10".
    std::string created_at;
    std::optional<std::string> sent_at;

    bool operator==(const CloudNotifyDeliveryDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyDeliveryDto);

    static constexpr auto json_record() {
        using R = CloudNotifyDeliveryDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("CloudNotifyDeliveryDto",
                      field("id", &R::id),
                      field("event", &R::event),
                      field("title", &R::title),
                      field("channelId", &R::channel_id),
                      field("channelKind", &R::channel_kind),
                      field("channelName", &R::channel_name),
                      field("deviceName", &R::device_name),
                      field("status", &R::status),
                      field("attempts", &R::attempts),
                      field("maxAttempts", &R::max_attempts),
                      field("error", &R::error, kNullable),
                      field("createdAt", &R::created_at),
                      field("sentAt", &R::sent_at, kNullable));
    }
};

// The account-wide part of the state. It is replaced or missing as a whole, because
// CloudNotifyStateDto holds it as one optional.
struct CloudNotifyOverviewDto {
    bool enabled = false;
    CloudNotifyUsageDto usage;
    // Carried for the reader's use; the length of `channels` is not checked against it here.
    std::uint32_t max_channels = 0;
    std::vector<CloudNotifyChannelDto> channels;
    std::string account_email;

    bool operator==(const CloudNotifyOverviewDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyOverviewDto);

    static constexpr auto json_record() {
        using R = CloudNotifyOverviewDto;
        return record("CloudNotifyOverviewDto",
                      field("enabled", &R::enabled),
                      field("usage", &R::usage),
                      field("maxChannels", &R::max_channels),
                      field("channels", &R::channels),
                      field("accountEmail", &R::account_email));
    }
};

// Written with every member, absent optional ones as null. The three switches are the stored
// preferences; the rest is what the cloud last said.
struct CloudNotifyStateDto {
    bool reporting = false;
    bool include_url = false;
    bool include_save_dir = false;
    // Nullopt and an empty list differ: the first is written as null and means no catalog is held,
    // the second as [] and means a catalog without kinds.
    std::optional<std::vector<CloudNotifyKindDto>> catalog;
    std::optional<CloudNotifyOverviewDto> overview;
    bool loading = false;
    // Held beside the data, not in place of it, so an error can be present together with an
    // overview and deliveries.
    std::optional<ErrorReason> last_error_reason;
    // Optional, so that "no update time" is not confused with 0, which is itself a valid Unix
    // time.
    std::optional<std::int64_t> updated_at_unix_ms;
    // sort_deliveries replaces the whole list and does not merge, so deliveries from an earlier
    // page are gone after the call.
    std::vector<CloudNotifyDeliveryDto> recent_deliveries;
    // Belongs to the page as fetched, not to the stored list: for a page of 60 items, 50 are kept
    // and this is still the cursor that came with all 60.
    std::optional<std::string> recent_next_cursor;

    // Takes in every member, including updated_at_unix_ms, so two states with the same content but
    // different update times are unequal.
    bool operator==(const CloudNotifyStateDto&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyStateDto);

    // Pieces for a writer that writes the state's members one by one: `"overview":` and the
    // overview or null, and `"recentDeliveries":[...]`, each after a comma unless the object
    // being written has no member yet.
    static void write_json_overview(std::string& out, const std::optional<CloudNotifyOverviewDto>& overview);
    // An empty list is still written, as [], since the member is a plain vector and has no null
    // form.
    static void write_json_recent_deliveries(std::string& out, const std::vector<CloudNotifyDeliveryDto>& deliveries);

    static constexpr auto json_record() {
        using R = CloudNotifyStateDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        // The three switches carry no or_default, while `loading` and the lists and optionals from
        // the cloud do. A member added to the struct takes part in operator== at once, but is
        // neither read nor written until it is listed here.
        return record("CloudNotifyStateDto",
                      field("reporting", &R::reporting),
                      field("includeUrl", &R::include_url),
                      field("includeSaveDir", &R::include_save_dir),
                      field("catalog", &R::catalog, kNullable),
                      field("overview", &R::overview, kNullable),
                      field("loading", &R::loading, or_default),
                      field("lastErrorReason", &R::last_error_reason, kNullable),
                      field("updatedAtUnixMs", &R::updated_at_unix_ms, kNullable),
                      field("recentDeliveries", &R::recent_deliveries, or_default),
                      field("recentNextCursor", &R::recent_next_cursor, kNullable));
    }
};

}  // namespace quorvale::protocol
