// rpc_error.cpp: the one place where failures of the layers below the gateway's handlers become
// the structured error data clients receive.
// Every conversion logs at most one event; none of them fails.
#include "ports/rpc_error.hpp"

#include <string>


namespace quorvale::agent::ports::rpc_error {

namespace {

using protocol::ErrorReason;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;

// Listener changes log under their own target, apart from the kLog target the other conversions
// use.
constexpr log::Logger kRestartLog("quorvale_agent::gateway::restart");

// Starting point of the replies built here. Reason and field stay at their defaults, so a caller
// that has either must set it afterwards.
RpcErrorData data(RpcErrorCode code, bool retryable = false) {
    RpcErrorData out;
    out.code = code;
    out.retryable = retryable;
    return out;
}

// One fixed answer for a cloud reason: from_cloud copies all three values into the reply.
struct ReasonRow {
    ErrorReason reason;
    RpcErrorCode code;
    bool retryable;
};

// The reasons that decide the answer by themselves, whatever the cloud's own retryable flag says.
constexpr ReasonRow kCloudReasons[] = {
    {ErrorReason::invalid_credentials, RpcErrorCode::unauthorized, false},
    {ErrorReason::invalid_verification_code, RpcErrorCode::invalid_argument, false},
    {ErrorReason::wrong_password, RpcErrorCode::invalid_argument, false},
    {ErrorReason::rate_limited, RpcErrorCode::unavailable, true},
    {ErrorReason::email_taken, RpcErrorCode::conflict, false},
    {ErrorReason::origin_id_taken, RpcErrorCode::conflict, false},
    {ErrorReason::origin_id_change_not_allowed, RpcErrorCode::unsupported, false},
    {ErrorReason::origin_id_already_changed, RpcErrorCode::conflict, false},
    {ErrorReason::account_disabled, RpcErrorCode::unauthorized, false},
    {ErrorReason::registration_closed, RpcErrorCode::unsupported, false},
    {ErrorReason::registration_incomplete, RpcErrorCode::conflict, false},
    {ErrorReason::mail_not_configured, RpcErrorCode::unavailable, false},
    {ErrorReason::device_limit, RpcErrorCode::conflict, false},
    {ErrorReason::online_device_limit, RpcErrorCode::conflict, false},
    {ErrorReason::device_untrusted, RpcErrorCode::unauthorized, false},
    {ErrorReason::session_expired, RpcErrorCode::unauthorized, false},
    {ErrorReason::cloud_unreachable, RpcErrorCode::unavailable, true},
    {ErrorReason::target_device_offline, RpcErrorCode::unavailable, true},
    {ErrorReason::task_state_conflict, RpcErrorCode::conflict, false},
    {ErrorReason::task_device_mismatch, RpcErrorCode::conflict, false},
    {ErrorReason::notify_channel_limit, RpcErrorCode::conflict, false},
    {ErrorReason::notify_disabled, RpcErrorCode::unsupported, false},
    {ErrorReason::notify_target_invalid, RpcErrorCode::invalid_argument, false},
};

// Fallback for errors whose reason is absent or has no row in kCloudReasons. Status is tested
// before the code text, so a 404 with code "unsupported" is not_found. An error without a status
// matches none of the status tests and goes on to the text. When nothing matches, the retryable
// flag decides: a 503 marked retryable becomes unavailable, otherwise internal.
RpcErrorCode cloud_code_by_status_and_text(const CloudError& error) {
    if (error.status == 400 || error.status == 422) return RpcErrorCode::invalid_argument;
    if (error.status == 404) return RpcErrorCode::not_found;
    if (error.code == "unsupported") return RpcErrorCode::unsupported;
    if (error.code == "invalidArgument" || error.code == "validation_error") return RpcErrorCode::invalid_argument;
    return error.retryable ? RpcErrorCode::unavailable : RpcErrorCode::internal;
}

}  // namespace

RpcErrorData unsupported() { return data(RpcErrorCode::unsupported); }

// The context and text end here in the log; the returned data holds just the code, so nothing of
// the failure reaches the client. The wrappers below and the internal branches of the other
// conversions all pass through here.
RpcErrorData internal(std::string_view context, std::string_view error_text) {
    kLog.error("agent RPC internal error", {{"context", context}, {"error", error_text}});
    return data(RpcErrorCode::internal);
}

RpcErrorData internal_from(std::string_view context, const Error& error) {
    return internal(context, error.display());
}

RpcErrorData internal_message(std::string_view context, std::string error_text) {
    return internal(context, error_text);
}

RpcErrorData from_join(std::string_view context, std::string_view failure) { return internal(context, failure); }

RpcErrorData from_platform(const platform::PlatformError& error) {
    using platform::PlatformErrc;
    // There is no default label, and each case returns. A kind outside the listed ones falls
    // through to the internal answer after the switch.
    switch (error.kind()) {
        case PlatformErrc::action_failed:
        case PlatformErrc::failed:
            return internal("platform action", error.display());
        case PlatformErrc::unsupported:
            return data(RpcErrorCode::unsupported);
        case PlatformErrc::path_not_found: {
            // front() on an empty argument list would be undefined, so a path error without
            // arguments logs an empty path instead.
            const std::string path = error.args().empty() ? std::string() : error.args().front();
            kLog.debug("platform target is missing", {{"path", path}});
            return data(RpcErrorCode::not_found);
        }
        case PlatformErrc::unknown_url_scheme: {
            auto out = data(RpcErrorCode::invalid_argument);
            out.field = "scheme";
            return out;
        }
    }
    return internal("platform action", error.display());
}

RpcErrorData from_cloud(const CloudError& error) {
    // A missing status or code is logged as an empty string, so the event carries the same three
    // fields for every error.
    kLog.debug("VodaVuroz request failed",
               {{"status", error.status ? std::to_string(*error.status) : std::string()},
                {"code", error.code.value_or("")},
                {"message", error.message}});
    const auto reason = error.rpc_reason();
    if (reason) {
        // A matching row overrides both the HTTP status and the error's own flag. For example,
        // rate_limited gives unavailable with retryable true even if the error says retryable
        // false.
        for (const auto& row : kCloudReasons) {
            if (row.reason == *reason) {
                auto out = data(row.code, row.retryable);
                out.reason = row.reason;
                return out;
            }
        }
    }
    // Here the error's own flag is passed on, so a 400 marked retryable answers invalid_argument
    // with retryable true. A reason without a row in the table still reaches the client; with no
    // reason the member stays empty.
    auto out = data(cloud_code_by_status_and_text(error), error.retryable);
    out.reason = reason;
    return out;
}

RpcErrorData from_remote(const RemoteTaskError& error) {
    using Kind = RemoteTaskError::Kind;
    // Each kind either forwards the error data it carries, reuses another conversion or builds its
    // own answer. The forwarding kinds test their optional payload before dereferencing it.
    switch (error.kind) {
        case Kind::cloud:
            if (error.cloud) return from_cloud(*error.cloud);
            return internal("remote task protocol", error.display());
        case Kind::daemon:
            // The daemon's error data goes to the client unchanged and unlogged. Without it the
            // answer is a bare internal, also without a log event.
            if (error.daemon) return *error.daemon;
            return data(RpcErrorCode::internal);
        // Gives the same code, flag and reason as the online_device_limit row of kCloudReasons, so
        // clients see one answer for both routes; change them together.
        case Kind::taken_offline: {
            auto out = data(RpcErrorCode::conflict);
            out.reason = ErrorReason::online_device_limit;
            return out;
        }
        // No status is set, and "invalidResponse" is not a text the fallback knows. Unless
        // rpc_reason() yields a reason listed in the table, the default retryable flag therefore
        // picks between unavailable and internal.
        case Kind::json:
            // The cloud's answer could not be read: the client's unreadable answer, as for every call.
            return from_cloud(CloudError{.message = error.display(), .code = std::string("invalidResponse")});
        case Kind::agent_state:
            return internal("agent state", error.display());
        case Kind::invalid_action: {
            kLog.debug("unknown remote task action", {{"action", error.text}});
            auto out = data(RpcErrorCode::invalid_argument);
            out.field = "action";
            return out;
        }
        case Kind::protocol:
            return internal("remote task protocol", error.text);
        case Kind::not_found:
            return data(RpcErrorCode::not_found);
        // Matches the task_state_conflict row of kCloudReasons in code, flag and reason.
        case Kind::uncontrollable: {
            auto out = data(RpcErrorCode::conflict);
            out.reason = ErrorReason::task_state_conflict;
            return out;
        }
        case Kind::invalid_argument: {
            kLog.debug("remote RPC argument rejected", {{"field", error.field}, {"message", error.text}});
            // Both the rejected field and the reason come from the error itself, while its text is
            // only logged.
            auto out = data(RpcErrorCode::invalid_argument);
            out.field = error.field;
            out.reason = error.reason;
            return out;
        }
    }
    return internal("remote task protocol", error.display());
}

RpcErrorData from_listener_change(const GatewayRestartError& error) {
    // Logged before the cause is sorted out, so a port already in use is recorded at ERROR too.
    kRestartLog.error("gateway listener replacement failed", {{"error", error.display()}});
    // True only for a bind error whose source is a SystemError for that condition. A bind refused
    // for lack of permission, or any restart_failure whatever its text, gets the internal answer
    // with gateway_restart_failed.
    if (is_address_in_use(error)) {
        auto out = data(RpcErrorCode::conflict);
        out.reason = ErrorReason::gateway_port_in_use;
        return out;
    }
    auto out = data(RpcErrorCode::internal);
    out.reason = ErrorReason::gateway_restart_failed;
    return out;
}

}  // namespace quorvale::agent::ports::rpc_error
