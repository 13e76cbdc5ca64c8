// cloud_notify_params.hpp: the params records of the cloud-notification gateway methods ("agent.cloudNotify.").
// Read them with read_params<T> (params_reader.hpp); a refusal logs "rejected RPC params".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/params_reader.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// "agent.cloudNotify.setReporting": report task notices to the cloud or not.
struct CloudNotifyReportingParams {
    // False is only the value of a freshly built record. The field below carries no or_default,
    // unlike `addresses` in CloudNotifyChannelCreateParams.
    bool enabled = false;

    bool operator==(const CloudNotifyReportingParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyReportingParams);

    static constexpr auto json_record() {
        // The quoted text is the key clients send and does not depend on the C++ name, so renaming
        // the member leaves the protocol as it is, while editing the text changes it.
        return record("CloudNotifyReportingParams", field("enabled", &CloudNotifyReportingParams::enabled));
    }
};

// "agent.cloudNotify.setPrivacy": what of a download goes into the reported notices.
struct CloudNotifyPrivacyParams {
    // Both switches travel together and neither carries or_default, so a caller that changes one
    // sends the current value of the other as well. A default-built record includes neither
    // detail.
    bool include_url = false;
    bool include_save_dir = false;

    bool operator==(const CloudNotifyPrivacyParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyPrivacyParams);

    static constexpr auto json_record() {
        using R = CloudNotifyPrivacyParams;
        return record("CloudNotifyPrivacyParams",
                      field("includeUrl", &R::include_url),
                      field("includeSaveDir", &R::include_save_dir));
    }
};

// "agent.cloudNotify.createChannel"
struct CloudNotifyChannelCreateParams {
    std::string kind;
    std::string name;
    std::vector<std::string> events;
    // Marked or_default: a request without "addresses" reads as an empty list, so the method
    // cannot tell it from a request that sends [].
    std::vector<std::string> addresses;

    // Lists compare element by element in order, so the events {"a", "b"} and {"b", "a"} make two
    // unequal records.
    bool operator==(const CloudNotifyChannelCreateParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyChannelCreateParams);

    static constexpr auto json_record() {
        using R = CloudNotifyChannelCreateParams;
        return record("CloudNotifyChannelCreateParams",
                      field("kind", &R::kind),
                      field("name", &R::name),
                      field("events", &R::events),
                      field("addresses", &R::addresses, or_default));
    }
};

// "agent.cloudNotify.updateChannel": the members given are the changes.
struct CloudNotifyChannelUpdateParams {
    // The one member without or_default, since it names the channel to change. A request with
    // nothing but an id still reads, and then holds no changes.
    std::string id;
    std::optional<std::string> name;
    // Three states: not given, false and true. Test has_value() before using it, because a plain
    // `if (enabled)` is also true for a given false.
    std::optional<bool> enabled;
    // The optional around the list keeps two requests apart: a left-out "events" is nullopt and
    // changes nothing, while [] is a present, empty list and so is itself a change. Checking only
    // for emptiness would mix them up. The same holds for `addresses`.
    std::optional<std::vector<std::string>> events;
    std::optional<std::vector<std::string>> addresses;

    bool operator==(const CloudNotifyChannelUpdateParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyChannelUpdateParams);

    static constexpr auto json_record() {
        using R = CloudNotifyChannelUpdateParams;
        return record("CloudNotifyChannelUpdateParams",
                      field("id", &R::id),
                      field("name", &R::name, or_default),
                      field("enabled", &R::enabled, or_default),
                      field("events", &R::events, or_default),
                      field("addresses", &R::addresses, or_default));
    }
};

// "agent.cloudNotify.deleteChannel" and "agent.cloudNotify.testChannel"
struct CloudNotifyChannelIdParams {
    // Two methods read this record, so a member added here for one of them becomes part of the
    // other's params too.
    std::string id;

    bool operator==(const CloudNotifyChannelIdParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyChannelIdParams);

    static constexpr auto json_record() {
        return record("CloudNotifyChannelIdParams", field("id", &CloudNotifyChannelIdParams::id));
    }
};

// "agent.cloudNotify.sendEmailCode"
struct CloudNotifyEmailCodeParams {
    std::string address;

    bool operator==(const CloudNotifyEmailCodeParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyEmailCodeParams);

    static constexpr auto json_record() {
        return record("CloudNotifyEmailCodeParams", field("address", &CloudNotifyEmailCodeParams::address));
    }
};

// "agent.cloudNotify.verifyEmail"
struct CloudNotifyEmailVerifyParams {
    // Sent again beside the code, because the record carries no other link to the sendEmailCode
    // request.
    std::string address;
    // Text rather than a number, so a code such as "0042" keeps its leading zeros.
    std::string code;

    bool operator==(const CloudNotifyEmailVerifyParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyEmailVerifyParams);

    static constexpr auto json_record() {
        using R = CloudNotifyEmailVerifyParams;
        return record("CloudNotifyEmailVerifyParams", field("address", &R::address), field("code", &R::code));
    }
};

// "agent.cloudNotify.telegramBindStatus": the code that "agent.cloudNotify.telegramBindStart" handed out.
struct CloudNotifyTelegramBindStatusParams {
    std::string code;

    bool operator==(const CloudNotifyTelegramBindStatusParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyTelegramBindStatusParams);

    static constexpr auto json_record() {
        return record("CloudNotifyTelegramBindStatusParams", field("code", &CloudNotifyTelegramBindStatusParams::code));
    }
};

// "agent.cloudNotify.deliveries": one page of past deliveries; the method fills in what is not given.
struct CloudNotifyDeliveriesParams {
    // Nullopt means no limit was given; 0 is a given value and stays 0 through value_or. The type
    // can hold 0 to 4294967295.
    std::optional<std::uint32_t> limit;
    std::optional<std::string> before;

    bool operator==(const CloudNotifyDeliveriesParams&) const = default;
    QUORVALE_JSON_CODEC(CloudNotifyDeliveriesParams);

    static constexpr auto json_record() {
        using R = CloudNotifyDeliveriesParams;
        // Both members are or_default, so an empty object is a complete request.
        return record("CloudNotifyDeliveriesParams",
                      field("limit", &R::limit, or_default),
                      field("before", &R::before, or_default));
    }
};

}  // namespace quorvale::protocol
