// diagnostics_rpc.cpp: the diagnostics handlers and the mapping of diagnostics failures.
// A daemon failure inside a diagnostics action reaches the client with the daemon's own data.
#include "gateway/diagnostics_rpc.hpp"

#include <boost/json/object.hpp>

#include "base/log.hpp"
#include "gateway/methods.hpp"
#include "ports/rpc_error.hpp"
#include "gateway/log_target.hpp"
#include "protocol/codec.hpp"

namespace quorvale::agent::ports {

// Answers the agent.diagnostics methods through the diagnostics service that the dispatcher passes
// in the MethodCall. A handler reads its params if it takes any, checks that the service exists,
// then awaits the operation. Success values become JSON, and failures go through from_diagnostics,
// which logs them and picks the error data for the client. The handlers keep no state of their
// own, and by the time one runs, dispatch has already applied the caller rules in its table row.
QUORVALE_JSON_CODEC_IMPL(LogExportResult)
QUORVALE_JSON_CODEC_IMPL(LogPaths)

}  // namespace quorvale::agent::ports

namespace quorvale::agent::gateway {

namespace {

using protocol::ErrorReason;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;
using ports::DiagnosticError;


// Members other than code and reason keep the defaults of RpcErrorData.
RpcErrorData error_of(RpcErrorCode code, std::optional<ErrorReason> reason = std::nullopt) {
    RpcErrorData out;
    out.code = code;
    out.reason = reason;
    return out;
}

// Params are not read, so whatever a client sends with this call is ignored.
net::awaitable<RpcOutcome> handle_run(MethodCall& call) {
    if (!call.services.diagnostics) co_return Err(service_unavailable());
    auto report = co_await call.services.diagnostics->run_doctor();
    if (!report) co_return Err(rpc_error::from_diagnostics(report.error()));
    co_return diagnostics_rpc::doctor_report_value(*report);
}

// Params are read before the service check, so malformed params get the reader's error even when
// no service runs. In server mode, dispatch has already looked at the raw action to refuse desktop
// repairs.
net::awaitable<RpcOutcome> handle_repair(MethodCall& call) {
    auto params = call.read_params<protocol::DiagnosticRepairParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.diagnostics) co_return Err(service_unavailable());
    auto outcome = co_await call.services.diagnostics->repair(std::move(params).value());
    if (!outcome) co_return Err(rpc_error::from_diagnostics(outcome.error()));
    // The service's value is the reply as it stands; no function of diagnostics_rpc reshapes it.
    co_return std::move(outcome).value();
}

// There is no error branch after the wait: a daemon directory that is not known arrives as an
// empty string and is still a successful answer.
net::awaitable<RpcOutcome> handle_log_paths(MethodCall& call) {
    if (!call.services.diagnostics) co_return Err(service_unavailable());
    auto daemon_dir = co_await call.services.diagnostics->daemon_log_dir();
    co_return diagnostics_rpc::log_paths_value(call.services.diagnostics->agent_log_dir(), daemon_dir);
}

// No check of the caller here: the row's with_log_export rule has already refused server-mode
// clients unless server_log_export is set.
net::awaitable<RpcOutcome> handle_export_logs(MethodCall& call) {
    auto params = call.read_params<protocol::LogExportParams>();
    if (!params) co_return Err(std::move(params).error());
    if (!call.services.diagnostics) co_return Err(service_unavailable());
    auto outcome = co_await call.services.diagnostics->export_logs(std::move(params).value());
    if (!outcome) co_return Err(rpc_error::from_diagnostics(outcome.error()));
    co_return diagnostics_rpc::log_export_value(*outcome);
}

// A repair has a lane of its own: it may wait for the user's consent to an elevation. The log
// export is among what a linked device may never reach (ports/control_credential.hpp).
constexpr MethodEntry kDiagnosticsMethods[] = {
    {"agent.diagnostics.run", &handle_run, lane::slow_local},
    {"agent.diagnostics.repair", &handle_repair, lane::repair, {.server = ServerClients::no_desktop_repairs}},
    {"agent.diagnostics.logPaths", &handle_log_paths, lane::slow_local},
    {"agent.diagnostics.exportLogs", &handle_export_logs, lane::slow_local,
     {.server = ServerClients::with_log_export}},
};

}  // namespace

// The span views a constant array of static storage. find_method keeps pointers to these rows in
// its index, so they must live as long as the process.
std::span<const MethodEntry> diagnostics_methods() { return kDiagnosticsMethods; }

namespace diagnostics_rpc {

json::value doctor_report_value(const ports::DoctorReport& report) { return report.to_value(); }

json::value log_export_value(const ports::LogExportResult& result) { return result.to_value(); }

// Both arguments are strings and fill LogPaths by position, so swapping them would still compile
// and would exchange the two directories in the reply.
json::value log_paths_value(const std::string& agent_log_dir, const std::string& daemon_log_dir) {
    return ports::LogPaths{agent_log_dir, daemon_log_dir}.to_value();
}

}  // namespace diagnostics_rpc

namespace rpc_error {

// The full error text is logged first because many kinds shrink to a bare code: an io failure, for
// example, reaches the client as internal with no reason.
RpcErrorData from_diagnostics(const DiagnosticError& error) {
    kLog.warn("doctor action failed", {{"error", error.display()}});
    using Kind = DiagnosticError::Kind;
    using Permission = DiagnosticError::Permission;
    switch (error.kind) {
        case Kind::invalid_repair: return error_of(RpcErrorCode::invalid_argument);
        case Kind::daemon:
            // The kind alone does not guarantee the daemon's data, so it is tested before it is
            // dereferenced; without it the answer is internal.
            if (error.daemon) return *error.daemon;
            return error_of(RpcErrorCode::internal);
        case Kind::agent_state:
        case Kind::io:
        case Kind::log_export:
        case Kind::test_notification: return error_of(RpcErrorCode::internal);
        case Kind::platform:
            if (error.platform) return from_platform(*error.platform);
            return error_of(RpcErrorCode::internal);
        case Kind::permission_repair:
            switch (error.permission) {
                case Permission::authorization_cancelled:
                    return error_of(RpcErrorCode::cancelled, ErrorReason::elevation_cancelled);
                case Permission::cannot_request:
                    return error_of(RpcErrorCode::unsupported, ErrorReason::elevation_unavailable);
                case Permission::running_as_root:
                    return error_of(RpcErrorCode::unsupported, ErrorReason::running_elevated);
                case Permission::not_repairable:
                    return error_of(RpcErrorCode::unsupported, ErrorReason::repair_not_applicable);
                // A repair that timed out is answered as internal, not with the timeout code, and
                // carries no reason.
                case Permission::failed:
                case Permission::timed_out: return error_of(RpcErrorCode::internal);
            }
            // Reached only for a permission value that no case above names. Without this return,
            // control would fall into not_resolved and answer repair_incomplete.
            return error_of(RpcErrorCode::internal);
        // The reason is what lets a client tell this from the other internal failures.
        case Kind::not_resolved: return error_of(RpcErrorCode::internal, ErrorReason::repair_incomplete);
    }
    return error_of(RpcErrorCode::internal);
}

}  // namespace rpc_error

}  // namespace quorvale::agent::gateway
