// cloud_records.hpp: the signed-in cloud account and the devices registered to it.
// Writers always write every member (absent optional ones as null); unknown status names read as `unknown`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/platform_names.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// Every name other than the first three reads as `unknown`, so a status the cloud adds later
// never makes the account unreadable.
enum class CloudUserStatus { active, disabled, pending, unknown };

constexpr auto json_enum(CloudUserStatus) {
    return enumeration_with_fallback<CloudUserStatus>("CloudUserStatus", {"active", "disabled", "pending", "unknown"},
                                                      CloudUserStatus::unknown)
        .with_unit_or_empty_map();
}

std::string_view wire_name(CloudUserStatus status);

// The signed-in account. `id` keys the account's sync data; time members are the cloud's texts,
// never parsed. The positional form must reach `membershipOrdinal`.
struct CloudUser {
    std::string id;
    std::string email;
    std::string nickname;
    CloudUserStatus status = CloudUserStatus::active;
    std::string created_at;
    std::optional<std::string> last_login_at;
    std::optional<std::int64_t> origin_id;
    bool origin_id_changed = false;
    std::optional<std::int64_t> membership_ordinal;
    std::optional<bool> has_password;

    bool operator==(const CloudUser&) const = default;
    QUORVALE_JSON_CODEC(CloudUser);

    // The member table under a record name (the profile answer reads these members too).
    static constexpr auto members_as(std::string_view record_name) {
        using R = CloudUser;
        return record(record_name,
                      field("id", &R::id),
                      field("email", &R::email),
                      field("nickname", &R::nickname, or_default),
                      field("status", &R::status, or_default),
                      field("createdAt", &R::created_at, or_default),
                      field("lastLoginAt", &R::last_login_at, null_if_absent),
                      field("originId", &R::origin_id, or_default | null_if_absent),
                      field("originIdChanged", &R::origin_id_changed, or_default),
                      field("membershipOrdinal", &R::membership_ordinal, null_if_absent),
                      field("hasPassword", &R::has_password, or_default | null_if_absent));
    }

    static constexpr auto json_record() { return members_as("CloudUser"); }
};

// One device of the account. `id` is the cloud's record id (the key of the device methods),
// `device_id` the identifier the installation itself sends. The positional form must reach
// `appVersion`.
struct CloudDevice {
    std::string id;
    std::string device_id;
    std::string name;
    std::optional<std::string> platform;
    std::string created_at;
    std::string last_seen_at;
    std::optional<std::string> last_ip;
    std::optional<std::string> app_version;
    bool is_online = false;
    bool is_current = false;  // the record describes the device that asked
    std::optional<std::string> default_save_dir;
    std::optional<PathStyle> path_style;

    bool operator==(const CloudDevice&) const = default;
    QUORVALE_JSON_CODEC(CloudDevice);

    static constexpr auto json_record() {
        using R = CloudDevice;
        return record("CloudDevice",
                      field("id", &R::id),
                      field("deviceId", &R::device_id),
                      field("name", &R::name, or_default),
                      field("platform", &R::platform, null_if_absent),
                      field("createdAt", &R::created_at, or_default),
                      field("lastSeenAt", &R::last_seen_at, or_default),
                      field("lastIp", &R::last_ip, null_if_absent),
                      field("appVersion", &R::app_version, null_if_absent),
                      field("isOnline", &R::is_online, or_default),
                      field("isCurrent", &R::is_current, or_default),
                      field("defaultSaveDir", &R::default_save_dir, or_default | null_if_absent),
                      field("pathStyle", &R::path_style, or_default | null_if_absent));
    }
};

}  // namespace quorvale::protocol
