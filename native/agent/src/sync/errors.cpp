// errors.cpp: sync error texts, reasons and the gateway mapping.
#include "sync/errors.hpp"

#include "ports/rpc_error.hpp"

namespace quorvale::agent::sync {

namespace {

// Builds the sync failures and turns each into a display text, an optional status reason and
// gateway error data. The factories set the kind together with its payload, and the three readers
// choose by that kind. The cycle uses the text and reason for the sync status, while error_to_rpc
// gives callers of the gateway a code and a retry hint.
std::string_view code_name(protocol::RpcErrorCode code) {
    using C = protocol::RpcErrorCode;
    switch (code) {
        case C::protocol_incompatible: return "ProtocolIncompatible";
        case C::unauthorized: return "Unauthorized";
        case C::invalid_argument: return "InvalidArgument";
        case C::not_found: return "NotFound";
        case C::conflict: return "Conflict";
        case C::unavailable: return "Unavailable";
        case C::timeout: return "Timeout";
        case C::cancelled: return "Cancelled";
        case C::unsupported: return "Unsupported";
        case C::internal: return "Internal";
    }
    // Reached for a numeric value outside the enumerators, which then reads as an internal error.
    return "Internal";
}

// Leaves cloud_error and daemon empty; the two factories whose kinds need them fill them in
// afterwards.
SyncError of_kind(SyncError::Kind kind, std::string text = {}) {
    SyncError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// Sets code, retryable and field; the other members, such as reason and revision, keep their
// defaults.
protocol::RpcErrorData rpc_data(protocol::RpcErrorCode code, bool retryable, std::optional<std::string> field = std::nullopt) {
    protocol::RpcErrorData data;
    data.code = code;
    data.retryable = retryable;
    data.field = std::move(field);
    return data;
}

}  // namespace

// Kind and payload must be set together, because error_to_rpc dereferences cloud_error for this
// kind, and likewise daemon for daemon_rejected.
SyncError SyncError::cloud(cloud::CloudError error) {
    SyncError out = of_kind(Kind::cloud);
    out.cloud_error = std::move(error);
    return out;
}
SyncError SyncError::daemon_rejected(protocol::RpcErrorData data) {
    SyncError out = of_kind(Kind::daemon_rejected);
    out.daemon = std::move(data);
    return out;
}
SyncError SyncError::protocol(std::string text) { return of_kind(Kind::protocol, std::move(text)); }
SyncError SyncError::state(std::string store_error) { return of_kind(Kind::state, std::move(store_error)); }
SyncError SyncError::disabled() { return of_kind(Kind::disabled); }
SyncError SyncError::account_changed() { return of_kind(Kind::account_changed); }
SyncError SyncError::invalid_value(std::string text) { return of_kind(Kind::invalid_value, std::move(text)); }
SyncError SyncError::not_synced(std::string key) { return of_kind(Kind::not_synced, std::move(key)); }

std::string SyncError::display() const {
    switch (kind) {
        case Kind::cloud: return cloud_error ? cloud_error->message : std::string();
        case Kind::daemon_rejected: {
            // Without daemon data the text falls back to Internal and retryable=false. A retryable
            // conflict reads "daemon rejected the synced settings (Conflict, retryable=true)".
            const auto code = daemon ? daemon->code : protocol::RpcErrorCode::internal;
            const bool retryable = daemon && daemon->retryable;
            return "daemon rejected the synced settings (" + std::string(code_name(code)) +
                   ", retryable=" + (retryable ? "true" : "false") + ")";
        }
        case Kind::protocol: return "sync protocol error: " + text;
        // The store's own text is shown without a prefix; the gateway form adds the "agent state"
        // label instead.
        case Kind::state: return text;
        case Kind::disabled: return "config sync is disabled";
        case Kind::account_changed: return "the signed-in account changed during sync";
        case Kind::invalid_value: return "invalid synced value: " + text;
        case Kind::not_synced: return "`" + text + "` is not a synced setting";
    }
    return text;
}

// The kinds that arise in the agent itself have no reason, so on_cycle_error can halt sync only
// for a cloud or daemon failure.
std::optional<protocol::ErrorReason> SyncError::reason() const {
    if (kind == Kind::cloud && cloud_error) return cloud_error->rpc_reason();
    if (kind == Kind::daemon_rejected && daemon) return daemon->reason;
    return std::nullopt;
}

protocol::RpcErrorData error_to_rpc(const SyncError& error) {
    using C = protocol::RpcErrorCode;
    switch (error.kind) {
        case SyncError::Kind::cloud: return ports::rpc_error::from_cloud(*error.cloud_error);
        // The daemon's data goes through unchanged, so the client sees its code, retry hint and
        // reason.
        case SyncError::Kind::daemon_rejected: return *error.daemon;
        case SyncError::Kind::protocol: return ports::rpc_error::internal_message("config sync protocol", error.display());
        case SyncError::Kind::state: return ports::rpc_error::internal_message("agent state", error.display());
        // Not retryable, since repeating the call gives the same answer while sync stays off.
        case SyncError::Kind::disabled: return rpc_data(C::conflict, false);
        // Retryable, because a new call can run under the account that is now signed in.
        case SyncError::Kind::account_changed: return rpc_data(C::unavailable, true);
        case SyncError::Kind::invalid_value:
            // The detail goes to the debug log and is left out of the returned data.
            ports::rpc_error::kLog.debug("rejected synced preference value", {{"message", error.text}});
            return rpc_data(C::invalid_argument, false);
        case SyncError::Kind::not_synced:
            ports::rpc_error::kLog.debug("rejected a key outside the sync catalog", {{"key", error.text}});
            // Names the request field at fault; the key itself is only logged.
            return rpc_data(C::invalid_argument, false, std::string("keys"));
    }
    return rpc_data(C::internal, false);
}

}  // namespace quorvale::agent::sync
