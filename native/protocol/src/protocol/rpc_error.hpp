// rpc_error.hpp: the error of every JSON-RPC link: the standard code and message with structured data.
// Programs act on RpcErrorData; an unknown ErrorReason reads as `unknown` instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// The JSON-RPC code of every error of the system's own domain; these carry data.
inline constexpr std::int32_t kDomainErrorCode = -32000;
inline constexpr std::int32_t kMethodNotFoundCode = -32601;
inline constexpr std::int32_t kInvalidRequestCode = -32600;
inline constexpr std::int32_t kParseErrorCode = -32700;

enum class RpcErrorCode {
    protocol_incompatible,
    unauthorized,
    invalid_argument,
    not_found,
    conflict,
    unavailable,
    timeout,
    cancelled,
    unsupported,
    internal,
};

constexpr auto json_enum(RpcErrorCode) {
    return enumeration<RpcErrorCode>("RpcErrorCode",
                                     {"protocolIncompatible", "unauthorized", "invalidArgument", "notFound",
                                      "conflict", "unavailable", "timeout", "cancelled", "unsupported", "internal"});
}

enum class ErrorReason {
    // plugins and the plugin market
    market_unreachable,
    market_index_invalid,
    market_index_rollback,
    plugin_not_in_market,
    plugin_yanked,
    plugin_download_failed,
    plugin_package_too_large,
    plugin_package_invalid,
    market_version_changed,
    // cloud account and devices
    invalid_credentials,
    invalid_verification_code,
    wrong_password,
    rate_limited,
    email_taken,
    origin_id_taken,
    origin_id_change_not_allowed,
    origin_id_already_changed,
    account_disabled,
    registration_closed,
    registration_incomplete,
    mail_not_configured,
    device_limit,
    online_device_limit,
    device_untrusted,
    session_expired,
    password_changed,
    cloud_unreachable,
    // remote tasks
    target_device_offline,
    task_state_conflict,
    task_device_mismatch,
    save_dir_unavailable,
    // device pairing and the device link
    pairing_code_invalid,
    pairing_session_expired,
    pairing_timeout,
    pairing_peer_unreachable,
    pairing_not_quorvale,
    pairing_throttled,
    pairing_rejected,
    pairing_signature_invalid,
    pairing_self,
    pairing_version_mismatch,
    peer_not_paired,
    peer_offline,
    peer_outdated,
    peer_clock_skew,
    link_unavailable,
    // privileged repair
    elevation_cancelled,
    elevation_unavailable,
    running_elevated,
    repair_incomplete,
    repair_not_applicable,
    // the gateway listener
    gateway_port_in_use,
    gateway_restart_failed,
    // notifications and sounds
    notify_channel_limit,
    notify_disabled,
    notify_target_invalid,
    sound_unplayable,
    // any reason this build does not know, written back as "unknown"
    unknown,
};

constexpr auto json_enum(ErrorReason) {
    return enumeration_with_fallback<ErrorReason>(
        "ErrorReason",
        {"marketUnreachable",     "marketIndexInvalid",     "marketIndexRollback",
         "pluginNotInMarket",     "pluginYanked",           "pluginDownloadFailed",
         "pluginPackageTooLarge", "pluginPackageInvalid",   "marketVersionChanged",
         "invalidCredentials",    "invalidVerificationCode", "wrongPassword",
         "rateLimited",           "emailTaken",             "originIdTaken",
         "originIdChangeNotAllowed", "originIdAlreadyChanged", "accountDisabled",
         "registrationClosed",    "registrationIncomplete", "mailNotConfigured",
         "deviceLimit",           "onlineDeviceLimit",      "deviceUntrusted",
         "sessionExpired",        "passwordChanged",        "cloudUnreachable",
         "targetDeviceOffline",   "taskStateConflict",      "taskDeviceMismatch",
         "saveDirUnavailable",    "pairingCodeInvalid",     "pairingSessionExpired",
         "pairingTimeout",        "pairingPeerUnreachable", "pairingNotQuorvale",
         "pairingThrottled",      "pairingRejected",        "pairingSignatureInvalid",
         "pairingSelf",           "pairingVersionMismatch", "peerNotPaired",
         "peerOffline",           "peerOutdated",           "peerClockSkew",
         "linkUnavailable",       "elevationCancelled",     "elevationUnavailable",
         "runningElevated",       "repairIncomplete",       "repairNotApplicable",
         "gatewayPortInUse",      "gatewayRestartFailed",   "notifyChannelLimit",
         "notifyDisabled",        "notifyTargetInvalid",    "soundUnplayable",
         "unknown"},
        ErrorReason::unknown)
        .with_unit_or_empty_map();
}

// Wire texts ("notFound") and debug names ("NotFound").
std::string_view wire_name(RpcErrorCode code);
std::string_view wire_name(ErrorReason reason);
std::string debug_name(RpcErrorCode code);
std::string debug_name(ErrorReason reason);
// The code a wire text names; nothing for any other text.
std::optional<RpcErrorCode> rpc_error_code_from_str(std::string_view text);
// The reason a wire text names; `unknown` for any other text. Never fails.
ErrorReason error_reason_from_str(std::string_view text);

struct RpcErrorData {
    RpcErrorCode code = RpcErrorCode::internal;
    bool retryable = false;
    std::optional<std::string> field;       // the input member that was refused
    std::optional<std::uint64_t> revision;  // the current revision after a stale write
    std::optional<ErrorReason> reason;

    bool operator==(const RpcErrorData&) const = default;
    QUORVALE_JSON_CODEC(RpcErrorData);

    static constexpr auto json_record() {
        // Qualified: the member `field` hides the declaration helper inside this struct.
        using R = RpcErrorData;
        return record("RpcErrorData",
                      protocol::field("code", &R::code),
                      protocol::field("retryable", &R::retryable),
                      protocol::field("field", &R::field),
                      protocol::field("revision", &R::revision),
                      protocol::field("reason", &R::reason, or_default));
    }

    // For log lines and messages:
    // RpcErrorData { code: Conflict, retryable: false, field: None, revision: Some(42), reason: None }
    std::string debug_text() const;
};

struct RpcErrorObject {
    std::int32_t code = kDomainErrorCode;
    std::string message;
    std::optional<RpcErrorData> data;

    bool operator==(const RpcErrorObject&) const = default;
    QUORVALE_JSON_CODEC(RpcErrorObject);

    static constexpr auto json_record() {
        using R = RpcErrorObject;
        return record("RpcErrorObject",
                      field("code", &R::code),
                      field("message", &R::message),
                      field("data", &R::data));
    }
};

}  // namespace quorvale::protocol
