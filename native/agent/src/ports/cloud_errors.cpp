// cloud_errors.cpp: the reason lookup of a cloud failure and the display texts of remote-task failures.
// The texts go to the log only.
#include "ports/cloud_errors.hpp"

#include "base/error.hpp"

namespace quorvale::agent::ports {

namespace {

using protocol::ErrorReason;

// Both members are set from constants, and the view points at a string literal, so the table can
// be constexpr and no row owns or frees its text.
struct CodeRow {
    std::string_view code;
    ErrorReason reason;
};

// The cloud's codes that name a reason; any other code falls through to the status.
constexpr CodeRow kCodeReasons[] = {
    {"invalid_credentials", ErrorReason::invalid_credentials},
    {"invalid_code", ErrorReason::invalid_verification_code},
    {"wrong_password", ErrorReason::wrong_password},
    {"rate_limited", ErrorReason::rate_limited},
    {"email_taken", ErrorReason::email_taken},
    {"origin_id_taken", ErrorReason::origin_id_taken},
    {"origin_id_change_not_allowed", ErrorReason::origin_id_change_not_allowed},
    {"origin_id_already_changed", ErrorReason::origin_id_already_changed},
    {"account_disabled", ErrorReason::account_disabled},
    {"registration_closed", ErrorReason::registration_closed},
    {"registration_incomplete", ErrorReason::registration_incomplete},
    {"mail_not_configured", ErrorReason::mail_not_configured},
    {"device_limit", ErrorReason::device_limit},
    {"online_device_limit", ErrorReason::online_device_limit},
    {"sync_device_untrusted", ErrorReason::device_untrusted},
    {"unauthorized", ErrorReason::session_expired},
    {"target_device_offline", ErrorReason::target_device_offline},
    {"task_state_conflict", ErrorReason::task_state_conflict},
    {"task_device_mismatch", ErrorReason::task_device_mismatch},
    {"notify_channel_limit", ErrorReason::notify_channel_limit},
    {"notify_disabled", ErrorReason::notify_disabled},
    {"notify_target_invalid", ErrorReason::notify_target_invalid},
    {"notify_kind_unavailable", ErrorReason::notify_target_invalid},
    {"notify_email_unverified", ErrorReason::notify_target_invalid},
};

}  // namespace

// Scans the table from the top and returns at the first equal row, so a code listed twice would
// take the earlier reason. Several codes may share one reason: "notify_target_invalid" and
// "notify_kind_unavailable" both give notify_target_invalid, so a reason can't be turned back into
// its code.
std::optional<protocol::ErrorReason> CloudError::reason_for_code(std::string_view code) {
    for (const auto& row : kCodeReasons) {
        if (row.code == code) return row.reason;
    }
    return std::nullopt;
}

// The order of the tests decides which reason wins, from the most specific knowledge to the least.
// A reply with code "wrong_password" and status 401 gives wrong_password; with the status tested
// first it would read as session_expired.
std::optional<protocol::ErrorReason> CloudError::rpc_reason() const {
    if (unreachable) return protocol::ErrorReason::cloud_unreachable;
    if (code_reason) return code_reason;
    // A code without a row doesn't end the lookup: an unlisted code with status 429 still gives
    // rate_limited.
    if (code) {
        if (auto reason = reason_for_code(*code)) return reason;
    }
    // An empty status compares unequal to any number, so a failure without an HTTP status passes
    // both tests and ends with no reason.
    if (status == 401) return protocol::ErrorReason::session_expired;
    if (status == 429) return protocol::ErrorReason::rate_limited;
    return std::nullopt;
}

// Builds the text from `kind` and the members that go with it; `reason` is not read here, so
// setting it leaves the text unchanged.
std::string RemoteTaskError::display() const {
    switch (kind) {
        // `cloud` is optional and nothing ties it to the kind, so a missing one falls back to
        // `text` instead of being dereferenced.
        case Kind::cloud: return cloud ? cloud->display() : text;
        case Kind::daemon:
            return fill_placeholders("daemon remote command failed: {}", {daemon ? daemon->debug_text() : text});
        case Kind::taken_offline: return "this device was taken offline by another device";
        case Kind::json: return text;
        case Kind::agent_state: return text;
        case Kind::invalid_action: return fill_placeholders("invalid remote action: {}", {text});
        case Kind::protocol: return fill_placeholders("remote task protocol error: {}", {text});
        case Kind::not_found: return fill_placeholders("remote task not found: {}", {text});
        case Kind::uncontrollable:
            return fill_placeholders("remote task {} is in a state this agent cannot control", {text});
        // The placeholders take the arguments in order: field "limit" and text "too large" give
        // "invalid limit: too large".
        case Kind::invalid_argument: return fill_placeholders("invalid {}: {}", {field, text});
    }
    // Each enumerator returns above, so only a value outside them gets here. With no default
    // label, compilers can warn when a new kind has no case.
    return text;
}

}  // namespace quorvale::agent::ports
